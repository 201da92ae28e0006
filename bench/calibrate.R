# Calibration study of lc_fit (run by `make calibrate`): coverage of the
# pointwise bands per se type, size and power of constancy_test(), and the
# coverage of the simultaneous bands, on data simulated by
# Mirvola:::lc_simulate() (recurrent events on (0, 100], binary x, Poisson
# intensity rate * exp(x beta(t)), follow-up ending uniformly on (50, 100]).
#
# Environment: CAL_REPS (replicates of the coverage study per setting,
# default 200), CAL_NULL (null replicates of the test, default 500),
# CAL_ALT (replicates under the alternative, default 200), CAL_B
# (multiplier replicates, default 200), CAL_CORES (default 2).
# Writes bench/out/calibrate.md.
suppressPackageStartupMessages(library(Mirvola))
lc_simulate <- Mirvola:::lc_simulate
env_int <- function(name, default) as.integer(Sys.getenv(name, default))
reps <- env_int("CAL_REPS", 200)
n_null <- env_int("CAL_NULL", 500)
n_alt <- env_int("CAL_ALT", 200)
B <- env_int("CAL_B", 200)
cores <- env_int("CAL_CORES", 2)
run <- function(idx, f) unlist(parallel::mclapply(idx, f, mc.cores = cores, mc.set.seed = FALSE),
                               recursive = FALSE)
started <- Sys.time()

# ---- pointwise coverage ------------------------------------------------------
# beta(t) = 0.5 sin(t / 20); n = 300 subjects; rate for about 1 or 6 events
# per subject; Epanechnikov half-widths 10, 20, 30; coverage of the true
# beta(t) at the interior times 35, 45, 55.
beta_sin <- function(t) 0.5 * sin(t / 20)
at <- c(35, 45, 55)
bws <- c(10, 20, 30)
settings <- data.frame(events = c(1, 6), rate = c(0.013, 0.078))
cover <- NULL
for (s in seq_len(nrow(settings))) {
  res <- run(seq_len(reps), function(r) {
    d <- lc_simulate(300, settings$rate[s], beta_sin, seed = 1000 * s + r)
    lapply(bws, function(h) {
      fit <- suppressWarnings(lc_fit(Surv(start, stop, event) ~ x, data = d, id = id,
                                    bandwidth = h, at = at))
      list(h = h, est = fit$coefficients[, 1], se = sapply(fit$se_all, function(v) v[, 1]),
           events = sum(d$event) / 300)
    })
  })
  for (h in bws) {
    rr <- Filter(function(x) x$h == h, res)
    est <- sapply(rr, `[[`, "est")
    truth <- beta_sin(at)
    for (type in c("robust", "model", "eventpart")) {
      se <- sapply(rr, function(x) x$se[, type])
      ok <- !is.na(est) & !is.na(se)
      inside <- abs(est - truth) <= qnorm(0.975) * se
      cover <- rbind(cover, data.frame(
        events = sprintf("%.1f", mean(sapply(rr, `[[`, "events"))), halfwidth = h, se = type,
        coverage = mean(inside[ok]),
        se_over_sd = mean(se[ok]) / mean(apply(est, 1, stats::sd, na.rm = TRUE)),
        bias = mean(rowMeans(est - truth, na.rm = TRUE)), n = sum(ok)))
    }
  }
}

# ---- constancy test: size, power; simultaneous band coverage ------------------
# n = 200 subjects, about 2 events per subject, half-width 20, fitted at
# 20, 25, ..., 80 (interior only).
test_rep <- function(beta, seed) {
  d <- lc_simulate(200, 0.027, beta, seed = seed)
  fit <- suppressWarnings(lc_fit(Surv(start, stop, event) ~ x, data = d, id = id, bandwidth = 20,
                                 at = seq(20, 80, by = 5)))
  p <- constancy_test(fit, B = B, seed = seed)$p.value
  sb <- Mirvola:::simultaneous_bands(fit, B = B, seed = seed)
  ok <- !is.na(sb$limits[, 1, 1])
  truth <- beta(fit$times[ok])
  covered <- all(sb$limits[ok, 1, 1] <= truth & truth <= sb$limits[ok, 1, 2])
  list(list(p = p, covered = covered))
}
null <- run(seq_len(n_null), function(r) test_rep(function(t) 0.5 + 0 * t, 50000 + r))
alt <- run(seq_len(n_alt), function(r) test_rep(beta_sin, 90000 + r))
pn <- sapply(null, `[[`, "p")
pa <- sapply(alt, `[[`, "p")
tests <- data.frame(
  quantity = c("constancy test size at 5% (beta = 0.5)", "constancy test power at 5% (beta = 0.5 sin(t/20))",
               "simultaneous 95% band coverage (beta = 0.5)", "simultaneous 95% band coverage (beta = 0.5 sin(t/20))"),
  value = c(mean(pn <= 0.05, na.rm = TRUE), mean(pa <= 0.05, na.rm = TRUE),
            mean(sapply(null, `[[`, "covered")), mean(sapply(alt, `[[`, "covered"))),
  replicates = c(length(pn), length(pa), length(null), length(alt)))

took <- as.numeric(difftime(Sys.time(), started, units = "mins"))
fmt <- function(df) {
  df[] <- lapply(df, function(x) if (is.numeric(x) && any(x != round(x))) sprintf("%.3f", x) else x)
  c(paste("|", paste(names(df), collapse = " | "), "|"),
    paste("|", paste(rep("---", ncol(df)), collapse = " | "), "|"),
    apply(df, 1, function(r) paste("|", paste(r, collapse = " | "), "|")))
}
out <- c("# lc_fit calibration", "",
         sprintf("Pointwise 95%% coverage of beta(t) = 0.5 sin(t/20) at t = 35, 45, 55; 300 subjects, %d replicates per setting; Epanechnikov kernel.", reps),
         "", fmt(cover), "",
         sprintf("Constancy test and simultaneous bands: 200 subjects, ~2 events each, half-width 20, B = %d multipliers.", B),
         "", fmt(tests), "", sprintf("Run time %.1f min on %d cores.", took, cores))
dir.create("bench/out", showWarnings = FALSE, recursive = TRUE)
writeLines(out, "bench/out/calibrate.md")
cat(out, sep = "\n")
