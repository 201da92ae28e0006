# Calibration study of the shared gamma frailty fit (make calibrate-frailty).
#
# Replicate cohorts are drawn with sim_recurrent() (gamma frailty of
# variance theta = 0.5, a 0/1 and a normal covariate with beta = (0.5,
# -0.3), event rate 1, follow-up to tau = 3 with exponential censoring of
# rate 0.1, no death) and fitted with ag_fit(... + frailty(id)).  For beta
# and theta the study reports the bias in Monte Carlo standard errors, the
# mean standard error (vcov(), inverse observed information of the
# marginal likelihood) over the Monte Carlo SD, and the coverage of 95%
# normal intervals, each with its Monte Carlo error.
#
# Settings (environment variables):
#   FRCAL_REPS   replicates (200)
#   FRCAL_N      subjects per cohort (1000)
#   FRCAL_SEED   seed offset: replicate r is drawn with seed FRCAL_SEED + r (0)
#   FRCAL_OUT    output directory (calibrate-frailty-out)
#   FRCAL_BUDGET stop starting replicates after this many seconds (Inf)
suppressPackageStartupMessages(library(Mirvola))
reps <- as.integer(Sys.getenv("FRCAL_REPS", "200"))
n <- as.integer(Sys.getenv("FRCAL_N", "1000"))
seed0 <- as.integer(Sys.getenv("FRCAL_SEED", "0"))
out_dir <- Sys.getenv("FRCAL_OUT", "calibrate-frailty-out")
budget <- as.numeric(Sys.getenv("FRCAL_BUDGET", "Inf"))
dir.create(out_dir, showWarnings = FALSE, recursive = TRUE)
beta <- c(0.5, -0.3)
theta <- 0.5
truth <- c(x1 = beta[1], x2 = beta[2], theta = theta)

t_start <- Sys.time()
res <- list()
for (r in seq_len(reps)) {
  if (as.numeric(difftime(Sys.time(), t_start, units = "secs")) > budget) break
  d <- sim_recurrent(n, beta = beta, theta = theta, death_rate = 0, rate = 1, tau = 3,
                     censor_rate = 0.1, seed = seed0 + r)
  fit <- tryCatch(ag_fit(Surv(start, stop, event) ~ x1 + x2 + frailty(id), data = d),
                  error = function(e) e)
  if (inherits(fit, "error")) {
    message("replicate ", r, ": ", conditionMessage(fit))
    next
  }
  res[[length(res) + 1L]] <- c(est = c(coef(fit), theta = fit$theta),
                               se = c(sqrt(diag(vcov(fit))), theta = fit$se_theta),
                               converged = fit$converged)
}
m <- do.call(rbind, res)
R <- nrow(m)
rows <- lapply(names(truth), function(k) {
  est <- m[, paste0("est.", k)]
  se <- m[, paste0("se.", k)]
  mcsd <- sd(est)
  cover <- mean(abs(est - truth[[k]]) <= qnorm(0.975) * se)
  data.frame(parameter = k, truth = truth[[k]], mean = mean(est),
             bias = mean(est) - truth[[k]], bias_in_mcse = (mean(est) - truth[[k]]) / (mcsd / sqrt(R)),
             mc_sd = mcsd, mean_se = mean(se), se_over_sd = mean(se) / mcsd,
             se_over_sd_mcerr = mean(se) / mcsd / sqrt(2 * (R - 1)),
             coverage = cover, coverage_mcerr = sqrt(cover * (1 - cover) / R))
})
tab <- do.call(rbind, rows)
elapsed <- as.numeric(difftime(Sys.time(), t_start, units = "secs"))
head <- sprintf("Shared gamma frailty: %d replicates of %d subjects (theta = %g, beta = (%s)); %d converged; %.0f s",
                R, n, theta, paste(beta, collapse = ", "), sum(m[, "converged"]), elapsed)
cat(head, "\n")
print(tab, digits = 3, row.names = FALSE)
utils::write.csv(tab, file.path(out_dir, "calibrate-frailty.csv"), row.names = FALSE)
fmt <- function(x) formatC(x, digits = 3, format = "fg")
md <- c(paste0("# ", head), "",
        "| parameter | truth | mean | bias / MC SE | MC SD | mean SE | SE / MC SD (MC err) | coverage (MC err) |",
        "|---|---|---|---|---|---|---|---|",
        sprintf("| %s | %s | %s | %s | %s | %s | %s (%s) | %s (%s) |", tab$parameter, fmt(tab$truth),
                fmt(tab$mean), fmt(tab$bias_in_mcse), fmt(tab$mc_sd), fmt(tab$mean_se),
                fmt(tab$se_over_sd), fmt(tab$se_over_sd_mcerr), fmt(tab$coverage), fmt(tab$coverage_mcerr)))
writeLines(md, file.path(out_dir, "calibrate-frailty.md"))
