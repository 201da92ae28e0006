# The marginal mean number of events with death as a terminal event.

# Plain-R reference for one group: the curve, the influence functions of
# the subjects at every time (subjects x times matrices) and their
# integrals over [0, tau].
gl_reference <- function(d, tau = max(d$stop)) {
  tt <- sort(unique(d$stop[d$event > 0 | d$death > 0]))
  at <- outer(d$start, tt, "<") & outer(d$stop, tt, ">=")
  ends <- outer(d$stop, tt, "==")
  Yi <- rowsum(at * 1, d$id)
  dNi <- rowsum(ends * d$event, d$id)
  dDi <- rowsum(ends * d$death, d$id)
  Y <- colSums(Yi); dN <- colSums(dNi); dD <- colSums(dDi)
  Sm <- c(1, cumprod(1 - dD / Y))[seq_along(tt)]
  mu <- cumsum(Sm * dN / Y)
  MN <- dNi - sweep(Yi, 2, dN / Y, "*")
  MD <- dDi - sweep(Yi, 2, dD / Y, "*")
  phi <- sapply(seq_along(tt), function(k) {
    j <- seq_len(k)
    MN[, j, drop = FALSE] %*% (Sm[j] / Y[j]) - MD[, j, drop = FALSE] %*% ((mu[k] - mu[j]) / Y[j])
  })
  phi <- matrix(phi, nrow(Yi))
  width <- pmax(pmin(c(tt[-1], tau), tau) - tt, 0)
  list(time = tt, mcf = mu, se = sqrt(colSums(phi^2)), n.death = dD,
       integral = sum(mu * width), influence = drop(phi %*% width))
}

# Three subjects: deaths at 1 and 4, events at 2 and 3.
tiny <- data.frame(id = c(1, 1, 2, 3, 3), start = c(0, 2, 0, 0, 3), stop = c(2, 4, 1, 3, 5),
                   event = c(1, 0, 0, 1, 0), death = c(0, 1, 1, 0, 0))

test_that("the estimator and its standard error match a hand computation", {
  m <- mcf(Surv(start, stop, event) ~ 1, data = tiny, id = id, death = death)
  cv <- m$curves
  expect_s3_class(m, "mirvola_mcf_death")
  expect_equal(cv$time, 1:4)
  expect_equal(cv$n.risk, c(3, 2, 2, 2))
  expect_equal(cv$surv, c(1, 2 / 3, 2 / 3, 2 / 3))
  # S(t-) times the event rate: 0, 2/3 * 1/2, + 2/3 * 1/2, no event at 4
  expect_equal(cv$mcf, c(0, 1 / 3, 2 / 3, 2 / 3))
  # influences at 2: 11/54, -4/54, -7/54; at 3 and 4: 2/27, -4/27, 2/27
  expect_equal(cv$std.err, c(0, sqrt(186) / 54, sqrt(24) / 27, sqrt(24) / 27))
  expect_equal(m$groups$deaths, 2)
  # log limits stay at the point where the mean is 0
  expect_equal(c(cv$lower[1], cv$upper[1]), c(0, 0))
})

test_that("curves, standard errors and the group test match the plain-R reference", {
  d <- sim_recurrent(150, beta = c(0.4, -0.3), theta = 1, death_rate = 0.3, censor_rate = 0.1,
                     seed = 11)
  m <- mcf(Surv(start, stop, event) ~ x1, data = d, id = id, death = death)
  tau <- min(tapply(d$stop, d$x1, max))
  refs <- lapply(split(d, d$x1), gl_reference, tau = tau)
  for (g in names(refs)) {
    cv <- m$curves[m$curves$group == g, ]
    expect_equal(cv$time, refs[[g]]$time)
    expect_equal(cv$mcf, refs[[g]]$mcf, tolerance = 1e-12)
    expect_equal(cv$std.err, refs[[g]]$se, tolerance = 1e-10)
    expect_equal(cv$n.death, refs[[g]]$n.death)
  }
  expect_equal(m$test$tau, tau)
  expect_equal(unname(m$integral), unname(sapply(refs, `[[`, "integral")), tolerance = 1e-12)
  diff <- refs[["1"]]$integral - refs[["0"]]$integral
  v <- sum(refs[["0"]]$influence^2) + sum(refs[["1"]]$influence^2)
  expect_equal(m$test$statistic, diff^2 / v, tolerance = 1e-10)
  expect_equal(m$test$df, 1)
  expect_equal(m$test$p.value, pchisq(diff^2 / v, 1, lower.tail = FALSE))
})

test_that("three groups are tested against the first with the groups independent", {
  d <- sim_recurrent(240, beta = c(0.3, 0), theta = 0.5, death_rate = 0.2, seed = 5)
  d$arm <- (d$id %% 3) + 1
  m <- mcf(Surv(start, stop, event) ~ arm, data = d, id = id, death = death)
  tau <- min(tapply(d$stop, d$arm, max))
  refs <- lapply(split(d, d$arm), gl_reference, tau = tau)
  Q <- sapply(refs, `[[`, "integral")
  V <- sapply(refs, function(r) sum(r$influence^2))
  D <- Q[-1] - Q[1]
  C <- diag(V[-1]) + V[1]
  expect_equal(m$test$statistic, drop(D %*% solve(C, D)), tolerance = 1e-10)
  expect_equal(m$test$df, 2)
})

test_that("with nobody dying the curve is the mean cumulative function", {
  d <- survival::cgd
  d$none <- 0
  m0 <- mcf(Surv(tstart, tstop, status) ~ treat, data = d, id = id)
  m1 <- mcf(Surv(tstart, tstop, status) ~ treat, data = d, id = id, death = none)
  expect_s3_class(m0, "mirvola_mcf")
  expect_false(inherits(m0, "mirvola_mcf_death"))
  cols <- c("group", "time", "n.risk", "n.event", "mcf", "std.err", "lower", "upper")
  expect_equal(m1$curves[cols], m0$curves[cols], tolerance = 1e-12)
})

test_that("curves and standard errors agree with mets::recurrentMarginal", {
  skip_if_not_installed("mets")
  cluster <- survival::cluster
  strata <- survival::strata
  cohorts <- list(
    frailty = sim_recurrent(400, beta = 0.5, theta = 1, death_rate = 0.3, seed = 1),
    independent = sim_recurrent(300, beta = c(-0.4, 0.2), theta = 0.5, death_rate = 0.5,
                                death_frailty = 0, censor_rate = 0.2, seed = 2))
  for (d in cohorts) {
    m <- mcf(Surv(start, stop, event) ~ x1, data = d, id = id, death = death)
    xr <- mets::phreg(Surv(start, stop, event) ~ strata(x1) + cluster(id), data = d)
    dr <- mets::phreg(Surv(start, stop, death) ~ strata(x1) + cluster(id), data = d)
    o <- mets::recurrentMarginal(xr, dr)
    for (g in 0:1) {
      cv <- m$curves[m$curves$group == g & m$curves$n.event > 0, ]
      k <- o$strata == g
      expect_equal(cv$time, o$times[k])
      expect_equal(cv$mcf, o$mu[k], tolerance = 1e-6)
      expect_equal(cv$std.err, o$se.mu[k], tolerance = 0.02)
    }
  }
})

test_that("the estimate is close to the simulator's truth in a large cohort", {
  for (a in c(1, 0.5)) {
    d <- sim_recurrent(3000, beta = 0.3, theta = 1, death_rate = 0.4, death_frailty = a, seed = 9)
    m <- mcf(Surv(start, stop, event) ~ 1, data = d, id = id, death = death)
    cv <- m$curves
    k <- vapply(c(1, 2.5, 4.5), function(t) max(which(cv$time <= t)), 1L)
    truth <- attr(d, "truth")$mean(c(1, 2.5, 4.5))
    expect_true(all(abs(cv$mcf[k] - truth) < 3.5 * cv$std.err[k]))
  }
})

test_that("sim_recurrent returns well-formed rows and checks its arguments", {
  d <- sim_recurrent(50, beta = c(1, 0.5), theta = 2, death_rate = 1, tau = 3, seed = 4)
  expect_named(d, c("id", "start", "stop", "event", "death", "x1", "x2"))
  expect_true(all(d$start < d$stop & d$stop <= 3))
  last <- !duplicated(d$id, fromLast = TRUE)
  expect_true(all(d$event[last] == 0) && all(d$event[!last] == 1) && all(d$death[!last] == 0))
  expect_true(all(d$start[!duplicated(d$id)] == 0))
  expect_identical(d, sim_recurrent(50, beta = c(1, 0.5), theta = 2, death_rate = 1, tau = 3,
                                    seed = 4))
  # no death, no frailty: E N(t) = rate exp(x beta) t
  tr <- attr(sim_recurrent(5, beta = 0.7, death_rate = 0, seed = 1), "truth")
  expect_equal(tr$mean(2, x = cbind(c(0, 1))), mean(2 * exp(c(0, 0.7))))
  expect_error(sim_recurrent(10, theta = -1), "theta")
  expect_error(sim_recurrent(10, beta = numeric()), "beta")
})

test_that("bad death columns are refused naming the subject and the row", {
  base <- data.frame(id = c(1, 1, 2, 2, 3), start = c(0, 1, 0, 2, 0), stop = c(1, 3, 2, 4, 2),
                     event = c(1, 0, 1, 0, 0), death = c(0, 1, 0, 0, 1))
  cases <- list(
    list(death = c(0, 2, 0, 0, 1), reason = "not_binary", subject = 1, row = "2"),
    list(death = c(0, 1, 0, 1, -1), reason = "not_binary", subject = 3, row = "5"),
    list(death = c(1, 1, 0, 0, 0), reason = "several_deaths", subject = 1, row = "2"),
    list(death = c(0, 0, 1, 0, 0), reason = "rows_after_death", subject = 2, row = "4"),
    list(death = c(1, 0, 0, 0, 0), order = c(2, 1, 3, 4, 5), reason = "rows_after_death",
         subject = 1, row = "2"))
  for (cs in cases) {
    d <- base
    d$death <- cs$death
    if (!is.null(cs$order)) d <- d[cs$order, ]
    e <- tryCatch(mcf(Surv(start, stop, event) ~ 1, data = d, id = id, death = death),
                  error = identity)
    expect_s3_class(e, "mirvola_error_data")
    expect_identical(e$reason, cs$reason)
    expect_equal(e$subject[1], cs$subject)
    expect_identical(e$row[1], cs$row)
  }
  # a death on an empty interval
  d <- rbind(base, data.frame(id = 4, start = 1, stop = 1, event = 0, death = 1))
  e <- tryCatch(mcf(Surv(start, stop, event) ~ 1, data = d, id = id, death = death),
                error = identity)
  expect_s3_class(e, "mirvola_error_data")
  expect_identical(e$reason, "empty_row")
  expect_error(mcf(Surv(start, stop, event) ~ 1, data = transform(base, death = "a"), id = id,
                   death = death), "death")
})

test_that("print, plot and autoplot label the marginal mean with death", {
  m <- mcf(Surv(start, stop, event) ~ x1, id = id, death = death,
           data = sim_recurrent(60, beta = 0.5, death_rate = 0.3, seed = 2))
  expect_output(print(m), "death as a terminal event")
  expect_output(print(m), "Test of equal marginal means")
  pdf(NULL)
  on.exit(dev.off())
  expect_invisible(plot(m))
  skip_if_not_installed("ggplot2")
  p <- ggplot2::autoplot(m)
  expect_s3_class(p, "ggplot")
  expect_match(p$labels$y, "with death")
  expect_equal(nrow(p$data), nrow(m$curves) + 2L)
})
