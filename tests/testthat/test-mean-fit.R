# Proportional means regression with death as a terminal event.

# Plain-R reference on subjects x times matrices (one censoring stratum,
# covariates constant within subjects): the weighted estimating equation
# solved by Newton, the robust variance with the censoring term and the
# baseline mean with its influence-function standard error at `at`.
pm_reference <- function(d, xcols, at) {
  ids <- unique(d$id)
  X <- as.matrix(d[!duplicated(d$id), xcols, drop = FALSE])
  last <- tapply(d$stop, d$id, max)[as.character(ids)]
  dead_t <- tapply(d$stop * d$death, d$id, max)[as.character(ids)]
  dead <- tapply(d$death, d$id, max)[as.character(ids)] == 1
  tt <- sort(unique(d$stop[d$event > 0]))
  at_risk <- function(u) rowsum((outer(d$start, u, "<") & outer(d$stop, u, ">=")) * 1, d$id)[as.character(ids), , drop = FALSE]
  # censoring: subjects whose last row does not end in death
  cu <- sort(unique(last[!dead]))
  Yci <- at_risk(cu)
  dNc <- outer(ifelse(dead, NA, last), cu, "==")
  dNc[is.na(dNc)] <- FALSE
  Yc <- colSums(Yci)
  dC <- colSums(dNc)
  Gm <- function(t) vapply(t, function(s) prod(1 - (dC / Yc)[cu < s]), 0)
  dN <- rowsum(outer(d$stop, tt, "==") * d$event, d$id)[as.character(ids), , drop = FALSE]
  W <- at_risk(tt)
  for (i in which(dead)) {
    after <- tt > dead_t[i]
    W[i, after] <- Gm(tt[after]) / Gm(dead_t[i])
  }
  sums <- function(b) {
    e <- drop(exp(X %*% b))
    S0 <- colSums(W * e)
    E <- t(X) %*% (W * e) / rep(S0, each = ncol(X))  # p x T
    list(e = e, S0 = S0, E = E)
  }
  b <- numeric(ncol(X))
  for (it in 1:50) {
    s <- sums(b)
    U <- rowSums(t(X) %*% dN) - drop(s$E %*% colSums(dN))
    I <- Reduce(`+`, lapply(seq_along(tt), function(k) {
      w <- W[, k] * s$e / s$S0[k]
      sum(dN[, k]) * (crossprod(X * w, X) - tcrossprod(s$E[, k]))
    }))
    step <- solve(I, U)
    b <- b + step
    if (max(abs(step)) < 1e-12) break
  }
  s <- sums(b)
  dL <- colSums(dN) / s$S0
  Iinv <- solve(I)
  # score terms: the subjects' martingales and the censoring martingales
  M <- dN - W * outer(s$e, dL)
  psi <- t(sapply(seq_along(ids), function(i) rowSums(sweep(-s$E, 2, M[i, ], "*")) + X[i, ] * sum(M[i, ])))
  if (ncol(X) == 1L) psi <- t(psi)
  Gtt <- Gm(tt)
  q <- sapply(cu, function(u) {
    j <- which(dead & dead_t <= u)
    k <- tt > u
    Reduce(`+`, lapply(j, function(jj) s$e[jj] / Gm(dead_t[jj]) *
                         rowSums(sweep(X[jj, ] - s$E[, k, drop = FALSE], 2, Gtt[k] * dL[k], "*"))),
           numeric(ncol(X)))
  })
  q <- matrix(q, ncol(X))
  Mc <- dNc - sweep(Yci, 2, dC / Yc, "*")
  psi <- psi + Mc %*% t(sweep(q, 2, Yc, "/"))
  bi <- psi %*% Iinv
  # baseline mean at x = 0 and its influence
  R <- sapply(cu, function(u) sum(s$e[dead & dead_t <= u] / Gm(dead_t[dead & dead_t <= u])))
  K <- function(t) sum((Gtt * dL / s$S0)[tt <= t])
  se <- sapply(at, function(t) {
    k <- tt <= t
    H <- rowSums(s$E[, k, drop = FALSE] * rep(dL[k], each = ncol(X)))
    m <- cu <= t
    phi <- drop(M[, k, drop = FALSE] %*% (1 / s$S0[k])) - drop(bi %*% H) +
      drop(Mc[, m, drop = FALSE] %*% (R[m] * (K(t) - vapply(cu[m], K, 0)) / Yc[m]))
    sqrt(sum(phi^2))
  })
  list(coef = b, var = crossprod(bi), time = tt, mean = cumsum(dL), se = se)
}

# Seven subjects with ties of events, deaths and censorings (times 2, 3
# and 5), and an event on the row of a death (subject 7).
tied <- data.frame(
  id =    c(1, 1, 1, 2, 2, 3, 3, 4, 5, 6, 6, 6, 7),
  start = c(0, 2, 3, 0, 1, 0, 2, 0, 0, 0, 1, 4, 0),
  stop =  c(2, 3, 5, 1, 3, 2, 4, 3, 2, 1, 4, 6, 5),
  event = c(1, 1, 0, 1, 0, 1, 0, 0, 0, 1, 1, 0, 1),
  death = c(0, 0, 0, 0, 1, 0, 0, 0, 1, 0, 0, 0, 1),
  x =     c(0, 0, 0, 1, 1, 1, 1, 0, 1, 0, 0, 0, 1))

test_that("fit, robust variance and baseline match the plain-R reference on tied data", {
  fit <- mean_fit(Surv(start, stop, event) ~ x, data = tied, id = id, death = death,
                  se_times = c(1.5, 3, 4.5, 6))
  ref <- pm_reference(tied, "x", c(1.5, 3, 4.5, 6))
  expect_equal(unname(coef(fit)), unname(ref$coef), tolerance = 1e-8)
  expect_equal(unname(vcov(fit)), unname(ref$var), tolerance = 1e-8)
  expect_equal(fit$baseline$time, ref$time)
  expect_equal(fit$baseline$mean, ref$mean, tolerance = 1e-8)
  expect_equal(fit$baseline_se$std.err, ref$se, tolerance = 1e-8)
  expect_equal(c(fit$n_deaths, fit$n_censored, fit$n_subjects), c(3L, 4L, 7L))
})

test_that("the reference and the fit agree on a simulated cohort with two covariates", {
  d <- sim_recurrent(120, beta = c(0.4, -0.3), theta = 1, death_rate = 0.3, censor_rate = 0.2,
                     seed = 5)
  fit <- mean_fit(Surv(start, stop, event) ~ x1 + x2, data = d, id = id, death = death,
                  se_times = c(1, 2.5, 4))
  ref <- pm_reference(d, c("x1", "x2"), c(1, 2.5, 4))
  expect_equal(unname(coef(fit)), unname(ref$coef), tolerance = 1e-8)
  expect_equal(unname(vcov(fit)), unname(ref$var), tolerance = 1e-8)
  expect_equal(fit$baseline$mean, ref$mean, tolerance = 1e-8)
  expect_equal(fit$baseline_se$std.err, ref$se, tolerance = 1e-8)
})

# A mets cohort: type-1 recurrent events, death (status 3), censoring 0;
# the type-2 events of simRecurrentII are left as they are (neither events
# nor censorings of the fit: rows ending in them are not last rows).
mets_cohort <- function(n, seed) {
  data(base1cumhaz, base4cumhaz, drcumhaz, package = "mets", envir = environment())
  set.seed(seed)
  rr <- mets::simRecurrentII(n, base1cumhaz, cumhaz2 = base4cumhaz, death.cumhaz = drcumhaz,
                             cens = 3 / 5000)
  rr$x1 <- rnorm(n)[rr$id]
  rr$x2 <- rbinom(n, 1, 0.5)[rr$id]
  rr$statusG <- ifelse(rr$death == 1, 3, rr$status)
  rr$ev <- as.numeric(rr$statusG == 1)
  rr
}

test_that("coefficients, robust variance and baseline mean match mets::recreg", {
  skip_if_not_installed("mets")
  skip_if_not_installed("timereg")
  rr <- mets_cohort(400, 3)
  skip_if_not_installed("withr")
  # recreg builds its censoring model with cluster() and strata() from the search path
  withr::local_package("survival")
  times <- c(500, 1500, 3000)
  for (cs in c(FALSE, TRUE)) {
    ll <- if (cs) mets::recreg(timereg::Event(start, stop, statusG) ~ x1 + x2 + cluster(id), data = rr,
                               cause = 1, death.code = 3, cens.code = 0, cens.model = ~strata(x2),
                               cox.prep = TRUE)
          else mets::recreg(timereg::Event(start, stop, statusG) ~ x1 + x2 + cluster(id), data = rr,
                            cause = 1, death.code = 3, cens.code = 0, cox.prep = TRUE)
    fit <- if (cs) mean_fit(Surv(start, stop, ev) ~ x1 + x2, data = rr, id = id, death = death,
                            cens_strata = x2, se_times = times)
           else mean_fit(Surv(start, stop, ev) ~ x1 + x2, data = rr, id = id, death = death,
                         se_times = times)
    expect_equal(coef(fit), ll$coef, tolerance = 1e-6)
    expect_equal(unname(vcov(fit)), unname(ll$var), tolerance = 1e-6)
    expect_equal(unname(vcov(fit, "naive")), unname(ll$var1), tolerance = 1e-6)
    expect_equal(fit$baseline$time, ll$cumhaz[, 1])
    expect_equal(fit$baseline$mean, unname(ll$cumhaz[, 2]), tolerance = 1e-8)
    if (!cs) {
      se <- vapply(times, function(t) sqrt(sum(mets:::IIDbaseline.cifreg(ll, time = t)$base.iid^2)), 0)
      expect_equal(fit$baseline_se$std.err, se, tolerance = 1e-6)
    }
  }
})

test_that("without deaths the fit is the Lin-Wei-Yang-Ying fit of ag_fit and coxph", {
  d <- sim_recurrent(150, beta = c(0.5, -0.2), theta = 0.5, death_rate = 0, censor_rate = 0.2,
                     seed = 2)
  fit <- mean_fit(Surv(start, stop, event) ~ x1 + x2, data = d, id = id)
  ag <- ag_fit(Surv(start, stop, event) ~ x1 + x2, data = d, id = id)
  cx <- survival::coxph(Surv(start, stop, event) ~ x1 + x2, data = d, cluster = id, ties = "breslow")
  expect_equal(coef(fit), coef(ag), tolerance = 1e-8)
  expect_equal(coef(fit), coef(cx), tolerance = 1e-8)
  expect_equal(unname(vcov(fit)), unname(cx$var), tolerance = 1e-8)
  expect_equal(vcov(fit), vcov(fit, "naive"))
  # the baseline mean at x = 0 is the Breslow cumulative hazard
  bh <- survival::basehaz(cx, centered = FALSE)
  expect_equal(fit$baseline$mean, bh$hazard[match(fit$baseline$time, bh$time)], tolerance = 1e-8)
})

test_that("predict() agrees with the baseline of the covariates shifted to the new values", {
  d <- sim_recurrent(150, beta = c(0.4, -0.3), theta = 1, death_rate = 0.3, censor_rate = 0.2,
                     seed = 7)
  fit <- mean_fit(Surv(start, stop, event) ~ x1 + x2, data = d, id = id, death = death)
  nd <- data.frame(x1 = c(1, 0), x2 = c(0.5, -1))
  times <- c(0.5, 2, 3.5)
  pr <- predict(fit, nd, times = times)
  expect_equal(pr$row, rep(1:2, each = 3))
  for (j in 1:2) {
    ds <- transform(d, x1 = x1 - nd$x1[j], x2 = x2 - nd$x2[j])
    sh <- mean_fit(Surv(start, stop, event) ~ x1 + x2, data = ds, id = id, death = death,
                   se_times = times)
    expect_equal(pr$mean[pr$row == j], sh$baseline_se$mean, tolerance = 1e-8)
    expect_equal(pr$std.err[pr$row == j], sh$baseline_se$std.err, tolerance = 1e-8)
  }
  # without newdata: the baseline at covariates zero with its limits
  p0 <- predict(fit)
  expect_equal(p0$mean, fit$baseline_se$mean)
  expect_equal(p0$std.err, fit$baseline_se$std.err)
  expect_equal(p0$lower, fit$baseline_se$lower)
  expect_error(predict(fit, data.frame(x1 = 1)), class = "mirvola_error_argument")
})

test_that("confint, summary, tidy and glance report the robust variance", {
  fit <- mean_fit(Surv(start, stop, event) ~ x, data = tied, id = id, death = death)
  se <- sqrt(diag(vcov(fit)))
  ci <- confint(fit)
  expect_equal(unname(ci[, 2]), unname(coef(fit) + qnorm(0.975) * se))
  td <- as.data.frame(tidy(fit, conf.int = TRUE, exponentiate = TRUE))
  expect_equal(td$estimate, unname(exp(coef(fit))))
  expect_equal(td$conf.low, unname(exp(ci[, 1])))
  expect_equal(td$std.error, unname(se))
  gl <- as.data.frame(glance(fit))
  expect_equal(gl$statistic.wald, unname(coef(fit)^2 / diag(vcov(fit))))
  expect_equal(gl$n.deaths, 3L)
  expect_equal(summary(fit)$conf.int[, "lower"], exp(ci[, 1]))
  expect_output(print(fit), "3 deaths")
  pdf(NULL)
  on.exit(grDevices::dev.off())
  expect_silent(plot(fit, data.frame(x = c(0, 1))))
  skip_if_not_installed("ggplot2")
  g <- ggplot2::autoplot(fit, data.frame(x = c(0, 1)), times = c(1, 3, 5))
  expect_equal(nrow(g$data), 2 * 4)  # a start at 0 and three times per row
  expect_equal(g$data$est[g$data$time == 3], predict(fit, data.frame(x = c(0, 1)), times = 3)$mean)
})

test_that("bad death columns, chunked data and strata are refused with classed errors", {
  base <- tied[1:5, c("id", "start", "stop", "event", "x")]
  cases <- list(
    list(death = c(0, 2, 0, 0, 1), reason = "not_binary", subject = 1, row = "2"),
    list(death = c(1, 1, 0, 0, 0), reason = "several_deaths", subject = 1, row = "2"),
    list(death = c(0, 1, 0, 0, 1), reason = "rows_after_death", subject = 1, row = "3"))
  for (cs in cases) {
    e <- expect_error(mean_fit(Surv(start, stop, event) ~ x, data = transform(base, death = cs$death),
                               id = id, death = death), class = "mirvola_error_data")
    expect_identical(e$reason, cs$reason)
    expect_identical(as.character(e$subject[1]), as.character(cs$subject))
    expect_identical(as.character(e$row[1]), cs$row)
  }
  expect_error(mean_fit(Surv(start, stop, event) ~ x, data = list(tied[1:5, ], tied[6:13, ]),
                        id = id, death = death), class = "mirvola_error_chunked_unsupported")
  for (f in list(Surv(start, stop, event) ~ x + strata(id), Surv(start, stop, event) ~ tt(x),
                 Surv(start, stop, event) ~ x + cluster(x)))
    expect_error(mean_fit(f, data = tied, id = id, death = death), class = "mirvola_error_argument")
  expect_error(mean_fit(Surv(start, stop, event) ~ x, data = transform(tied, event = 0), id = id,
                        death = death), class = "mirvola_no_events_error")
})
