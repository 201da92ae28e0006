# Time-varying coefficients on the same cgd data: each grid point (an
# infection time) gets its own coefficients from a kernel window of
# +/- 15 event times, starting from the constant-coefficient estimate.
d <- survival::cgd
X <- model.matrix(~ treat + sex + age + inherit + steroids + propylac, d)[, -1]
des <- ag_design(d$tstart, d$tstop, d$status, d$id, X)
nT <- nrow(des$Y)
p <- ncol(X)
ag <- getAG1coh(rep(0.01, p), des$Xsub, des$X, matrix(0), des$Y,
                0, 50L, 1e-9, nT, 1L, nrow(des$Xsub), des$dNsub)
start <- matrix(drop(ag[[1]]), nT, p, byrow = TRUE)
lc <- getLCcoh(start, des$Xsub, des$X, matrix(0), des$Y, 0, 50L, 1e-9, nT,
               rep(15, nT), 1L, nT, 1L, nrow(des$Xsub), des$dNsub)
cat("Coefficient curves, bandwidth 15 of", nT, "event times (every 10th point),",
    "\nwith the robust SE of treatment; last row: the constant-coefficient fit.",
    "\n(3 children on steroids with 4 infections: that curve is poorly determined",
    "\nwhere the window holds none of them.)\n")
rows <- seq(1, nT, by = 10)
tab <- cbind(day = des$times[rows], lc[[1]][rows, ], se.treat = sqrt(lc[[2]][rows, 1]))
tab <- rbind(tab, c(NA, drop(ag[[1]]), sqrt(ag[[2]][1, 1])))
colnames(tab) <- c("day", "treat", "sex", "age", "inherit", "steroids", "propylac", "se.treat")
rownames(tab) <- c(rep("", length(rows)), "constant")
print(round(tab, 3))
