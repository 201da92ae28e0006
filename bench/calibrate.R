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
#
# The ties study (bench/out/calibrate-ties.md): the same process on
# continuous and on whole-day times, Efron's against Breslow's ties, fixed
# half-widths and "cv", interior and edge times, local-constant (degree 0)
# and local-linear fits at the edges (degree 1).  CAL_TIES_REPS
# (replicates with fixed half-widths, default 150), CAL_TIES_CV_REPS (with
# "cv", default 40), CAL_TIES_DEGREES (default "0,1"; the file name takes
# the degrees when not both), CAL_TIES_TIES (default "breslow,efron"),
# CAL_TIES_CV_TIES (the ties of the "cv" cells, default the same),
# CAL_TIES_HALFWIDTHS (the fixed half-widths, default "8,15,25"),
# CAL_TIES_WHERE (default "interior,edge"; "edge": the edge times only),
# CAL_TIES_EDGE_PILOT (multiples m of the half-width, e.g. "1.5,2": also
# the local-quadratic fits over half-width m h at the edge times),
# CAL_TIES_CACHE (directory of the replicates' results, one file each, so
# that a rerun resumes; default bench/out/calibrate-ties-reps),
# CAL_TIES_COLLECT=1 (tabulate the replicates found there only),
# CAL_TIES_N (subjects per cohort, default 300; other sizes write their
# table and keep their replicates under names ending in -n<size>),
# CAL_TIES_SCALES (the time scales, default "continuous,whole days,visit
# days"), CAL_PARTS ("all", default; "ties": the ties study only; "main":
# the rest only; "tests": the constancy test and simultaneous bands only),
# CAL_TEST_HALFWIDTHS (the half-widths of the test and bands, default
# "8,15,25,cv") and CAL_TEST_SCALES (their time scales, default
# "continuous,whole days").  Each
# fit of the ties study gives the plain intervals (before) and, from the
# same data, the bias-corrected ones (after); `unidentified` is the share
# of fits not identified (left out of the other columns); rms_se_over_sd
# is the root mean square SE over the Monte Carlo SD (the variance
# estimate against the variance: where the SE varies from replicate to
# replicate, with the chosen half-width or with the estimate, the mean SE
# falls short of it by Jensen's inequality even when the variance is
# estimated without bias); se_over_iqr
# divides the mean SE by the Monte Carlo spread of the bulk (IQR / 1.349),
# which heavy tails of the estimates do not inflate.
suppressPackageStartupMessages(library(Mirvola))
lc_simulate <- Mirvola:::lc_simulate
env_int <- function(name, default) as.integer(Sys.getenv(name, default))
reps <- env_int("CAL_REPS", 200)
n_null <- env_int("CAL_NULL", 500)
n_alt <- env_int("CAL_ALT", 200)
B <- env_int("CAL_B", 200)
cores <- env_int("CAL_CORES", 2)
# the replicates run in parallel, each fit on one thread
options(mirvola.threads = 1L)
run <- function(idx, f) unlist(parallel::mclapply(idx, f, mc.cores = cores, mc.set.seed = FALSE),
                               recursive = FALSE)
started <- Sys.time()
parts <- Sys.getenv("CAL_PARTS", "all")
fmt <- function(df) {
  df[] <- lapply(df, function(x) if (is.numeric(x) && any(x != round(x), na.rm = TRUE)) sprintf("%.3f", x) else x)
  c(paste("|", paste(names(df), collapse = " | "), "|"),
    paste("|", paste(rep("---", ncol(df)), collapse = " | "), "|"),
    apply(df, 1, function(r) paste("|", paste(r, collapse = " | "), "|")))
}
dir.create("bench/out", showWarnings = FALSE, recursive = TRUE)

# Whole days: every time rounded up to the day, the events of a subject on
# one day counted on one row; with one_per_day, at most one event per
# subject and day (visit days).
whole_days <- function(d, one_per_day = FALSE) {
  d$start <- ceiling(d$start)
  d$stop <- ceiling(d$stop)
  key <- paste(d$id, d$stop)
  agg <- data.frame(id = d$id, start = d$start, stop = d$stop, event = d$event, x = d$x)
  ev <- tapply(agg$event, key, sum)
  st <- tapply(agg$start, key, min)
  first <- !duplicated(key)
  out <- agg[first, ]
  out$event <- as.numeric(ev[key[first]])
  out$start <- as.numeric(st[key[first]])
  if (one_per_day) out$event <- pmin(out$event, 1)
  out[out$stop > out$start, ]
}

# ---- ties: whole-day against continuous times ---------------------------------
# beta(t) = 0.45 + 0.3 sin(t / 20); 300 subjects, about 6 events each
# (about 19 events a day on whole days); Epanechnikov half-widths 8, 15, 25
# and "cv" (candidates 8, 15, 25; 3 subject folds).  Whole days: every
# time rounded up to the day, the events of a subject on one day counted
# on one row; visit days: the same with at most one event per subject and
# day (CAL_TIES_SCALES, default all three time scales).  Interior times
# 40, 60; edge times 3 (start of follow-up, everyone at risk) and 95 (end
# of follow-up, about a tenth of the subjects still at risk), each within
# every half-width of the first or last event time.  Per cell: bias with
# its Monte Carlo SE, mean robust SE over the Monte Carlo SD, pointwise 95%
# coverage with its Monte Carlo error.
if (parts %in% c("all", "ties")) {
  ties_reps <- env_int("CAL_TIES_REPS", 150)
  ties_cv_reps <- env_int("CAL_TIES_CV_REPS", 40)
  degrees <- as.integer(strsplit(Sys.getenv("CAL_TIES_DEGREES", "0,1"), ",")[[1]])
  ties_list <- strsplit(Sys.getenv("CAL_TIES_TIES", "breslow,efron"), ",")[[1]]
  cv_ties <- strsplit(Sys.getenv("CAL_TIES_CV_TIES", paste(ties_list, collapse = ",")), ",")[[1]]
  bws_fixed <- as.numeric(strsplit(Sys.getenv("CAL_TIES_HALFWIDTHS", "8,15,25"), ",")[[1]])
  edge_pilot <- as.numeric(strsplit(Sys.getenv("CAL_TIES_EDGE_PILOT", ""), ",")[[1]])
  where_list <- strsplit(Sys.getenv("CAL_TIES_WHERE", "interior,edge"), ",")[[1]]
  scales <- strsplit(Sys.getenv("CAL_TIES_SCALES", "continuous,whole days,visit days"), ",")[[1]]
  beta_ties <- function(t) 0.45 + 0.3 * sin(t / 20)
  n_subjects <- env_int("CAL_TIES_N", 300)
  size_tag <- if (n_subjects == 300) "" else sprintf("-n%d", n_subjects)
  t_in <- c(40, 60)
  t_edge <- c(3, 95)
  one_rep <- function(r, bws) {
    base <- lc_simulate(n_subjects, 0.078, beta_ties, seed = 7000 + r)
    out <- list()
    for (scale in scales) {
      d <- switch(scale, continuous = base, "whole days" = whole_days(base),
                  "visit days" = whole_days(base, one_per_day = TRUE))
      for (ties in if (identical(bws, "cv")) cv_ties else ties_list) for (h in bws) for (degree in degrees) {
        # the other degrees take the cross-validated half-width of the first
        if (degree == degrees[1]) chosen <- NULL
        # local-linear fits differ at the edges only; the bias-corrected
        # intervals come with the first degree's fits, whose cross-validated
        # half-width the others take
        at <- if (degree == 1 || !"interior" %in% where_list) t_edge else c(t_edge[1], t_in, t_edge[2])
        interval <- if (degree == degrees[1]) "bias-corrected" else "plain"
        if (h == "cv" && degree != degrees[1] && is.null(chosen)) next
        hw <- if (h == "cv" && degree != degrees[1]) chosen else h
        fit <- tryCatch(suppressWarnings(suppressMessages(
          lc_fit(Surv(start, stop, event) ~ x, data = d, id = id, bandwidth = hw, ties = ties,
                 degree = degree, interval = interval, at = at, counts = TRUE,
                 cv = list(bandwidths = c(8, 15, 25), folds = 3)))), error = function(e) NULL)
        if (is.null(fit)) next
        if (degree == degrees[1]) chosen <- fit$bandwidth[1]
        plain <- if (interval == "plain") fit else fit$plain
        key <- list(scale = scale, ties = ties, h = as.character(h), times = fit$times,
                    chosen = chosen)
        out[[length(out) + 1L]] <- c(key, list(interval = paste("plain, degree", degree),
                                               est = plain$coefficients[, 1], se = plain$se_all$robust[, 1]))
        if (interval != "plain")
          out[[length(out) + 1L]] <- c(key, list(interval = "bias-corrected", est = fit$coefficients[, 1],
                                                 se = fit$se_all$robust[, 1]))
        # local-quadratic fits over a wider pilot half-width at the edges
        if (interval != "plain") for (m in edge_pilot) {
          e <- fit$edge
          s <- fit$state
          cr <- Mirvola:::lc_corrected(s$data, fit$times[e], fit$bandwidth[e], fit$kernel, s$start,
                                       fit$control, edge_pilot = m)
          est <- se <- rep(NA_real_, length(fit$times))
          ok <- cr$identified[, 1]
          est[e] <- ifelse(ok, cr$coefficients[, 1] / s$scale[1], NA)
          se[e] <- sqrt(cr$var$robust[, 1]) / s$scale[1]
          out[[length(out) + 1L]] <- c(key, list(interval = sprintf("bias-corrected, edge pilot %gh", m),
                                                 est = est, se = se))
        }
      }
    }
    list(out)
  }
  # each replicate's results in a file of its own (CAL_TIES_CACHE, default
  # bench/out/calibrate-ties-reps): a rerun resumes where a stopped one
  # ended; CAL_TIES_COLLECT=1 tabulates the replicates found there only
  cache <- Sys.getenv("CAL_TIES_CACHE", paste0("bench/out/calibrate-ties-reps", size_tag))
  collect <- Sys.getenv("CAL_TIES_COLLECT", "0") == "1"
  dir.create(cache, showWarnings = FALSE, recursive = TRUE)
  cached <- function(kind, idx, bws) {
    if (collect) idx <- as.integer(sub(".rds", "", sub(paste0(kind, "-"), "", dir(cache, paste0("^", kind, "-")))))
    run(idx, function(r) {
      file <- file.path(cache, sprintf("%s-%d.rds", kind, r))
      if (file.exists(file)) return(readRDS(file))
      out <- one_rep(r, bws)
      saveRDS(out, file)
      out
    })
  }
  res <- c(cached("fixed", seq_len(ties_reps), bws_fixed), cached("cv", seq_len(ties_cv_reps), "cv"))
  res <- unlist(res, recursive = FALSE)
  cells <- unique(do.call(rbind, lapply(res, function(x) data.frame(scale = x$scale, ties = x$ties,
                                                                    h = x$h, interval = x$interval))))
  ties_tab <- NULL
  for (i in seq_len(nrow(cells))) {
    cl <- cells[i, ]
    rr <- Filter(function(x) x$scale == cl$scale && x$ties == cl$ties && x$h == cl$h &&
                   x$interval == cl$interval, res)
    est <- sapply(rr, `[[`, "est")
    se <- sapply(rr, `[[`, "se")
    times <- rr[[1]]$times
    linear <- cl$interval == "plain, degree 1" || grepl("edge pilot", cl$interval)
    places <- c(if ("interior" %in% where_list && !linear) "interior",
                if ("edge" %in% where_list) c("edge, start", "edge, end"))
    for (where in places) {
      k <- times %in% switch(where, interior = t_in, "edge, start" = t_edge[1], "edge, end" = t_edge[2])
      truth <- beta_ties(times[k])
      e <- est[k, , drop = FALSE]
      s <- se[k, , drop = FALSE]
      ok <- !is.na(e) & !is.na(s)
      cov <- mean((abs(e - truth) <= qnorm(0.975) * s)[ok])
      n_ok <- sum(ok)
      ties_tab <- rbind(ties_tab, data.frame(
        times = cl$scale, ties = cl$ties, interval = cl$interval, halfwidth = cl$h,
        chosen = if (cl$h == "cv") {
          tb <- table(sapply(rr, `[[`, "chosen"))
          paste0(names(tb), " (", tb, ")", collapse = ", ")
        } else "",
        where = where,
        bias = mean((e - truth)[ok]),
        bias_mc_se = mean(apply(e, 1, stats::sd, na.rm = TRUE) / sqrt(rowSums(!is.na(e)))),
        se_over_sd = mean(s[ok]) / mean(apply(e, 1, stats::sd, na.rm = TRUE)),
        rms_se_over_sd = sqrt(mean(s[ok]^2) / mean(apply(e, 1, stats::var, na.rm = TRUE))),
        se_over_iqr = mean(s[ok]) / mean(apply(e, 1, stats::IQR, na.rm = TRUE) / 1.349),
        coverage = cov, mc_error = sqrt(cov * (1 - cov) / max(n_ok, 1)), unidentified = mean(is.na(e)),
        replicates = ncol(e)))
    }
  }
  ties_tab <- ties_tab[order(ties_tab$times, ties_tab$halfwidth, ties_tab$where, ties_tab$interval,
                             ties_tab$ties), ]
  # with "cv": interior coverage given the half-width chosen (the choice
  # follows the noise of the data it is made on)
  cv_rows <- lapply(Filter(function(x) x$h == "cv" && "interior" %in% where_list, res), function(x) {
    k <- x$times %in% t_in
    if (!any(k)) return(NULL)
    data.frame(times = x$scale, ties = x$ties, interval = x$interval, chosen = x$chosen,
               covered = as.numeric(abs(x$est[k] - beta_ties(x$times[k])) <= qnorm(0.975) * x$se[k]))
  })
  cv_rows <- do.call(rbind, cv_rows)
  cv_tab <- if (!is.null(cv_rows)) {
    g <- cv_rows[c("times", "ties", "interval", "chosen")]
    cov <- stats::aggregate(cv_rows["covered"], g, mean, na.rm = TRUE)
    n <- stats::aggregate(list(fits = cv_rows$covered), g, function(v) sum(!is.na(v)))
    merge(cov, n)
  }
  took_ties <- as.numeric(difftime(Sys.time(), started, units = "mins"))
  out_ties <- c("# lc_fit on tied and untied times", "",
                paste0("beta(t) = 0.45 + 0.3 sin(t/20), ", n_subjects, " subjects, about 6 events each; Epanechnikov kernel; ",
                       "robust SE; interior times 40, 60, edge times 3 (start) and 95 (end); coverage of the pointwise 95% ",
                       "interval (mc_error: its binomial Monte Carlo error over the fitted times and replicates)."),
                "", fmt(ties_tab), "",
                if (!is.null(cv_tab)) c("With \"cv\": coverage at the interior times given the half-width chosen.", "",
                                        fmt(cv_tab), ""),
                sprintf("Run time %.1f min on %d cores.", took_ties, cores))
  writeLines(out_ties, if (identical(sort(degrees), 0:1)) sprintf("bench/out/calibrate-ties%s.md", size_tag) else
    sprintf("bench/out/calibrate-ties-degree%s%s.md", paste(degrees, collapse = ""), size_tag))
  cat(out_ties, sep = "\n")
}
if (parts == "ties") quit(save = "no")

# ---- pointwise coverage (CAL_PARTS "all" or "main") -------------------------
# beta(t) = 0.5 sin(t / 20); n = 300 subjects; rate for about 1 or 6 events
# per subject; Epanechnikov half-widths 10, 20, 30; coverage of the true
# beta(t) at the interior times 35, 45, 55.
beta_sin <- function(t) 0.5 * sin(t / 20)
at <- c(35, 45, 55)
bws <- c(10, 20, 30)
settings <- data.frame(events = c(1, 6), rate = c(0.013, 0.078))
cover <- NULL
for (s in seq_len(nrow(settings) * (parts != "tests"))) {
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
# The ties study's process (300 subjects, about 6 events each), under the
# null beta = 0.45 and the alternative 0.45 + 0.3 sin(t / 20), on
# continuous times (Efron's ties) and daily counts (Breslow's), at
# half-widths CAL_TEST_HALFWIDTHS (default 8, 15, 25 and "cv"), fitted at
# 20, 25, ..., 80 (interior at every half-width); both intervals from the
# same fit.
test_bws <- strsplit(Sys.getenv("CAL_TEST_HALFWIDTHS", "8,15,25,cv"), ",")[[1]]
test_scales <- strsplit(Sys.getenv("CAL_TEST_SCALES", "continuous,whole days"), ",")[[1]]
test_rep <- function(beta, seed) {
  base <- lc_simulate(300, 0.078, beta, seed = seed)
  out <- list()
  for (scale in test_scales) for (h in test_bws) {
    d <- if (scale == "whole days") whole_days(base) else base
    hw <- if (h == "cv") "cv" else as.numeric(h)
    fit <- tryCatch(suppressWarnings(suppressMessages(
      lc_fit(Surv(start, stop, event) ~ x, data = d, id = id, bandwidth = hw, at = seq(20, 80, by = 5),
             ties = if (scale == "whole days") "breslow" else "efron", interval = "bias-corrected", counts = TRUE,
             cv = list(bandwidths = c(8, 15, 25), folds = 3)))), error = function(e) NULL)
    if (is.null(fit)) next
    # the plain fit at the same (chosen) half-width
    plain <- suppressWarnings(suppressMessages(
      lc_fit(Surv(start, stop, event) ~ x, data = d, id = id, bandwidth = fit$bandwidth[1],
             at = seq(20, 80, by = 5), ties = fit$ties, interval = "plain", counts = TRUE)))
    for (f in list(plain, fit)) {
      p <- constancy_test(f, B = B, seed = seed)$p.value
      sb <- Mirvola:::simultaneous_bands(f, B = B, seed = seed)
      ok <- !is.na(sb$limits[, 1, 1])
      truth <- beta(f$times[ok])
      covered <- all(sb$limits[ok, 1, 1] <= truth & truth <= sb$limits[ok, 1, 2])
      out[[length(out) + 1L]] <- list(scale = scale, h = h, interval = f$interval, p = p, covered = covered,
                                      chosen = fit$bandwidth[1])
    }
  }
  out
}
beta_null <- function(t) 0.45 + 0 * t
beta_alt <- function(t) 0.45 + 0.3 * sin(t / 20)
null <- run(seq_len(n_null), function(r) list(test_rep(beta_null, 50000 + r)))
alt <- run(seq_len(n_alt), function(r) list(test_rep(beta_alt, 90000 + r)))
null <- unlist(null, recursive = FALSE)
alt <- unlist(alt, recursive = FALSE)
cells <- unique(do.call(rbind, lapply(null, function(x) data.frame(scale = x$scale, h = x$h,
                                                                     interval = x$interval))))
tests <- do.call(rbind, lapply(seq_len(nrow(cells)), function(i) {
  cl <- cells[i, ]
  pick <- function(x, el) sapply(Filter(function(y) y$scale == cl$scale && y$h == cl$h &&
                                          y$interval == cl$interval, x), `[[`, el)
  pn <- pick(null, "p")
  pa <- pick(alt, "p")
  v <- c(mean(pn <= 0.05, na.rm = TRUE), mean(pa <= 0.05, na.rm = TRUE),
         mean(pick(null, "covered")), mean(pick(alt, "covered")))
  n <- c(length(pn), length(pa), length(pn), length(pa))
  chosen <- if (cl$h == "cv") {
    tb <- table(pick(c(null, alt), "chosen"))
    paste0(names(tb), " (", tb, ")", collapse = ", ")
  } else ""
  data.frame(
    times = cl$scale, halfwidth = cl$h, chosen = chosen, interval = cl$interval,
    quantity = c("constancy test size at 5% (beta = 0.45)", "constancy test power at 5% (beta = 0.45 + 0.3 sin(t/20))",
                 "simultaneous 95% band coverage (beta = 0.45)",
                 "simultaneous 95% band coverage (beta = 0.45 + 0.3 sin(t/20))"),
    value = v, mc_error = sqrt(v * (1 - v) / n), replicates = n)
}))
tests <- tests[order(tests$quantity, tests$times, tests$halfwidth, tests$interval), ]

took <- as.numeric(difftime(Sys.time(), started, units = "mins"))
out <- c("# lc_fit calibration", "",
         sprintf("Pointwise 95%% coverage of beta(t) = 0.5 sin(t/20) at t = 35, 45, 55; 300 subjects, %d replicates per setting; Epanechnikov kernel.", reps),
         "", if (!is.null(cover)) fmt(cover), "",
         sprintf(paste("Constancy test and simultaneous bands: 300 subjects, about 6 events each, fitted at 20, 25, ..., 80;",
                       "Efron's ties on continuous times, Breslow's on daily counts; B = %d multipliers."), B),
         "", fmt(tests), "", sprintf("Run time %.1f min on %d cores.", took, cores))
writeLines(out, "bench/out/calibrate.md")
cat(out, sep = "\n")
