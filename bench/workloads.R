# The benchmark workloads.  Each workload names the package routine it
# needs and has one or more sides ("ours" and peers); each side's prepare()
# builds its inputs from the workload's seed (outside the timing) and
# returns
#   inputs:  the R objects handed to the timed call (for their size),
#   run:     a function doing the timed call, end to end from R,
#   summary: a function reducing a result to what the driver compares.
# The driver runs every side in a child process of its own.

ag_workload <- function(name, n, nT, seed) {
  p <- 5L
  fit_ours <- function() {
    s <- sim_cohort(n, nT, p, seed)
    d <- cohort_dense(s)
    rm(s)
    beta0 <- rep(0, p)
    Xaux <- matrix(0, 0, 0)
    list(inputs = list(beta0 = beta0, X = d$X, Y = d$Y, dNsub = d$dNsub),
         run = function() Mirvola::getAG1coh(beta0, d$Xsub, d$X, Xaux, d$Y, 0, 25L, 1e-9,
                                             nT, 1L, n, d$dNsub),
         summary = function(r) list(beta = drop(r[[1]]), steps = r[[7]]))
  }
  fit_coxph <- function() {
    suppressPackageStartupMessages(library(survival))
    cp <- cohort_counting(sim_cohort(n, nT, p, seed))
    list(inputs = list(data = cp),
         run = function() survival::coxph(
           Surv(start, stop, event) ~ x1 + x2 + x3 + x4 + x5 + cluster(id),
           data = cp, ties = "breslow"),
         summary = function(f) list(beta = unname(coef(f)), steps = f$iter,
                                    rows = nrow(cp)))
  }
  list(name = name, needs = "getAG1coh",
       title = sprintf("getAG1coh, %s subjects x %d points, p = 5, robust", format(n, big.mark = ","), nT),
       sides = list(ours = fit_ours, coxph = fit_coxph),
       peers = list(coxph = list(label = "coxph (breslow, cluster)", target = 1.0,
                                 target_text = "ours/peer <= 1.0 (stretch 0.5)")),
       compare = function(o, q) sprintf("max rel diff beta %.1e", max_rel_diff(o$beta, q$beta)),
       note = function(o, q, ...) sprintf("steps %d vs coxph iter %d; %d counting-process rows",
                                     o$steps, q$steps, q$rows),
       mem_target = if (n >= 1e5) 1.25 else NA,
       min_gb = if (name == "AG-large") 10)
}

lc_workload <- function(n = 20000L, nT = 200L, seed = 7L) {
  p <- 4L
  h <- 10
  # timereg::timecox needs time and memory growing with the square of the
  # cohort (about 4 minutes and 1.4 GB for 1,000 subjects here), so it runs
  # on a smaller cohort drawn the same way, and our routine is timed on that
  # cohort too for its ratio.  BENCH_TIMECOX_N sets its size.
  n_small <- as.integer(Sys.getenv("BENCH_TIMECOX_N", "300"))
  lc_args <- function(n) {
    d <- cohort_dense(sim_cohort(n, nT, p, seed, tv = TRUE))
    list(betaInit = matrix(0.1, nT, p), Xsub = d$Xsub, X = d$X, Xaux = matrix(0, 0, 0),
         Y = d$Y, s0shift = 0, maxit = 20L, tol = 1e-6, nTime = nT,
         bandwidth = rep(h, nT), startPt = 1L, endPt = nT, robust = 1L, nClus = n,
         dNsub = d$dNsub)
  }
  lc_summary <- function(r) list(beta = r[[1]], var = r[[2]], cumBase = drop(r[[3]]))
  fit_ours <- function(n) function() {
    a <- lc_args(n)
    list(inputs = a[c("betaInit", "X", "Y", "dNsub", "bandwidth")],
         run = function() do.call(Mirvola::getLCcoh, a),
         summary = lc_summary)
  }
  fit_reference <- function() {
    Rcpp::sourceCpp(file.path(bench_dir, "lc_reference.cpp"),
                    cacheDir = file.path(out_dir, "cpp-cache"))
    a <- lc_args(n)
    list(inputs = a[c("betaInit", "X", "Y", "dNsub", "bandwidth")],
         run = function() do.call(lc_reference, a),
         summary = lc_summary)
  }
  fit_timecox <- function() {
    suppressPackageStartupMessages(library(timereg))
    cp <- cohort_counting(sim_cohort(n_small, nT, p, seed, tv = TRUE))
    list(inputs = list(data = cp),
         run = function() timereg::timecox(
           Surv(start, stop, event) ~ x1 + x2 + x3 + x4, data = cp, id = cp$id,
           max.time = nT, n.sim = 0, robust = 1, bandwidth = h / nT),
         summary = function(f) list(rows = nrow(cp)))
  }
  list(name = "LC", needs = "getLCcoh",
       title = sprintf("getLCcoh, %s subjects x %d points, p = 4, h = 10, all points, robust",
                       format(n, big.mark = ","), nT),
       sides = list(ours = fit_ours(n), reference = fit_reference,
                    ours_small = fit_ours(n_small), timecox = fit_timecox),
       peers = list(
         reference = list(label = "straightforward C++", target = 1 / 20,
                          target_text = "ours/peer <= 0.05 (20 x faster)"),
         timecox = list(label = sprintf("timereg::timecox, %d subj.", n_small), target = NA,
                        ours = "ours_small",
                        target_text = sprintf("reference point (both on %d subjects)", n_small))),
       compare = function(o, q) {
         if (is.null(q$beta)) return(sprintf("other estimator; %d counting-process rows", q$rows))
         sprintf("max rel diff beta %.1e, var %.1e, cumBase %.1e",
                 max_rel_diff(o$beta, q$beta), max_rel_diff(o$var, q$var),
                 max_rel_diff(o$cumBase, q$cumBase))
       },
       mem_target = NA)
}

# The cycles of the two-component fits are capped (maxit 5 for the AG fit,
# 2 for the LC fit, whose every cycle refits 2 x 200 local models), so each
# run does a fixed, bounded amount of work; the cycle notice is expected.
s2_workload <- function(name, routine, nE = 5000L, nR = 50000L, nT = 200L, seed = 11L) {
  p <- if (routine == "getLCcohS2") 4L else 5L
  fit_ours <- function() {
    s <- sim_s2(nE, nR, nT, p, seed)
    if (routine == "getAG1cohS2") {
      a <- list(s$beta1, s$beta2, s$dLInit1, s$dLInit2, s$Xsub, s$X, s$shareAll, s$share1,
                s$Y, 1e-8, 5L, 1e-6, nT, s$dNsub, s$resolved, s$eventPt, s$switchPt,
                1L, nE, 0L, 0L)
      summ <- function(r) list(beta1 = drop(r[[1]]), beta2 = drop(r[[2]]), cycles = r[[15]])
    } else {
      a <- list(matrix(s$beta1, nT, p, byrow = TRUE), matrix(s$beta2, nT, p, byrow = TRUE),
                s$dLInit1, s$dLInit2, s$Xsub, s$X, s$shareAll, s$share1, s$Y, 1e-8, 2L, 1e-5,
                nT, s$dNsub, s$resolved, s$eventPt, s$switchPt, rep(10, nT),
                1L, nT, 1L, nT, 0L, 0L)
      summ <- function(r) list(beta1 = r[[1]][1, ], beta2 = r[[2]][1, ])
    }
    rm(s)
    list(inputs = a,
         run = function() do.call(getExportedValue("Mirvola", routine), a),
         summary = summ)
  }
  list(name = name, needs = routine,
       title = sprintf("%s, event sample %s, risk sample %s, %d points, p = %d, maxit %d",
                       routine, format(nE, big.mark = ","), format(nR, big.mark = ","), nT, p,
                       if (routine == "getLCcohS2") 2L else 5L),
       sides = list(ours = fit_ours), peers = list(),
       compare = function(o, q) "", mem_target = NA)
}

# ---- visits: vectorised base R ---------------------------------------------

# Age period of day d for birth day b: ceil((d - b) / 365.25 * peryear).
age_period <- function(d, b, peryear) ceiling((d - b) / 365.25 * peryear)

# The subject-by-period tables of one set of birth dates, in vectorised base
# R.  clamp = TRUE counts visits after the last period in the last period
# (the combined expansion does so).  Returns visitcount (integer), atrisk
# and atrisk1st (logical), as nsubj x nage matrices made with dim<- (no
# copy), and the visit ages (unclamped).
visit_tables_base <- function(birth, startdate, enddate, visitdate, p1stvt, nsubj, nvisit,
                              nage, nvt, peryear, clamp = FALSE) {
  pos <- sequence(nvt, from = p1stvt)
  owner <- rep.int(seq_len(nsubj), nvt)
  vb <- numeric(nvisit)
  vb[pos] <- birth[owner]
  va <- age_period(visitdate, vb, peryear)
  sa <- age_period(startdate, birth, peryear)
  ea <- age_period(enddate, birth, peryear)
  sa[sa < 1] <- 1
  ea[ea > nage - 1] <- nage
  vc <- if (clamp) pmin(va, nage) else va
  a <- trunc(vc[pos])
  ok <- a >= 1 & a <= nage
  visitcount <- tabulate(owner[ok] + nsubj * (a[ok] - 1), nsubj * nage)
  q <- rep(seq_len(nage), each = nsubj)   # period of each cell, column-major
  inwin <- sa <= q & q <= ea               # sa, ea recycled over the periods
  first <- inwin & q <= vc[p1stvt]
  dim(visitcount) <- dim(inwin) <- dim(first) <- c(nsubj, nage)
  list(visitcount, inwin, va, first)
}

getmoredata_base <- function(birthdate, startdate, enddate, visitdate, p1stvt, nsubj, nvisit,
                             nage, nvt, peryear) {
  r <- visit_tables_base(birthdate, startdate, enddate, visitdate, p1stvt, nsubj, nvisit,
                         nage, nvt, peryear)
  for (k in c(1, 2, 4)) storage.mode(r[[k]]) <- "double"
  r[[3]] <- matrix(r[[3]], ncol = 1)
  r
}

getmoredataComb2_base <- function(birthlow, birthhigh, startdate, enddate, visitdate, p1stvt,
                                  nimpute, nsubj, nvisit, nage, nvt, peryear) {
  sums <- list(0, 0, 0, 0, 0, 0)
  for (m in seq_len(nimpute)) {
    u <- runif(nsubj)
    birth <- floor((u / 1.00001) * (birthhigh - birthlow) + birthlow)
    r <- visit_tables_base(birth, startdate, enddate, visitdate, p1stvt, nsubj, nvisit,
                           nage, nvt, peryear, clamp = TRUE)
    sums[[1]] <- sums[[1]] + r[[1]]
    sums[[2]] <- sums[[2]] + r[[2]]
    sums[[3]] <- sums[[3]] + r[[3]]
    sums[[4]] <- sums[[4]] + r[[4]]
    sums[[5]] <- sums[[5]] + r[[2]] * r[[1]]
    sums[[6]] <- sums[[6]] + r[[4]] * r[[1]]
    rm(r)
  }
  res <- lapply(sums, function(s) s / nimpute)
  avg <- res[[3]]
  res[[3]] <- matrix(sign(avg) * floor(abs(avg) + 0.5), ncol = 1)  # halves away from zero
  res
}

# Checksums of a list of tables: the plain sum and a position-weighted sum
# of each element, enough to tell two results apart without moving them.
table_checksums <- function(r) {
  lapply(r, function(m) {
    m <- as.numeric(m)
    c(sum(m), sum(m * (seq_along(m) %% 1009 + 1)), length(m))
  })
}

visits_workload <- function(name, routine, nsubj = 100000L, nvisit = 1000000L, nage = 216L,
                            nimpute = 10L, seed = 3L) {
  peryear <- 12L
  args_for <- function(v) {
    if (routine == "getmoredata")
      list(v$birthdate, v$startdate, v$enddate, v$visitdate, v$p1stvt, nsubj, nvisit, nage,
           v$nvt, peryear)
    else
      list(v$birthlow, v$birthhigh, v$startdate, v$enddate, v$visitdate, v$p1stvt, nimpute,
           nsubj, nvisit, nage, v$nvt, peryear)
  }
  side <- function(fun) function() {
    a <- args_for(sim_visits(nsubj, nvisit, seed))
    list(inputs = a,
         run = function() {
           set.seed(seed + 100L)  # same birth-date draws on both sides
           do.call(fun(), a)
         },
         summary = table_checksums)
  }
  ours <- side(function() getExportedValue("Mirvola", routine))
  base <- side(function() if (routine == "getmoredata") getmoredata_base else getmoredataComb2_base)
  list(name = name, needs = routine,
       title = sprintf("%s, %s subjects, %s visits, %d monthly periods%s", routine,
                       format(nsubj, big.mark = ","), format(nvisit, big.mark = ","), nage,
                       if (routine == "getmoredata") "" else sprintf(", %d draws", nimpute)),
       sides = list(ours = ours, base = base),
       peers = list(base = list(label = "vectorised base R", target = 1 / 10,
                                target_text = "ours/peer <= 0.1 (10 x faster)")),
       compare = function(o, q) {
         d <- max_rel_diff(o, q)
         if (isTRUE(d == 0)) "tables identical (checksums)" else sprintf("checksums differ: %.1e", d)
       },
       mem_target = NA)
}


# ---- counting-process rows: ag_fit against coxph --------------------------

# Peak memory of a side's call as the driver reports it: inputs + (VmHWM
# during the warm-up - VmRSS before it).
side_peak <- function(r) r$inputs + r$peak - r$rss_before

# ag_fit (with its robust variance) against coxph on a cohort of n subjects
# in counting-process rows (sim_rows).  `cluster`: coxph with cluster(id)
# (day times) or without (continuous times, where coxph's cluster variance
# grows with subjects x event times); then coxph with cluster(id) also runs
# on the smaller cohorts `small` (with ours beside the largest of them), and
# the note extrapolates its time to n.
#
# `mets`: mets::phreg with cluster(id) (its robust variance is formed by
# the fit) beside it, with the time and peak-memory ratios against it.
# `mem_cols`: the target on our peak memory as a multiple of the data's
# model columns, over and above them.  `covariates`: those of the model;
# with `model_columns`, every side's data frame holds the model's columns
# only (id, start, stop, event and the covariates), so that its size is
# theirs.
rows_workload <- function(name, n, times, ties = "breslow", seed = 21L, cluster = TRUE,
                          small = integer(), coxph = TRUE, mets = FALSE, mem_cols = NA,
                          min_gb = NULL, covariates = c("x1", "x2", "x3", "x4"),
                          model_columns = FALSE) {
  rhs <- paste(covariates, collapse = " + ")
  f_ours <- stats::as.formula(paste("Surv(start, stop, event) ~", rhs), env = globalenv())
  f_cl <- stats::as.formula(paste("Surv(start, stop, event) ~", rhs, "+ cluster(id)"), env = globalenv())
  sim_rows <- function(n, seed, times) {
    d <- get("sim_rows", globalenv())(n, seed, times)
    if (model_columns) d[c("id", "start", "stop", "event", covariates)] else d
  }
  ours <- function(n) {
    force(n)
    function() {
    d <- sim_rows(n, seed, times)
    list(inputs = list(data = d),
         run = function() Mirvola::ag_fit(f_ours, data = d, id = id, ties = ties),
         summary = function(f) list(beta = unname(coef(f)), var = unname(vcov(f)), rows = f$n,
                                    times = nrow(f$cumbase), steps = f$iterations))
    }
  }
  cox <- function(n, cl) {
    force(n)
    force(cl)
    function() {
    suppressPackageStartupMessages(library(survival))
    d <- sim_rows(n, seed, times)
    f <- if (cl) f_cl else f_ours
    list(inputs = list(data = d),
         run = function() survival::coxph(f, data = d, ties = ties),
         summary = function(f) list(beta = unname(coef(f)), var = unname(f$var), steps = f$iter))
    }
  }
  phreg <- function(n) {
    force(n)
    function() {
    suppressPackageStartupMessages(library(mets))
    d <- sim_rows(n, seed, times)
    list(inputs = list(data = d),
         run = function() mets::phreg(f_cl, data = d),
         summary = function(f) list(beta = unname(coef(f)), var = unname(f$var)))
    }
  }
  lab <- function(cl) sprintf("coxph (%s%s)", ties, if (cl) ", cluster" else "")
  sides <- list(ours = ours(n))
  peers <- list()
  if (mets) {
    sides$mets <- phreg(n)
    peers$mets <- list(label = "mets::phreg (cluster, robust)", target = 0.25,
                       target_text = "<= 0.25")
  }
  if (coxph) {
    sides$coxph <- cox(n, cluster)
    peers$coxph <- list(label = lab(cluster), target = if (cluster) 0.25 else 1.0,
                        target_text = if (cluster) "<= 0.25 (stretch 0.1)" else "<= 1.0")
  }
  for (m in small) sides[[sprintf("coxph_cl_%d", m)]] <- cox(m, TRUE)
  if (length(small)) {
    m <- max(small)
    sides$ours_small <- ours(m)
    peers[[sprintf("coxph_cl_%d", m)]] <- list(label = sprintf("%s, %s subj.", lab(TRUE), format(m, big.mark = ",")),
                                              target = NA, ours = "ours_small",
                                              target_text = "reference point (same cohort)")
  }
  list(name = name, needs = "ag_fit", runs = 1L, min_gb = min_gb,
       title = sprintf("ag_fit, %s subjects, %s times, %s, ~ %s", format(n, big.mark = ","), times, ties, rhs),
       sides = sides, peers = peers,
       compare = function(o, q) sprintf("max rel diff beta %.1e, var %.1e",
                                        max_rel_diff(o$beta, q$beta), max_rel_diff(o$var, q$var)),
       note = function(o, q, res) {
         txt <- sprintf("%d rows, %d event times, %d Newton steps", o$rows, o$times, o$steps)
         if (!is.null(res$coxph))
           txt <- sprintf("%s; peak memory ours %.0f MB vs coxph %.0f MB = %.2f x (target <= 1.0)", txt,
                          side_peak(res$ours) / 2^20, side_peak(res$coxph) / 2^20,
                          side_peak(res$ours) / side_peak(res$coxph))
         if (!is.null(res$mets))
           txt <- sprintf("%s; peak memory ours %.0f MB vs mets::phreg %.0f MB = %.2f x (target <= 0.5)", txt,
                          side_peak(res$ours) / 2^20, side_peak(res$mets) / 2^20,
                          side_peak(res$ours) / side_peak(res$mets))
         if (!is.na(mem_cols))
           txt <- sprintf("%s; memory over the data %.0f MB = %.2f x the model columns (%.0f MB; target <= %.1f x)",
                          txt, (res$ours$peak - res$ours$rss_before) / 2^20,
                          (res$ours$peak - res$ours$rss_before) / res$ours$inputs,
                          res$ours$inputs / 2^20, mem_cols)
         cl <- res[sprintf("coxph_cl_%d", small)]
         ok <- !vapply(cl, is.null, logical(1))
         if (sum(ok) >= 2) {
           t <- vapply(cl[ok], `[[`, 0, "median")
           m <- small[ok]
           b <- unname(diff(log(range(t))) / diff(log(range(m))))
           at <- function(k) max(t) * (k / max(m))^b
           txt <- sprintf("%s; coxph with cluster(id): %s; time ~ subjects^%.2f, extrapolated %.0f s at %s subjects, 10 min reached at ~%s subjects",
                          txt, paste(sprintf("%s s at %s", fmt_s(t), format(m, big.mark = ",")), collapse = ", "),
                          b, at(n), format(n, big.mark = ","),
                          format(round(max(m) * (600 / max(t))^(1 / b), -3), big.mark = ","))
         }
         txt
       },
       mem_target = NA)
}

# ---- visits through the interface: expand_visits + visit_design ------------

# The visit records of sim_visits() as a register would hold them: a data
# frame of (id, date) in no particular order, with a window one year
# shorter at each end than the visits' range (so some visits fall outside),
# and the subjects' birth dates and a covariate.
visit_register <- function(nsubj, nvisit, seed) {
  v <- sim_visits(nsubj, nvisit, seed)
  set.seed(seed + 1L)
  o <- sample.int(nvisit)
  list(birth = v$birthdate,
       visits = data.frame(id = rep.int(seq_len(nsubj), v$nvt)[o], date = v$visitdate[o]),
       window = c(v$startdate + 365, v$enddate - 365),
       data = data.frame(id = seq_len(nsubj), x = rbinom(nsubj, 1, 0.5)))
}

# The same design in data.table and vectorised base R: duplicates dropped,
# visits restricted to the window, counted by subject and age period; the
# observed periods of each subject filled column by column; first visits;
# the days missing from the first and last observed periods; then the
# transposed at-risk matrix and the event matrix that the fit takes.
visit_design_dt <- function(birth, visits, window, nage, peryear) {
  N <- length(birth)
  per <- function(x) ceiling(x / 365.25 * peryear)
  dt <- data.table::as.data.table(visits)
  dt <- unique(dt[date >= window[1] & date <= window[2]])
  data.table::setorderv(dt, c("id", "date"))
  dt[, age := per(date - birth[id])]
  first <- dt[, .(fdate = date[1L], fper = age[1L]), by = id]
  cnt <- dt[age >= 1 & age <= nage, .N, by = .(id, age)]
  counts <- matrix(0, N, nage)
  counts[cbind(cnt$id, cnt$age)] <- cnt$N
  sa <- pmax(per(window[1] - birth), 1)
  ea <- pmin(per(window[2] - birth), nage)
  f <- rep(Inf, N)
  f[first$id] <- first$fper
  atrisk <- atrisk1st <- matrix(0, N, nage)
  for (q in seq_len(nage)) {
    atrisk[, q] <- sa <= q & q <= ea
    atrisk1st[, q] <- sa <= q & q <= ea & q <= f
  }
  ends <- floor(0:nage * 365.25 / peryear)
  a <- pmax(window[1] - birth, 1)
  z <- pmin(window[2] - birth, ends[nage + 1L])
  ok <- a <= z
  missing <- c(a[ok] - ends[per(a[ok])] - 1, ends[per(z[ok]) + 1L] - z[ok])
  list(Y = t(atrisk), dNsub = counts, atrisk1st = atrisk1st, first = first,
       missing = sum(missing))
}

visit_design_workload <- function(name = "VisitDesign", nsubj = 1000000L, nvisit = 10000000L,
                                  nage = 216L, seed = 5L) {
  side <- function(run) function() {
    reg <- visit_register(nsubj, nvisit, seed)
    list(inputs = reg, run = function() run(reg),
         summary = function(r) c(table_checksums(r[c("Y", "dNsub", "atrisk1st")]),
                                 list(missing = r$missing)))
  }
  ours <- side(function(reg) {
    ev <- suppressMessages(Mirvola::expand_visits(reg$birth, reg$visits, reg$window, nage = nage,
                                                  peryear = 12, id = reg$data$id))
    des <- suppressMessages(Mirvola::visit_design(ev, ~ x, data = reg$data))
    list(Y = des$Y, dNsub = des$dNsub, atrisk1st = unname(ev$atrisk1st),
         missing = sum(ev$partial$missing))
  })
  dt <- side(function(reg) {
    suppressPackageStartupMessages(library(data.table))
    visit_design_dt(reg$birth, reg$visits, reg$window, nage, 12L)
  })
  list(name = name, needs = "visit_design",
       title = sprintf("expand_visits + visit_design, %s subjects, %s visits, %d monthly periods",
                       format(nsubj, big.mark = ","), format(nvisit, big.mark = ","), nage),
       sides = list(ours = ours, datatable = dt),
       peers = list(datatable = list(label = "data.table + base R", target = 1,
                                     target_text = "ours/peer <= 1")),
       min_gb = if (nsubj >= 1e5) 12,
       compare = function(o, q) {
         d <- max_rel_diff(o, q)
         if (isTRUE(d == 0)) "tables identical (checksums)" else sprintf("checksums differ: %.1e", d)
       },
       mem_target = NA)
}

# BENCH_SCALE (default 1) scales the subject and visit counts, for quick
# smoke runs of the harness; the reported targets hold for scale 1 only.
# lc_fit on counting-process rows (sim_rows, whole days, ~1,800 event
# times, every one fitted) with the grid-point box kernel at half-width
# `h` grid points, against the same fit at half-width `h_ref`: the cost of a
# local fit should not grow with the bandwidth.
lc_rows_workload <- function(name, n, h = 100, h_ref = 10, seed = 21L) {
  f <- Surv(start, stop, event) ~ x1 + x2 + x3 + x4
  side <- function(hw, ties) function() {
    d <- sim_rows(n, seed, "day")
    list(inputs = list(data = d),
         run = function() suppressWarnings(Mirvola::lc_fit(f, data = d, id = id, bandwidth = hw,
                                                           kernel = "gridbox", ties = ties)),
         summary = function(fit) list(times = length(fit$times), rows = nrow(d),
                                      iterations = mean(fit$iterations),
                                      not_converged = fit$not_converged,
                                      unidentified = sum(!fit$identified)))
  }
  # ours: Efron's ties at half-width h; against Breslow's at the same
  # half-width, and Efron's at a narrow one
  sides <- list(ours = side(h, "efron"), breslow = side(h, "breslow"))
  sides[[sprintf("h%d", h_ref)]] <- side(h_ref, "efron")
  peers <- list(breslow = list(label = sprintf("lc_fit, Breslow ties, half-width %d grid points", h),
                               target = 2.0, target_text = "<= 2.0 (Efron over Breslow)"))
  peers[[sprintf("h%d", h_ref)]] <- list(label = sprintf("lc_fit, Efron ties, half-width %d grid points", h_ref),
                                        target = 2.0, target_text = "<= 2.0 (and ours <= 20 s)")
  list(name = name, needs = "lc_fit", runs = 3L,
       title = sprintf("lc_fit on rows, %s subjects, whole days, Efron ties, half-width %d grid points, p = 4",
                       format(n, big.mark = ","), h),
       sides = sides, peers = peers,
       compare = function(o, q) sprintf("%d fitted times both", o$times),
       note = function(o, q, res) sprintf(
         "%d rows, %d fitted times; ours %.1f s (target <= 20 s); mean Newton steps %.2f vs %.2f; not converged %d vs %d; unidentified %d vs %d",
         o$rows, o$times, res$ours$median, o$iterations, q$iterations, o$not_converged,
         q$not_converged, o$unidentified, q$unidentified),
       mem_target = NA)
}

# The shared gamma frailty fit against coxph(... + frailty(id)) (gamma, EM
# for theta, Efron ties for both) on a sim_recurrent() cohort with theta =
# 0.5: time and peak memory, coefficients and theta compared.
frailty_workload <- function(name = "Frailty", n = 20000L, seed = 31L) {
  sim <- function() Mirvola::sim_recurrent(n, beta = c(0.5, -0.3), theta = 0.5, death_rate = 0,
                                           rate = 1, tau = 3, censor_rate = 0.1, seed = seed)
  ours <- function() {
    d <- sim()
    list(inputs = list(data = d),
         run = function() Mirvola::ag_fit(Surv(start, stop, event) ~ x1 + x2 + frailty(id),
                                          data = d, ties = "efron"),
         summary = function(f) list(beta = unname(coef(f)), theta = f$theta, rows = f$n,
                                    evaluations = f$evaluations))
  }
  cox <- function() {
    suppressPackageStartupMessages(library(survival))
    d <- sim()
    list(inputs = list(data = d),
         run = function() survival::coxph(Surv(start, stop, event) ~ x1 + x2 + frailty(id), data = d),
         summary = function(f) list(beta = unname(coef(f)), theta = f$history[[1]]$theta,
                                    evaluations = nrow(f$history[[1]]$history)))
  }
  list(name = name, needs = "ranef", runs = 1L,
       title = sprintf("ag_fit + frailty(id), %s subjects, gamma, efron", format(n, big.mark = ",")),
       sides = list(ours = ours, coxph = cox),
       peers = list(coxph = list(label = "coxph (frailty(id), gamma, em)", target = 0.1,
                                 target_text = "<= 0.1")),
       mem_target = NA,
       compare = function(o, q) sprintf("max rel diff beta %.1e, theta %.1e",
                                        max_rel_diff(o$beta, q$beta), abs(o$theta / q$theta - 1)),
       note = function(o, q, res) {
         sprintf("%d rows; thetas visited %d vs coxph %d; peak memory ours %.0f MB vs coxph %.0f MB = %.2f x",
                 o$rows, o$evaluations, q$evaluations, side_peak(res$ours) / 2^20,
                 side_peak(res$coxph) / 2^20, side_peak(res$ours) / side_peak(res$coxph))
       })
}

# mean_fit (proportional means with death, censoring weights, robust
# variance with the censoring term, baseline mean with its standard error)
# against mets::recreg on the same cohort of n subjects (sim_recurrent:
# gamma frailty, death and censoring, continuous times).
mean_workload <- function(name, n, seed = 31L) {
  cohort <- function() {
    d <- Mirvola::sim_recurrent(n, beta = c(0.3, -0.2), theta = 1, death_rate = 0.2,
                                censor_rate = 0.1, seed = seed)
    stopifnot(!any(d$event > 0 & d$death > 0))
    d$statusG <- ifelse(d$death == 1, 2, d$event)
    d
  }
  ours <- function() {
    d <- cohort()
    list(inputs = list(data = d),
         run = function() Mirvola::mean_fit(Surv(start, stop, event) ~ x1 + x2, data = d, id = id,
                                            death = death),
         summary = function(f) list(beta = unname(coef(f)), se = unname(sqrt(diag(vcov(f)))),
                                    rows = f$n, deaths = f$n_deaths, times = nrow(f$baseline)))
  }
  mets_side <- function() {
    suppressPackageStartupMessages({library(survival); library(mets)})
    d <- cohort()
    list(inputs = list(data = d),
         run = function() mets::recreg(timereg::Event(start, stop, statusG) ~ x1 + x2 + cluster(id),
                                       data = d, cause = 1, death.code = 2, cens.code = 0),
         summary = function(f) list(beta = unname(f$coef), se = unname(sqrt(diag(f$var)))))
  }
  list(name = name, needs = "mean_fit", runs = 1L,
       title = sprintf("mean_fit, %s subjects, death and censoring", format(n, big.mark = ",")),
       sides = list(ours = ours, mets = mets_side),
       peers = list(mets = list(label = "mets::recreg", target = 1.0, target_text = "<= 1.0")),
       compare = function(o, q) sprintf("max rel diff beta %.1e, robust se %.1e",
                                        max_rel_diff(o$beta, q$beta), max_rel_diff(o$se, q$se)),
       note = function(o, q, res) sprintf(
         "%d rows, %d deaths, %d event times; peak memory ours %.0f MB vs mets %.0f MB = %.2f x",
         o$rows, o$deaths, o$times, side_peak(res$ours) / 2^20, side_peak(res$mets) / 2^20,
         side_peak(res$ours) / side_peak(res$mets)),
       mem_target = NA)
}

all_workloads <- function() {
  sc <- as.numeric(Sys.getenv("BENCH_SCALE", "1"))
  if (is.na(sc) || sc <= 0) sc <- 1
  k <- function(n) as.integer(max(10, round(n * sc)))
  wl <- list(
    ag_workload("AG", k(50000), 200L, seed = 1L),
    ag_workload("AG-large", k(100000), 1000L, seed = 2L),
    lc_workload(n = k(20000)),
    s2_workload("S2-AG", "getAG1cohS2", nE = k(5000), nR = k(50000)),
    s2_workload("S2-LC", "getLCcohS2", nE = k(5000), nR = k(50000)),
    visits_workload("Visits", "getmoredata", nsubj = k(100000), nvisit = k(1000000)),
    visits_workload("Visits-Comb2", "getmoredataComb2", nsubj = k(100000), nvisit = k(1000000)),
    rows_workload("AG-rows", k(200000), "day", "breslow", mets = TRUE),
    rows_workload("AG-rows-efron", k(200000), "day", "efron"),
    rows_workload("AG-rows-cont", k(200000), "continuous", cluster = FALSE,
                  small = c(k(5000), k(20000)), mets = TRUE),
    rows_workload("AG-rows-6M", k(2000000), "day", coxph = FALSE, mets = TRUE, min_gb = 8),
    if (Sys.getenv("BENCH_20M", "0") == "1")
      rows_workload("AG-rows-20M", k(6800000), "day", coxph = FALSE, mem_cols = 1.5, min_gb = 12,
                    covariates = c("x1", "x2"), model_columns = TRUE,
                    mets = Sys.getenv("BENCH_20M_METS", "0") == "1"),
    rows_workload("AG-rows-frac", k(50000), "frac", cluster = FALSE),
    visit_design_workload(nsubj = k(1000000), nvisit = k(10000000)),
    lc_rows_workload("LC-rows", k(50000)),
    mean_workload("mean_fit", k(200000)),
    frailty_workload("Frailty", k(20000)))
  wl <- Filter(Negate(is.null), wl)
  names(wl) <- vapply(wl, `[[`, "", "name")
  wl
}
