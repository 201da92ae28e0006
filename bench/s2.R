# Times the two-component fits on the shipped simulated cohort s2sim
# (2040 event-sample subjects, 4000 at risk, 20 grid points, 2 covariates).
# Run from the repository root after `make install`:
#   R_LIBS=.lib Rscript bench/s2.R
# The matrix library spreads large element-wise exponentials over OpenMP
# threads; on a busy machine OMP_NUM_THREADS=1 can be much faster.
library(Mirvola)
s <- s2sim; e <- s$event; nT <- ncol(e$dNsub)
ag <- function() getAG1cohS2(c(0.1, 0.1), c(0.1, 0.1), rep(0.05, nT), rep(0.1, nT),
                             e$Xsub, s$risk$X, e$shareAll, e$share1, s$risk$Y, 1e-8, 50L,
                             1e-6, nT, e$dNsub, e$resolved, e$eventPt, e$switchPt, 1L,
                             nrow(e$Xsub), 0L, 0L)
lc <- function() getLCcohS2(matrix(0.1, nT, 2), matrix(0.1, nT, 2), rep(0.05, nT),
                            rep(0.1, nT), e$Xsub, s$risk$X, e$shareAll, e$share1,
                            s$risk$Y, 1e-8, 50L, 1e-6, nT, e$dNsub, e$resolved,
                            e$eventPt, e$switchPt, rep(4, nT), 1L, nT, 2L, nT, 0L, 0L)
fa <- ag(); fl <- lc()
ta <- replicate(5, system.time(ag())[["elapsed"]])
tl <- replicate(3, system.time(lc())[["elapsed"]])
cat(sprintf("getAG1cohS2: %d cycles, median %.3f s (min %.3f)\n", fa[[15]], median(ta), min(ta)))
cat(sprintf("getLCcohS2 (bandwidth 4): median %.3f s (min %.3f)\n", median(tl), min(tl)))
tab <- cbind(truth = c(s$truth$beta1, s$truth$beta2), AG = c(fa[[1]], fa[[2]]),
             AG.se = sqrt(c(diag(fa[[5]]), diag(fa[[6]]))),
             LC.mean = c(colMeans(fl[[1]]), colMeans(fl[[2]][-1, ])))
rownames(tab) <- c("beta1.x1", "beta1.x2", "beta2.x1", "beta2.x2")
print(round(tab, 3))
