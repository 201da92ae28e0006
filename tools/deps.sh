#!/usr/bin/env bash
# Installs the Debian packages the package, its tests and its demo need,
# when R cannot find them already.
set -euo pipefail
pkgs=(Rcpp RcppArmadillo testthat survival roxygen2 generics knitr rmarkdown future future.apply progressr
      ggplot2 broom tibble mets DBI RSQLite future.batchtools)
debs=(r-cran-rcpp r-cran-rcpparmadillo r-cran-testthat r-cran-survival r-cran-roxygen2
      r-cran-generics r-cran-knitr r-cran-rmarkdown r-cran-future r-cran-future.apply r-cran-progressr
      r-cran-ggplot2 r-cran-broom r-cran-tibble r-cran-mets r-cran-dbi r-cran-rsqlite
      r-cran-future.batchtools)
missing=()
for i in "${!pkgs[@]}"; do
  if ! Rscript -e "quit(status = !requireNamespace('${pkgs[$i]}', quietly = TRUE))" >/dev/null 2>&1; then
    missing+=("${debs[$i]}")
  fi
done
if [ ${#missing[@]} -gt 0 ]; then
  echo "installing ${missing[*]}"
  SUDO=""
  [ "$(id -u)" -eq 0 ] || SUDO="sudo"
  $SUDO apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq "${missing[@]}" >/dev/null
fi
# reda (tests of the MCF group comparison) and nanoparquet (parquet chunk
# files) are not packaged for Debian: built from source from CRAN
for p in reda nanoparquet; do
  Rscript -e "if (!requireNamespace('$p', quietly = TRUE)) install.packages('$p', repos = 'https://cloud.r-project.org', type = 'source')"
done
