# Fixtures of the R interface tests.

# A tiny counting-process data set: three subjects, one covariate.
#   subject a: (0, 2] event, (2, 5] event, (5, 6] censored
#   subject b: (0, 4] event
#   subject c: (1, 5] censored
tiny_rows <- function() {
  data.frame(id = c("a", "a", "a", "b", "c"), start = c(0, 2, 5, 0, 1),
             stop = c(2, 5, 6, 4, 5), event = c(1, 1, 0, 1, 0), x = c(1, 1, 1, 0, 2),
             g = c(0.5, 0.5, 0.5, -1, 2))
}

# The cgd fit through the interface and through coxph with clusters.
cgd_pair <- function() {
  fit <- ag_fit(cgd_formula, data = survival::cgd, id = id)
  cox <- survival::coxph(cgd_formula, data = survival::cgd, ties = "breslow", cluster = id)
  list(fit = fit, cox = cox)
}

# An error message of `expr`, or NA when there is none.
error_of <- function(expr) tryCatch({ expr; NA_character_ }, error = conditionMessage)

# Draws into a throw-away device.
on_null_device <- function(expr) {
  grDevices::pdf(NULL)
  on.exit(grDevices::dev.off())
  expr
}
