# Demo analysis: runs every section of the demo in order.
# Run from the repository root with `make demo`.
suppressPackageStartupMessages({
  library(Mirvola)
  library(survival)
})
here <- if (dir.exists("inst/demo")) "inst/demo" else system.file("demo", package = "Mirvola")
for (f in sort(list.files(here, pattern = "^[0-9]+-.*\\.R$", full.names = TRUE))) {
  cat("\n==== ", basename(f), " ====\n", sep = "")
  source(f, echo = FALSE, local = new.env())
}
