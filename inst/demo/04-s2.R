# Two-component fit on the simulated cohort s2sim: component 1 is the
# onset (one event per subject), component 2 the recurrent events after it.
# A quarter of the subjects entered late, so for them it is unknown whether
# their first observed event was the onset; the fit works out its share.
s <- Mirvola::s2sim
e <- s$event
nT <- ncol(e$dNsub)
fit <- getAG1cohS2(c(0.1, 0.1), c(0.1, 0.1), rep(0.05, nT), rep(0.1, nT),
                   e$Xsub, s$risk$X, e$shareAll, e$share1, s$risk$Y,
                   1e-8, 50L, 1e-6, nT, e$dNsub, e$resolved, e$eventPt,
                   e$switchPt, 1L, nrow(e$Xsub), 0L, 0L)
cat("Two-component fit on s2sim:", nrow(e$Xsub), "subjects with events,",
    sum(e$resolved == 0), "with an unknown first event,", nrow(s$risk$X),
    "at risk,", fit[[15]], "cycles\n\n")
tab <- cbind(truth = c(s$truth$beta1, s$truth$beta2),
             estimate = c(fit[[1]], fit[[2]]),
             robust.se = sqrt(c(diag(fit[[5]]), diag(fit[[6]]))))
rownames(tab) <- paste0(rep(c("component 1: ", "component 2: "), each = 2),
                        colnames(s$risk$X))
print(round(tab, 4))
at <- c(1, 5, 10, 15, 20)
cum <- rbind(`component 1` = fit[[3]][at], `true 1` = cumsum(s$truth$dL1)[at],
             `component 2` = fit[[4]][at], `true 2` = cumsum(s$truth$dL2)[at])
colnames(cum) <- paste0("t=", at)
cat("\nCumulative baselines\n")
print(round(cum, 3))
