# Two-component fit on the simulated cohort s2sim: component 1 is the
# onset (one event per subject), component 2 the recurrent events after it.
# A quarter of the subjects entered late, so for them it is unknown whether
# their first observed event was the onset; the fit works out its share.
# The event times of s2sim were drawn in continuous time; the fit works on
# a grid, so the demo fits the same records on the unit grid and on one
# four times finer and compares both with the truth.
s <- Mirvola::s2sim
truth <- c(s$truth$beta1, s$truth$beta2)
print(s$data)
fits <- lapply(c(1, 4), function(r) {
  suppressWarnings(Mirvola::s2_fit(s$data, grid = seq(0, 20, by = 1 / r), B = 100, seed = 1))
})
tab <- cbind(truth = truth,
             `unit grid` = coef(fits[[1]]),
             `grid / 4` = coef(fits[[2]]),
             `bootstrap SE` = sqrt(diag(vcov(fits[[2]]))),
             `event-sandwich SE` = sqrt(diag(vcov(fits[[2]], type = "event-sandwich"))))
cat("\nCoefficients: truth, fits on two grids, standard errors of the finer fit\n")
print(round(tab, 4))
at <- c(5, 10, 15, 20)
true_cum <- function(dL) cumsum(dL)[at]
cum <- function(fit, k) {
  b <- fit[[paste0("component", k)]]$cumbase
  b$cumhaz[match(at, b$time)]
}
tab2 <- rbind(`component 1, truth` = true_cum(s$truth$dL1),
              `component 1, unit grid` = cum(fits[[1]], 1),
              `component 1, grid / 4` = cum(fits[[2]], 1),
              `component 2, truth` = true_cum(s$truth$dL2),
              `component 2, unit grid` = cum(fits[[1]], 2),
              `component 2, grid / 4` = cum(fits[[2]], 2))
colnames(tab2) <- paste0("t=", at)
cat("\nCumulative baselines\n")
print(round(tab2, 3))
cat("\nLargest estimated onsets per subject at risk per grid point:",
    round(max(fits[[1]]$onset_rate), 3), "(unit grid),", round(max(fits[[2]]$onset_rate), 3),
    "(grid / 4)\n")
