# Two-component fit on the simulated cohort s2sim: component 1 is the
# onset (one event per subject), component 2 the recurrent events after it.
# A quarter of the subjects entered late, so for them it is unknown whether
# their first observed event was the onset; the fit works out its share.
# The event times of s2sim were drawn in continuous time.  Fitted from those
# records, the shares and the risk split are worked out in continuous time;
# the same records put on a grid first are fitted in grouped time, whose
# bias shrinks with the grid step.  The demo compares both with the truth.
s <- Mirvola::s2sim
truth <- c(s$truth$beta1, s$truth$beta2)
print(s$data)
fit <- Mirvola::s2_fit(s$data, B = 100, seed = 1)
stacked <- Mirvola::s2_fit(s$data, variance = "stacked-sandwich")
grouped <- lapply(c(1, 4), function(r) {
  g <- Mirvola::s2_grid(s$data, grid = seq(0, 20, by = 1 / r))
  suppressWarnings(Mirvola::s2_fit(g$event, g$risk, times = g$times, variance = "none"))
})
tab <- cbind(truth = truth,
             continuous = coef(fit),
             `bootstrap SE` = sqrt(diag(vcov(fit))),
             `stacked-sandwich SE` = sqrt(diag(vcov(stacked))),
             `event-sandwich SE` = sqrt(diag(vcov(fit, type = "event-sandwich"))),
             `grouped, unit grid` = coef(grouped[[1]]),
             `grouped, grid / 4` = coef(grouped[[2]]))
cat("\nCoefficients: truth, the continuous-time fit with its standard errors,",
    "grouped fits on two grids\n")
print(round(tab, 4))
at <- c(5, 10, 15, 20)
true_cum <- function(dL) cumsum(dL)[at]
cum <- function(fit, k) {
  b <- fit[[paste0("component", k)]]$cumbase
  b$cumhaz[match(at, b$time)]
}
tab2 <- rbind(`component 1, truth` = true_cum(s$truth$dL1),
              `component 1, continuous` = cum(fit, 1),
              `component 1, grouped, grid / 4` = cum(grouped[[2]], 1),
              `component 2, truth` = true_cum(s$truth$dL2),
              `component 2, continuous` = cum(fit, 2),
              `component 2, grouped, grid / 4` = cum(grouped[[2]], 2))
colnames(tab2) <- paste0("t=", at)
cat("\nCumulative baselines\n")
print(round(tab2, 3))
cat("\nLargest estimated onsets per subject at risk per grid point in grouped time:",
    round(max(grouped[[1]]$onset_rate), 3), "(unit grid),", round(max(grouped[[2]]$onset_rate), 3),
    "(grid / 4)\n")
