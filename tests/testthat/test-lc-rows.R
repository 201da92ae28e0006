# Time-varying-coefficient fits on counting-process rows: references,
# identities, identification and the multiplier bootstrap.

test_that("time kernels give weighted coxph on data split at the event times, both ties", {
  # At t0 the local log partial likelihood is coxph's with case weight
  # K(t_k - t0) on every row ending at t_k: the weights of a risk set are
  # equal and cancel inside the log (under Efron's ties too, whose
  # denominators and mean event weight scale alike).  coxph's robust
  # variance with these weights is the kernel-weighted Lin-Wei sandwich.
  f <- Surv(tstart, tstop, status) ~ treat + age + inherit
  cases <- list(list(data = survival::cgd, ties = "breslow", kernel = "epanechnikov"),
                list(data = survival::cgd, ties = "breslow", kernel = "biweight"),
                list(data = survival::cgd, ties = "breslow", kernel = "uniform"),
                list(data = survival::cgd, ties = "efron", kernel = "biweight"),
                # whole weeks: 74 events at 40 times, many tied
                list(data = cgd_weeks(), ties = "efron", kernel = "epanechnikov"),
                list(data = cgd_weeks(), ties = "efron", kernel = "uniform"))
  for (cs in cases) {
    kernel <- cs$kernel
    ties <- cs$ties
    sp <- cgd_split(cs$data)
    fit <- lc_fit(f, data = cs$data, id = id, bandwidth = 90, kernel = kernel, ties = ties,
                  interval = "plain", at = c(120, 200), control = mirvola_control(tol = 1e-12))
    for (j in 1:2) {
      t0 <- fit$times[j]
      u <- (sp$tstop - t0) / 90
      w <- switch(kernel, epanechnikov = 0.75 * (1 - u^2), biweight = 15 / 16 * (1 - u^2)^2,
                  uniform = 0.5 + 0 * u) / 90
      w[abs(u) >= 1] <- 0
      keep <- w > 0
      cox <- survival::coxph(f, data = sp[keep, ], weights = w[keep], cluster = id,
                             ties = ties, control = survival::coxph.control(eps = 1e-10, iter.max = 50))
      info <- paste(kernel, ties, t0)
      expect_equal(unname(fit$coefficients[j, ]), unname(coef(cox)), tolerance = 1e-8, info = info)
      expect_equal(unname(fit$se_all$robust[j, ]), unname(sqrt(diag(cox$var))), tolerance = 1e-8,
                   info = info)
      # model-based: A^-1 B A^-1 with A, B the informations of weights K and
      # K^2 at the local estimate (coxph without iterations from it; with
      # non-integer weights its inverse information is naive.var)
      at_b <- function(wt) {
        dk <- sp[keep, ]
        dk$wt <- wt
        survival::coxph(f, data = dk, weights = wt, ties = ties, init = coef(cox),
                        control = survival::coxph.control(iter.max = 0))$naive.var
      }
      Ainv <- at_b(w[keep])
      B <- solve(at_b(w[keep]^2))
      expect_equal(unname(fit$se_all$model[j, ]), sqrt(diag(Ainv %*% B %*% Ainv)), tolerance = 1e-6,
                   info = info)
    }
  }
})

test_that("curves and standard errors do not depend on the units of a covariate", {
  d <- survival::cgd
  d$age1000 <- d$age / 1000
  a <- lc_fit(Surv(tstart, tstop, status) ~ treat + age, data = d, id = id, bandwidth = 80)
  b <- lc_fit(Surv(tstart, tstop, status) ~ treat + age1000, data = d, id = id, bandwidth = 80)
  expect_equal(b$coefficients[, 2] / 1000, a$coefficients[, 2], tolerance = 1e-9)
  for (se in names(a$se_all))
    expect_equal(b$se_all[[se]][, 2] / 1000, a$se_all[[se]][, 2], tolerance = 1e-9, info = se)
  expect_equal(b$coefficients[, 1], a$coefficients[, 1], tolerance = 1e-9)
  expect_true(all(b$identified))
})

test_that("a coefficient the window does not identify is NA, with one warning naming it", {
  # steroids: no steroid event in the window at 16 of the 70 grid times; the
  # weighted coxph runs off to infinity there
  f <- Surv(tstart, tstop, status) ~ treat + sex + age + inherit + steroids + propylac
  d <- survival::cgd
  w <- character(0)
  fit <- withCallingHandlers(
    lc_fit(f, d, id = id, bandwidth = 15, kernel = "gridbox"),
    warning = function(cnd) { w <<- c(w, conditionMessage(cnd)); invokeRestart("muffleWarning") })
  expect_length(w, 1L)
  expect_match(w, "'steroids' is not identified at 16 of 70 fitted times (from 4 to 373)", fixed = TRUE)
  bad <- is.na(fit$coefficients[, "steroids"])
  expect_identical(sum(bad), 16L)
  expect_true(all(is.na(fit$se[bad, "steroids"])))
  expect_false(anyNA(fit$coefficients[, colnames(fit$coefficients) != "steroids"]))
  # at those times no steroid event lies in the window
  ev <- d[d$status == 1, ]
  grid <- sort(unique(ev$tstop))
  has_steroid_event <- vapply(seq_along(grid), function(i)
    any(ev$steroids[abs(match(ev$tstop, grid) - i) < 15] == 1), NA)
  expect_identical(bad, !has_steroid_event)
  # a covariate without variation among those at risk in a window
  x <- d
  x$late <- as.numeric(x$id %in% unique(x$id[x$tstop > 300]) & x$tstart >= 200)
  expect_warning(fl <- lc_fit(Surv(tstart, tstop, status) ~ age + late, x, id = id, bandwidth = 40),
                 "'late' is not identified at [0-9]+ of 70 fitted times \\(from 4 to")
  early <- fl$times + 40 < 200
  expect_true(all(is.na(fl$coefficients[early, "late"])))
  expect_false(anyNA(fl$coefficients[, "age"]))
})

test_that("a uniform kernel wider than follow-up gives ag_fit's estimates and variances", {
  f <- Surv(tstart, tstop, status) ~ treat + age + inherit
  for (ties in c("breslow", "efron")) {
    ag <- ag_fit(f, data = cgd_weeks(), id = id, ties = ties)
    # (every fitted time is within a half-width of the ends: local-constant asked for)
    lc <- lc_fit(f, data = cgd_weeks(), id = id, bandwidth = 1e4, kernel = "uniform", ties = ties,
                 degree = 0, interval = "plain", control = mirvola_control(tol = 1e-12))
    every <- function(v) matrix(v, nrow(lc$coefficients), length(v), byrow = TRUE)
    expect_equal(unname(lc$coefficients), every(unname(coef(ag))), tolerance = 1e-7)
    expect_equal(unname(lc$se_all$robust), every(sqrt(diag(unname(ag$var_linwei)))), tolerance = 1e-6)
    expect_equal(unname(lc$se_all$model), every(sqrt(diag(unname(ag$var_model)))), tolerance = 1e-6)
    expect_equal(unname(lc$se_all$eventpart), every(sqrt(diag(unname(ag$var_eventpart)))),
                 tolerance = 1e-6)
    expect_equal(lc$cumbase$cumhaz, ag$cumbase$cumhaz, tolerance = 1e-7)
    expect_equal(lc$constant, coef(ag), tolerance = 1e-7)
  }
})

test_that("time-varying covariates: the local fit at a wide window is coxph on the rows", {
  h <- survival::heart
  f <- Surv(start, stop, event) ~ age + transplant
  lc <- lc_fit(f, data = h, id = id, bandwidth = 1e5, kernel = "uniform", at = 100, degree = 0, interval = "plain",
               control = mirvola_control(tol = 1e-12))
  cox <- survival::coxph(f, data = h, cluster = id, ties = "efron")
  expect_equal(unname(lc$coefficients[1, ]), unname(coef(cox)), tolerance = 1e-8)
  expect_equal(unname(lc$se_all$robust[1, ]), unname(sqrt(diag(cox$var))), tolerance = 1e-7)
})

test_that("the multiplier bootstrap reproduces the robust variance and is reproducible", {
  for (interval in c("bias-corrected", "plain")) {
    fit <- lc_fit(Surv(tstart, tstop, status) ~ treat + inherit, data = survival::cgd, id = id,
                  bandwidth = 80, at = c(100, 150, 200, 250), interval = interval)
    before <- .Random.seed
    mb <- lc_multipliers(fit, B = 4000, seed = 7)
    expect_identical(.Random.seed, before)
    # var(sum_i G_i A^-1 L_i) = A^-1 sum_i L_i L_i' A^-1
    sd_star <- apply(mb$star, c(2, 3), stats::sd)
    expect_equal(sd_star, unname(fit$se_all$robust), tolerance = 0.05)
  }
  ct <- constancy_test(fit, B = 200, seed = 3)
  expect_identical(ct, constancy_test(fit, B = 200, seed = 3))
  expect_identical(ct$term, colnames(coef(fit)))
  expect_true(all(ct$p.value > 0 & ct$p.value <= 1))
  expect_match(ct$method[1], "multiplier bootstrap")
  sb <- simultaneous_bands(fit, level = 0.95, B = 200, seed = 3)
  expect_true(all(sb$critical > qnorm(0.975)))
  expect_match(error_of(constancy_test(fit, B = 50)), "'B' must be at least 100")
  des <- counting_design(Surv(tstart, tstop, status) ~ treat, data = survival::cgd, id = id)
  dense <- lc_fit(des, bandwidth = 20, kernel = "gridbox", se = "eventpart")
  expect_match(error_of(constancy_test(dense)), "'fit' must be an lc_fit\\(\\) fit of a formula")
})

test_that("constancy test: calibrated under a constant effect, powerful against a changing one", {
  # a small, fast version of `make calibrate`
  null_p <- vapply(1:8, function(s) {
    d <- lc_simulate(150, 0.03, function(t) 0.5 + 0 * t, seed = s)
    fit <- lc_fit(Surv(start, stop, event) ~ x, data = d, id = id, bandwidth = 25,
                  at = seq(25, 75, by = 5))
    constancy_test(fit, B = 200, seed = s)$p.value
  }, 0)
  expect_gt(min(null_p), 0.01)
  alt_p <- vapply(1:4, function(s) {
    d <- lc_simulate(300, 0.05, function(t) 1.5 * sin(t / 15), seed = 100 + s)
    fit <- lc_fit(Surv(start, stop, event) ~ x, data = d, id = id, bandwidth = 15,
                  at = seq(15, 85, by = 5))
    constancy_test(fit, B = 200, seed = s)$p.value
  }, 0)
  expect_lt(max(alt_p), 0.05)
})

test_that("bandwidth = \"cv\" sums the held-out log partial likelihoods of the folds", {
  f <- Surv(tstart, tstop, status) ~ treat + inherit
  d <- cgd_weeks()
  # (the chosen half-width may leave a coefficient unidentified at the edge)
  fit <- suppressWarnings(lc_fit(f, d, id = id, bandwidth = "cv", kernel = "uniform",
                                 cv = list(bandwidths = c(60, 120, 1e4), folds = 4)))
  expect_identical(fit$bandwidth[1], fit$cv$bandwidth[which.max(fit$cv$cv_loglik)])
  # the widest candidate is the constant fit on the other folds, evaluated
  # on the fold's own risk sets
  ids <- unique(d$id)
  fold <- (seq_along(ids) - 1) %% 4 + 1
  total <- 0
  for (k in 1:4) {
    train <- d[d$id %in% ids[fold != k], ]
    test <- d[d$id %in% ids[fold == k], ]
    b <- coef(survival::coxph(f, data = train, ties = "efron"))
    total <- total + survival::coxph(f, data = test, ties = "efron", init = b,
                                     control = survival::coxph.control(iter.max = 0))$loglik[1]
  }
  expect_equal(fit$cv$cv_loglik[3], total, tolerance = 1e-7)
  on_null_device(expect_identical(plot(fit, which = "cv"), fit))
  expect_output(print(fit), "chosen by cross-validation")
})

test_that("window sums are the engine's event sums in the window, and add up over chunks", {
  d <- cgd_weeks()
  X <- scale(model.matrix(~ treat + age + inherit, d)[, -1])
  rows <- rows_data(d$tstart, d$tstop, d$status, X, cluster = d$id, center = numeric(3))
  nT <- length(rows$times)
  lo <- c(1L, 10L, 25L, 40L)
  hi <- c(8L, 22L, 40L, 40L)
  beta <- rbind(c(-1, 0.2, 0.3), c(0, 0, 0), c(0.5, -0.4, 1), c(2, 1, -1))
  ws <- lc_window_sums(rows, lo, hi, beta, efron = TRUE)
  expect_identical(ws$fit, rep(1:4, hi - lo + 1L))
  expect_identical(ws$time, unlist(Map(seq, lo, hi)))
  for (j in seq_along(lo)) {
    full <- rows_event_sums(rows, beta[j, ], ties = "efron")
    k <- lo[j]:hi[j]
    r <- ws$fit == j
    for (nm in c("n_event", "n_tied", "S0", "E_eta", "ES0"))
      expect_equal(ws[[nm]][r], full[[nm]][k], tolerance = 1e-13, info = paste(nm, j))
    for (nm in c("S1", "S2", "E1", "ES1", "ES2"))
      expect_equal(ws[[nm]][r, , drop = FALSE], full[[nm]][k, , drop = FALSE], tolerance = 1e-13,
                   info = paste(nm, j))
  }
  # chunks of subjects on the whole data's time axis: the sums add up
  chunk <- d$id %% 3
  parts <- lapply(0:2, function(c) {
    keep <- chunk == c
    rc <- rows_data(d$tstart[keep], d$tstop[keep], d$status[keep], X[keep, , drop = FALSE],
                    cluster = d$id[keep], center = numeric(3), event_times = rows_event_times(rows))
    lc_window_sums(rc, lo, hi, beta, efron = TRUE)
  })
  for (nm in c("n_event", "n_tied", "S0", "S1", "S2", "E1", "E_eta", "ES0", "ES1", "ES2"))
    expect_equal(Reduce(`+`, lapply(parts, `[[`, nm)), ws[[nm]], tolerance = 1e-12, info = nm)
  # the terms of each fitted time from the sums and its kernel weights are
  # the engine's kernel-weighted terms
  w <- runif(length(ws$fit))
  for (ties in c("breslow", "efron")) {
    tm <- lc_window_terms(ws, w, 4L, efron = ties == "efron")
    for (j in seq_along(lo)) {
      tw <- numeric(nT)
      tw[lo[j]:hi[j]] <- w[ws$fit == j]
      ref <- rows_newton_terms(rows, beta[j, ], ties = ties, time_weight = tw)
      expect_equal(tm$loglik[j], ref$loglik, tolerance = 1e-12, info = ties)
      expect_equal(tm$score[j, ], unname(ref$score), tolerance = 1e-12, info = ties)
      expect_equal(tm$information[, , j], unname(ref$information), tolerance = 1e-12, info = ties)
    }
  }
  st <- rows_data(d$tstart, d$tstop, d$status, X, cluster = d$id, strata = d$sex)
  expect_match(error_of(lc_window_sums(st, 1L, 2L, beta[1, , drop = FALSE])), "one stratum")
  expect_match(error_of(lc_window_sums(rows, 5L, 4L, beta[1, , drop = FALSE])), "1 <= lo <= hi")
  expect_match(error_of(lc_window_sums(rows, 1L, 2L, beta)), "one per fitted time")
})

test_that("kernel-weighted residuals with weight 1 everywhere are the Lin-Wei score residuals", {
  d <- cgd_weeks()
  X <- scale(model.matrix(~ treat + age + inherit, d)[, -1])
  st <- lc_state(d$tstart, d$tstop, d$status, X, d$id)
  g <- c(-1, 0.01, 0.2)
  kev <- st$kev
  kev[is.na(kev)] <- 0L
  for (ties in c("breslow", "efron")) {
    hz <- rows_hazard_cpp(st$rows, g, ties == "efron")
    r <- lc_residuals_cpp(st$Z, g, rep(1, nrow(st$et)), hz, st$lo, st$hi, kev, st$event, st$cluster,
                          st$n_clusters)
    ref <- rows_residual_parts(st$rows, g, ties = ties)
    # st numbers subjects by first appearance, the engine by sorted label
    o <- match(rownames(ref$residuals), unique(d$id))
    expect_equal(r$linwei[o, ], unname(ref$residuals), tolerance = 1e-12, info = ties)
    expect_equal(r$event[o, ], unname(ref$event_part), tolerance = 1e-12, info = ties)
  }
})

test_that("local-linear fits at the edges: weighted coxph with the covariates times (t - t0) / h", {
  # On data split at the event times every row is at risk at one event
  # time t_k, so z (t_k - t0) / h is a fixed covariate of that row and the
  # local-linear likelihood is a weighted coxph with it; the estimate of
  # beta(t0) and its robust SE are those of z.
  f <- Surv(tstart, tstop, status) ~ treat + age
  h <- 90
  for (ties in c("breslow", "efron")) {
    d <- cgd_weeks()
    fit <- lc_fit(f, data = d, id = id, bandwidth = h, ties = ties, degree = 1, interval = "plain",
                  at = c(30, 200, 370), control = mirvola_control(tol = 1e-12))
    expect_identical(fit$local_linear, c(TRUE, FALSE, TRUE))
    interior <- lc_fit(f, data = d, id = id, bandwidth = h, ties = ties, at = c(30, 200, 370), degree = 0, interval = "plain",
                       control = mirvola_control(tol = 1e-12))
    # (the interior time's path starts elsewhere: equal to the tolerance)
    expect_equal(fit$coefficients[2, ], interior$coefficients[2, ], tolerance = 1e-10)
    expect_false(isTRUE(all.equal(fit$coefficients[1, ], interior$coefficients[1, ])))
    sp <- cgd_split(d)
    for (j in c(1, 3)) {
      t0 <- fit$times[j]
      u <- (sp$tstop - t0) / h
      sp$w <- 0.75 * (1 - u^2) / h
      sp$treat_u <- (sp$treat == "rIFN-g") * u
      sp$age_u <- sp$age * u
      keep <- abs(u) < 1
      cox <- survival::coxph(Surv(tstart, tstop, status) ~ treat + age + treat_u + age_u, data = sp[keep, ],
                             weights = w, cluster = id, ties = ties,
                             control = survival::coxph.control(eps = 1e-11, iter.max = 50))
      info <- paste(ties, t0)
      expect_equal(unname(fit$coefficients[j, ]), unname(coef(cox)[1:2]), tolerance = 1e-8, info = info)
      expect_equal(unname(fit$slope[j, ]), unname(coef(cox)[3:4]) / h, tolerance = 1e-7, info = info)
      expect_equal(unname(fit$se_all$robust[j, ]), unname(sqrt(diag(cox$var))[1:2]), tolerance = 1e-8,
                   info = info)
    }
  }
})

test_that("bias-corrected fits: weighted coxph with the covariates times u and u^2, u = (t - t0) / h", {
  # the local-quadratic fit at the same half-width in the interior, at
  # twice it at the edges (30 and 370): on data split at the event times
  # z u and z u^2 are fixed covariates of a row, and the corrected estimate
  # of beta(t0) and its robust SE are z's
  f <- Surv(tstart, tstop, status) ~ treat + age
  h <- 120
  d <- cgd_weeks()
  sp <- cgd_split(d)
  for (ties in c("breslow", "efron")) {
    fit <- lc_fit(f, data = d, id = id, bandwidth = h, ties = ties, at = c(30, 200, 370),
                  interval = "bias-corrected", control = mirvola_control(tol = 1e-12))
    plain <- lc_fit(f, data = d, id = id, bandwidth = h, ties = ties, at = c(30, 200, 370),
                    control = mirvola_control(tol = 1e-12))
    expect_identical(fit$interval, "bias-corrected")
    expect_identical(fit$plain[c("coefficients", "se_all")], plain[c("coefficients", "se_all")])
    expect_identical(fit$edge, c(TRUE, FALSE, TRUE))
    for (j in 1:3) {
      t0 <- fit$times[j]
      hj <- if (fit$edge[j]) 2 * h else h
      u <- (sp$tstop - t0) / hj
      sp$w <- 0.75 * (1 - u^2) / hj
      sp$treat_u <- (sp$treat == "rIFN-g") * u
      sp$age_u <- sp$age * u
      sp$treat_u2 <- (sp$treat == "rIFN-g") * u^2
      sp$age_u2 <- sp$age * u^2
      keep <- abs(u) < 1
      cox <- survival::coxph(Surv(tstart, tstop, status) ~ treat + age + treat_u + age_u + treat_u2 + age_u2,
                             data = sp[keep, ], weights = w, cluster = id, ties = ties,
                             control = survival::coxph.control(eps = 1e-11, iter.max = 50))
      info <- paste(ties, t0)
      expect_equal(unname(fit$coefficients[j, ]), unname(coef(cox)[1:2]), tolerance = 1e-8, info = info)
      expect_equal(unname(fit$se_all$robust[j, ]), unname(sqrt(diag(cox$var))[1:2]), tolerance = 1e-8,
                   info = info)
    }
  }
})

test_that("local-quadratic fits without a usable maximum in a covariate's terms are flagged, not reported", {
  # cgd: no treated patient has an event in the first 60 days.  The
  # corrected fits at half-width 30 take the one-sided local-quadratic fits
  # over 60 days at the first fitted times.  There treat's terms have no
  # finite maximum (its slope runs off: coxph on the split data does not
  # converge at t = 11) or a near-collinear one (coxph's variance
  # inflation above 1000 at t = 26).  They were reported as estimates of
  # -40 to -18; they are NA, with the identification warning.
  f <- Surv(tstart, tstop, status) ~ treat + age + inherit + propylac
  ws <- list()
  fit <- withCallingHandlers(
    lc_fit(f, data = survival::cgd, id = id, bandwidth = 30, range = c(10, 350), interval = "bias-corrected"),
    warning = function(w) {
      ws[[length(ws) + 1L]] <<- w
      invokeRestart("muffleWarning")
    })
  expect_true(any(vapply(ws, function(w) inherits(w, "mirvola_warning_identifiability") &&
                           grepl("treatrIFN-g", conditionMessage(w)), TRUE)))
  first <- fit$times <= 26
  expect_true(all(fit$edge[first]))
  expect_false(any(fit$identified[first, 1]))
  expect_true(all(is.na(fit$coefficients[first, 1])) && all(is.na(fit$se[first, 1])))
  expect_lt(max(abs(fit$coefficients[, 1]), na.rm = TRUE), 5)
  sp <- cgd_split(survival::cgd)
  X <- stats::model.matrix(~ treat + age + inherit + propylac, sp)[, -1]
  split_fit <- function(t0, h) {
    u <- (sp$tstop - t0) / h
    keep <- abs(u) < 1
    survival::coxph(Surv(sp$tstart[keep], sp$tstop[keep], sp$status[keep]) ~ cbind(X, X * u, X * u^2)[keep, ],
                    weights = 0.75 * (1 - u[keep]^2) / h)
  }
  expect_warning(split_fit(11, 60), "converge|infinite")
  V <- split_fit(26, 60)$var
  expect_gt(max((diag(solve(V)) * diag(V))[c(1, 5, 9)]), 1000)
})

test_that("the local-linear estimate maximises a plain transcription of its likelihood", {
  # continuous times, and whole days, where events fall on most days of a
  # window of 60 and the risks are carried along runs of equal steps
  d <- lc_simulate(60, 0.05, function(t) 0.2 + t / 100, seed = 4)
  days <- transform(d, start = ceiling(start), stop = ceiling(stop))
  days <- days[days$stop > days$start, ]
  cases <- list(list(data = d, h = 30), list(data = days, h = 60))
  for (cs in cases) {
    t0 <- 5
    h <- cs$h
    d <- cs$data
    fit <- lc_fit(Surv(start, stop, event) ~ x, data = d, id = id, bandwidth = h, ties = "breslow",
                  degree = 1, interval = "plain", at = t0, control = mirvola_control(tol = 1e-12))
    kern <- function(u) 0.75 * (1 - u^2)
    ll <- function(th) plain_ll_loglik(th, d$start, d$stop, d$event, cbind(d$x), t0, h, kern)
    # the plain likelihood's gradient vanishes at the estimate (central
    # differences), and a generic optimiser finds the same maximum
    th <- c(fit$coefficients[1, 1], fit$slope[1, 1] * h)
    e <- 1e-5
    grad <- vapply(1:2, function(l) (ll(th + e * (1:2 == l)) - ll(th - e * (1:2 == l))) / (2 * e), 0)
    expect_lt(max(abs(grad)), 1e-6)
    opt <- stats::optim(c(0, 0), ll, method = "BFGS", control = list(fnscale = -1, reltol = 1e-14, maxit = 500))
    expect_equal(unname(th), opt$par, tolerance = 1e-4)
    expect_gte(ll(th), opt$value - 1e-10)
  }
})

test_that("local-linear fits and bias-corrected intervals are refused where they are not available", {
  f <- Surv(tstart, tstop, status) ~ treat
  des <- counting_design(f, data = survival::cgd, id = id)
  cases <- list(
    list(quote(lc_fit(f, survival::cgd, id = id, bandwidth = 5, kernel = "gridbox", degree = 1)), "'degree'.*gridbox"),
    list(quote(lc_fit(des, bandwidth = 5, degree = 1)), "'degree'"),
    list(quote(lc_fit(f, data = cut_subjects(survival::cgd, "id", rep(1:2, 64)), id = id, bandwidth = 60,
                      degree = 1)), "'degree'.*in memory only"),
    list(quote(lc_fit(f, survival::cgd, id = id, bandwidth = 60, degree = 2)), "'degree'"),
    list(quote(lc_fit(f, survival::cgd, id = id, bandwidth = 5, kernel = "gridbox", interval = "bias-corrected")),
         "'interval'.*in memory"),
    list(quote(lc_fit(f, data = cut_subjects(survival::cgd, "id", rep(1:2, 64)), id = id, bandwidth = 60,
                      interval = "bias-corrected")), "'interval'"),
    list(quote(lc_fit(f, survival::cgd, id = id, bandwidth = 60, interval = "corrected")), "'interval'"))
  for (cs in cases) expect_error(eval(cs[[1]]), cs[[2]], class = "mirvola_error")
})

test_that("bias-corrected intervals cover where smoothing bias moves the plain ones off the curve", {
  # a small, fast version of `make calibrate`: at the peaks of
  # beta(t) = 0.6 sin(t / 10) a half-width of 20 flattens the plain
  # local-constant estimate by about h^2 |beta''| / 10 = 0.24, several of
  # its standard errors; the local-quadratic correction removes it
  beta <- function(t) 0.6 * sin(t / 10)
  d <- lc_simulate(1500, 0.05, beta, seed = 1)
  at <- c(15.7, 47.1, 78.5)
  fit <- lc_fit(Surv(start, stop, event) ~ x, data = d, id = id, bandwidth = 20, ties = "breslow", at = at,
                interval = "bias-corrected")
  z_plain <- (fit$plain$coefficients[, 1] - beta(at)) / fit$plain$se_all$robust[, 1]
  z_corrected <- (fit$coefficients[, 1] - beta(at)) / fit$se[, 1]
  expect_true(all(abs(z_plain) > 2.5))
  expect_true(all(abs(z_corrected) < 1.96))
  # the corrected intervals are wider: the price of the correction
  expect_true(all(fit$se[, 1] > fit$plain$se_all$robust[, 1]))
})

test_that("a cross-validated half-width shows the bias-corrected intervals unless the plain ones are asked for", {
  d <- lc_simulate(300, 0.078, function(t) 0.45 + 0.3 * sin(t / 20), seed = 3)
  f <- Surv(start, stop, event) ~ x
  cv <- list(bandwidths = c(10, 25), folds = 3)
  fit <- lc_fit(f, data = d, id = id, bandwidth = "cv", cv = cv, at = c(5, 40, 60))
  h <- fit$bandwidth[1]
  expect_identical(fit$interval, "bias-corrected")
  corrected <- lc_fit(f, data = d, id = id, bandwidth = h, at = c(5, 40, 60), interval = "bias-corrected")
  plain <- lc_fit(f, data = d, id = id, bandwidth = h, at = c(5, 40, 60))
  expect_identical(plain$interval, "plain")
  expect_equal(fit$coefficients, corrected$coefficients, tolerance = 1e-12)
  expect_equal(fit$se_all, corrected$se_all, tolerance = 1e-12)
  expect_equal(fit$plain$coefficients, plain$coefficients, tolerance = 1e-12)
  asked <- lc_fit(f, data = d, id = id, bandwidth = "cv", cv = cv, at = c(5, 40, 60), interval = "plain")
  expect_identical(asked$interval, "plain")
  expect_equal(asked$coefficients, plain$coefficients, tolerance = 1e-12)
  expect_output(print(fit), "Curves and intervals: robust bias-corrected")
  # plain intervals say where corrected ones could be had, and only there
  expect_output(print(plain), "no allowance for smoothing bias; interval = \"bias-corrected\" allows for it")
  box <- lc_fit(f, data = d, id = id, bandwidth = 20, kernel = "gridbox")
  expect_output(print(box), "no allowance for smoothing bias)", fixed = TRUE)
})

test_that("local-linear fits over many rows of one span: weighted coxph on the split rows", {
  # whole weeks, 300 subjects: most rows at risk over a window share their
  # span (they are summed up to four at a time), some rows end inside it;
  # tied events on every week (Efron's event-row pieces at a row's own time)
  d <- lc_simulate(300, 0.078, function(t) 0.45 + 0.3 * sin(t / 20), seed = 11)
  d$start <- ceiling(d$start / 7) * 7
  d$stop <- ceiling(d$stop / 7) * 7
  d <- d[d$stop > d$start, ]
  d$z <- with_seed(5, stats::rnorm(300))[d$id]
  f <- Surv(start, stop, event) ~ x + z
  h <- 30
  cuts <- sort(unique(d$stop[d$event > 0]))
  sp <- survival::survSplit(Surv(start, stop, event) ~ ., data = d, cut = cuts)
  for (ties in c("breslow", "efron")) {
    fit <- lc_fit(f, data = d, id = id, bandwidth = h, ties = ties, degree = 1, interval = "plain",
                  at = c(7, 91), control = mirvola_control(tol = 1e-12))
    expect_identical(fit$local_linear, c(TRUE, TRUE))
    for (j in 1:2) {
      u <- (sp$stop - fit$times[j]) / h
      s <- transform(sp, w = 0.75 * (1 - u^2) / h, xu = x * u, zu = z * u)[abs(u) < 1, ]
      cox <- survival::coxph(Surv(start, stop, event) ~ x + z + xu + zu, data = s, weights = w, cluster = id,
                             ties = ties, control = survival::coxph.control(eps = 1e-11, iter.max = 50))
      info <- paste(ties, fit$times[j])
      expect_equal(unname(fit$coefficients[j, ]), unname(coef(cox)[1:2]), tolerance = 1e-8, info = info)
      expect_equal(unname(fit$se_all$robust[j, ]), unname(sqrt(diag(cox$var))[1:2]), tolerance = 1e-8,
                   info = info)
    }
  }
})

test_that("local-polynomial fits run in blocks give each fitted time its own fit", {
  # 120 fitted times are three blocks; a time's corrected fit, local-linear
  # edge and baseline do not depend on the other times fitted with it (each
  # fit starts from its neighbour's estimate, so they agree to the
  # convergence tolerance)
  d <- lc_simulate(300, 0.078, function(t) 0.45 + 0.3 * sin(t / 20), seed = 3)
  f <- Surv(start, stop, event) ~ x
  at <- seq(1, 94, length.out = 120)
  expect_gt(length(Mirvola:::lc_blocks(length(at))), 2L)
  tight <- mirvola_control(tol = 1e-12)
  all <- lc_fit(f, data = d, id = id, bandwidth = 15, at = at, interval = "bias-corrected", control = tight)
  for (j in c(1, 60, 119, 120)) {
    one <- lc_fit(f, data = d, id = id, bandwidth = 15, at = at[j], interval = "bias-corrected",
                  control = tight)
    expect_equal(all$coefficients[j, ], one$coefficients[1, ], tolerance = 1e-10, info = j)
    expect_equal(all$se_all$robust[j, ], one$se_all$robust[1, ], tolerance = 1e-10, info = j)
    # (interior plain fits follow the local-constant path from time to time)
    if (all$local_linear[j])
      expect_equal(all$plain$coefficients[j, ], one$plain$coefficients[1, ], tolerance = 1e-10, info = j)
  }
  expect_identical(all$local_linear[c(1, 60, 119, 120)], c(TRUE, FALSE, TRUE, TRUE))
  # the blocks run on threads, each in order on one of them: the results do
  # not depend on their number
  on_threads <- function(k) {
    old <- options(mirvola.threads = k)
    on.exit(options(old))
    fit <- lc_fit(f, data = d, id = id, bandwidth = 15, at = at, interval = "bias-corrected", control = tight)
    fit[c("coefficients", "se_all", "plain", "slope", "cumbase", "iterations")]
  }
  one <- on_threads(1L)
  expect_identical(on_threads(3L), one)
  expect_identical(on_threads(2L), one)
})
