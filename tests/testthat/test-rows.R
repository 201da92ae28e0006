# The counting-process rows engine against survival::coxph, plain-R
# recomputations and its own identities.

test_that("rows_fit agrees with coxph: coefficients, variances, loglik, baseline per stratum", {
  for (name in c("heart", "cgd")) for (ties in c("breslow", "efron")) {
    cs <- rows_case(name)
    rows <- rows_of_case(cs)
    fit <- rows_fit(rows, ties = ties, control = mirvola_control(tol = 1e-11))
    cox <- cox_of_case(cs, ties)
    info <- paste(name, ties)
    expect_true(fit$converged, info = info)
    expect_equal(unname(fit$coefficients), unname(coef(cox)), tolerance = 1e-7, info = info)
    expect_equal(fit$loglik, cox$loglik, tolerance = 1e-10, info = info)
    expect_equal(unname(fit$var_model), unname(cox$naive.var), tolerance = 1e-6, info = info)
    R <- rows_score_residuals(rows, fit$coefficients, ties)
    expect_equal(unname(fit$var_model %*% crossprod(R) %*% fit$var_model), unname(cox$var),
                 tolerance = 1e-6, info = info)
    expect_equal(rownames(R), as.character(sort(unique(cs$id))))
    # score residuals per row as coxph weights them
    Rr <- rows_score_residuals(rows, fit$coefficients, ties, collapse = FALSE)
    wts <- if (is.null(cs$weights)) 1 else cs$weights
    expect_equal(unname(Rr), unname(residuals(cox, type = "score") * wts), tolerance = 1e-7,
                 info = info)
    # cumulative baseline at x = 0, offset 0, per stratum (coxph's is at
    # the weighted mean offset)
    hz <- rows_hazard(rows, fit$coefficients, ties)
    bh <- survival::basehaz(cox, centered = FALSE)
    if (!is.null(cs$offset)) bh$hazard <- bh$hazard * exp(-weighted.mean(cs$offset, cs$weights))
    if (is.null(bh$strata)) bh$strata <- factor(1)
    for (s in levels(hz$stratum)) {
      a <- hz[hz$stratum == s, ]
      b <- bh[as.character(bh$strata) == s | nlevels(bh$strata) == 1, ]
      b <- b[match(a$time, b$time), ]
      expect_equal(a$cumhaz, b$hazard, tolerance = 1e-6, info = paste(info, s))
    }
  }
})

test_that("newton terms equal a direct recomputation of the risk sets over a long sweep", {
  # entries and exits far apart, the risk set turning over many times, and
  # linear predictors from -30 to 30: added-then-removed risks are large,
  # early (sign 1) or late (sign -1: the sweep, which runs backwards in
  # time, sees them leave); windows start the sweep inside the event times
  set.seed(3)
  n <- 3000
  start <- sort(runif(n, 0, 1000))
  stop <- start + rexp(n, 1 / 5) + 0.01
  event <- rbinom(n, 1, 0.5)
  w <- runif(n, 0.5, 2)
  beta <- c(1, 0.5)
  cases <- expand.grid(sign = c(1, -1), window = list(c(-Inf, Inf), c(200, 800), c(450, 550)))
  for (r in seq_len(nrow(cases))) {
    X <- cbind(a = cases$sign[r] * ifelse(start < 500, 30, -30) + rnorm(n), b = rnorm(n))
    rows <- rows_data(start, stop, event, X, weights = w, cluster = seq_len(n))
    win <- cases$window[[r]]
    got <- rows_newton_terms(rows, beta, window = if (all(is.finite(win))) win)
    ref <- direct_terms(start, stop, event, X, beta, w, window = win)
    info <- paste("sign", cases$sign[r], "window", paste(win, collapse = "-"))
    expect_equal(got$loglik, ref$loglik, tolerance = 1e-10, info = info)
    expect_equal(unname(got$score), unname(ref$score), tolerance = 1e-9, info = info)
    expect_equal(unname(got$information), unname(ref$information), tolerance = 1e-9, info = info)
  }
})

test_that("event sums add up over a partition of the subjects and give the newton terms", {
  cs <- rows_case("cgd")
  rows <- rows_of_case(cs)
  beta <- cgd_beta
  for (ties in c("breslow", "efron")) {
    whole <- rows_newton_terms(rows, beta, ties)
    part <- cs$id %% 3
    sums <- lapply(0:2, function(k) {
      rows_event_sums(chunk_of_case(cs, rows, part == k), beta, ties)
    })
    added <- Reduce(function(a, b) Map(`+`, a, b), sums)
    tt <- event_sums_terms(added, ties)
    expect_equal(tt$loglik, whole$loglik, tolerance = 1e-12)
    expect_equal(tt$score, unname(whole$score), tolerance = 1e-10)
    expect_equal(tt$information, unname(whole$information), tolerance = 1e-10)
    # the hazard of the added-up sums is the hazard of the rows
    expect_equal(sums_hazard_cpp(added, ties == "efron"), rows_hazard_cpp(rows, beta, ties == "efron"),
                 tolerance = 1e-10)
  }
})

test_that("time weights enter linearly and a window equals 0/1 weights", {
  rows <- rows_of_case(rows_case("cgd"))
  beta <- cgd_beta
  et <- rows_event_times(rows)
  set.seed(1)
  w1 <- runif(nrow(et))
  w2 <- rexp(nrow(et))
  for (ties in c("breslow", "efron")) {
    a <- rows_newton_terms(rows, beta, ties, time_weight = w1)
    b <- rows_newton_terms(rows, beta, ties, time_weight = w2)
    ab <- rows_newton_terms(rows, beta, ties, time_weight = w1 + 2 * w2)
    expect_equal(ab[1:3], Map(function(x, y) x + 2 * y, a[1:3], b[1:3]), tolerance = 1e-12)
    win <- rows_newton_terms(rows, beta, ties, window = c(100, 250))
    ind <- rows_newton_terms(rows, beta, ties, time_weight = as.numeric(et$time >= 100 & et$time <= 250))
    expect_equal(win, ind, tolerance = 1e-13)
    expect_equal(win$n_times, sum(et$time >= 100 & et$time <= 250))
  }
})

test_that("a chunk's score residuals from the whole data's hazard are its rows of the whole", {
  cs <- rows_case("cgd")
  rows <- rows_of_case(cs)
  beta <- cgd_beta
  for (ties in c("breslow", "efron")) {
    hz <- rows_hazard(rows, beta, ties)
    whole <- rows_score_residuals(rows, beta, ties)
    ch <- chunk_of_case(cs, rows, cs$id %% 2 == 0)
    part <- rows_score_residuals(ch, beta, ties, hazard = hz)
    expect_equal(part, whole[rownames(part), ], tolerance = 1e-12)
    # residuals add up to the score
    expect_equal(colSums(whole), rows_newton_terms(rows, beta, ties)$score, tolerance = 1e-9)
  }
})

test_that("bad rows end in errors naming the argument, the subject and the row", {
  d <- data.frame(id = c(1, 1, 2, 3), start = c(0, 5, 0, 0), stop = c(5, 9, 4, 7),
                  ev = c(1, 0, 1, 0), x = c(0.1, 0.2, 0.3, 0.4))
  mk <- function(start = d$start, stop = d$stop, event = d$ev, X = cbind(x = d$x),
                 weights = NULL, offset = NULL, strata = NULL)
    rows_data(start, stop, event, X, weights, offset, strata, cluster = d$id, row_labels = 11:14)
  expect_s3_class(mk(), "mirvola_rows")
  cases <- list(
    list(quote(mk(start = c(0, 5, 4, 0))), "'stop' must be greater than 'start': subject 2, row 13"),
    list(quote(mk(start = c(0, 4, 0, 0))), "'start' overlaps the previous row of the same subject: subject 1, row 12"),
    list(quote(mk(stop = c(5, NA, 4, 7))), "'stop' has missing values: subject 1, row 12"),
    list(quote(mk(event = c(1, 2.5, 1, 0))), "'event' must be a whole number.*subject 1, row 12"),
    list(quote(mk(event = c(1, -1, 1, 0))), "'event' must be a whole number.*subject 1, row 12"),
    list(quote(mk(X = cbind(x = c(1, Inf, 1, 1)))), "'X' has missing or infinite values in covariate 'x': subject 1, row 12"),
    list(quote(mk(weights = c(1, 1, -1, 1))), "'weights' must not be negative: subject 2, row 13"),
    list(quote(mk(weights = c(1, 1, NaN, 1))), "'weights' has missing values: subject 2, row 13"),
    list(quote(mk(offset = c(1, 1, 1, -Inf))), "'offset' has infinite values: subject 3, row 14"),
    list(quote(mk(strata = c("a", NA, "b", "b"))), "'strata' has missing values: subject 1, row 12"))
  for (cs in cases) expect_error(eval(cs[[1]]), cs[[2]], info = deparse(cs[[1]]))
  # rows of one subject in different strata may overlap (marginal models)
  expect_s3_class(mk(start = c(0, 4, 0, 0), strata = c(1, 2, 1, 1)), "mirvola_rows")
})
