#!/usr/bin/env bash
# R CMD check of the built package without the PDF manual.  Builds the
# tarball (vignettes included) in a scratch folder, checks it, prints the
# check's summary and fails when the check reports an error or a warning.
# Notes are printed and allowed.
set -euo pipefail
repo="$(cd "$(dirname "$0")/.." && pwd)"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
cd "$work"
R CMD build --no-manual "$repo" > build.log 2>&1 || { cat build.log; exit 1; }
tarball=$(ls Mirvola_*.tar.gz)
status=0
_R_CHECK_FORCE_SUGGESTS_=false R CMD check --no-manual "$tarball" > check.log 2>&1 || status=$?
mkdir -p "$repo/.lib" && cp check.log "$repo/.lib/check.log"
# The problems the check found, with their explanations, then its status.
awk '/\.\.\. (NOTE|WARNING|ERROR)$/ {show = 1} /\.\.\. OK$/ {show = 0} show' check.log
grep -E '^Status:' check.log || { cat check.log; exit 1; }
if [ "$status" -ne 0 ] || grep -qE '^Status:.*(ERROR|WARNING)' check.log; then
  echo "R CMD check failed"
  [ -d Mirvola.Rcheck/tests ] && tail -40 Mirvola.Rcheck/tests/*.Rout.fail 2>/dev/null || true
  exit 1
fi
