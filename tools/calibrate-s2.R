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
#   S2CAL_TYPES    studies to run: "constant", "time-varying" or both
#                  ("constant,time-varying", the default)
#
# The time-varying study draws cohorts with beta1(t) = (0.6 + 0.3 sin(t / 4),
# -0.4) and beta2 = (-0.5, 0.3), fits the records in continuous time with
# s2_fit(type = "time-varying") (Epanechnikov kernel, half-width
# S2CAL_TV_BW time units) and reports, per curve at the interior times
# S2CAL_TV_AT (the grid intervals holding them), the bias in MC standard
# errors against the true curve and against its kernel-smoothed version
# (the local fits' target: the truth averaged over the intervals of the
# window with weights kernel x mean event count), and per SE type (the
# stacked sandwich, "stacked"; the subject bootstrap, "boot") the mean SE
# over the MC SD and the coverage of pointwise 95% intervals of both
# (normal quantile for the sandwich, t quantile on B - 1 degrees of freedom
# for the bootstrap, see above); and the same for the curves averaged over
# the intervals in [6, 14].  Each replicate is written to its own file as
# soon as it is done (out_dir/tv-n..-late../rep-NNNN.rds); a rerun skips
# the replicates already there, and the table is made from those present,
# so a run stopped part-way still gives one.  Settings:
#   S2CAL_TV_REPS  replicates per configuration (200)
#   S2CAL_TV_N     cohort size (16000)
#   S2CAL_TV_STEP  grid step (0.5)
#   S2CAL_TV_BW    kernel half-width (4)
#   S2CAL_TV_LATE  shares of late entrants (0,0.25,0.5)
#   S2CAL_TV_SE    SE types: "stacked", "boot" or both ("stacked,boot")
#   S2CAL_TV_B     bootstrap refits per replicate (25)
#   S2CAL_TV_BOOT_REPS replicates that get the bootstrap (all)
#   S2CAL_TV_AT    interior times (5,8,10,12,15)
#   S2CAL_TV_SAME  1: one curve for both components, beta2(t) = beta1(t),
#                  fitted with same_beta = TRUE (the table then has that
#                  curve's two covariates, its kernel-smoothed truth weighted
#                  by both components' events); 0 (default): separate curves.
#                  It applies to the constant study too (beta2 = beta1 =
#                  (0.6, -0.4)).  With separate baselines the one curve
#                  solves the stratified partial likelihood (the components'
#                  scores added up, each over its own risk set)
#   S2CAL_TV_SAME_BASE 1: also one baseline, same_base = TRUE, with the truth's
#                  component-2 baseline equal to component 1's (0, default:
#                  the baselines of s2_simulate(), fitted separately).  The
#                  one-baseline fit pools both components' events over both
#                  risk sets
#   S2CAL_TV_SUMMARY 1: only make the table from the replicate files
#   S2CAL_TV_MERGE other output directories (comma-separated) of a run with
#                  the same settings and seeds: their replicate files fill in
#                  the SE types this run's lack (the estimates are the same),
#                  so a bootstrap run on fewer replicates is judged against
#                  the MC SD of all of them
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
types <- strsplit(env("S2CAL_TYPES", "constant,time-varying"), ",")[[1]]
if (!"constant" %in% types) configs <- list()
out_dir <- env("S2CAL_OUT", "calibrate-s2-out")
dir.create(out_dir, showWarnings = FALSE, recursive = TRUE)
plan(multisession, workers = as.integer(env("S2CAL_WORKERS", "2")))

truth <- c(0.6, -0.4, -0.5, 0.3)
nTime <- 20L
same <- env("S2CAL_TV_SAME", "0") == "1"
same_base <- env("S2CAL_TV_SAME_BASE", "0") == "1"
if (same) truth[3:4] <- truth[1:2]
same_dL <- if (same_base) list(dL1 = seq(0.02, 0.04, length.out = nTime),
                               dL2 = seq(0.02, 0.04, length.out = nTime)) else list()
same_tag <- paste0(if (same) "-same" else "", if (same_base) "-samebase" else "")

one_replicate <- function(r, n, refine, late, boot, B) {
  boot <- boot && r <= boot_reps
  sim <- do.call(Mirvola:::s2_simulate, c(list(n = n, nTime = nTime, late = late, seed = seed0 + r,
                                               beta2 = truth[3:4]), same_dL))
  grid <- seq(0, nTime, by = 1 / refine)
  variance <- if (stacked) "stacked-sandwich" else "event-sandwich"
  fit <- if (scale == "continuous") {
    suppressWarnings(s2_fit(sim$data, grid = grid, variance = variance, same_beta = same,
                            same_base = same_base))
  } else {
    g <- s2_grid(sim$data, grid)
    suppressWarnings(s2_fit(g$event, g$risk, variance = variance, same_beta = same,
                            same_base = same_base))
  }
  est <- coef(fit)
  se_sand <- sqrt(diag(vcov(fit, type = "event-sandwich")))
  se_stack <- if (stacked) sqrt(diag(vcov(fit, type = "stacked-sandwich"))) else rep(NA_real_, 4)
  se_boot <- rep(NA_real_, 4)
  if (boot) {
    g <- s2_grid(sim$data, grid)
    s <- Mirvola:::check_s2_samples(g$event, g$risk)
    if (scale == "continuous") s$records <- g$records
    set <- list(tv = FALSE, same_beta = same, same_base = same_base,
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
max_n <- max(vapply(configs, `[`, 0, 1), 0)
max_refine <- max(vapply(configs, `[`, 0, 2), 0)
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
  saveRDS(m, file.path(out_dir, sprintf("reps-%s-n%d-grid%d-late%g-seed%d%s.rds", scale, n,
                                         nTime * refine, late, seed0, same_tag)))
  tab <- summarise(m, n, refine, late)
  tabs[[length(tabs) + 1L]] <- tab
  cat(sprintf("\nn = %d, %d grid points, late %g%s (%.0f s, all converged: %s, max onset rate %.3f)\n",
              n, nTime * refine, late, same_tag, as.numeric(Sys.time() - t0, units = "secs"),
              all(m[, "converged"] == 1), max(m[, "onset_rate"])))
  print(tab[, -c(1:4)], digits = 3, row.names = FALSE)
  cum_truth <- c(cum1 = sum(seq(0.02, 0.04, length.out = nTime)),
                 cum2 = if (same_base) sum(seq(0.02, 0.04, length.out = nTime)) else 0.15 * (nTime - 1))
  for (k in names(cum_truth))
    cat(sprintf("cumulative baseline %s at %d: truth %.3f, mean %.4f, bias / MC SE %.2f\n",
                k, nTime, cum_truth[k], mean(m[, k]),
                (mean(m[, k]) - cum_truth[k]) / (stats::sd(m[, k]) / sqrt(nrow(m)))))
  all_tab <- do.call(rbind, tabs)
  saveRDS(all_tab, file.path(out_dir, paste0("calibration", same_tag, ".rds")))
  utils::write.csv(all_tab, file.path(out_dir, paste0("calibration", same_tag, ".csv")), row.names = FALSE)
}
if (length(configs))
  cat("\nTable written to", file.path(out_dir, paste0("calibration", same_tag, ".csv")), "\n")

# ---- time-varying coefficients ---------------------------------------------
tv_beta1 <- function(t) cbind(0.6 + 0.3 * sin(t / 4), -0.4)
tv_beta2 <- function(t) cbind(-0.5 + 0 * t, 0.3)
tv_same <- same
if (tv_same) tv_beta2 <- tv_beta1
tv_same_base <- same_base
tv_dL <- same_dL
tv_reps <- as.integer(env("S2CAL_TV_REPS", "200"))
tv_n <- as.integer(env("S2CAL_TV_N", "16000"))
tv_step <- as.numeric(env("S2CAL_TV_STEP", "0.5"))
tv_bw <- as.numeric(env("S2CAL_TV_BW", "4"))
tv_lates <- nums(env("S2CAL_TV_LATE", "0,0.25,0.5"))
tv_B <- as.integer(env("S2CAL_TV_B", "25"))
tv_at <- nums(env("S2CAL_TV_AT", "5,8,10,12,15"))
tv_se <- strsplit(env("S2CAL_TV_SE", "stacked,boot"), ",")[[1]]
tv_boot_reps <- as.integer(env("S2CAL_TV_BOOT_REPS", as.character(tv_reps)))
tv_summary_only <- env("S2CAL_TV_SUMMARY", "0") == "1"
tv_grid <- seq(0, nTime, by = tv_step)
tv_mid <- (tv_grid[-1] + tv_grid[-length(tv_grid)]) / 2
tv_pts <- findInterval(tv_at, tv_grid, left.open = TRUE)
tv_avg <- which(tv_mid >= 6 & tv_mid <= 14)
tv_truth <- cbind(tv_beta1(tv_mid), tv_beta2(tv_mid))  # T x 4
tv_curves <- c("component1:x1", "component1:x2", "component2:x1", "component2:x2")
tv_csv <- file.path(out_dir, sprintf("calibration-tv%s%s.csv", if (tv_same) "-same" else "",
                                     if (tv_same_base) "-samebase" else ""))
tv_shown <- if (tv_same) 1:2 else 1:4  # with one curve, component 2's columns repeat component 1's
tv_dir <- function(late) file.path(out_dir, sprintf("tv-n%d-step%g-bw%g-late%g-seed%d%s%s", tv_n, tv_step,
                                                    tv_bw, late, seed0, if (tv_same) "-same" else "",
                                                    if (tv_same_base) "-samebase" else ""))

# One replicate: the curves at the fitted intervals (T x 4), their stacked
# and bootstrap SEs (T x 4 each), the SEs of the [6, 14] averages, the event
# totals per interval, and the status; written to `file`.
tv_replicate <- function(r, late, file) {
  if (file.exists(file)) return(invisible(NULL))
  sim <- do.call(Mirvola:::s2_simulate, c(list(n = tv_n, nTime = nTime, late = late, seed = seed0 + r,
                                               beta1 = tv_beta1, beta2 = tv_beta2, grid = tv_grid),
                                          tv_dL))
  nT <- length(tv_mid)
  t0 <- proc.time()[["elapsed"]]
  fit <- suppressWarnings(s2_fit(sim$data, type = "time-varying", bandwidth = tv_bw, variance = "none",
                                 same_beta = tv_same, same_base = tv_same_base))
  secs <- proc.time()[["elapsed"]] - t0
  est <- coef(fit)
  na <- matrix(NA_real_, nrow(est), 4L)
  se <- list(stacked = na, boot = na)
  se_avg <- list(stacked = rep(NA_real_, 4L), boot = rep(NA_real_, 4L))
  # the [6, 14] average of each curve as a map of the stacked coefficients
  avg_map <- kronecker(diag(4), matrix(seq_len(nT) %in% tv_avg / length(tv_avg)))
  g <- s2_grid(sim$data, tv_grid)
  s <- Mirvola:::check_s2_samples(g$event, g$risk)
  s$records <- g$records
  set <- list(tv = TRUE, same_beta = tv_same, same_base = tv_same_base, p1 = c(1L, nT), p2 = c(1L, nT),
              bandwidth = rep(tv_bw, nT),
              kernel = Mirvola:::s2_kernel_weights(tv_grid, rep(tv_bw, nT)),
              control = fit$control)
  secs_stacked <- NA_real_
  if ("stacked" %in% tv_se) {
    t0 <- proc.time()[["elapsed"]]
    V <- suppressWarnings(Mirvola:::s2_stacked_sandwich(s, fit, set))
    secs_stacked <- proc.time()[["elapsed"]] - t0
    se$stacked <- matrix(sqrt(diag(V)), nT, 4L)
    se_avg$stacked <- sqrt(diag(crossprod(avg_map, V %*% avg_map)))
  }
  B_used <- NA
  if ("boot" %in% tv_se && tv_B > 0 && r <= tv_boot_reps) {
    set$control <- mirvola_control(tol = boot_tol, s0shift = fit$control$s0shift)
    bs <- suppressWarnings(Mirvola:::s2_bootstrap(s, fit, set, tv_B, seed = seed0 + r))
    se$boot <- bs$se
    se_avg$boot <- apply(bs$replicates %*% avg_map, 2, stats::sd)
    B_used <- bs$B_used
  }
  out <- list(est = est, se = se, se_avg = se_avg, dN1 = colSums(fit$share1 * sim$event$dNsub),
              dN2 = colSums(fit$share2 * sim$event$dNsub), B = B_used,
              unknown = mean(sim$event$resolved == 0), converged = fit$converged, secs = secs,
              secs_stacked = secs_stacked)
  saveRDS(out, paste0(file, ".part"))
  file.rename(paste0(file, ".part"), file)
  invisible(NULL)
}

# The kernel-smoothed truth of each curve at interval t: the true values
# averaged over the window with weights K x mean event count of the component
# (of both components for one curve).
tv_smoothed <- function(dN1, dN2) {
  if (tv_same) dN1 <- dN2 <- dN1 + dN2
  K <- Mirvola:::s2_kernel_weights(tv_grid, rep(tv_bw, length(tv_mid)))
  sm <- function(d, col) drop(crossprod(K * d, tv_truth[, col]) / crossprod(K, d))
  cbind(sm(dN1, 1), sm(dN1, 2), sm(dN2, 3), sm(dN2, 4))
}

tv_summarise <- function(res, late) {
  est <- simplify2array(lapply(res, `[[`, "est"))   # T x 4 x R
  se <- lapply(c(stacked = "stacked", boot = "boot"), function(k)
    simplify2array(lapply(res, function(x) x$se[[k]])))
  se_avg <- lapply(c(stacked = "stacked", boot = "boot"), function(k)
    do.call(rbind, lapply(res, function(x) x$se_avg[[k]])))
  dN1 <- rowMeans(sapply(res, `[[`, "dN1")); dN2 <- rowMeans(sapply(res, `[[`, "dN2"))
  smooth <- tv_smoothed(dN1, dN2)
  B <- sapply(res, `[[`, "B")
  q <- list(stacked = rep(stats::qnorm(0.975), length(res)), boot = stats::qt(0.975, B - 1))
  R <- length(res)
  one <- function(x, s, tru, sm, label, k) {  # x: R estimates; s: list of R SEs per type
    mcsd <- stats::sd(x)
    row <- data.frame(late = late, unknown = round(mean(sapply(res, `[[`, "unknown")), 3),
                      curve = tv_curves[k], at = label, truth = tru, smoothed = sm, mean = mean(x),
                      bias_mcse = (mean(x) - tru) / (mcsd / sqrt(R)),
                      bias_smoothed_mcse = (mean(x) - sm) / (mcsd / sqrt(R)), mc_sd = mcsd,
                      reps = R, row.names = NULL)
    for (type in names(s)) {
      ok <- !is.na(s[[type]])
      sd_ok <- if (sum(ok) > 2) stats::sd(x[ok]) else NA
      row[[paste0("se_sd_", type)]] <- if (any(ok)) mean(s[[type]][ok]) / sd_ok else NA
      row[[paste0("cover_", type)]] <- if (any(ok)) mean(abs(x - tru)[ok] <= (q[[type]] * s[[type]])[ok]) else NA
      row[[paste0("cover_smoothed_", type)]] <-
        if (any(ok)) mean(abs(x - sm)[ok] <= (q[[type]] * s[[type]])[ok]) else NA
      row[[paste0("reps_", type)]] <- sum(ok)
    }
    row$B <- if (all(is.na(B))) NA else max(B, na.rm = TRUE)
    row
  }
  rows <- list()
  for (k in tv_shown) {
    for (j in seq_along(tv_pts)) {
      t <- tv_pts[j]
      rows[[length(rows) + 1L]] <- one(est[t, k, ], lapply(se, function(v) v[t, k, ]), tv_truth[t, k],
                                       smooth[t, k], format(tv_mid[t]), k)
    }
    rows[[length(rows) + 1L]] <- one(colMeans(est[tv_avg, k, ]), lapply(se_avg, function(v) v[, k]),
                                     mean(tv_truth[tv_avg, k]), mean(smooth[tv_avg, k]), "avg[6,14]", k)
  }
  do.call(rbind, rows)
}

if ("time-varying" %in% types) {
  tv_tabs <- list()
  for (late in tv_lates) {
    dir <- tv_dir(late)
    dir.create(dir, showWarnings = FALSE, recursive = TRUE)
    files <- file.path(dir, sprintf("rep-%04d.rds", seq_len(tv_reps)))
    t0 <- Sys.time()
    if (!tv_summary_only)
      future_lapply(seq_len(tv_reps), function(r) tv_replicate(r, late, files[r]), future.seed = TRUE,
                    future.chunk.size = 1L)
    have <- files[file.exists(files)]
    if (length(have) < 3L) next
    res <- lapply(have, readRDS)
    for (other in strsplit(env("S2CAL_TV_MERGE", ""), ",")[[1]]) {
      more <- file.path(sub(out_dir, other, dir, fixed = TRUE), basename(have))
      for (i in which(file.exists(more))) {
        o <- readRDS(more[i])
        if (!isTRUE(all.equal(o$est, res[[i]]$est))) stop("S2CAL_TV_MERGE: ", more[i], " has other estimates")
        for (type in names(o$se))
          if (all(is.na(res[[i]]$se[[type]])) && !all(is.na(o$se[[type]]))) {
            res[[i]]$se[[type]] <- o$se[[type]]
            res[[i]]$se_avg[[type]] <- o$se_avg[[type]]
            if (type == "boot") res[[i]]$B <- o$B
          }
      }
    }
    tab <- tv_summarise(res, late)
    tv_tabs[[length(tv_tabs) + 1L]] <- tab
    secs_st <- sapply(res, `[[`, "secs_stacked")
    cat(sprintf(paste0("\ntime-varying%s: n = %d, grid step %g, half-width %g, late %g, %.1f%% unknown first ",
                       "events, %d replicates (%.0f s, fit %.1f s and stacked sandwich %.1f s on average, ",
                       "all converged: %s)\n"),
                paste0(if (tv_same) " (one curve, same_beta)", if (tv_same_base) " (one baseline)"), tv_n, tv_step, tv_bw, late,
                100 * tab$unknown[1], length(res),
                as.numeric(Sys.time() - t0, units = "secs"), mean(sapply(res, `[[`, "secs")),
                mean(secs_st, na.rm = TRUE), all(sapply(res, `[[`, "converged"))))
    print(tab[, -(1:2)], digits = 3, row.names = FALSE)
    all_tv <- do.call(rbind, tv_tabs)
    utils::write.csv(all_tv, tv_csv, row.names = FALSE)
  }
  cat("\nTable written to", tv_csv, "\n")
}
