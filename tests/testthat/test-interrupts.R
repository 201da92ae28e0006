# An elapsed time limit that ends a long compiled loop reaches R as R's own
# error, as it would end R code: try() and tryCatch(error =) catch it.

# n subjects with k gap times each (mean 30), whole tenths of a day, up to
# day `cut`; a binary and a continuous covariate.
gap_rows <- function(n, k, cut, seed) {
  set.seed(seed)
  id <- rep(seq_len(n), each = k)
  stop <- round(as.vector(apply(matrix(stats::rexp(n * k, 1 / 30), k), 2, cumsum)), 1)
  start <- c(0, stop[-length(stop)])
  start[!duplicated(id)] <- 0
  d <- data.frame(id, start, stop = pmin(stop, cut), x1 = stats::rbinom(n, 1, 0.5)[id],
                  x2 = stats::rnorm(n)[id])
  d$event <- as.numeric(stop <= cut & stats::runif(n * k) < stats::plogis(-1 + 0.5 * d$x1))
  d[d$stop > d$start, ]
}

test_that("a time limit ends ag_fit and lc_fit with an ordinary error", {
  # about 3e5 rows for ag_fit, some 800 grid times for lc_fit; most of
  # either fit is its compiled pass.  The limit is half the time the fit
  # takes without one on this machine, so that it falls inside that pass.
  big <- gap_rows(60000, 5, Inf, 1)
  wide <- gap_rows(40000, 3, 80, 2)
  mid <- gap_rows(6000, 3, 80, 3)
  on_two_threads <- function(expr) {
    old <- options(mirvola.threads = 2L)
    on.exit(options(old))
    expr
  }
  fits <- list(
    quote(ag_fit(Surv(start, stop, event) ~ x1 + x2, data = big, id = id)),
    quote(lc_fit(Surv(start, stop, event) ~ x1 + x2, data = wide, id = id, bandwidth = 10)),
    # local-quadratic fits on two threads: R's own thread polls
    quote(on_two_threads(lc_fit(Surv(start, stop, event) ~ x1 + x2, data = mid, id = id, bandwidth = 10,
                                interval = "bias-corrected", at = seq(1, 79, length.out = 240)))))
  limited <- function(expr, catch, limit) {
    setTimeLimit(elapsed = limit, transient = TRUE)
    on.exit(setTimeLimit())
    catch(eval(expr))
  }
  for (fit in fits) {
    info <- deparse(fit)
    limit <- system.time(eval(fit))[["elapsed"]] / 2
    t0 <- proc.time()[["elapsed"]]
    e <- limited(fit, function(x) tryCatch(x, error = identity, interrupt = identity), limit)
    expect_lt(proc.time()[["elapsed"]] - t0, 30)
    expect_s3_class(e, "error")
    expect_false(inherits(e, "interrupt"), info = info)
    expect_match(conditionMessage(e), "elapsed time limit", info = info)
    r <- limited(fit, function(x) try(x, silent = TRUE), limit)
    expect_s3_class(r, "try-error")
  }
})

test_that("an error raised while local-polynomial fits run on threads ends the fit with that error", {
  # a progress handler that stops: R's thread meets the error between two
  # fits while the other thread is in the middle of one (120 fitted times:
  # the first progress step comes after 50 fits, from the compiled loop)
  d <- gap_rows(2000, 3, 80, 4)
  old <- options(mirvola.threads = 2L, progressr.enable = TRUE)
  on.exit(options(old))
  fit <- function() lc_fit(Surv(start, stop, event) ~ x1 + x2, data = d, id = id, bandwidth = 10,
                           interval = "bias-corrected", at = seq(1, 79, length.out = 120))
  ref <- fit()
  e <- tryCatch(withCallingHandlers(fit(), progression = function(p) {
    if (any(grepl("^local-polynomial fits", conditionMessage(p)))) stop("stopped by the handler")
  }), error = identity)
  expect_s3_class(e, "error")
  expect_identical(conditionMessage(e), "stopped by the handler")
  expect_identical(fit()[c("coefficients", "se_all")], ref[c("coefficients", "se_all")])
})

test_that("fits in a process forked from a session that ran threaded fits finish", {
  # the child inherits the parent's OpenMP thread pool without its threads:
  # there the fits run on one thread, with the same results
  skip_on_os("windows")
  d <- gap_rows(8000, 4, Inf, 5)
  expect_gt(nrow(d), 20000)
  old <- options(mirvola.threads = 2L)
  on.exit(options(old))
  fits <- function() {
    list(coef(ag_fit(Surv(start, stop, event) ~ x1 + x2, data = d, id = id)),
         lc_fit(Surv(tstart, tstop, status) ~ treat + inherit, data = survival::cgd, id = id,
                bandwidth = 60, interval = "bias-corrected")$coefficients)
  }
  ref <- fits()
  job <- parallel::mcparallel(fits())
  res <- parallel::mccollect(job, wait = FALSE, timeout = 60)
  if (is.null(res)) {
    tools::pskill(job$pid)
    parallel::mccollect(job)
  }
  expect_false(is.null(res))
  expect_identical(res[[1]], ref)
})
