# Time-varying-coefficient fits on counting-process rows: references,
# identities, identification and the multiplier bootstrap.

test_that("time kernels give weighted Breslow coxph on data split at the event times", {
  # At t0 the local log partial likelihood is coxph's with case weight
  # K(t_k - t0) on every row ending at t_k: the weights of a risk set are
  # equal and cancel inside the log.  coxph's robust variance with these
  # weights is the kernel-weighted Lin-Wei sandwich.
  f <- Surv(tstart, tstop, status) ~ treat + age + inherit
  sp <- cgd_split()
  for (kernel in c("epanechnikov", "biweight", "uniform")) {
    fit <- lc_fit(f, data = survival::cgd, id = id, bandwidth = 90, kernel = kernel,
                  at = c(120, 200), control = mirvola_control(tol = 1e-12))
    for (j in 1:2) {
      t0 <- fit$times[j]
      u <- (sp$tstop - t0) / 90
      w <- switch(kernel, epanechnikov = 0.75 * (1 - u^2), biweight = 15 / 16 * (1 - u^2)^2,
                  uniform = 0.5 + 0 * u) / 90
      w[abs(u) >= 1] <- 0
      keep <- w > 0
      cox <- survival::coxph(f, data = sp[keep, ], weights = w[keep], cluster = id,
                             ties = "breslow", control = survival::coxph.control(eps = 1e-10, iter.max = 50))
      info <- paste(kernel, t0)
      expect_equal(unname(fit$coefficients[j, ]), unname(coef(cox)), tolerance = 1e-8, info = info)
      expect_equal(unname(fit$se_all$robust[j, ]), unname(sqrt(diag(cox$var))), tolerance = 1e-7,
                   info = info)
      # model-based: A^-1 B A^-1 with A, B the informations of weights K and
      # K^2 at the local estimate (coxph without iterations from it; with
      # non-integer weights its inverse information is naive.var)
      at_b <- function(wt) {
        dk <- sp[keep, ]
        dk$wt <- wt
        survival::coxph(f, data = dk, weights = wt, ties = "breslow", init = coef(cox),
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
  ag <- ag_fit(f, data = survival::cgd, id = id)
  lc <- lc_fit(f, data = survival::cgd, id = id, bandwidth = 1e4, kernel = "uniform",
               control = mirvola_control(tol = 1e-12))
  every <- function(v) matrix(v, nrow(lc$coefficients), length(v), byrow = TRUE)
  expect_equal(unname(lc$coefficients), every(unname(coef(ag))), tolerance = 1e-7)
  expect_equal(unname(lc$se_all$robust), every(sqrt(diag(unname(ag$var_linwei)))), tolerance = 1e-6)
  expect_equal(unname(lc$se_all$model), every(sqrt(diag(unname(ag$var_model)))), tolerance = 1e-6)
  expect_equal(unname(lc$se_all$eventpart), every(sqrt(diag(unname(ag$var_eventpart)))),
               tolerance = 1e-6)
  expect_equal(lc$cumbase$cumhaz, ag$cumbase$cumhaz, tolerance = 1e-7)
  expect_equal(lc$constant, coef(ag), tolerance = 1e-7)
})

test_that("time-varying covariates: the local fit at a wide window is coxph on the rows", {
  h <- survival::heart
  f <- Surv(start, stop, event) ~ age + transplant
  lc <- lc_fit(f, data = h, id = id, bandwidth = 1e5, kernel = "uniform", at = 100,
               control = mirvola_control(tol = 1e-12))
  cox <- survival::coxph(f, data = h, cluster = id, ties = "breslow")
  expect_equal(unname(lc$coefficients[1, ]), unname(coef(cox)), tolerance = 1e-8)
  expect_equal(unname(lc$se_all$robust[1, ]), unname(sqrt(diag(cox$var))), tolerance = 1e-7)
})

test_that("the multiplier bootstrap reproduces the robust variance and is reproducible", {
  fit <- lc_fit(Surv(tstart, tstop, status) ~ treat + inherit, data = survival::cgd, id = id,
                bandwidth = 80, at = c(100, 150, 200, 250))
  before <- .Random.seed
  mb <- lc_multipliers(fit, B = 4000, seed = 7)
  expect_identical(.Random.seed, before)
  # var(sum_i G_i A^-1 L_i) = A^-1 sum_i L_i L_i' A^-1
  sd_star <- apply(mb$star, c(2, 3), stats::sd)
  expect_equal(sd_star, unname(fit$se_all$robust), tolerance = 0.05)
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
  d <- survival::cgd
  fit <- lc_fit(f, d, id = id, bandwidth = "cv", kernel = "uniform",
                cv = list(bandwidths = c(60, 120, 1e4), folds = 4))
  expect_identical(fit$bandwidth[1], fit$cv$bandwidth[which.max(fit$cv$cv_loglik)])
  # the widest candidate is the constant fit on the other folds, evaluated
  # on the fold's own risk sets
  ids <- unique(d$id)
  fold <- (seq_along(ids) - 1) %% 4 + 1
  total <- 0
  for (k in 1:4) {
    train <- d[d$id %in% ids[fold != k], ]
    test <- d[d$id %in% ids[fold == k], ]
    b <- coef(survival::coxph(f, data = train, ties = "breslow"))
    total <- total + survival::coxph(f, data = test, ties = "breslow", init = b,
                                     control = survival::coxph.control(iter.max = 0))$loglik[1]
  }
  expect_equal(fit$cv$cv_loglik[3], total, tolerance = 1e-7)
  on_null_device(expect_identical(plot(fit, which = "cv"), fit))
  expect_output(print(fit), "chosen by cross-validation")
})
