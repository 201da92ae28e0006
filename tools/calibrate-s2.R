# Calibration study of the two-component fit (make calibrate-s2).
#
# For each cohort size, grid and share of unknown-component first events,
# replicate cohorts are drawn with s2_simulate() (continuous time, truth
# beta1 = (0.6, -0.4), beta2 = (-0.5, 0.3)), mapped to the default unit grid
# (refine 1) or to one `refine` times finer, and fitted with s2_fit().  Per
# coefficient the study reports the bias in Monte Carlo standard errors, the
# mean standard error over the Monte Carlo SD for each SE type and the
# coverage of 95% normal intervals.  SE types: "stacked-sandwich" (the
# sandwich of the stacked estimating equations), "bootstrap" (subject-level,
# S2CAL_B refits per replicate; the package's default is B >= 100, the study
# uses fewer refits to stay affordable, which adds noise to each SE but not
# to their mean) and "event-sandwich" (the routine's event-part sandwich).
# With B refits, a bootstrap SE carries relative noise of about 1 / sqrt(2 B),
# so normal intervals built on it cover about as often as t intervals on
# B - 1 degrees of freedom would on the exact SE (0.938 at B = 25).  The
# study therefore also reports the coverage of intervals with the t quantile
# on B - 1 degrees of freedom ("cover_boot_t"): an estimate of what the
# normal intervals of a bootstrap with many refits cover (the package's
# default B = 200 is within 0.001 of that).
#
# Settings (environment variables):
#   S2CAL_REPS     replicates per configuration (200)
#   S2CAL_N        cohort sizes (4000,16000)
#   S2CAL_REFINE   grid refinements (1,4)
#   S2CAL_LATE     shares of late entrants (0,0.25,0.5); a late entrant's first
#                  event has an unknown component, and the realised share of
#                  unknown first events is reported
#   S2CAL_CONFIGS  explicit configurations "n:refine:late;..." (default: all
#                  combinations of the three lists above, in that order)
#   S2CAL_B        bootstrap refits per replicate (25; 0 skips the bootstrap)
#   S2CAL_B_TARGET bootstrap refits per replicate in the target configurations
#                  (largest size on the finest grid; default S2CAL_B)
#   S2CAL_STACKED  1 (default) to compute the stacked sandwich, 0 to skip it
#   S2CAL_SEED     seed offset: replicate r of every configuration is drawn
#                  with seed S2CAL_SEED + r (0), so a second run with another
#                  offset gives independent replicates
#   S2CAL_BOOT     configurations that get the bootstrap: "all" (default;
#                  the whole study then takes about 2 hours on 2 cores),
#                  "target" (largest size on the finest grid) or "n:refine"
#   S2CAL_BOOT_REPS replicates of those configurations that get it (all)
#   S2CAL_BOOT_TOL tolerance of the bootstrap refits (1e-4: each refit stops
#                  within about 1e-4 of its fixed point, far inside the
#                  sampling spread, in half the cycles of the default 1e-6)
#   S2CAL_SCALE    "continuous" (default: s2_fit() of the records, which works
#                  out shares and risk split in continuous time) or "grouped"
#                  (s2_fit() of the samples on the grid, the compiled
#                  routines' grouped time)
#   S2CAL_WORKERS  future multisession workers (2)
#   S2CAL_OUT      output directory (calibrate-s2-out)
suppressPackageStartupMessages({
  library(Mirvola)
  library(future.apply)
})
env <- function(name, default) Sys.getenv(name, default)
nums <- function(x) as.numeric(strsplit(x, ",")[[1]])
reps <- as.integer(env("S2CAL_REPS", "200"))
sizes <- nums(env("S2CAL_N", "4000,16000"))
refines <- nums(env("S2CAL_REFINE", "1,4"))
lates <- nums(env("S2CAL_LATE", "0,0.25,0.5"))
B <- as.integer(env("S2CAL_B", "25"))
B_target <- as.integer(env("S2CAL_B_TARGET", as.character(B)))
seed0 <- as.integer(env("S2CAL_SEED", "0"))
stacked <- env("S2CAL_STACKED", "1") == "1"
boot_cfg <- env("S2CAL_BOOT", "all")
boot_reps <- as.integer(env("S2CAL_BOOT_REPS", as.character(reps)))
boot_tol <- as.numeric(env("S2CAL_BOOT_TOL", "1e-4"))
scale <- match.arg(env("S2CAL_SCALE", "continuous"), c("continuous", "grouped"))
configs <- env("S2CAL_CONFIGS", "")
configs <- if (nzchar(configs)) {
  lapply(strsplit(strsplit(configs, ";")[[1]], ":"), as.numeric)
} else {
  unlist(lapply(sizes, function(n) unlist(lapply(refines, function(r)
    lapply(lates, function(l) c(n, r, l))), recursive = FALSE)), recursive = FALSE)
}
out_dir <- env("S2CAL_OUT", "calibrate-s2-out")
dir.create(out_dir, showWarnings = FALSE, recursive = TRUE)
plan(multisession, workers = as.integer(env("S2CAL_WORKERS", "2")))

truth <- c(0.6, -0.4, -0.5, 0.3)
nTime <- 20L

one_replicate <- function(r, n, refine, late, boot, B) {
  boot <- boot && r <= boot_reps
  sim <- Mirvola:::s2_simulate(n = n, nTime = nTime, late = late, seed = seed0 + r)
  grid <- seq(0, nTime, by = 1 / refine)
  variance <- if (stacked) "stacked-sandwich" else "event-sandwich"
  fit <- if (scale == "continuous") {
    suppressWarnings(s2_fit(sim$data, grid = grid, variance = variance))
  } else {
    g <- s2_grid(sim$data, grid)
    suppressWarnings(s2_fit(g$event, g$risk, variance = variance))
  }
  est <- coef(fit)
  se_sand <- sqrt(diag(vcov(fit, type = "event-sandwich")))
  se_stack <- if (stacked) sqrt(diag(vcov(fit, type = "stacked-sandwich"))) else rep(NA_real_, 4)
  se_boot <- rep(NA_real_, 4)
  if (boot) {
    g <- s2_grid(sim$data, grid)
    s <- Mirvola:::check_s2_samples(g$event, g$risk)
    if (scale == "continuous") s$records <- g$records
    set <- list(tv = FALSE, same_beta = FALSE, same_base = FALSE,
                control = mirvola_control(tol = boot_tol, s0shift = fit$control$s0shift))
    bs <- suppressWarnings(Mirvola:::s2_bootstrap(s, fit, set, B, seed = seed0 + r))
    se_boot <- sqrt(diag(bs$var))
  }
  c(est, sand = unname(se_sand), boot = unname(se_boot), stack = unname(se_stack),
    B = if (boot) B else NA_real_,
    unknown = mean(sim$event$resolved == 0), converged = fit$converged,
    onset_rate = max(fit$onset_rate),
    cum1 = tail(fit$component1$cumbase$cumhaz, 1), cum2 = tail(fit$component2$cumbase$cumhaz, 1))
}

summarise <- function(m, n, refine, late) {
  est <- m[, 1:4, drop = FALSE]
  mcsd <- apply(est, 2, stats::sd)
  bias <- colMeans(est) - truth
  z <- stats::qnorm(0.975)
  row <- function(k, se, q = rep(z, length(se))) {
    ok <- !is.na(se)
    if (!any(ok)) return(c(NA, NA, 0, NA))
    inside <- abs(est[ok, k] - truth[k]) <= cbind(z, q[ok]) * se[ok]
    c(mean(se[ok]) / mcsd[k], mean(inside[, 1]), sum(ok), mean(inside[, 2]))
  }
  q_boot <- stats::qt(0.975, m[, "B"] - 1)
  se <- function(type, k) if (paste0(type, k) %in% colnames(m)) m[, paste0(type, k)] else rep(NA, nrow(m))
  do.call(rbind, lapply(1:4, function(k) {
    b <- row(k, se("boot", k), q_boot); s <- row(k, se("sand", k)); st <- row(k, se("stack", k))
    data.frame(scale = scale, n = n, grid = nTime * refine, unknown = round(mean(m[, "unknown"]), 3),
               coef = colnames(est)[k], truth = truth[k], mean = mean(est[, k]),
               bias_mcse = bias[k] / (mcsd[k] / sqrt(nrow(m))), mc_sd = mcsd[k],
               se_sd_stacked = st[1], cover_stacked = st[2],
               se_sd_boot = b[1], cover_boot = b[2], cover_boot_t = b[4],
               se_sd_sandwich = s[1], cover_sandwich = s[2],
               reps = nrow(m), boot_reps = b[3], boot_B = max(m[, "B"], 0, na.rm = TRUE),
               seed = seed0, row.names = NULL)
  }))
}

tabs <- list()
max_n <- max(vapply(configs, `[`, 0, 1))
max_refine <- max(vapply(configs, `[`, 0, 2))
for (cf in configs) {
  n <- cf[1]; refine <- cf[2]; late <- cf[3]
  target <- n == max_n && refine == max_refine
  B_cf <- if (target) B_target else B
  boot <- B_cf > 0 && (boot_cfg == "all" || boot_cfg == "target" && target ||
                       boot_cfg == sprintf("%d:%g", n, refine))
  t0 <- Sys.time()
  res <- future_lapply(seq_len(reps), one_replicate, n = n, refine = refine, late = late,
                       boot = boot, B = B_cf, future.seed = TRUE, future.chunk.size = 5L)
  m <- do.call(rbind, res)
  saveRDS(m, file.path(out_dir, sprintf("reps-%s-n%d-grid%d-late%g-seed%d.rds", scale, n,
                                         nTime * refine, late, seed0)))
  tab <- summarise(m, n, refine, late)
  tabs[[length(tabs) + 1L]] <- tab
  cat(sprintf("\nn = %d, %d grid points, late %g (%.0f s, all converged: %s, max onset rate %.3f)\n",
              n, nTime * refine, late, as.numeric(Sys.time() - t0, units = "secs"),
              all(m[, "converged"] == 1), max(m[, "onset_rate"])))
  print(tab[, -c(1:4)], digits = 3, row.names = FALSE)
  cum_truth <- c(cum1 = sum(seq(0.02, 0.04, length.out = nTime)), cum2 = 0.15 * (nTime - 1))
  for (k in names(cum_truth))
    cat(sprintf("cumulative baseline %s at %d: truth %.3f, mean %.4f, bias / MC SE %.2f\n",
                k, nTime, cum_truth[k], mean(m[, k]),
                (mean(m[, k]) - cum_truth[k]) / (stats::sd(m[, k]) / sqrt(nrow(m)))))
  all_tab <- do.call(rbind, tabs)
  saveRDS(all_tab, file.path(out_dir, "calibration.rds"))
  utils::write.csv(all_tab, file.path(out_dir, "calibration.csv"), row.names = FALSE)
}
cat("\nTable written to", file.path(out_dir, "calibration.csv"), "\n")
