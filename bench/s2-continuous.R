# Times the continuous-time two-component fits on one simulated cohort:
# constant coefficients against time-varying ones (beta1(t) = (0.6 + 0.3
# sin(t / 4), -0.4), Epanechnikov kernel of half-width 4 time units), in one
# run.  Run from the repository root after `make install`:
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
