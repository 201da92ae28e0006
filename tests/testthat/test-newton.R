# The Newton iteration's identification and convergence rules, the same for
# every fitting path: in memory and in chunks, counting-process rows and
# dense designs, constant and local fits.

cgd_alias <- local({
  set.seed(11)
  d <- survival::cgd
  d$age2 <- d$age + 0.001 * rnorm(nrow(d))
  # a level nobody has, and a cell of treat x arm that is empty
  d$sex3 <- factor(as.character(d$sex), levels = c("male", "female", "other"))
  d$arm <- factor(ifelse(d$treat == "placebo", "a", sample(c("a", "b"), nrow(d), replace = TRUE)))
  d
})
window <- c(chunk_cohort()$start, chunk_cohort()$end)
in_chunks <- function(d) cut_subjects(d, "id", rep(1:3, length.out = length(unique(d$id))))

test_that("a nearly collinear design is fitted as coxph fits it, in memory and in chunks", {
  f <- Surv(tstart, tstop, status) ~ treat + age + age2
  ref <- survival::coxph(f, data = cgd_alias, ties = "breslow")
  for (data in list(memory = cgd_alias, chunks = in_chunks(cgd_alias))) {
    fit <- expect_silent(ag_fit(f, data = data, id = id))
    expect_equal(coef(fit), coef(ref), tolerance = 1e-6)
    expect_equal(unname(fit$var_model), unname(ref$var), tolerance = 1e-6)
    expect_equal(fit$loglik[["fit"]], ref$loglik[2], tolerance = 1e-10)
    expect_false(any(fit$aliased))
  }
})

test_that("aliased columns get NA, as in coxph, and the fit goes on, in memory and in chunks", {
  cases <- list(
    multiple = list(f = Surv(tstart, tstop, status) ~ treat + age + I(2 * age), aliased = "I(2 * age)"),
    combination = list(f = Surv(tstart, tstop, status) ~ age + I(age + height) + height,
                       aliased = "height"),
    unused_level = list(f = Surv(tstart, tstop, status) ~ age + sex3, aliased = "sex3other"),
    empty_cell = list(f = Surv(tstart, tstop, status) ~ age + treat * arm, aliased = "treatrIFN-g:armb"),
    zero = list(f = Surv(tstart, tstop, status) ~ age + I(age * 0), aliased = "I(age * 0)"),
    strata = list(f = Surv(tstart, tstop, status) ~ age + treat + strata(treat), aliased = "treatrIFN-g"))
  for (nm in names(cases)) {
    cs <- cases[[nm]]
    ref <- suppressWarnings(survival::coxph(cs$f, data = cgd_alias, ties = "breslow"))
    expect_identical(names(which(is.na(coef(ref)))), cs$aliased, label = nm)
    ok <- !is.na(coef(ref))
    for (data in list(memory = cgd_alias, chunks = in_chunks(cgd_alias))) {
      expect_warning(fit <- ag_fit(cs$f, data = data, id = id), class = "mirvola_warning_aliased")
      expect_identical(names(which(fit$aliased)), cs$aliased, label = nm)
      expect_identical(names(coef(fit)), names(coef(ref)), label = nm)
      expect_true(all(is.na(coef(fit)[!ok])))
      expect_equal(coef(fit)[ok], coef(ref)[ok], tolerance = 1e-6, label = nm)
      expect_equal(unname(fit$var_model[ok, ok]), unname(ref$var[ok, ok]), tolerance = 1e-6, label = nm)
      expect_true(all(is.na(fit$var[!ok, ])))
      expect_true(fit$converged)
    }
  }
  fit <- suppressWarnings(ag_fit(cases$multiple$f, data = cgd_alias, id = id))
  expect_identical(summary(fit)$lr_test[["df"]], 2)
})

test_that("designs that only the dense routines fit are refused alike in memory and in chunks", {
  vc <- chunk_cohort()
  vc$subjects$sex2 <- 2 * vc$subjects$sex
  vc$subjects$flat <- 1
  ch <- visit_parts(vc, rep(1:3, length.out = nrow(vc$subjects)))
  ev <- expand_visits(vc$subjects$birth, vc$visits, window, nage = 36, peryear = 12, id = vc$subjects$id)
  for (fm in list(~ sex + group + sex2, ~ sex + flat)) {
    mem <- tryCatch(ag_fit(visit_design(ev, fm, data = vc$subjects)), error = identity)
    chk <- tryCatch(ag_fit(visit_chunks(ch$subjects, ch$visits, window, nage = 36, formula = fm)),
                    error = identity)
    expect_s3_class(mem, "error")
    expect_identical(class(chk), class(mem))
    expect_identical(conditionMessage(chk), conditionMessage(mem))
  }
  # the local fits cannot leave a coefficient out either
  f <- Surv(tstart, tstop, status) ~ treat + age + I(2 * age)
  mem <- tryCatch(lc_fit(f, data = cgd_alias, id = id, bandwidth = 60), error = identity)
  chk <- tryCatch(lc_fit(f, data = in_chunks(cgd_alias), id = id, bandwidth = 60), error = identity)
  expect_match(conditionMessage(mem), "collinear: 'I\\(2 \\* age\\)'")
  expect_identical(class(chk), class(mem))
  expect_identical(conditionMessage(chk), conditionMessage(mem))
  # a nearly collinear pair is no reason to refuse
  fit <- suppressWarnings(lc_fit(Surv(tstart, tstop, status) ~ age + age2, data = cgd_alias, id = id,
                                 bandwidth = 100, at = c(100, 200)))
  expect_s3_class(fit, "mirvola_lc")
})

# Each fitting path with a cap on its steps, and the steps it needs.
maxit_paths <- local({
  vc <- chunk_cohort()
  ch <- visit_parts(vc, rep(1:2, length.out = nrow(vc$subjects)))
  ev <- expand_visits(vc$subjects$birth, vc$visits, window, nage = 36, peryear = 12, id = vc$subjects$id)
  des <- visit_design(ev, ~ sex + group, data = vc$subjects)
  f <- Surv(tstart, tstop, status) ~ treat + age + inherit
  lcf <- Surv(tstart, tstop, status) ~ treat + age
  list(
    rows_memory = function(ctl) ag_fit(f, data = survival::cgd, id = id, control = ctl),
    rows_chunks = function(ctl) ag_fit(f, data = in_chunks(survival::cgd), id = id, control = ctl),
    dense_memory = function(ctl) ag_fit(des, control = ctl),
    dense_chunks = function(ctl) ag_fit(visit_chunks(ch$subjects, ch$visits, window, nage = 36,
                                                     formula = ~ sex + group), control = ctl),
    local_memory = function(ctl) lc_fit(lcf, data = survival::cgd, id = id, bandwidth = 100,
                                        at = c(100, 200, 300), control = ctl),
    local_chunks = function(ctl) lc_fit(lcf, data = in_chunks(survival::cgd), id = id, bandwidth = 100,
                                        at = c(100, 200, 300), control = ctl))
})

# Fit with warnings collected: list(fit, not_converged (count of warnings
# of the class)).
fit_counting <- function(run, ctl) {
  n <- 0L
  fit <- withCallingHandlers(run(ctl), mirvola_warning_convergence = function(w) {
    n <<- n + 1L
    invokeRestart("muffleWarning")
  })
  list(fit = fit, warned = n)
}

test_that("a fit stopped by maxit is flagged and warned of the same way on every path", {
  for (nm in names(maxit_paths)) {
    run <- maxit_paths[[nm]]
    full <- fit_counting(run, mirvola_control())
    expect_identical(full$warned, 0L, label = nm)
    needed <- max(full$fit$iterations)
    expect_gt(needed, 1L, label = nm)
    for (maxit in unique(c(1:3, needed - 1L, needed))) {
      r <- fit_counting(run, mirvola_control(maxit = maxit))
      stopped <- maxit < needed
      expect_identical(r$warned, as.integer(stopped), label = paste(nm, maxit))
      expect_identical(all(r$fit$converged), !stopped, label = paste(nm, maxit))
      if (!stopped) expect_equal(coef(r$fit), coef(full$fit), tolerance = 1e-12, label = nm)
    }
  }
})

test_that("the dense local fits report the grid times stopped by maxit", {
  d <- survival::cgd
  des <- counting_design(Surv(tstart, tstop, status) ~ treat + age, data = d, id = id)
  start <- lc_fit(des, bandwidth = 15)$constant
  run <- function(ctl) lc_fit(des, bandwidth = 15, init = start, control = ctl)
  full <- fit_counting(run, mirvola_control())
  expect_identical(full$warned, 0L)
  expect_true(all(full$fit$converged))
  for (maxit in 1:3) {
    capture.output(r <- fit_counting(run, mirvola_control(maxit = maxit)))
    expect_identical(r$warned, as.integer(any(!r$fit$converged)), label = maxit)
    # the grid times flagged are those whose estimate still moves with
    # more steps; the others are the converged fit's exactly
    moved <- rowSums(r$fit$coefficients != full$fit$coefficients) > 0
    expect_identical(moved, !r$fit$converged, label = maxit)
  }
  expect_gt(r$fit$not_converged, 0L)
  expect_lt(r$fit$not_converged, length(des$times))
})

test_that("s2_fit reports cycles stopped by maxit with the same class, not a last cycle that converged", {
  s <- Mirvola:::s2_simulate(n = 300L, nTime = 8L, seed = 2L)
  run <- function(ctl) s2_fit(s$event, s$risk, variance = "none", control = ctl)
  ctl <- function(maxit) mirvola_control(maxit = maxit, tol = 1e-6, s0shift = 1e-8)
  capture.output(full <- suppressWarnings(fit_counting(run, ctl(50L))))
  needed <- full$fit$cycles
  expect_true(full$fit$converged)
  expect_gt(needed, 3L)
  for (maxit in c(1:3, needed - 1L, needed)) {
    capture.output(r <- suppressWarnings(fit_counting(run, ctl(maxit))))
    stopped <- maxit < needed
    expect_identical(r$warned > 0L, stopped, label = maxit)
    expect_identical(r$fit$converged, !stopped, label = maxit)
  }
  expect_equal(r$fit$component1$coefficients, full$fit$component1$coefficients, tolerance = 1e-12)
})

test_that("the iteration driven from R by summed terms is the in-memory iteration", {
  # the compiled iteration fed from R (as over chunks) with the sums of the
  # whole data takes the same steps to the same estimate
  ns <- asNamespace("Mirvola")
  fr <- ns$rows_frame(Surv(tstart, tstop, status) ~ treat + age + inherit + strata(hos.cat),
                      quote(ag_fit(data = survival::cgd, id = id)), environment())
  ctl <- mirvola_control()
  for (ties in c("breslow", "efron")) {
    mem <- ns$rows_fit(fr$rows, ties = ties, control = ctl)
    fed <- ns$newton_over_sums(function(b) ns$rows_event_sums(fr$rows, b, ties), numeric(3), ties, ctl,
                               colnames(fr$rows$X))
    expect_equal(fed$coefficients, mem$coefficients, tolerance = 1e-12)
    expect_identical(fed[c("iterations", "halvings", "converged")], mem[c("iterations", "halvings", "converged")])
  }
  # a start whose likelihood is not finite is an error of `init`
  expect_error(ns$rows_fit(fr$rows, init = c(1e308, 0, 0)), "'init' gives a log likelihood that is not finite")
})
