#!/usr/bin/env bash
# Installs the Debian packages the benchmarks need beyond the package's own
# (timereg, the outside reference point of the LC workload; mets, the peer
# of the mean_fit workload).
set -euo pipefail
for pkg in timereg mets; do
  if ! Rscript -e "quit(status = !requireNamespace('$pkg', quietly = TRUE))" >/dev/null 2>&1; then
    echo "installing r-cran-$pkg"
    SUDO=""
    [ "$(id -u)" -eq 0 ] || SUDO="sudo"
    $SUDO apt-get update -qq
    DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq "r-cran-$pkg" >/dev/null
  fi
done
