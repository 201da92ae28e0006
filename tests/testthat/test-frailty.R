# Shared gamma frailty fits of ag_fit() against coxph's gamma frailty (EM
# for theta), a plain-R transcription of the marginal likelihood with the
# baseline jumps as free parameters, and the fit without frailty.

cox_frailty <- function(formula, data, ties) {
  ctl <- survival::coxph.control(eps = 1e-12, toler.chol = 1e-13, iter.max = 100, outer.max = 100)
  suppressWarnings(survival::coxph(formula, data = data, ties = ties, control = ctl))
}

test_that("the frailty fit is coxph's gamma frailty: coefficients, theta, I-likelihood, frailties", {
  fr <- function(x) survival::frailty(x, distribution = "gamma", eps = 1e-10)
  cgd <- survival::cgd
  bladder2 <- survival::bladder2
  cases <- list(
    list(Surv(tstart, tstop, status) ~ treat + age + frailty(id),
         Surv(tstart, tstop, status) ~ treat + age + fr(id), cgd, "efron"),
    list(Surv(tstart, tstop, status) ~ treat + age + frailty(id),
         Surv(tstart, tstop, status) ~ treat + age + fr(id), cgd, "breslow"),
    list(Surv(start, stop, event) ~ rx + number + size + frailty(id),
         Surv(start, stop, event) ~ rx + number + size + fr(id), bladder2, "efron"),
    list(Surv(tstart, tstop, status) ~ treat + offset(0.01 * age) + strata(hos.cat) + frailty(id),
         Surv(tstart, tstop, status) ~ treat + offset(0.01 * age) + strata(hos.cat) + fr(id), cgd, "efron"),
    list(Surv(tstart, tstop, status) ~ frailty(id), Surv(tstart, tstop, status) ~ fr(id), cgd, "breslow"))
  for (cs in cases) {
    info <- paste(deparse1(cs[[1]]), cs[[4]])
    a <- ag_fit(cs[[1]], data = cs[[3]], ties = cs[[4]])
    b <- cox_frailty(cs[[2]], cs[[3]], cs[[4]])
    h <- b$history[[1]]
    expect_true(a$converged, info = info)
    expect_equal(unname(coef(a)), unname(coef(b)[names(coef(a))]) %||% numeric(), tolerance = 1e-4, info = info)
    expect_equal(a$theta, h$theta, tolerance = 1e-3, info = info)
    # coxph's c.loglik is the same profile marginal likelihood
    expect_equal(a$loglik[["fit"]], h$c.loglik, tolerance = 1e-8, info = info)
    expect_equal(unname(ranef(a)), exp(b$frail), tolerance = 1e-4, info = info)
    expect_equal(names(ranef(a)), as.character(sort(unique(cs[[3]]$id))), info = info)
    # the likelihood-ratio test of theta = 0 against the fit without frailty
    b0 <- survival::coxph(update(cs[[1]], . ~ . - frailty(id)), data = cs[[3]], ties = cs[[4]])
    expect_equal(a$loglik[["null"]], tail(b0$loglik, 1), tolerance = 1e-8, info = info)
    lr <- 2 * (h$c.loglik - tail(b0$loglik, 1))
    expect_equal(a$lrt[["statistic"]], lr, tolerance = 1e-6, info = info)
    expect_equal(a$lrt[["p.value"]], 0.5 * pchisq(lr, 1, lower.tail = FALSE), tolerance = 1e-6, info = info)
  }
})

# The marginal log likelihood with the Breslow jumps dL (one per event
# time) as parameters: sum of w e (log dL + eta) plus, per subject,
# log E[Z^D exp(-Z H)] for a gamma Z of mean 1 and variance theta.
marginal_transcription <- function(d, beta, theta, dL, times) {
  eta <- drop(as.matrix(d[, c("x1", "x2")]) %*% beta)
  cum <- c(0, cumsum(dL))
  at <- function(t) cum[findInterval(t, times) + 1L]
  H <- tapply(exp(eta) * (at(d$stop) - at(d$start)), d$id, sum)
  D <- tapply(d$event, d$id, sum)
  ev <- d$event > 0
  nu <- 1 / theta
  sum(d$event[ev] * (log(dL[match(d$stop[ev], times)]) + eta[ev])) +
    sum(lgamma(D + nu) - lgamma(nu) + D * log(theta) - (D + nu) * log1p(theta * H))
}

test_that("the fit maximises the marginal likelihood and its variance is the inverse observed information", {
  d <- sim_recurrent(25, beta = c(0.5, -0.3), theta = 1, death_rate = 0, rate = 0.6, tau = 2, seed = 11)
  d$stop <- round(d$stop, 3)
  d$start <- round(d$start, 3)
  d <- d[d$stop > d$start, ]
  a <- ag_fit(Surv(start, stop, event) ~ x1 + x2 + frailty(id), data = d)
  times <- sort(unique(d$stop[d$event > 0]))
  dk <- as.vector(table(factor(d$stop[d$event > 0], levels = times)))
  f <- function(par) marginal_transcription(d, par[1:2], exp(par[3]), exp(par[-(1:3)]), times)
  start <- c(0, 0, log(0.5), log(dk / nrow(d)))
  o <- optim(start, f, method = "BFGS", control = list(fnscale = -1, reltol = 1e-15, maxit = 10000))
  o <- optim(o$par, f, method = "BFGS", control = list(fnscale = -1, reltol = 1e-15, maxit = 10000))
  # the profile identity: the fit's marginal log likelihood up to the
  # constant sum_k d_k log d_k - D of the baseline's profile
  expect_equal(a$loglik[["fit"]] + sum(dk * log(dk)) - sum(dk), o$value, tolerance = 1e-6)
  expect_equal(unname(coef(a)), o$par[1:2], tolerance = 1e-4)
  expect_equal(a$theta, exp(o$par[3]), tolerance = 1e-4)
  # the jumps at the estimate are the fit's baseline at frailty 1
  expect_equal(a$cumbase$hazard, exp(o$par[-(1:3)]), tolerance = 1e-3)
  # inverse of minus the full Hessian, (beta, log theta) block, to theta
  V <- solve(-optimHess(o$par, f))[1:3, 1:3]
  J <- diag(c(1, 1, exp(o$par[3])))
  V <- J %*% V %*% J
  expect_equal(unname(a$var_theta), V, tolerance = 1e-4)
  expect_equal(unname(vcov(a)), V[1:2, 1:2], tolerance = 1e-4)
  expect_equal(a$se_theta, sqrt(V[3, 3]), tolerance = 1e-4)
})

test_that("without heterogeneity theta is 0, the test is 0 and the fit is the fit without frailty", {
  d <- sim_recurrent(300, beta = c(0.5, -0.3), theta = 0, death_rate = 0, tau = 2, seed = 5)
  a <- ag_fit(Surv(start, stop, event) ~ x1 + x2 + frailty(id), data = d)
  b <- ag_fit(Surv(start, stop, event) ~ x1 + x2, data = d, id = id)
  expect_identical(a$theta, 0)
  expect_identical(a$boundary, "lower")
  expect_equal(a$lrt[["statistic"]], 0)
  expect_equal(a$lrt[["p.value"]], 1)
  expect_equal(coef(a), coef(b), tolerance = 1e-8)
  expect_equal(vcov(a), b$var_model, tolerance = 1e-6)
  expect_true(is.na(a$se_theta))
  expect_equal(unname(ranef(a)), rep(1, 300))
  g <- glance(a)
  expect_equal(c(g$theta, g$statistic.theta, g$p.value.theta), c(0, 0, 1))
  expect_output(print(a), "theta = 0 .*boundary")
})

test_that("case weights: rows of zero weight are rows left out", {
  cgd <- survival::cgd
  # some second rows, and every row of subject 1
  w <- ifelse(cgd$enum == 2 | cgd$id == 1, 0, 1)
  a <- ag_fit(Surv(tstart, tstop, status) ~ treat + age + frailty(id), data = cgd, weights = w)
  b <- ag_fit(Surv(tstart, tstop, status) ~ treat + age + frailty(id), data = cgd[w > 0, ])
  expect_equal(coef(a), coef(b), tolerance = 1e-6)
  expect_equal(a$theta, b$theta, tolerance = 1e-5)
  expect_equal(vcov(a), vcov(b), tolerance = 1e-4)
  expect_equal(ranef(a)[names(ranef(b))], ranef(b), tolerance = 1e-5)
  expect_equal(ranef(a)[["1"]], 1)
})

test_that("the methods report the fit's theta, its test and variance", {
  a <- ag_fit(Surv(tstart, tstop, status) ~ treat + age + frailty(id), data = survival::cgd, id = id)
  s <- summary(a)
  expect_equal(s$coefficients[, "se(coef)"], sqrt(diag(vcov(a))))
  td <- tidy(a, conf.int = TRUE)
  expect_equal(td$std.error, unname(sqrt(diag(vcov(a)))))
  expect_equal(td$conf.low, unname(confint(a)[, 1]))
  g <- glance(a)
  expect_equal(c(g$theta, g$std.error.theta, g$statistic.theta, g$p.value.theta),
               c(a$theta, a$se_theta, a$lrt[["statistic"]], a$lrt[["p.value"]]))
  expect_equal(as.numeric(logLik(a)), a$loglik[["fit"]])
  expect_output(print(a), "Likelihood ratio test of theta = 0")
})

test_that("what the frailty fit does not take is refused with a classed error", {
  cgd <- survival::cgd
  cgd$hosp <- as.integer(cgd$hos.cat)
  cases <- list(
    quote(ag_fit(Surv(tstart, tstop, status) ~ treat + frailty(id, distribution = "gaussian"), data = cgd)),
    quote(ag_fit(Surv(tstart, tstop, status) ~ treat + frailty.t(id), data = cgd)),
    quote(ag_fit(Surv(tstart, tstop, status) ~ treat + frailty(id, theta = 1), data = cgd)),
    quote(ag_fit(Surv(tstart, tstop, status) ~ treat + frailty(id) + cluster(hosp), data = cgd)),
    quote(ag_fit(Surv(tstart, tstop, status) ~ treat + frailty(id), data = cgd, id = hosp)),
    quote(ag_fit(Surv(tstart, tstop, status) ~ treat + frailty(id), data = cgd, cluster = hosp)),
    quote(ag_fit(Surv(tstart, tstop, status) ~ treat + frailty(id) + frailty(hosp), data = cgd)),
    quote(ag_fit(Surv(tstart, tstop, status) ~ treat + frailty(id), data = split(cgd, cgd$id %% 2), id = "id")))
  for (cs in cases) expect_error(eval(cs), class = "mirvola_frailty_error", info = deparse1(cs))
  expect_error(ag_fit(Surv(tstart, tstop, status) ~ treat + frailty(id, distribution = "t"), data = cgd),
               "survival::coxph")
})
