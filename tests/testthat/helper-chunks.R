# Fixtures for fits over data in chunks.

# The shipped visit cohort with a character covariate `region`, and the
# arguments its visit tables are made with.
chunk_cohort <- function() {
  vc <- Mirvola::visitcohort
  vc$subjects$region <- c("north", "south", "east")[vc$subjects$id %% 3 + 1]
  vc
}

# The cohort cut by `part` (one value per subject) into chunks of subjects
# and of their visits, in the order of the values of `part`.
visit_parts <- function(vc, part) {
  subjects <- split(vc$subjects, part)
  visits <- lapply(subjects, function(s) vc$visits[vc$visits$id %in% s$id, ])
  list(subjects = unname(subjects), visits = unname(visits))
}

# The largest relative difference between two ag_fit() results over the
# estimates, the three variances, the cumulative baseline and the log
# likelihoods.
fit_gap <- function(a, b) {
  parts <- c("coefficients", "var_linwei", "var_model", "var_eventpart", "loglik")
  gaps <- vapply(parts, function(f) max_rel(a[[f]], b[[f]]), numeric(1))
  c(gaps, cumhaz = max_rel(a$cumbase$cumhaz, b$cumbase$cumhaz))
}

# Runs `code` under the future plan `...`, restoring the plan after.
with_plan <- function(..., code) {
  old <- future::plan(...)
  on.exit(future::plan(old), add = TRUE)
  force(code)
}
