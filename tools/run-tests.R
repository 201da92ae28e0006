# Runs the test suite against the installed package and ends with the line
# "N passed, N failed" (expectations; an error inside a test counts as a
# failure).  Every failure is listed again just above that line, so that a
# log that keeps only its tail still names them.  Exits non-zero when
# anything failed.
suppressPackageStartupMessages(library(testthat))
# this runner is the developers' and CI's, not CRAN's: tests skipped on CRAN run
if (!nzchar(Sys.getenv("NOT_CRAN"))) Sys.setenv(NOT_CRAN = "true")
testthat::set_max_fails(Inf)
res <- testthat::test_dir("tests/testthat", package = "Mirvola",
                          load_package = "installed",
                          reporter = testthat::ProgressReporter$new(show_praise = FALSE),
                          stop_on_failure = FALSE)

bad_results <- function(res) {
  out <- character()
  for (t in res) for (r in t$results) {
    if (inherits(r, c("expectation_failure", "expectation_error")))
      out <- c(out, sprintf("%s: %s\n  %s", t$file, t$test,
                            gsub("\n", "\n  ", substr(conditionMessage(r), 1, 600))))
  }
  out
}
bad <- bad_results(res)
if (length(bad)) cat("\nFailures:\n", paste0(bad, collapse = "\n"), "\n\n", sep = "")
df <- as.data.frame(res)
failed <- sum(df$failed) + sum(df$error)
passed <- sum(df$nb) - sum(df$failed) - sum(df$skipped)
cat(sprintf("%d passed, %d failed\n", passed, failed))
quit(status = if (failed > 0) 1 else 0)
