# Times the continuous-time two-component fits on one simulated cohort:
# constant coefficients against time-varying ones (beta1(t) = (0.6 + 0.3
# sin(t / 4), -0.4), Epanechnikov kernel of half-width 4 time units), in one
# run: the fits alone, the fits with their stacked sandwiches, and one
# bootstrap refit of each (started from the estimates, on the fit's kernel
# weights), against the fit.  Run from the repository root after `make install`:
#   R_LIBS=.lib Rscript bench/s2-continuous.R [n] [grid step] [runs]
library(Mirvola)
args <- commandArgs(trailingOnly = TRUE)
n <- if (length(args) >= 1) as.integer(args[1]) else 16000L
step <- if (length(args) >= 2) as.numeric(args[2]) else 0.25
runs <- if (length(args) >= 3) as.integer(args[3]) else 3L
sim <- Mirvola:::s2_simulate(n = n, seed = 1L, beta1 = function(t) cbind(0.6 + 0.3 * sin(t / 4), -0.4))
grid <- seq(0, 20, by = step)
const <- function() s2_fit(sim$data, grid = grid, variance = "none")
varying <- function() s2_fit(sim$data, grid = grid, type = "time-varying", bandwidth = 4, variance = "none")
fc <- const(); fv <- varying()
# elapsed and CPU (user + system) seconds; on a shared machine the CPU
# times are the steadier measure
cpu <- function(st) st[["user.self"]] + st[["sys.self"]]
sc <- replicate(runs, system.time(const()))
sv <- replicate(runs, system.time(varying()))
tc <- sc["elapsed", ]; tv <- sv["elapsed", ]
cc <- apply(sc, 2, cpu); cv <- apply(sv, 2, cpu)
cat(sprintf("n = %d, %d grid intervals: event sample %d, risk sample %d\n", n, length(grid) - 1L,
            fc$n_event_sample, fc$n_risk_sample))
cat(sprintf("constant:      %d cycles, median %.2f s elapsed, %.2f s CPU\n", fc$cycles, median(tc), median(cc)))
cat(sprintf("time-varying:  %d cycles, median %.2f s elapsed, %.2f s CPU\n", fv$cycles, median(tv), median(cv)))
cat(sprintf("ratio of medians: elapsed %.2f, CPU %.2f\n", median(tv) / median(tc), median(cv) / median(cc)))

constS <- function() s2_fit(sim$data, grid = grid, variance = "stacked-sandwich")
varyingS <- function() s2_fit(sim$data, grid = grid, type = "time-varying", bandwidth = 4,
                              variance = "stacked-sandwich")
scS <- apply(replicate(runs, system.time(constS())), 2, cpu)
svS <- apply(replicate(runs, system.time(varyingS())), 2, cpu)
cat(sprintf("with the stacked sandwich: constant %.2f s CPU, time-varying %.2f s CPU, ratio %.2f\n",
            median(scS), median(svS), median(svS) / median(scS)))
cat(sprintf("time-varying with its stacked sandwich / constant fit alone: %.2f\n", median(svS) / median(cc)))
# bootstrap refits: the samples and settings s2_fit() hands to its bootstrap
future::plan("sequential")
g <- s2_grid(sim$data, grid)
s <- Mirvola:::check_s2_samples(g$event, g$risk)
s$records <- g$records
nT <- length(grid) - 1L
set <- list(tv = TRUE, same_beta = FALSE, same_base = FALSE, p1 = c(1L, nT), p2 = c(1L, nT),
            kernel = Mirvola:::s2_kernel_weights(grid, rep(4, nT)), control = fv$control)
B <- 3L
sb <- cpu(system.time(Mirvola:::s2_bootstrap(s, fv, set, B, seed = 1L))) / B
sbc <- cpu(system.time(Mirvola:::s2_bootstrap(s, fc, utils::modifyList(set, list(tv = FALSE)), B,
                                               seed = 1L))) / B
cat(sprintf("one bootstrap refit: constant %.2f s CPU (%.2f of the fit), time-varying %.2f s CPU (%.2f of the fit)\n",
            sbc, sbc / median(cc), sb, sb / median(cv)))
