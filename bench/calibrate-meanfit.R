# Calibration study of mean_fit (run by `make calibrate-meanfit`): bias,
# empirical SD against the mean robust SE, and coverage of the 95% limits
# of the coefficients (robust and naive variance) and of the baseline mean
# at t = 1 and 3, on cohorts of sim_recurrent() that follow the
# proportional means model: Poisson events with a gamma frailty (variance
# 1), rate exp(x'beta), beta = (0.4, -0.3), death hazard 0.3 Z^alpha not
# depending on x (alpha 0: death independent of the events; alpha 1: the
# frail die sooner), exponential censoring (rate 0.2), follow-up to 5.
#
# Environment: CAL_REPS (replicates per setting, default 400), CAL_N
# (subjects, default 200), CAL_CORES (default 2).  Writes
# bench/out/calibrate-meanfit.md.
suppressPackageStartupMessages(library(Mirvola))
env_int <- function(name, default) as.integer(Sys.getenv(name, default))
reps <- env_int("CAL_REPS", 400)
n <- env_int("CAL_N", 200)
cores <- env_int("CAL_CORES", 2)
beta <- c(0.4, -0.3)
at <- c(1, 3)
z <- qnorm(0.975)
started <- Sys.time()

rows <- list()
for (alpha in c(0, 1)) {
  res <- parallel::mclapply(seq_len(reps), function(r) {
    d <- sim_recurrent(n, beta = beta, theta = 1, death_rate = 0.3, death_frailty = alpha,
                       censor_rate = 0.2, seed = 5000 * (alpha + 1) + r)
    truth <- attr(d, "truth")$mean(at, x = matrix(0, 1, 2))
    fit <- mean_fit(Surv(start, stop, event) ~ x1 + x2, data = d, id = id, death = death,
                    se_times = at)
    b <- coef(fit)
    se <- sqrt(diag(vcov(fit)))
    se0 <- sqrt(diag(vcov(fit, "naive")))
    bs <- fit$baseline_se
    c(b = b, cover = abs(b - beta) <= z * se, cover0 = abs(b - beta) <= z * se0, se = se,
      mu = bs$mean, mu_truth = truth, mu_se = bs$std.err,
      mu_cover = bs$lower <= truth & truth <= bs$upper)
  }, mc.cores = cores, mc.set.seed = FALSE)
  m <- do.call(rbind, res)
  for (j in 1:2) {
    est <- m[, paste0("b.x", j)]
    rows[[length(rows) + 1]] <- data.frame(
      alpha = alpha, quantity = sprintf("beta%d = %.1f", j, beta[j]),
      bias = mean(est) - beta[j], emp_sd = sd(est), mean_se = mean(m[, paste0("se.x", j)]),
      coverage = mean(m[, paste0("cover.x", j)]), coverage_naive = mean(m[, paste0("cover0.x", j)]))
  }
  for (k in seq_along(at)) {
    est <- m[, paste0("mu", k)]
    tr <- m[1, paste0("mu_truth", k)]
    rows[[length(rows) + 1]] <- data.frame(
      alpha = alpha, quantity = sprintf("mu0(%g) = %.3f", at[k], tr), bias = mean(est) - tr,
      emp_sd = sd(est), mean_se = mean(m[, paste0("mu_se", k)]),
      coverage = mean(m[, paste0("mu_cover", k)]), coverage_naive = NA)
  }
}
tab <- do.call(rbind, rows)
mc <- sqrt(0.95 * 0.05 / reps)
fmt <- function(x, d = 3) ifelse(is.na(x), "-", formatC(x, format = "f", digits = d))
out <- c("# mean_fit calibration", "",
         sprintf("%d replicates per setting, %d subjects; Monte Carlo SE of a 95%% coverage %.3f; %s",
                 reps, n, mc, format(round(difftime(Sys.time(), started, units = "mins"), 1))), "",
         "| death ~ frailty^alpha | quantity | bias | empirical SD | mean robust SE | coverage (robust) | coverage (naive) |",
         "|---|---|---|---|---|---|---|",
         sprintf("| %d | %s | %s | %s | %s | %s | %s |", tab$alpha, tab$quantity, fmt(tab$bias, 4),
                 fmt(tab$emp_sd, 4), fmt(tab$mean_se, 4), fmt(tab$coverage), fmt(tab$coverage_naive)))
dir.create("bench/out", showWarnings = FALSE, recursive = TRUE)
writeLines(out, "bench/out/calibrate-meanfit.md")
cat(out, sep = "\n")
