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
#
# Besides these random cases, targeted kinds (one call in KIND_EVERY is one
# of them, in turn): extreme event counts (every row an event, one event),
# zero weights on rows tied with events (Breslow and Efron, against coxph
# without those rows), offsets in predict() and survfit() with new data
# (against coxph), a single distinct event time, zero rows, complex and
# character covariates, a character `id`, csv chunk files with a parse
# fault (ag_fit, lc_fit and mcf), and fits under setTimeLimit().
#
# Every call is classified as one of: agree (a fit that agrees with its
# reference where there is one), clear error (a condition of class
# "mirvola_error"), unclear error (any other error), crash, hang, wrong (a
# fit that disagrees with its reference, or a fit where a clear error was
# due).  The table of counts per class and function is printed.
#
# Usage: Rscript tools/fuzz-interface.R [--seed=N] [--n=N] [--batch=N]
#          [--timeout=S] [--out=DIR] [--case=I] [--quiet] [--extra]
# --extra adds the kinds listed in EXTRA_KINDS (kinds whose fixes have not
# landed; off in CI).  Exit status 0 when there was no crash,
# hang, unclear error or wrong result; 1 otherwise.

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
EXTRA   <- as.logical(opt("extra", "FALSE"))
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

# ---- targeted kinds ------------------------------------------------------------

KINDS <- c("extreme_events", "zero_weights", "postfit_offset", "single_time", "zero_rows",
           "odd_covariates", "string_id", "chunk_parse", "time_limit")
# Kinds run only with --extra (none at present: a kind whose fix has not
# landed goes here, so that CI stays meaningful meanwhile).
EXTRA_KINDS <- character()
KIND_EVERY <- 2L  # every KIND_EVERY-th call is of a targeted kind

# Counting-process data without missing values or malformed rows.
clean_counting <- function() {
  d <- gen_counting()
  d <- d[stats::complete.cases(d) & d$tstart < d$tstop, ]
  if (!nrow(d)) d <- data.frame(id = 1, tstart = 0, tstop = 1, status = 1, x1 = 0.5, x2 = 1,
                                f = factor("a", levels = c("a", "b")), z = 0)
  d
}

# A csv file's lines with one parse fault (an open quote, a short or long
# line, an embedded NUL) on a line after the header, as raw bytes.
corrupt_csv <- function(lines) {
  k <- if (length(lines) > 1) sample(2:length(lines), 1) else 1
  fault <- pick(c("quote", "short", "long", "nul"))
  lines[k] <- switch(fault, quote = sub(",", ",\"", lines[k]), short = sub(",[^,]*$", "", lines[k]),
                     long = paste0(lines[k], ",1"), nul = lines[k])
  raw <- charToRaw(paste0(paste(lines, collapse = "\n"), "\n"))
  if (fault == "nul") {
    at <- sum(nchar(lines[seq_len(k - 1)], "bytes") + 1) + 1
    raw <- c(raw[seq_len(at)], as.raw(0L), raw[-seq_len(at)])
  }
  list(raw = raw, fault = fault)
}

gen_kind <- function(kind) {
  form <- Surv(tstart, tstop, status) ~ x1 + x2
  switch(kind,
    extreme_events = {
      d <- clean_counting()
      if (chance(0.5)) d$status[] <- 1 else { d$status[] <- 0; d$status[sample.int(nrow(d), 1)] <- 1 }
      list(routine = "ag_fit", formula = form, data = d)
    },
    zero_weights = {
      d <- clean_counting()
      d$tstop <- ceiling(d$tstop); d$tstart <- floor(d$tstart)  # ties
      d <- d[d$tstart < d$tstop, ]
      d <- d[!duplicated(d[c("id", "tstart")]) & !duplicated(d[c("id", "tstop")]), ]
      o <- order(d$id, d$tstart); d <- d[o, ]
      ov <- c(FALSE, d$id[-1] == d$id[-nrow(d)] & d$tstart[-1] < d$tstop[-nrow(d)])
      d <- d[!ov, ]
      d$w <- if (chance(0.5)) 1 else sample(c(0.5, 1, 2), nrow(d), TRUE)
      zero <- which(runif(nrow(d)) < ifelse(d$status == 1, 0.3, 0.1))
      d$w[zero] <- 0
      list(routine = "ag_fit", formula = form, data = d, ties = pick(c("breslow", "efron")))
    },
    postfit_offset = {
      d <- clean_counting()
      d$x1 <- round(rnorm(nrow(d)), 2)
      d$o <- round(rnorm(nrow(d), sd = 0.5), 2)
      nd <- d[sample.int(nrow(d), min(3, nrow(d))), c("x1", "x2", "o")]
      nd$o <- nd$o + round(rnorm(nrow(nd)), 2)
      list(routine = "predict/survfit", formula = Surv(tstart, tstop, status) ~ x1 + x2 + offset(o),
           data = d, newdata = nd)
    },
    single_time = {
      n <- pick(c(3, 8, 30, 100))
      ev <- rbinom(n, 1, 0.5); ev[1] <- 1
      d <- data.frame(id = seq_len(n), tstart = 0,
                      tstop = ifelse(ev == 1, 5, round(runif(n, 1, 9), 1)), status = ev,
                      x1 = round(rnorm(n), 2), x2 = rbinom(n, 1, 0.5))
      list(routine = "ag_fit", formula = form, data = d)
    },
    zero_rows = list(routine = pick(c("ag_fit", "lc_fit", "mcf")), formula = form,
                     data = clean_counting()[0, ], expect_error = TRUE),
    odd_covariates = {
      d <- clean_counting()
      if (chance(0.5)) {
        d$x1 <- complex(real = d$x1, imaginary = 1)
        list(routine = pick(c("ag_fit", "lc_fit")), formula = form, data = d, expect_error = TRUE)
      } else {
        d$x2 <- c("u", "v", "w")[d$id %% 3 + 1]
        list(routine = "ag_fit", formula = form, data = d)
      }
    },
    string_id = {
      d <- clean_counting()
      d$id <- sprintf(pick(c("s%d", "%03d", "id %d")), d$id)
      list(routine = "ag_fit", formula = Surv(tstart, tstop, status) ~ x1 + f, data = d)
    },
    chunk_parse = {
      d <- clean_counting()
      while (length(unique(d$id)) < 2) d <- clean_counting()
      d$f <- as.character(d$f)
      if (chance(0.3)) { d$x1[1] <- NA; d$f[1] <- "only_on_a_dropped_row" }
      ids <- unique(d$id)
      part <- list(d[d$id %in% ids[c(TRUE, FALSE)], ], d[d$id %in% ids[c(FALSE, TRUE)], ])
      lines <- lapply(part, function(x) utils::capture.output(utils::write.csv(x, row.names = FALSE)))
      bad <- chance(0.7)
      files <- lapply(lines, function(l) charToRaw(paste0(paste(l, collapse = "\n"), "\n")))
      if (bad) files[[2]] <- corrupt_csv(lines[[2]])$raw
      list(routine = pick(c("ag_fit", "lc_fit")), formula = Surv(tstart, tstop, status) ~ x1 + f,
           data = d, files = files, expect_error = bad)
    },
    time_limit = {
      d <- do.call(rbind, lapply(1:pick(c(2, 6)), function(k) { x <- clean_counting(); x$id <- x$id + 1000 * k; x }))
      list(routine = pick(c("ag_fit", "lc_fit")), formula = form, data = d,
           limit = pick(c(0.01, 0.1, 1)))
    })
}

# Runs a targeted call: the function's value (a list of what is compared).
call_kind <- function(a) {
  quiet <- function(expr) { utils::capture.output(v <- expr); v }
  fit_of <- function(routine, data, ...) switch(routine,
    ag_fit = quiet(ag_fit(a$formula, data = data, id = id, ...)),
    lc_fit = quiet(lc_fit(a$formula, data = data, id = id, bandwidth = 3, degree = a$lc_degree, ...)),
    mcf = mcf(stats::update(a$formula, . ~ 1), data = data, id = id))
  if (!is.null(a$files)) {
    paths <- file.path(tempdir(), sprintf("chunk%d-%d.csv", Sys.getpid(), seq_along(a$files)))
    for (k in seq_along(paths)) writeBin(a$files[[k]], paths[k])
    on.exit(unlink(paths))
    return(fit_of(a$routine, paths))
  }
  if (!is.null(a$limit)) {
    setTimeLimit(elapsed = a$limit, transient = TRUE)
    on.exit(setTimeLimit())
  }
  switch(a$routine,
    "predict/survfit" = {
      fit <- quiet(ag_fit(a$formula, data = a$data, id = id))
      list(fit = fit, lp = stats::predict(fit, newdata = a$newdata, type = "lp"),
           risk = stats::predict(fit, newdata = a$newdata, type = "risk"),
           sf = survival::survfit(fit, newdata = a$newdata))
    },
    ag_fit = if (!is.null(a$data$w)) quiet(ag_fit(a$formula, data = a$data, id = id, weights = w,
                                                  ties = a$ties)) else fit_of("ag_fit", a$data),
    fit_of(a$routine, a$data))
}

# The reference of a targeted call (coxph, or the in-memory fit of chunks)
# and the comparison: "agree", "disagree: ..." or a note.
compare_kind <- function(a, v) {
  rel <- function(x, y) max(c(0, abs(x - y) / pmax(1, abs(y))))
  verdict <- function(d, what) if (is.finite(d) && d <= TOL) "agree" else
    sprintf("disagree: %s differ by %.3g", what, d)
  cox <- function(data, ...) {
    warn <- FALSE
    f <- tryCatch(withCallingHandlers(
      survival::coxph(a$formula, data = data, ties = "breslow", id = id, ...),
      warning = function(w) { warn <<- TRUE; invokeRestart("muffleWarning") }), error = function(e) NULL)
    if (is.null(f) || warn || any(!is.finite(stats::coef(f)))) NULL else f
  }
  if (!is.null(a$files)) {
    warn <- FALSE
    # a fit of chunks is local-constant everywhere: the in-memory fit it
    # equals has degree = 0 (by default the edges are fitted local-linearly)
    ref <- tryCatch(withCallingHandlers(call_kind(within(a, { files <- NULL; lc_degree <- 0 })), warning = function(w) {
      warn <<- TRUE
      invokeRestart("muffleWarning")
    }), error = function(e) NULL)
    if (is.null(ref) || warn) return("in-memory fit refuses or warns")
    return(verdict(rel(stats::coef(v), stats::coef(ref)), "chunked and in-memory estimates"))
  }
  if (!is.null(a$limit) || a$routine %in% c("lc_fit", "mcf")) return("agree")
  if (a$routine == "predict/survfit") {
    cx <- cox(a$data)
    if (is.null(cx)) return("coxph refuses")
    sc <- survival::survfit(cx, newdata = a$newdata)
    sv <- as.matrix(v$sf$surv); tv <- v$sf$time
    ref <- apply(as.matrix(sc$surv), 2, function(s)
      stats::approx(sc$time, s, xout = tv, method = "constant", f = 0, rule = 2, ties = "ordered")$y)
    d <- max(rel(v$lp, stats::predict(cx, newdata = a$newdata, type = "lp")),
             rel(v$risk, stats::predict(cx, newdata = a$newdata, type = "risk")),
             if (length(sv) == length(ref)) rel(sv, ref) else Inf)
    return(verdict(d, "predictions or survival curves"))
  }
  if (!is.null(a$data$w)) {
    kept <- a$data[a$data$w > 0, ]
    cx <- if (nrow(kept)) cox(kept, weights = w, ties = a$ties)
    if (is.null(cx)) return("coxph refuses")
    if (!isTRUE(all.equal(v$n_events, sum(kept$status)))) return("disagree: n_events counts zero-weight rows")
    return(verdict(rel(stats::coef(v), stats::coef(cx)), "estimates (zero weights)"))
  }
  cx <- cox(a$data)
  if (is.null(cx)) return("coxph refuses")
  if (length(stats::coef(cx)) != length(stats::coef(v))) return("disagree: different numbers of coefficients")
  verdict(rel(stats::coef(v), stats::coef(cx)), "estimates")
}

# ---- cases -------------------------------------------------------------------------

FUNS <- c("ag_fit", "lc_fit", "s2_fit", "expand_visits", "visit_design")

active_kinds <- function() c(setdiff(KINDS, EXTRA_KINDS), if (EXTRA) EXTRA_KINDS)

make_case <- function(i, seed) {
  set.seed(seed)
  if (i %% KIND_EVERY == 0L) {
    kinds <- active_kinds()
    kind <- kinds[(i %/% KIND_EVERY - 1L) %% length(kinds) + 1L]
    args <- gen_kind(kind)
    return(list(id = i, seed = seed, routine = args$routine, kind = kind, args = args))
  }
  fun <- FUNS[((i + 1) %/% KIND_EVERY - 1) %% length(FUNS) + 1]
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

# A clear error is a condition of the interface's own class: it carries
# what in the data caused it as fields; anything else is unclear.  Under a
# time limit the limit's own error is the outcome sought (an error, not an
# interrupt), wherever the limit strikes.
unclear <- function(e, fun, kind = "random") {
  if (kind == "time_limit") return(!inherits(e, "error"))
  !inherits(e, "mirvola_error")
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
  targeted <- case$kind != "random"
  res <- tryCatch(withCallingHandlers(list(status = "ok", value = if (targeted) call_kind(case$args) else call_fun(case)),
                                      warning = function(w) {
                                        warns <<- c(warns, conditionMessage(w))
                                        invokeRestart("muffleWarning")
                                      }),
                  error = function(e) list(status = "error", message = conditionMessage(e),
                                           class = class(e), unclear = unclear(e, case$routine, case$kind)))
  rec <- list(id = case$id, routine = case$routine, kind = case$kind, status = res$status,
              message = res$message, class = res$class, unclear = isTRUE(res$unclear),
              warnings = unique(warns), seconds = proc.time()[["elapsed"]] - t0,
              in_mb = as.numeric(object.size(case$args)) / 2^20,
              out_mb = if (res$status == "ok") as.numeric(object.size(res$value)) / 2^20 else 0)
  if (targeted) {
    rec$compare <- if (res$status == "ok") {
      if (isTRUE(case$args$expect_error)) "disagree: a fit where an error was due"
      else tryCatch(compare_kind(case$args, res$value),
                    error = function(e) paste("reference failed:", conditionMessage(e)))
    } else ""
  } else if (case$routine == "ag_fit") {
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
         SEED, " --case=", case$id, if (EXTRA) " --extra", "\n")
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
  d$kind <- st(function(r) r$kind)
  d$disagree <- startsWith(d$compare, "disagree")
  d$class <- ifelse(d$status %in% c("crash", "hang"), d$status,
             ifelse(d$status == "error", ifelse(d$unclear, "unclear error", "clear error"),
             ifelse(d$disagree, "wrong", "agree")))
  d$class <- factor(d$class, c("agree", "clear error", "unclear error", "crash", "hang", "wrong"))
  tab <- do.call(rbind, lapply(split(d, factor(d$fun, unique(c(FUNS, d$fun)))), function(x)
    data.frame(calls = nrow(x), fits = sum(x$status == "ok"), errors = sum(x$status == "error"),
               crashes = sum(x$status == "crash"), hangs = sum(x$status == "hang"),
               unclear = sum(x$unclear), disagree = sum(x$disagree),
               max_s = round(max(c(0, x$seconds), na.rm = TRUE), 2),
               peak_mb_max = round(max(c(0, x$peak), na.rm = TRUE), 1))))
  cat("\nSummary (seed ", SEED, ", ", nrow(d), " calls):\n", sep = "")
  print(tab)
  cat("\nOutcomes by function:\n")
  print(addmargins(table(fun = d$fun, d$class), 1))
  cat("\nOutcomes by kind of case:\n")
  print(table(kind = d$kind, d$class))
  cat("\nag_fit against coxph:\n")
  print(table(d$compare[d$fun == "ag_fit"]))
  refuse <- d$fun == "ag_fit" & d$compare == "ag_fit refuses, coxph fits"
  if (any(refuse)) {
    cat("\nag_fit refusals where coxph gives an estimate (by message):\n")
    print(sort(table(gsub("[0-9]+", "#", d$message[refuse])), decreasing = TRUE))
  }
  cat("\nErrors by message (numbers shown as #):\n")
  e <- d[d$status == "error", ]
  for (f in unique(c(FUNS, d$fun))) {
    m <- sort(table(gsub("[0-9.e+-]+", "#", e$message[e$fun == f])), decreasing = TRUE)
    if (length(m)) {
      cat("  ", f, ":\n", sep = "")
      for (k in seq_along(m)) cat(sprintf("    %5d  %s\n", m[[k]], substr(names(m)[k], 1, 150)))
    }
  }
  fail <- which(d$status %in% c("crash", "hang") | d$unclear | d$disagree)
  if (length(fail)) {
    cat("\nFailing cases (", length(fail), "):\n", sep = "")
    for (k in fail) cat(sprintf("  %s [%s] %s %s %s\n", d$fun[k], d$kind[k], d$status[k],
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
