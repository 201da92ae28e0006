# Failures of the numerics as the fitting interface reports them, and the
# data that used to produce them.

test_that("covariates in tiny or huge units give coxph's estimates and variances (dense designs)", {
  # The compiled routine inverts the information with a fixed absolute
  # tolerance; in these units the information of `age` is about 1e-9 or
  # 1e15.
  for (k in c(1e-6, 1e6)) {
    d <- survival::cgd
    d$age <- d$age * k
    des <- counting_design(Surv(tstart, tstop, status) ~ treat + age, data = d, id = id)
    f <- ag_fit(des)
    cx <- survival::coxph(Surv(tstart, tstop, status) ~ treat + age, data = d,
                          ties = "breslow", cluster = id)
    expect_equal(coef(f), coef(cx), tolerance = 1e-7, info = format(k))
    expect_equal(unname(vcov(f)), unname(vcov(cx)), tolerance = 1e-6, info = format(k))
    expect_equal(unname(vcov(f, type = "model")), unname(cx$naive.var), tolerance = 1e-6)
  }
})

test_that("a local fit that diverges names its grid time, not the matrix library", {
  # Found by the interface fuzzer: with bandwidth 1 the local fit at the
  # grid time 3.84 sees one event, and its Newton iterations overflow.
  d <- data.frame(
    id = c(1, 2, 2, 3, 4, 4, 4, 5, 5, 6, 6, 6, 6, 7, 8, 8, 9, 10, 11, 11, 11, 11, 12, 12, 13,
           14, 14, 14, 15, 15, 15),
    tstart = c(1.75, 0, 8.38, 0, 1.28, 3.37, 4.36, 2.09, 3.84, 0.16, 3.65, 4.64, 7.67, 0, 0,
               1.92, 0, 0, 0, 2.43, 4.98, 7.95, 3.33, 5.48, 0, 2.23, 6.03, 6.19, 0, 1.51, 2.61),
    tstop = c(12.92, 8.38, 9.13, 5.19, 3.37, 4.36, 10.05, 3.84, 4.38, 3.05, 4.64, 7.67, 10.97,
              0.74, 1.92, 7.08, 0.96, 8.72, 1.26, 4.98, 7.95, 8.55, 3.68, 12.41, 0.88, 6.03,
              6.19, 6.62, 1.51, 2.61, 3.98),
    status = c(1, 0, 0, 0, 0, 1, 0, 1, 0, 1, 0, 1, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 1, 1,
               1, 0, 0, 1))
  x <- data.frame(id = 1:15, x1 = c(1.06, 0.26, -0.22, 0.19, -1.71, 0.57, 0.86, -0.03, 0.06,
                                    -2.22, 1.2, -2.45, 1.37, 1.07, 1.24),
                  x2 = c(0, 1, 1, 0, 0, 0, 1, 0, 0, 0, 0, 0, 1, 1, 1))
  d <- merge(d, x, by = "id")
  # on the dense design, whose local fits run in the compiled routine
  des <- counting_design(Surv(tstart, tstop, status) ~ x1 + x2, data = d, id = id)
  err <- tryCatch(lc_fit(des, bandwidth = 1), error = identity)
  expect_s3_class(err, "error")
  expect_false(inherits(err, "C++Error"))
  expect_match(conditionMessage(err), "^lc_fit: the information matrix has non-finite entries")
  expect_match(conditionMessage(err), "at grid time 3.84 (point 2;", fixed = TRUE)
  # A wider kernel gives the local fits enough events.
  expect_s3_class(suppressWarnings(lc_fit(des, bandwidth = 4)), "mirvola_lc")
})

test_that("grid times without anyone at risk are refused before the fit", {
  vc <- visitcohort
  # 25 years of monthly periods: nobody in the cohort is observed at the
  # oldest ages.  visit_design() leaves those periods out; a design whose
  # at-risk table still has such a period is refused by the fits.
  ev <- expand_visits(vc$subjects$birth, vc$visits, c(vc$start, vc$end), nage = 300,
                      peryear = 12, id = vc$subjects$id)
  des <- suppressMessages(visit_design(ev, ~ sex + group, data = vc$subjects))
  expect_true(all(rowSums(des$Y) > 0))
  expect_s3_class(suppressWarnings(ag_fit(des)), "mirvola_ag")
  empty <- 5L
  des$Y[empty, ] <- 0
  des$dNsub[, empty] <- 0
  expect_error(ag_fit(des), sprintf("ag_fit: nobody is at risk at grid time.* %s",
                                    signif(des$times[empty], 6)))
  expect_error(lc_fit(des, bandwidth = 3), "lc_fit: nobody is at risk")
})

test_that("an event sample without events is refused by s2_fit", {
  e <- s2sim$event
  e$dNsub[] <- 0
  expect_error(s2_fit(e, s2sim$risk), "'event$dNsub' has no events", fixed = TRUE)
})
