# Constant-coefficient Andersen-Gill fit of infection intensity in the
# chronic granulomatous disease trial (survival::cgd), beside coxph.
d <- survival::cgd
X <- model.matrix(~ treat + sex + age + inherit + steroids + propylac, d)[, -1]
des <- ag_design(d$tstart, d$tstop, d$status, d$id, X)
p <- ncol(X)
fit <- getAG1coh(rep(0.01, p), des$Xsub, des$X, matrix(0), des$Y,
                 0, 50L, 1e-9, nrow(des$Y), 1L, nrow(des$Xsub), des$dNsub)
cox <- coxph(Surv(tstart, tstop, status) ~ treat + sex + age + inherit +
               steroids + propylac, data = d, ties = "breslow")
cat("Andersen-Gill fit on cgd:", nrow(des$Xsub), "subjects,", sum(des$dNsub),
    "infections,", nrow(des$Y), "event times,", fit[[7]], "Newton steps\n\n")
tab <- cbind(estimate = drop(fit[[1]]),
             robust.se = sqrt(diag(fit[[2]])),
             model.se = sqrt(diag(-fit[[6]])),
             coxph = unname(coef(cox)),
             coxph.se = sqrt(diag(vcov(cox))))
rownames(tab) <- colnames(X)
print(round(tab, 5))
bh <- basehaz(cox, centered = FALSE)
cat("\nCumulative baseline intensity, first rows:\n")
print(head(data.frame(time = des$times, Mirvola = drop(fit[[3]]),
                      coxph = bh$hazard[match(des$times, bh$time)])), digits = 6)
