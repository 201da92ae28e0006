# Fuzzer for the fitting interface: ag_fit, lc_fit, s2_fit, expand_visits
# and visit_design on random but plausible data.
#
# Data: few or many subjects, tied event times, late entry, gaps between
# follow-up intervals, factors with empty levels, missing values, covariates
# on extreme scales, subjects or levels without events; for the visit
# functions birth dates (known or as intervals with draws), visits before
# birth or outside the window, subjects without visits.  Every case is one
# call, run in a forked child (tools/fuzz-runner.R) so that crashes and
# hangs are seen.  A call must end in a fit or in a clear R error: an error
# of the interface's own (not a C++ exception class, not a library message
# such as "index out of bounds" or "svd failed").  For ag_fit, the same model
# is fitted by survival::coxph (Breslow ties): where coxph gives finite
# coefficients without warnings, ag_fit must agree to 1e-5 (relative), and
# where ag_fit refuses the model the refusal is listed with coxph's result.
#
# Usage: Rscript tools/fuzz-interface.R [--seed=N] [--n=N] [--batch=N]
#          [--timeout=S] [--out=DIR] [--case=I] [--quiet]
# Exit status 0 when there was no crash, hang, unclear error or
# disagreement; 1 otherwise.

opt <- function(name, default) {
  args <- commandArgs(trailingOnly = TRUE)
  hit <- grep(paste0("^--", name, "(=|$)"), args, value = TRUE)
  if (length(hit)) {
    v <- sub(paste0("^--", name, "=?"), "", hit[length(hit)])
    return(if (nzchar(v)) v else "TRUE")
  }
  env <- Sys.getenv(paste0("IFUZZ_", toupper(name)), "")
  if (nzchar(env)) env else default
}
SEED    <- as.integer(opt("seed", "1"))
N       <- as.integer(opt("n", "500"))
BATCH   <- as.integer(opt("batch", "100"))
TIMEOUT <- as.numeric(opt("timeout", "60"))
OUT     <- opt("out", file.path(tempdir(), "fuzz-interface"))
CASE    <- as.integer(opt("case", "0"))
QUIET   <- as.logical(opt("quiet", "FALSE"))
TOL     <- 1e-5

local({
  f <- grep("^--file=", commandArgs(FALSE), value = TRUE)
  dir <- if (length(f)) dirname(sub("^--file=", "", f[1])) else "tools"
  if (!file.exists(file.path(dir, "fuzz-runner.R"))) dir <- "tools"
  source(file.path(dir, "fuzz-runner.R"))
})

pick <- function(x) x[sample.int(length(x), 1)]
chance <- function(p) runif(1) < p

# ---- data ----------------------------------------------------------------------

# Counting-process data: per subject 1-4 intervals from a late or zero
# entry, with gaps, events at interval ends, times rounded so that events
# tie; covariates x1 (numeric, on a random scale), x2 (0/1), f (factor,
# sometimes with an empty level) and z (rarely varying).
gen_counting <- function() {
  n <- pick(c(1, 2, 3, 5, 8, 15, 30, 60, 120, 250))
  grain <- pick(c(1, 0.5, 0.01))
  rows <- lapply(seq_len(n), function(i) {
    k <- pick(1:4)
    t <- if (chance(0.3)) round(runif(1, 0, 5), 2) else 0
    out <- NULL
    for (j in seq_len(k)) {
      if (j > 1 && chance(0.25)) t <- round(t + runif(1, 0.1, 2), 2)  # gap
      # Times recorded to the grain (sums of grains carry no floating-point
      # fuzz, which coxph would merge into ties and the design would not).
      len <- max(grain, round(rexp(1, 0.4) / grain) * grain)
      out <- rbind(out, data.frame(id = i, tstart = round(t, 2), tstop = round(t + len, 2),
                                   status = as.numeric(chance(0.35))))
      t <- round(t + len, 2)
    }
    out
  })
  d <- do.call(rbind, rows)
  scale <- 10^pick(c(-6, -3, 0, 0, 0, 2, 4, 6))
  x1 <- round(rnorm(n), 2) * scale
  lev <- c("a", "b", "c", "d")[seq_len(pick(2:4))]
  f <- factor(sample(lev, n, TRUE), levels = if (chance(0.3)) c(lev, "empty") else lev)
  subj <- data.frame(id = seq_len(n), x1 = x1, x2 = rbinom(n, 1, 0.5), f = f,
                     z = if (chance(0.1)) 1 else rbinom(n, 1, 0.05))
  d <- merge(d, subj, by = "id")
  if (chance(0.08)) d$x1[sample.int(nrow(d), 1)] <- NA
  if (chance(0.05)) d$status[sample.int(nrow(d), 1)] <- NA
  if (chance(0.03)) d$tstop[sample.int(nrow(d), 1)] <- NA
  if (chance(0.1)) d$status <- 0 * d$status
  if (chance(0.05)) d$tstart[1] <- d$tstop[1] + 1  # an interval ending before it starts
  d[sample.int(nrow(d)), ]
}

gen_formula <- function() {
  rhs <- pick(list("x1", "x2", "f", c("x1", "x2"), c("x1", "f"), c("x2", "f", "x1"), "z",
                   c("x1", "z"), c("x1", "I(2 * x1)")))[[1]]
  stats::as.formula(paste("Surv(tstart, tstop, status) ~", paste(rhs, collapse = " + ")))
}

# Two-component samples from the package's simulation, then perturbed; or
# its records in continuous time with a grid to fit them on.
gen_s2 <- function() {
  s <- Mirvola:::s2_simulate(n = pick(c(20, 60, 200, 600)), nTime = pick(c(3, 5, 8, 12)),
                             late = pick(c(0, 0.25, 0.6)), seed = sample.int(1e6, 1))
  if (chance(0.4)) {
    # the records in continuous time, on their own grid or another one
    d <- s$data
    end <- max(d$grid)
    if (chance(0.1)) d$subjects$x2 <- d$subjects$x2 * 1e6
    if (chance(0.05)) d$subjects$x1 <- 1
    grids <- list(NULL, seq(0, end, by = 0.25), c(0, end / 2, end), seq(0, end - 1),
                  sort(c(0, end, stats::runif(3, 0, end))))
    return(list(event = d, risk = NULL, grid = grids[[sample.int(length(grids), 1)]]))
  }
  ev <- s$event; rk <- s$risk
  if (chance(0.1)) { ev$Xsub[, 2] <- ev$Xsub[, 2] * 1e6; rk$X[, 2] <- rk$X[, 2] * 1e6 }
  if (chance(0.05)) ev$Xsub[1, 1] <- NA
  if (chance(0.05)) rk$Y <- rk$Y[-1, , drop = FALSE]
  if (chance(0.05)) ev$dNsub[] <- 0
  if (chance(0.05)) ev$eventPt[ev$resolved == 0][1] <- ncol(ev$dNsub) + 1
  list(event = ev, risk = rk)
}

# Visit records: birth dates (or intervals), a window, visits per subject
# (some before birth, outside the window, or of unknown subjects).
gen_visits <- function() {
  n <- pick(c(1, 2, 5, 20, 100))
  birth <- sample(0:4000, n, TRUE)
  nv <- rpois(n, pick(c(0.5, 2, 6)))
  visits <- data.frame(id = rep(seq_len(n), nv),
                       date = unlist(lapply(seq_len(n), function(i)
                         birth[i] + sample(1:4000, nv[i], TRUE))))
  if (chance(0.05) && nrow(visits)) visits$date[1] <- birth[visits$id[1]] - 5
  if (chance(0.03) && nrow(visits)) visits$id[1] <- n + 1
  if (chance(0.03) && nrow(visits)) visits$date[1] <- NA
  start <- sample(0:3000, 1)
  interval <- chance(0.3)
  list(birth = if (interval) cbind(birth, birth + pick(c(1, 30, 365))) else birth,
       visits = visits, window = c(start, start + sample(c(0, 100, 3000), 1)),
       nage = pick(c(1, 3, 12, 40)), peryear = pick(c(1, 4, 12)),
       draws = if (interval) pick(c(1, 2, 5)) else NULL,
       subjects = data.frame(id = seq_len(n), sex = factor(sample(c("f", "m"), n, TRUE),
                                                           levels = if (chance(0.2)) c("f", "m", "x") else c("f", "m")),
                             age0 = round(rnorm(n), 2)))
}

# ---- cases -------------------------------------------------------------------------

FUNS <- c("ag_fit", "lc_fit", "s2_fit", "expand_visits", "visit_design")

make_case <- function(i, seed) {
  set.seed(seed)
  fun <- FUNS[(i - 1) %% length(FUNS) + 1]
  args <- switch(fun,
    ag_fit = list(formula = gen_formula(), data = gen_counting()),
    lc_fit = list(formula = gen_formula(), data = gen_counting(),
                  bandwidth = pick(c(1, 2, 3, 6, 20))),
    s2_fit = c(gen_s2(), list(type = pick(c("constant", "time-varying")),
                              same_beta = chance(0.2), same_base = chance(0.2),
                              variance = pick(c("default", "stacked-sandwich", "event-sandwich")))),
    expand_visits = gen_visits(),
    visit_design = c(gen_visits(), list(first_visit = chance(0.3))))
  list(id = i, seed = seed, routine = fun, kind = "random", args = args)
}

# Errors that do not say what in the data caused them: C++ exceptions and
# the messages of the matrix library and of R internals.
LIBRARY <- paste(c("incompatible matrix dimensions", "index out of bounds", "pinv\\(\\)",
                   "svd failed", "bad_alloc", "Mat::", "c\\+\\+ exception",
                   "subscript out of bounds", "non-conformable", "foreign function call",
                   "missing value where TRUE/FALSE needed", "argument of length 0",
                   "arguments imply differing number", "replacement has"), collapse = "|")
# An error of the package's classes (mirvola_error) says what in the data
# or the arguments is at fault, also where it quotes a library failure
# ("fun: what happened (...; from the compiled routine: <library message>)").
unclear <- function(e, fun) {
  inherits(e, "C++Error") || !inherits(e, "mirvola_error") && grepl(LIBRARY, conditionMessage(e))
}

call_fun <- function(case) {
  a <- case$args
  quiet <- function(expr) { utils::capture.output(v <- expr); v }
  switch(case$routine,
    ag_fit = quiet(ag_fit(a$formula, data = a$data, id = id)),
    lc_fit = quiet(lc_fit(a$formula, data = a$data, id = id, bandwidth = a$bandwidth)),
    s2_fit = quiet(s2_fit(a$event, a$risk, type = a$type, grid = a$grid,
                          bandwidth = if (a$type == "time-varying") 2, same_beta = a$same_beta,
                          same_base = a$same_base, control = mirvola_control(s0shift = 1e-8),
                          variance = if (a$type == "constant" && !identical(a$variance, "default"))
                            a$variance)),
    expand_visits = expand_visits(a$birth, a$visits, a$window, a$nage, a$peryear,
                                  id = seq_len(NROW(a$birth)), draws = a$draws),
    visit_design = {
      ev <- expand_visits(a$birth, a$visits, a$window, a$nage, a$peryear,
                          id = seq_len(NROW(a$birth)), draws = a$draws)
      des <- visit_design(ev, ~ sex + age0, data = a$subjects, first_visit = a$first_visit)
      quiet(ag_fit(des))
    })
}

# coxph on the same model: coefficients, or the reason it gives none.
coxph_result <- function(case) {
  a <- case$args
  warn <- character()
  fit <- tryCatch(withCallingHandlers(
    survival::coxph(a$formula, data = a$data, ties = "breslow", id = id),
    warning = function(w) { warn <<- c(warn, conditionMessage(w)); invokeRestart("muffleWarning") }),
    error = function(e) e)
  if (inherits(fit, "error")) return(list(status = "error", message = conditionMessage(fit)))
  b <- stats::coef(fit)
  if (any(!is.finite(b))) return(list(status = "no estimate", message = "NA or infinite coefficients"))
  if (length(warn)) return(list(status = "warning", message = paste(warn, collapse = " | "), coef = b))
  list(status = "ok", coef = b)
}

run_one <- function(case) {
  suppressPackageStartupMessages(library(Mirvola))
  warns <- character()
  t0 <- proc.time()[["elapsed"]]
  res <- tryCatch(withCallingHandlers(list(status = "ok", value = call_fun(case)),
                                      warning = function(w) {
                                        warns <<- c(warns, conditionMessage(w))
                                        invokeRestart("muffleWarning")
                                      }),
                  error = function(e) list(status = "error", message = conditionMessage(e),
                                           class = class(e), unclear = unclear(e, case$routine)))
  rec <- list(id = case$id, routine = case$routine, kind = case$kind, status = res$status,
              message = res$message, class = res$class, unclear = isTRUE(res$unclear),
              warnings = unique(warns), seconds = proc.time()[["elapsed"]] - t0,
              in_mb = as.numeric(object.size(case$args)) / 2^20,
              out_mb = if (res$status == "ok") as.numeric(object.size(res$value)) / 2^20 else 0)
  if (case$routine == "ag_fit") {
    cx <- coxph_result(case)
    rec$coxph <- cx
    ours <- if (res$status == "ok") stats::coef(res$value)
    rec$compare <- if (res$status == "ok" && cx$status == "ok") {
      if (length(ours) != length(cx$coef)) "disagree: different numbers of coefficients"
      else {
        d <- max(abs(ours - cx$coef) / pmax(1, abs(cx$coef)))
        rec$diff <- d
        if (d <= TOL) "agree" else sprintf("disagree: estimates differ by %.3g", d)
      }
    } else if (res$status == "ok") {
      paste("coxph", cx$status)
    } else if (cx$status == "ok") {
      "ag_fit refuses, coxph fits"
    } else "both refuse"
  }
  rec
}

snippet <- function(case) {
  paste0("# case ", case$id, " (seed ", case$seed, "): Rscript tools/fuzz-interface.R --seed=",
         SEED, " --case=", case$id, "\n")
}

summarise <- function(recs, cases) {
  st <- function(f) vapply(recs, f, "")
  d <- data.frame(fun = st(function(r) r$routine), status = st(function(r) r$status),
                  message = st(function(r) if (is.null(r$message)) "" else r$message),
                  unclear = vapply(recs, function(r) isTRUE(r$unclear), TRUE),
                  compare = st(function(r) if (is.null(r$compare)) "" else r$compare),
                  peak = vapply(recs, function(r) if (is.null(r$peak_mb)) NA_real_ else r$peak_mb, 0),
                  seconds = vapply(recs, function(r) if (is.null(r$seconds)) NA_real_ else r$seconds, 0),
                  stringsAsFactors = FALSE)
  d$disagree <- startsWith(d$compare, "disagree")
  tab <- do.call(rbind, lapply(split(d, factor(d$fun, FUNS)), function(x)
    data.frame(calls = nrow(x), fits = sum(x$status == "ok"), errors = sum(x$status == "error"),
               crashes = sum(x$status == "crash"), hangs = sum(x$status == "hang"),
               unclear = sum(x$unclear), disagree = sum(x$disagree),
               max_s = round(max(c(0, x$seconds), na.rm = TRUE), 2),
               peak_mb_max = round(max(c(0, x$peak), na.rm = TRUE), 1))))
  cat("\nSummary (seed ", SEED, ", ", nrow(d), " calls):\n", sep = "")
  print(tab)
  cat("\nag_fit against coxph:\n")
  print(table(d$compare[d$fun == "ag_fit"]))
  refuse <- d$fun == "ag_fit" & d$compare == "ag_fit refuses, coxph fits"
  if (any(refuse)) {
    cat("\nag_fit refusals where coxph gives an estimate (by message):\n")
    print(sort(table(gsub("[0-9]+", "#", d$message[refuse])), decreasing = TRUE))
  }
  cat("\nErrors by message (numbers shown as #):\n")
  e <- d[d$status == "error", ]
  for (f in FUNS) {
    m <- sort(table(gsub("[0-9.e+-]+", "#", e$message[e$fun == f])), decreasing = TRUE)
    if (length(m)) {
      cat("  ", f, ":\n", sep = "")
      for (k in seq_along(m)) cat(sprintf("    %5d  %s\n", m[[k]], substr(names(m)[k], 1, 150)))
    }
  }
  fail <- which(d$status %in% c("crash", "hang") | d$unclear | d$disagree)
  if (length(fail)) {
    cat("\nFailing cases (", length(fail), "):\n", sep = "")
    for (k in fail) cat(sprintf("  %s %s %s %s\n", d$fun[k], d$status[k],
                                if (d$unclear[k]) d$message[k] else "", d$compare[k]),
                        snippet(cases[[k]]), sep = "")
  }
  saveRDS(list(seed = SEED, records = recs, table = tab), file.path(OUT, "records.rds"))
  length(fail) == 0
}

main <- function() {
  suppressPackageStartupMessages({ loadNamespace("Mirvola"); loadNamespace("survival") })
  dir.create(OUT, showWarnings = FALSE, recursive = TRUE)
  set.seed(SEED)
  seeds <- sample.int(.Machine$integer.max, max(N, CASE), replace = TRUE)
  if (CASE > 0) {
    case <- make_case(CASE, seeds[CASE])
    suppressPackageStartupMessages(library(Mirvola))
    print(case$args)
    print(run_one(case))
    return(invisible(TRUE))
  }
  cases <- lapply(seq_len(N), function(i) make_case(i, seeds[i]))
  t0 <- Sys.time()
  recs <- run_batches(cases, run_one, OUT, BATCH, TIMEOUT, QUIET)
  cat(sprintf("%d calls in %.0f s\n", length(recs), as.numeric(Sys.time() - t0, units = "secs")))
  summarise(recs, cases)
}

if (!interactive() && sys.nframe() == 0L) {
  ok <- main()
  quit(status = if (isTRUE(ok)) 0 else 1)
}
