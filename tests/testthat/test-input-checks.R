# What users give the fitting functions: the status column, times that meet
# up to rounding, messages that name the problem, progress, the default
# grid of fitted times and the multiplier draws kept with a fit.

small_rows <- function() {
  data.frame(id = c(1, 1, 2, 3, 4, 4, 5, 6), start = c(0, 5, 0, 0, 0, 3, 0, 0),
             stop = c(5, 9, 7, 4, 3, 8, 6, 2), event = c(1, 0, 1, 1, 0, 1, 1, 0),
             x = c(1, 1, 0, 2, 3, 3, -1, 0.5), z = c(0.2, 0.4, 1, -1, 2, 1.5, 0, 0.3))
}

test_that("the status column is read as coxph reads Surv(): 0/1, or survival's 1/2 coding", {
  cgd <- survival::cgd
  f01 <- ag_fit(Surv(tstart, tstop, status) ~ treat + age, data = cgd, id = id)
  f12 <- ag_fit(Surv(tstart, tstop, status + 1) ~ treat + age, data = cgd, id = id)
  cx <- survival::coxph(Surv(tstart, tstop, status + 1) ~ treat + age + cluster(id), data = cgd,
                        ties = "breslow")
  expect_equal(coef(f12), coef(f01))
  expect_equal(coef(f12), coef(cx), tolerance = 1e-6)
  expect_identical(f12$n_events, 76)
  m <- mcf(Surv(tstart, tstop, status + 1) ~ treat, data = cgd, id = id)
  expect_identical(m$groups$events, c(56, 20))
  expect_equal(m$curves, mcf(Surv(tstart, tstop, status) ~ treat, data = cgd, id = id)$curves)
  l12 <- lc_fit(Surv(tstart, tstop, status + 1) ~ treat, data = cgd, id = id, bandwidth = 80,
                at = c(100, 200))
  expect_identical(l12$n_events, 76)
})

test_that("a third status code is refused, naming its rows, and read as counts only when asked", {
  d <- small_rows()
  kinds <- transform(d, event = replace(event, c(3, 6), 2))     # 0/1/2: two kinds of events
  other <- transform(d, event = replace(event, 4, 3))           # 0/1/3
  cases <- list(
    list(quote(ag_fit(Surv(start, stop, event) ~ x, data = kinds, id = id)), "status == 1", c("3", "6")),
    list(quote(lc_fit(Surv(start, stop, event) ~ x, data = kinds, id = id, bandwidth = 3)), "status == 1", c("3", "6")),
    list(quote(mcf(Surv(start, stop, event) ~ 1, data = kinds, id = id)), "status == 1", c("3", "6")),
    list(quote(counting_design(Surv(start, stop, event) ~ x, data = kinds, id = id)), "status == 1", c("3", "6")),
    list(quote(ag_fit(Surv(start, stop, event) ~ x, data = other, id = id)), "status 3.*subject 3, row 4.*counts = TRUE", "4"),
    list(quote(mcf(Surv(start, stop, event) ~ 1, data = other, id = id)), "counts = TRUE", "4"))
  for (cs in cases) {
    e <- expect_error(eval(cs[[1]]), cs[[2]], class = "mirvola_status_error", info = deparse(cs[[1]]))
    expect_identical(as.character(e$row), cs[[3]], info = deparse(cs[[1]]))
  }
  # status == 1 picks out the first kind
  expect_identical(ag_fit(Surv(start, stop, event == 1) ~ x, data = kinds, id = id)$n_events, 3)
})

test_that("with counts = TRUE the event column counts events (Breslow by hand, MCF by hand)", {
  d <- transform(small_rows(), event = c(2, 0, 1, 3, 0, 1, 1, 0))
  # Breslow: sum over event rows of e_i (x_i b - log sum_{at risk at t_i} exp(x_j b))
  loglik <- function(b) {
    ev <- which(d$event > 0)
    sum(vapply(ev, function(i) {
      risk <- d$start < d$stop[i] & d$stop >= d$stop[i]
      d$event[i] * (d$x[i] * b - log(sum(exp(d$x[risk] * b))))
    }, 0))
  }
  b <- optimize(loglik, c(-5, 5), maximum = TRUE, tol = 1e-10)$maximum
  fit <- ag_fit(Surv(start, stop, event) ~ x, data = d, id = id, counts = TRUE)
  expect_equal(unname(coef(fit)), b, tolerance = 1e-6)
  expect_equal(unname(fit$loglik[["fit"]]), loglik(b), tolerance = 1e-8)
  # MCF: sum over event times of events / at risk
  m <- mcf(Surv(start, stop, event) ~ 1, data = d, id = id, counts = TRUE)
  t <- sort(unique(d$stop[d$event > 0]))
  at_risk <- vapply(t, function(s) sum(d$start < s & d$stop >= s), 0)
  dN <- vapply(t, function(s) sum(d$event[d$stop == s]), 0)
  expect_equal(m$curves$mcf, cumsum(dN / at_risk))
  # a huge count is summed, never expanded; Efron over it is refused
  h <- transform(d, event = replace(event, 1, 2147483647))
  expect_error(lc_fit(Surv(start, stop, event) ~ x, data = h, id = id, bandwidth = "abc", counts = TRUE),
               "'bandwidth' must be numeric")
  lc <- lc_fit(Surv(start, stop, event) ~ x, data = h, id = id, bandwidth = 4, counts = TRUE,
               ties = "breslow", degree = 0)
  expect_identical(lc$n_events, 2147483647 + 6)
  for (call in list(quote(ag_fit(Surv(start, stop, event) ~ x, data = h, id = id, counts = TRUE, ties = "efron")),
                    quote(lc_fit(Surv(start, stop, event) ~ x, data = h, id = id, bandwidth = 4, counts = TRUE))))
    expect_error(eval(call), "2,147,483,647 events are tied at time 5.*ties = \"breslow\"",
                 class = "mirvola_count_error")
  # in chunks, from the added-up sums before any Newton step
  hc <- split(h, h$id %% 2)
  for (call in list(quote(ag_fit(Surv(start, stop, event) ~ x, data = hc, id = id, counts = TRUE, ties = "efron")),
                    quote(lc_fit(Surv(start, stop, event) ~ x, data = hc, id = id, bandwidth = 4, counts = TRUE))))
    expect_error(eval(call), "2,147,483,647 events are tied at time 5", class = "mirvola_count_error")
  expect_true(is.finite(coef(ag_fit(Surv(start, stop, event) ~ x, data = h, id = id, counts = TRUE))))
})

test_that("rows that meet up to rounding are taken to meet; larger overlaps are refused", {
  # ages in years from months: the second row starts at (64 + 1/12) - 1/12,
  # which rounding puts 7.1e-15 before the first row's stop at 64, the
  # time of its event
  exact <- data.frame(id = c(1, 1, 2, 3, 3, 4), start = c(62, (64 + 1 / 12) - 1 / 12, 62, 62, 63, 62),
                      stop = c(64, 66, 65.5, 63, 66, 64.7), event = c(1, 1, 0, 1, 1, 0),
                      x = c(1, 1, 0, 2, 2, -1))
  expect_lt(exact$start[2], exact$stop[1])
  met <- transform(exact, start = replace(start, 2, stop[1]))
  fits <- lapply(list(exact, met), function(d) ag_fit(Surv(start, stop, event) ~ x, data = d, id = id))
  expect_equal(coef(fits[[1]]), coef(fits[[2]]), tolerance = 1e-12)
  expect_equal(fits[[1]]$loglik, fits[[2]]$loglik, tolerance = 1e-12)
  # at risk once at the first row's stop, as if the rows met exactly
  expect_equal(mcf(Surv(start, stop, event) ~ 1, data = exact, id = id)$curves,
               mcf(Surv(start, stop, event) ~ 1, data = met, id = id)$curves)
  expect_equal(counting_design(Surv(start, stop, event) ~ x, data = exact, id = id)$Y,
               counting_design(Surv(start, stop, event) ~ x, data = met, id = id)$Y)
  wide <- transform(exact, start = replace(start, 2, stop[1] - 1e-6))
  expect_error(ag_fit(Surv(start, stop, event) ~ x, data = wide, id = id),
               "'start' overlaps the previous row.*subject 1, row 2", class = "mirvola_overlap_error")
  expect_error(mcf(Surv(start, stop, event) ~ 1, data = wide, id = id), "overlapping intervals for subject 1",
               class = "mirvola_overlap_error")
})

test_that("messages name the problem and the fix", {
  d <- small_rows()
  fit <- ag_fit(Surv(start, stop, event) ~ x + z, data = d, id = id)
  na_x <- transform(d, x = NA)
  cases <- list(
    list(quote(ag_fit(Surv(start, stop, event) ~ x, data = d[0, ], id = id)), "mirvola_empty_data_error", "'data' has no rows"),
    list(quote(lc_fit(Surv(start, stop, event) ~ x, data = d[0, ], id = id, bandwidth = 2)), "mirvola_empty_data_error", "'data' has no rows"),
    list(quote(mcf(Surv(start, stop, event) ~ 1, data = d[0, ], id = id)), "mirvola_empty_data_error", "'data' has no rows"),
    list(quote(ag_fit(Surv(start, stop, event) ~ x, data = na_x, id = id)), "mirvola_empty_data_error", "all 8 rows have missing values"),
    list(quote(lc_fit(Surv(start, stop, event) ~ x, data = na_x, id = id, bandwidth = 2)), "mirvola_empty_data_error", "all 8 rows have missing values"),
    list(quote(mcf(Surv(start, stop, event) ~ x, data = na_x, id = id)), "mirvola_empty_data_error", "all 8 rows have missing values"),
    list(quote(mcf(Surv(start, stop, event) ~ x, data = transform(d, event = 0), id = id)), "mirvola_no_events_error", "no events"),
    list(quote(ag_fit(Surv(start, stop, event) ~ x, data = d, id = id, weights = rep(0, 8))), "mirvola_weights_error", "'weights' are all zero"),
    list(quote(ag_fit(Surv(start, stop, event) ~ x, data = d, id = id, weights = 1 - event)), "mirvola_weights_error", "zero on every row with an event"),
    list(quote(ag_fit(Surv(start, stop, event) ~ x + (1 | id), data = d, id = id)), "mirvola_formula_error", "mixed-model term \\(1 \\| id\\).*not supported.*cluster.*frailty"),
    list(quote(mcf(Surv(start, stop, event) ~ (1 | id), data = d, id = id)), "mirvola_formula_error", "mixed-model term"),
    list(quote(mcf(Surv(start, stop, event) ~ 1, data = transform(d, stop = replace(stop, 2, Inf)), id = id)), "mirvola_time_error", "'stop' has infinite values: subject 1, row 2"),
    list(quote(ag_fit(Surv(start, stop, event) ~ x + z, data = transform(d, x = x * 1e-300), id = id)), "mirvola_covariate_error", "covariate 'x' has values of size 3e-300.*rescale"),
    list(quote(lc_fit(Surv(start, stop, event) ~ z + x, data = transform(d, x = x * 5e307), id = id, bandwidth = 3)), "mirvola_covariate_error", "covariate 'x' has values of size 1.*e\\+308"),
    list(quote(ag_fit(Surv(start, stop, event) ~ x + z, data = transform(d, x = complex(real = x, imaginary = 1)), id = id)), "mirvola_covariate_error", "complex covariate 'x'"),
    list(quote(ag_fit(Surv(start, stop, event) ~ x + g, data = transform(d, g = "a"), id = id)), "mirvola_covariate_error", "covariate 'g' with fewer than two levels"),
    list(quote(predict(fit, newdata = transform(d, x = as.character(x)))), "mirvola_covariate_error", "'newdata' has covariate 'x' as character"),
    list(quote(predict(fit, newdata = transform(d[1, ], x = "1"))), "mirvola_covariate_error", "'newdata' has covariate 'x' as character"))
  for (cs in cases)
    expect_error(suppressWarnings(eval(cs[[1]])), cs[[3]], class = cs[[2]], info = deparse(cs[[1]]))
  # a logical OR inside I() is a covariate, not a mixed-model term
  expect_identical(names(coef(ag_fit(Surv(start, stop, event) ~ I(x > 1 | z < 0), data = d, id = id))),
                   "I(x > 1 | z < 0)TRUE")
  expect_no_warning(try(ag_fit(Surv(start, stop, event) ~ x + z, data = transform(d, x = x * 1e-300), id = id),
                        silent = TRUE))
})

test_that("mcf takes id as a string and records the rows dropped for missing values", {
  d <- small_rows()
  expect_equal(mcf(Surv(start, stop, event) ~ 1, data = d, id = "id")$curves,
               mcf(Surv(start, stop, event) ~ 1, data = d, id = id)$curves)
  dn <- rbind(d, data.frame(id = NA, start = 0, stop = 3, event = 1, x = 1, z = 0))
  m <- mcf(Surv(start, stop, event) ~ 1, data = dn, id = id)
  expect_identical(m$n_dropped, 1L)
  expect_identical(as.integer(m$na.action), 9L)
  expect_equal(m$curves, mcf(Surv(start, stop, event) ~ 1, data = d, id = id)$curves)
  expect_output(print(m), "1 row\\(s\\) dropped because of missing values")
  expect_error(mcf(Surv(start, stop, event) ~ 1, data = dn, id = id, na.action = na.fail), "missing values")
})

test_that("long computations report progress", {
  old <- options(progressr.enable = TRUE)
  on.exit(options(old), add = TRUE)
  recorded <- function(expr) {
    msgs <- character()
    value <- withCallingHandlers(expr, progression = function(p) msgs <<- c(msgs, conditionMessage(p)))
    list(value = value, msgs = msgs)
  }
  cgd <- survival::cgd
  r <- recorded(suppressWarnings(lc_fit(Surv(tstart, tstop, status) ~ treat, data = cgd, id = id,
                                        bandwidth = 60)))
  # the local-constant path over the interior, local-polynomial fits at the edges
  n <- sum(!r$value$local_linear)
  expect_true(any(grepl(sprintf("^local fits: %d of %d fitted times$", n, n), r$msgs)))
  n <- sum(r$value$local_linear)
  expect_true(any(grepl(sprintf("^local-polynomial fits: %d of %d fitted times$", n, n), r$msgs)))
  r <- recorded(lc_fit(Surv(tstart, tstop, status) ~ treat, data = cgd, id = id, bandwidth = "cv",
                       at = c(100, 200), cv = list(bandwidths = c(60, 90), folds = 2)))
  expect_true(any(grepl("^bandwidth cross-validation: fold 2 of 2, half-width 2 of 2$", r$msgs)))
  fit <- r$value
  r <- recorded(constancy_test(fit, B = 100, seed = 1))
  expect_true(any(grepl("^multiplier bootstrap: 2 of 2 fitted times$", r$msgs)))
  s <- s2_small()
  r <- recorded(suppressWarnings(s2_fit(s$event, s$risk, B = 100, seed = 7)))
  expect_true(any(grepl("^bootstrap refit 100 of 100$", r$msgs)))
})

test_that("local fits in blocks of fitted times continue the path across blocks", {
  # more than one block: the fit equals the fits at the same times run as
  # one path (a block starts from the previous block's last estimates)
  cgd <- survival::cgd
  at <- sort(unique(cgd$tstop[cgd$status == 1]))[5:64]
  fit <- lc_fit(Surv(tstart, tstop, status) ~ treat + age, data = cgd, id = id, bandwidth = 70, at = at,
                degree = 0, interval = "plain")
  expect_gt(length(Mirvola:::lc_blocks(length(at))), 1L)
  st <- fit$state$data
  win <- Mirvola:::lc_window_weights("epanechnikov", at, rep(70, length(at)), st)
  one <- Mirvola:::lc_fits(st, win, fit$state$constant$coefficients, fit$control)
  expect_equal(fit$state$coefficients, one$coefficients, tolerance = 1e-12)
  expect_equal(fit$se_all$robust^2, sweep(one$robust, 2L, fit$state$scale^2, "/"),
               tolerance = 1e-12, ignore_attr = TRUE)
})

test_that("beyond 5000 event times lc_fit fits on 200 quantile-spaced times unless at = is given", {
  grid <- cumsum(rep(0.5, 6001))
  expect_message(times <- Mirvola:::lc_fit_times(NULL, NULL, grid, "epanechnikov"),
                 "6001 distinct event times; fitting at 200.*at =", class = "mirvola_default_grid")
  expect_length(times, 200L)
  expect_true(all(times %in% grid))
  expect_identical(range(times), range(grid))
  # evenly spread over the order of the event times
  expect_lt(diff(range(diff(match(times, grid)))), 2)
  expect_no_message(Mirvola:::lc_fit_times(NULL, NULL, grid[1:5000], "epanechnikov"))
  expect_no_message(Mirvola:::lc_fit_times(grid[10:20], NULL, grid, "epanechnikov"))
  set.seed(2)
  d <- data.frame(id = 1:5200, start = 0, stop = sort(runif(5200, 1, 100)), event = 1,
                  x = rbinom(5200, 1, 0.5))
  expect_message(fit <- lc_fit(Surv(start, stop, event) ~ x, data = d, id = id, bandwidth = 10),
                 class = "mirvola_default_grid")
  expect_length(fit$times, 200L)
  expect_no_message(lc_fit(Surv(start, stop, event) ~ x, data = d, id = id, bandwidth = 10, at = c(20, 50)))
})

test_that("simultaneous bands reuse the constancy test's multiplier draws of the same B and seed", {
  fit <- lc_fit(Surv(tstart, tstop, status) ~ treat + age, data = survival::cgd, id = id,
                bandwidth = 80, at = seq(60, 300, by = 30))
  fresh <- fit
  fresh$cache <- new.env()
  ct <- constancy_test(fit, B = 200, seed = 4)
  sb <- Mirvola:::simultaneous_bands(fresh, B = 200, seed = 4)
  expect_equal(ct, constancy_test(fresh, B = 200, seed = 4))
  # the bands of `fit` come from its kept draws: doubled there, the
  # critical values double
  fit$cache$multipliers$star <- 2 * fit$cache$multipliers$star
  expect_equal(Mirvola:::simultaneous_bands(fit, B = 200, seed = 4)$critical, 2 * sb$critical)
  expect_equal(Mirvola:::simultaneous_bands(fit, B = 200, seed = 5)$critical, sb$critical, tolerance = 0.2)
})
