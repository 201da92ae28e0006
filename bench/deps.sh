#!/usr/bin/env bash
# Installs the Debian packages the benchmarks need beyond the package's own
# (timereg, the outside reference point of the LC workload).
set -euo pipefail
if ! Rscript -e "quit(status = !requireNamespace('timereg', quietly = TRUE))" >/dev/null 2>&1; then
  echo "installing r-cran-timereg"
  SUDO=""
  [ "$(id -u)" -eq 0 ] || SUDO="sudo"
  $SUDO apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq r-cran-timereg >/dev/null
fi
