# The R interface: designs from formulas, the fitted-model objects and their
# methods, and the checks of bad input.

test_that("ag_fit on cgd agrees with coxph: estimates, variances, likelihood, baseline", {
  pr <- cgd_pair()
  fit <- pr$fit
  cox <- pr$cox
  expect_lt(max_rel(coef(fit), coef(cox)), 1e-6)
  expect_identical(names(coef(fit)), names(coef(cox)))
  expect_lt(max_rel(vcov(fit, type = "model"), cox$naive.var), 1e-5)
  # Lin-Wei: coxph's robust variance with subjects as clusters
  expect_lt(max_rel(vcov(fit), cox$var), 1e-5)
  expect_lt(max_rel(fit$loglik, cox$loglik), 1e-8)
  bh <- survival::basehaz(survival::coxph(cgd_formula, data = survival::cgd, ties = "breslow"),
                          centered = FALSE)
  expect_lt(max_rel(fit$cumbase$cumhaz, bh$hazard[match(fit$cumbase$time, bh$time)]), 1e-6)
  # score residuals with the compensator: coxph's, added up per subject
  plain <- survival::coxph(cgd_formula, data = survival::cgd, ties = "breslow")
  sr <- rowsum(residuals(plain, type = "score"), survival::cgd$id)
  expect_lt(max_rel(fit$score_residuals, sr[rownames(fit$score_residuals), ], scale = 1), 1e-6)
  # they add up to the score, also away from the estimate (two steps only)
  early <- suppressWarnings(ag_fit(cgd_formula, data = survival::cgd, id = id,
                                   control = mirvola_control(maxit = 2)))
  expect_gt(max(abs(early$score)), 1e-3)
  expect_equal(unname(colSums(residuals(early, "score"))), unname(early$score), tolerance = 1e-10)
  expect_identical(c(fit$n_subjects, fit$n_events), c(128L, 76))
  expect_true(fit$converged)
  # the routine's event-part sandwich is a different, larger quantity
  ratio <- diag(vcov(fit, type = "eventpart")) / diag(vcov(fit))
  expect_true(all(ratio > 1.2 & ratio < 2.2))
})

test_that("Lin-Wei variance equals coxph's cluster variance on bladder2", {
  b <- survival::bladder2
  fit <- ag_fit(Surv(start, stop, event) ~ rx + number + size, data = b, id = id)
  cox <- survival::coxph(Surv(start, stop, event) ~ rx + number + size, data = b,
                         ties = "breslow", cluster = id)
  expect_lt(max_rel(coef(fit), coef(cox)), 1e-6)
  expect_lt(max_rel(vcov(fit), cox$var), 1e-5)
  expect_lt(max_rel(vcov(fit, type = "model"), cox$naive.var), 1e-5)
})

test_that("counting_design builds the grid, risk sets and events by hand", {
  des <- counting_design(Surv(start, stop, event) ~ x, data = tiny_rows(), id = id)
  expect_identical(des$times, c(2, 4, 5))
  expect_identical(des$ids, c("a", "b", "c"))
  # rows: grid times 2, 4, 5; columns: subjects a, b, c
  expect_identical(des$Y, rbind(c(1, 1, 1), c(1, 1, 1), c(1, 0, 1)))
  expect_identical(des$dNsub, rbind(c(1, 0, 1), c(0, 1, 0), c(0, 0, 0)))
  expect_identical(unname(des$Xsub[, 1]), c(1, 0, 2))
  expect_identical(colnames(des$X), "x")
  expect_output(print(des), "3 subjects, 3 events, 3 grid times, 1 covariates")
  # the formula interface and the vector interface agree (cgd, factors)
  d <- survival::cgd
  f <- counting_design(cgd_formula, data = d, id = id)
  v <- cgd_design()
  for (m in c("Xsub", "Y", "dNsub", "times")) expect_equal(unname(f[[m]]), unname(v[[m]]), info = m)
  # Surv(time, event): follow-up from 0
  r <- counting_design(Surv(stop, event) ~ x, data = tiny_rows()[c(1, 4, 5), ], id = id)
  expect_identical(r$Y[, 3], c(1, 1))
})

test_that("the design is built without a row loop: 50,000 subjects", {
  set.seed(1)
  n <- 50000
  d <- data.frame(id = rep(seq_len(n), each = 2), start = rep(c(0, 10), n),
                  stop = rep(c(10, 20), n) - rep(c(0, 1), n) * sample(0:5, 2 * n, TRUE),
                  event = rbinom(2 * n, 1, 0.3), x = rep(rnorm(n), each = 2))
  des <- counting_design(Surv(start, stop, event) ~ x, data = d, id = id)
  expect_equal(dim(des$Y), c(length(des$times), n))
  k <- 7
  expect_identical(des$Y[, k], as.numeric(des$times > 0 & des$times <= max(d$stop[d$id == k])))
  expect_equal(sum(des$dNsub), sum(d$event))
})

test_that("bad counting-process data give errors that name the subjects", {
  d <- tiny_rows()
  cases <- list(
    list(transform(d, stop = replace(stop, 4, -1)), "reversed intervals.*subject b"),
    list(transform(d, start = replace(start, 2, 1)), "overlapping intervals.*subject a"),
    list(transform(d, stop = replace(stop, 5, 1), event = replace(event, 5, 1)),
         "events outside follow-up.*subject c"),
    list(transform(d, x = replace(x, 2, 3)), "covariates change.*subject a"),
    list(transform(d, event = replace(event, 1, 0.5)), "not whole numbers.*subject a", counts = TRUE),
    list(transform(d, event = replace(event, 1, -1)), "negative event counts.*subject a", counts = TRUE))
  for (cs in cases)
    expect_match(error_of(counting_design(Surv(start, stop, event) ~ x, data = cs[[1]], id = id,
                                          counts = isTRUE(cs$counts))),
                 cs[[2]])
  many <- data.frame(id = 1:8, start = 1, stop = 0, event = 0, x = 1:8)
  expect_match(error_of(counting_design(Surv(start, stop, event) ~ x, data = many, id = id)),
               "subjects 1, 2, 3, 4, 5 and 3 more")
  expect_match(error_of(counting_design(Surv(start, stop, event) ~ x, data = d)), "'id' is missing")
  expect_match(error_of(counting_design(~ x, data = d, id = id)), "'formula'")
  expect_match(error_of(counting_design(Surv(start, stop, event) ~ x, data = d, id = 1:3)),
               "'id' must have one element per row")
  expect_identical(counting_design(Surv(start, stop, event) ~ x, data = d, id = "id")$ids,
                   c("a", "b", "c"))
  expect_match(error_of(ag_design(d$start, d$stop, d$event[-1], d$id, d$x)), "'event' must have length 5")
  expect_match(error_of(ag_design(d$start, d$stop, d$event, d$id, cbind(d$x, NA))), "'X' has missing")
  expect_match(error_of(ag_design(as.character(d$start), d$stop, d$event, d$id, d$x)),
               "'start' must be numeric")
})

test_that("missing values drop rows as na.action says, and are counted", {
  d <- survival::cgd
  d$age[c(3, 10)] <- NA
  fit <- ag_fit(cgd_formula, data = d, id = id)
  expect_identical(fit$n_dropped, 2L)
  cox <- survival::coxph(cgd_formula, data = d, ties = "breslow", cluster = id)
  expect_lt(max_rel(coef(fit), coef(cox)), 1e-6)
  expect_output(print(fit), "2 rows dropped")
  expect_match(error_of(ag_fit(cgd_formula, data = d, id = id, na.action = na.fail)), "missing values")
  d2 <- survival::cgd
  d2$id[5] <- NA
  expect_identical(counting_design(cgd_formula, data = d2, id = id)$n_dropped, 1L)
})

test_that("fitting arguments and designs are checked before the routine runs", {
  d <- survival::cgd
  f <- Surv(tstart, tstop, status) ~ treat + age
  cases <- list(
    list(quote(mirvola_control(maxit = 0)), "'maxit' must be at least 1"),
    list(quote(mirvola_control(maxit = 2.5)), "'maxit' must be a whole number"),
    list(quote(mirvola_control(tol = -1)), "'tol' must be above 0"),
    list(quote(mirvola_control(tol = 5)), "'tol' must be"),
    list(quote(mirvola_control(tol = NA_real_)), "'tol' must be a single number"),
    list(quote(mirvola_control(s0shift = -1)), "'s0shift' must be at least 0"),
    list(quote(ag_fit(f, d, id, control = list(maxiter = 3))), "'control' has unknown settings: maxiter"),
    list(quote(ag_fit(f, d, id, init = 1)), "'init' must have length 2"),
    list(quote(ag_fit(counting_design(f, d, id = id), init = c(0, 1))), "'init' must not have zeros"),
    list(quote(ag_fit(f, d, id, init = c(NA, 1))), "'init' has missing"),
    list(quote(ag_fit(counting_design(Surv(tstart, tstop, status) ~ treat + I(2 * age) + age, d, id = id))),
         "collinear.*'age'"),
    list(quote(ag_fit(counting_design(Surv(tstart, tstop, status) ~ treat + I(age * 0), d, id = id))),
         "does not vary"),
    list(quote(ag_fit(f, d, id, se = "sandwich")), "'se' must be one of"),
    list(quote(ag_fit(f, as.list(d), id)), "'data' must be a data frame"))
  for (cs in cases) expect_match(error_of(eval(cs[[1]])), cs[[2]], info = deparse(cs[[1]]))

  des <- counting_design(f, data = d, id = id)
  bad <- list(
    list(replace(des, "times", list(rev(des$times))), "'times' must be sorted"),
    list(replace(des, "times", list(replace(des$times, 2, des$times[1]))), "'times' has duplicated"),
    list(replace(des, "Y", list(des$Y[-1, ])), "'Y' must be"),
    list(replace(des, "dNsub", list(replace(des$dNsub, 1, NA))), "'dNsub' has missing"),
    list(replace(des, "dNsub", list(des$dNsub + 1)), "events outside follow-up"))
  for (cs in bad) expect_match(error_of(ag_fit(cs[[1]])), cs[[2]])
})

test_that("non-convergence is an R warning", {
  expect_warning(capture.output(fit <- ag_fit(cgd_formula, data = survival::cgd, id = id,
                                              control = mirvola_control(maxit = 3))),
                 "did not converge in maxit = 3")
  expect_false(fit$converged)
  expect_identical(fit$iterations, 3L)
})

test_that("methods of the constant fit return the fit's numbers", {
  fit <- cgd_pair()$fit
  b <- coef(fit)
  s <- sqrt(diag(vcov(fit)))
  sm <- summary(fit)
  tab <- sm$coefficients
  expect_identical(tab[, "coef"], b)
  expect_identical(unname(tab[, "robust se"]), unname(s))
  expect_identical(unname(tab[, "se(coef)"]), unname(sqrt(diag(fit$var_model))))
  expect_equal(tab[, "z"], b / s)
  expect_equal(tab[, "Pr(>|z|)"], 2 * pnorm(-abs(b / s)))
  expect_output(print(sm), "'robust se': Lin-Wei cluster-robust variance.*z and p use 'robust se'")
  smm <- summary(fit, se = "model")
  expect_equal(smm$coefficients[, "z"], b / sqrt(diag(fit$var_model)))
  expect_output(print(smm), "z and p use 'se\\(coef\\)'")
  # every SE column is labelled by its own variance: the event-part one is
  # not called robust
  sme <- summary(fit, se = "eventpart")
  expect_identical(colnames(sme$coefficients),
                   c("coef", "exp(coef)", "se(coef)", "robust se", "event-part se", "z", "Pr(>|z|)"))
  expect_identical(unname(sme$coefficients[, "robust se"]), unname(s))
  expect_identical(unname(sme$coefficients[, "event-part se"]), unname(sqrt(diag(fit$var_eventpart))))
  expect_output(print(sme), "'event-part se': event-part sandwich.*z and p use 'event-part se'")
  expect_output(print(fit), "robust se: Lin-Wei")
  ci <- confint(fit, "age", level = 0.9)
  expect_equal(unname(ci[1, ]), unname(b["age"] + c(-1, 1) * qnorm(0.95) * s["age"]))
  expect_identical(dimnames(ci), list("age", c("5 %", "95 %")))
  expect_equal(confint(fit, 1, type = "model")[1, 2],
               unname(b[1] + qnorm(0.975) * sqrt(fit$var_model[1, 1])))
  expect_identical(nobs(fit), 76)
  td <- tidy(fit, conf.int = TRUE)
  expect_identical(td$term, names(b))
  expect_equal(td$std.error, unname(sqrt(diag(fit$var_model))))
  expect_equal(td$robust.se, unname(s))
  expect_equal(td$conf.high, unname(confint(fit)[, 2]))
  gl <- glance(fit)
  expect_identical(c(gl$n.subjects, gl$nevent), c(128L, 76))
  expect_equal(gl$statistic.log, 2 * (fit$loglik[["fit"]] - fit$loglik[["null"]]))
  expect_output(print(fit), "128 subjects, 76 events")
  on_null_device(expect_identical(plot(fit), fit))
  expect_match(error_of(confint(fit, "nope")), "'parm'")
  expect_match(error_of(vcov(fit, type = "hc0")), "'type' must be one of")
})

test_that("lc_fit with the grid-point box kernel reproduces the compiled routine on a dense design", {
  f <- Surv(tstart, tstop, status) ~ treat + age + inherit
  d <- survival::cgd
  ctl <- mirvola_control(tol = 1e-12)
  fit <- lc_fit(f, data = d, id = id, bandwidth = 15, kernel = "gridbox", se = "eventpart",
                ties = "breslow", range = c(50, 300), control = ctl)
  des <- counting_design(f, data = d, id = id)
  nT <- length(des$times)
  pts <- range(which(des$times >= 50 & des$times <= 300))
  inside <- seq(pts[1], pts[2])
  dense <- lc_fit(des, bandwidth = 15, kernel = "gridbox", se = "eventpart", range = c(50, 300),
                  control = ctl)
  r <- getLCcoh(matrix(dense$constant, nT, 3, byrow = TRUE), des$Xsub, des$X, matrix(0), des$Y, 0,
                50L, 1e-12, nT, rep(15, nT), pts[1], pts[2], 1L, nrow(des$Xsub), des$dNsub)
  # the interface scales the covariates before the routine: equal to rounding
  expect_equal(unname(dense$coefficients), r[[1]], tolerance = 1e-10)
  expect_equal(fit$times, des$times[inside])
  expect_equal(unname(fit$coefficients), r[[1]][inside, ], tolerance = 1e-9)
  expect_equal(unname(fit$se), sqrt(r[[2]][inside, ]), tolerance = 1e-9)
  # every event time takes the coefficients of the nearest fitted time, as
  # the routine's fill outside the range
  expect_equal(fit$cumbase$cumhaz, drop(r[[3]]), tolerance = 1e-9)
  expect_identical(colnames(coef(fit)), colnames(des$X))
  # one half-width recycled is the same as a vector of them
  vec <- lc_fit(f, data = d, id = id, bandwidth = rep(15, length(inside)), kernel = "gridbox",
                se = "eventpart", ties = "breslow", range = c(50, 300), control = ctl)
  expect_identical(vec$coefficients, fit$coefficients)
  # a dense design takes only what the routine computes
  expect_identical(lc_fit(des, bandwidth = 15, range = c(50, 300), control = ctl)$coefficients,
                   dense$coefficients)
  expect_match(error_of(lc_fit(des, bandwidth = 15, kernel = "uniform")),
               "'kernel' must be \"gridbox\" for a dense design")
  expect_match(error_of(lc_fit(des, bandwidth = 15, se = "robust")), "'se' must be \"eventpart\"")
  expect_match(error_of(lc_fit(des, bandwidth = 15, ties = "efron")), "'ties' must be \"breslow\"")
})

test_that("lc_fit methods give the curves, pointwise limits and tables for every se type", {
  fit <- lc_fit(Surv(tstart, tstop, status) ~ treat + age, data = survival::cgd, id = id,
                bandwidth = 60, range = c(30, 250))
  k <- 5
  for (se in c("robust", "model", "eventpart")) {
    s <- fit$se_all[[se]]
    ci <- confint(fit, level = 0.9, se = se)
    expect_equal(ci[k, "age", ], c(lower = -1, upper = 1) * qnorm(0.95) * s[k, "age"] +
                   fit$coefficients[k, "age"], info = se)
    expect_identical(attr(ci, "se_type"), se)
    expect_equal(vcov(fit, se = se), s^2, ignore_attr = TRUE)
    td <- tidy(fit, conf.int = TRUE, se = se)
    row <- td[td$term == "age" & td$time == fit$times[k], ]
    expect_equal(c(row$estimate, row$std.error), unname(c(fit$coefficients[k, 2], s[k, 2])), info = se)
    sm <- summary(fit, times = fit$times[k], se = se)
    expect_equal(sm$coefficients$z, unname(fit$coefficients[k, ] / s[k, ]), info = se)
    expect_output(print(sm), variance_label(fit, se), fixed = TRUE)
  }
  # the three differ: they are different variances
  expect_true(all(abs(fit$se_all$robust / fit$se_all$model - 1) > 1e-6))
  expect_identical(fit$se, fit$se_all$robust)
  expect_output(print(fit), "epanechnikov kernel, half-width 60 \\(time units\\)")
  expect_output(print(fit), "Pointwise standard errors: robust")
  gl <- glance(fit)
  expect_identical(c(gl$n.times, gl$bandwidth.min, gl$not.converged), c(nrow(coef(fit)), 60, 0))
  expect_identical(gl$se.type, "robust")
  expect_identical(nobs(fit), 76)
  on_null_device({
    expect_identical(plot(fit), fit)
    expect_identical(plot(fit, se = "model"), fit)
    expect_identical(plot(fit, bands = "simultaneous", B = 100), fit)
    expect_identical(plot(fit, which = "baseline"), fit)
  })
  # any time: the nearest grid time, said so
  between <- mean(fit$times[k + 0:1]) - 0.1
  expect_message(sm2 <- summary(fit, times = c(between, 1)),
                 paste0("times ", format(between), ", 1 are not grid times.*nearest grid times ",
                        format(fit$times[k]), ", ", format(fit$range[1])))
  expect_identical(unique(sm2$coefficients$time), c(fit$range[1], fit$times[k]))
  expect_match(error_of(summary(fit, times = NA)), "'times' has missing")
  expect_match(error_of(plot(fit, terms = "sex")), "'terms'")
  expect_match(error_of(plot(fit, which = "cv")), "'which'")
  expect_match(error_of(vcov(fit, se = "hc0")), "'se' must be one of")
  expect_match(error_of(confint(fit, se = "sandwich")), "'se' must be one of")
})

test_that("lc_fit refuses bad bandwidths, kernels, se types, ranges and starting values", {
  f <- Surv(tstart, tstop, status) ~ treat + age
  d <- survival::cgd
  cases <- list(
    list(quote(lc_fit(f, d, id)), "'bandwidth' is missing"),
    list(quote(lc_fit(f, d, id, bandwidth = 0)), "'bandwidth' must be positive"),
    list(quote(lc_fit(f, d, id, bandwidth = -3)), "'bandwidth' must be positive"),
    list(quote(lc_fit(f, d, id, bandwidth = NA)), "'bandwidth' has missing"),
    list(quote(lc_fit(f, d, id, bandwidth = Inf)), "'bandwidth' has infinite"),
    list(quote(lc_fit(f, d, id, bandwidth = c(30, 40))), "'bandwidth' must have length 1 or 70"),
    list(quote(lc_fit(f, d, id, bandwidth = "5")), "'bandwidth' must be numeric"),
    list(quote(lc_fit(f, d, id, bandwidth = 0.5)), "'bandwidth' 0.5 leaves 1 event time in the window of time 4"),
    list(quote(lc_fit(f, d, id, bandwidth = 1, kernel = "gridbox")), "'bandwidth' 1 leaves 1 event time"),
    list(quote(lc_fit(f, d, id, bandwidth = 2.5, kernel = "gridbox")), "'bandwidth' must be whole numbers"),
    list(quote(lc_fit(f, d, id, bandwidth = "cv", kernel = "gridbox")), "'bandwidth' \"cv\" needs a kernel in time units"),
    list(quote(lc_fit(f, d, id, bandwidth = 50, kernel = "gauss")), "'kernel' must be one of"),
    list(quote(lc_fit(f, d, id, bandwidth = 50, se = "naive")), "'se' must be one of"),
    list(quote(lc_fit(f, d, id, bandwidth = 50, range = c(300, 100))), "'range' must be increasing"),
    list(quote(lc_fit(f, d, id, bandwidth = 50, range = c(1000, 2000))), "'range' holds no grid time"),
    list(quote(lc_fit(f, d, id, bandwidth = 50, at = c(-5, 100))), "'at' must lie within the event times"),
    list(quote(lc_fit(f, d, id, bandwidth = 5, at = 100.5, kernel = "gridbox")), "'at' must be event times"),
    list(quote(lc_fit(f, d, id, bandwidth = 50, init = c(1, 2, 3))), "'init' must have length 2"),
    list(quote(lc_fit(f, d, id, bandwidth = 50, control = mirvola_control(s0shift = 1))), "'control' s0shift"))
  for (cs in cases) expect_match(error_of(eval(cs[[1]])), cs[[2]], info = deparse(cs[[1]]))
})

test_that("lc_fit reports non-convergence from its own status at every maxit", {
  f <- Surv(tstart, tstop, status) ~ treat + age
  for (maxit in 1:3) {
    expect_warning(fit <- lc_fit(f, data = survival::cgd, id = id, bandwidth = 80,
                                 control = mirvola_control(maxit = maxit)),
                   sprintf("did not converge in maxit = %d steps at [0-9]+ of 70 fitted times", maxit))
    expect_identical(fit$not_converged, sum(!fit$converged))
    expect_gt(fit$not_converged, 0)
    expect_true(all(fit$iterations[!fit$converged] == maxit))
  }
  expect_no_warning(fit <- lc_fit(f, data = survival::cgd, id = id, bandwidth = 80))
  expect_identical(fit$not_converged, 0L)
})

test_that("s2_fit names the routines' results and passes the same inputs", {
  s <- Mirvola:::s2_simulate(n = 600L, nTime = 10L, seed = 3L)
  e <- s$event
  nT <- 10L
  init <- list(beta1 = c(0.1, 0.1), beta2 = c(0.2, 0.1), dL1 = rep(0.05, nT), dL2 = rep(0.1, nT))
  # One cycle of one Newton step each: the interface's own cycles and the
  # routines' compute the same, whatever their stop rules.
  one <- mirvola_control(maxit = 1, tol = 1e-6, s0shift = 1e-8)
  fit <- suppressWarnings(s2_fit(e, s$risk, init = init, variance = "event-sandwich",
                                 control = one))
  r <- getAG1cohS2(init$beta1, init$beta2, init$dL1, init$dL2, e$Xsub, s$risk$X, e$shareAll,
                   e$share1, s$risk$Y, 1e-8, 1L, 1e-6, nT, e$dNsub, e$resolved, e$eventPt,
                   e$switchPt, 1L, nrow(e$Xsub), 0L, 0L)
  expect_identical(unname(fit$component1$coefficients), drop(r[[1]]))
  expect_identical(unname(fit$component2$coefficients), drop(r[[2]]))
  expect_identical(fit$component2$cumbase$cumhaz, drop(r[[4]]))
  expect_identical(unname(fit$component1$var), r[[5]])
  expect_identical(fit$share2, r[[10]])
  expect_identical(fit$cycles, r[[15]])
  expect_identical(names(coef(fit)), c("component1:x1", "component1:x2", "component2:x1", "component2:x2"))
  expect_equal(sqrt(diag(vcov(fit))), tidy(fit)$std.error, ignore_attr = TRUE)
  expect_identical(vcov(fit)[1:2, 3:4], matrix(0, 2, 2), ignore_attr = TRUE)
  # one coefficient vector for both components
  same <- suppressWarnings(s2_fit(e, s$risk, init = init, same_beta = TRUE, variance = "none"))
  expect_identical(same$component1$coefficients, same$component2$coefficients)
  # time-varying: the ten-element result, named
  tv <- suppressWarnings(s2_fit(e, s$risk, type = "time-varying", bandwidth = 4, range2 = c(2, 10),
                                init = init, control = one))
  r <- getLCcohS2(matrix(init$beta1, nT, 2, byrow = TRUE), matrix(init$beta2, nT, 2, byrow = TRUE),
                  init$dL1, init$dL2, e$Xsub, s$risk$X, e$shareAll, e$share1, s$risk$Y, 1e-8, 1L,
                  1e-6, nT, e$dNsub, e$resolved, e$eventPt, e$switchPt, rep(4, nT), 1L, nT, 2L, nT,
                  0L, 0L)
  expect_identical(unname(tv$component2$coefficients), r[[2]])
  expect_identical(tv$Y1, r[[7]])
  expect_identical(tv$r2, drop(r[[10]]))
  expect_identical(dim(coef(tv)), c(nT, 4L))
  on_null_device({
    expect_identical(plot(fit), fit)
    expect_identical(plot(tv, which = "coefficients"), tv)
  })
  expect_output(print(fit), "share-weighted event-part sandwich")
})

test_that("s2_fit checks the samples and settings", {
  s <- Mirvola:::s2_simulate(n = 300L, nTime = 8L, seed = 2L)
  e <- s$event
  k <- which(e$resolved == 0)[1]
  cases <- list(
    list(quote(s2_fit(e, s$risk, control = mirvola_control(s0shift = 0))), "positive s0shift"),
    list(quote(s2_fit(e, list(X = s$risk$X, Y = s$risk$Y[-1, ]))), "'risk\\$Y' must have 8 rows"),
    list(quote(s2_fit(replace(e, "share1", list(e$share1 * 2 + 0.1)), s$risk)), "'event\\$share1' must lie between"),
    list(quote(s2_fit(replace(e, "eventPt", list(replace(e$eventPt, k, 9))), s$risk)),
         sprintf("'event\\$eventPt' must be a whole grid point from 1 to 8 .*subject %d", k)),
    list(quote(s2_fit(replace(e, "resolved", list(e$resolved * 2)), s$risk)), "'event\\$resolved' must be 0 or 1"),
    list(quote(s2_fit(replace(e, "dNsub", list(e$dNsub[, -1])), s$risk)), "'risk\\$Y' must have 7 rows"),
    list(quote(s2_fit(e, s$risk, bandwidth = 3)), "type = \"time-varying\" only"),
    list(quote(s2_fit(e, s$risk, type = "time-varying")), "'bandwidth' is missing"),
    list(quote(s2_fit(e, s$risk, type = "time-varying", bandwidth = 0)), "'bandwidth' must be at least 1"),
    list(quote(s2_fit(e, s$risk, times = 8:1)), "'times' must be sorted"),
    list(quote(s2_fit(e, s$risk, init = list(beta1 = c(0, 1)))), "'init\\$beta1' must not have zeros"),
    list(quote(s2_fit(e, s$risk, init = list(b1 = 1))), "'init' must be a list"),
    list(quote(s2_fit(e, s$risk, same_beta = NA)), "'same_beta' must be TRUE or FALSE"))
  for (cs in cases) expect_match(error_of(eval(cs[[1]])), cs[[2]], info = deparse(cs[[1]]))
  w <- capture_warnings(out <- capture.output(
    fit <- s2_fit(e, s$risk, variance = "none",
                  control = mirvola_control(maxit = 3, tol = 1e-12, s0shift = 1e-8))))
  expect_match(w, "cycles did not converge in maxit = 3", all = FALSE)
  expect_identical(out, character(0))   # status as data, nothing on the console
})

test_that("expand_visits groups visits itself and agrees with getmoredata", {
  vc <- visitcohort
  s <- vc$subjects[1:40, ]
  v <- vc$visits[vc$visits$id %in% s$id, ]
  v <- v[!(v$id == 7), ]  # subject 7 without visits
  set.seed(5)
  shuffled <- v[sample(nrow(v)), ]
  ev <- expand_visits(s$birth, shuffled, c(vc$start, vc$end), nage = 60, peryear = 12, id = s$id)
  nvt <- tabulate(match(v$id, s$id), nrow(s))
  p1 <- cumsum(c(1, head(nvt, -1)))
  p1[nvt == 0] <- 1
  r <- getmoredata(s$birth, vc$start, vc$end, v$date, p1, nrow(s), nrow(v), 60L, nvt, 12L)
  expect_identical(unname(ev$visits), r[[1]])
  expect_identical(unname(ev$atrisk), r[[2]])
  expect_identical(unname(ev$atrisk1st[-7, ]), r[[4]][-7, ])
  # no visits: under observation until the first visit = under observation
  expect_identical(ev$atrisk1st["7", ], ev$atrisk["7", ])
  expect_gt(sum(ev$atrisk["7", ]), 0)
  expect_identical(ev$visit_period, drop(r[[3]])[match(rownames(shuffled), rownames(v))])
  expect_identical(dimnames(ev$visits), list(as.character(s$id), paste0(0:59, "-", 1:60, "m")))
  # Dates give the same tables as day numbers
  dd <- expand_visits(as.Date(s$birth, origin = "1970-01-01"), transform(shuffled, date = as.Date(date, origin = "1970-01-01")),
                      as.Date(c(vc$start, vc$end), origin = "1970-01-01"), nage = 60, peryear = 12, id = s$id)
  expect_identical(dd$visits, ev$visits)
  # long form
  long <- as.data.frame(ev)
  expect_identical(nrow(long), 40L * 60L)
  row <- long[long$id == 3 & long$period == "30-31m", ]
  expect_identical(c(row$visits, row$atrisk, row$atrisk1st),
                   unname(c(ev$visits["3", 31], ev$atrisk["3", 31], ev$atrisk1st["3", 31])))
  expect_equal(row$age, 31 / 12)
  expect_true(all(as.data.frame(ev, observed = TRUE)$atrisk == 1))
  expect_output(print(ev), sprintf("40 subjects x 60 age periods \\(12 per year\\)\n%d visit records: 0 outside the window, 0 duplicate\\(s\\) counted once, %d past the last age period\n%.1f visits",
                                   nrow(v), nrow(v) - sum(ev$visits), sum(ev$visits)))
})

test_that("expand_visits with birth intervals averages draws like getmoredataComb2", {
  vc <- visitcohort
  # born from 2009 on: observed from birth, some past 48 months
  s <- vc$subjects[vc$subjects$birth >= as.numeric(as.Date("2009-01-01")), ][1:30, ]
  v <- unique(vc$visits[vc$visits$id %in% s$id, ])
  set.seed(11)
  ev <- suppressWarnings(expand_visits(s[, c("birthlow", "birthhigh")], v[rev(seq_len(nrow(v))), ],
                                       c(vc$start, vc$end), nage = 48, peryear = 12, id = s$id,
                                       draws = 4))
  nvt <- tabulate(match(v$id, s$id), nrow(s))
  set.seed(11)
  # one period more than asked for; the visits after period 48 collect in it
  out <- capture.output(r <- getmoredataComb2(s$birthlow, s$birthhigh, vc$start, vc$end, v$date,
                                              cumsum(c(1, head(nvt, -1))), 4L, nrow(s), nrow(v), 49L,
                                              nvt, 12L))
  expect_identical(unname(ev$visits), r[[1]][, 1:48])
  expect_identical(unname(ev$atrisk), r[[2]][, 1:48])
  expect_identical(unname(ev$atrisk1st), r[[4]][, 1:48])
  expect_gt(sum(r[[1]][, 49]), 0)
  expect_identical(ev$draws, 4)
  des <- visit_design(ev, ~ sex + group, data = s)
  kept <- match(des$periods, ev$periods)
  expect_identical(unname(des$dNsub), r[[5]][, kept])
  expect_identical(des$Y, t(unname(r[[2]][, kept])))
  expect_equal(des$times, kept / 12)
  d1 <- visit_design(ev, ~ sex, data = s, first_visit = TRUE, periods = 1:24)
  expect_identical(colnames(d1$X), "sex")
  expect_true(all(rowSums(d1$dNsub) <= 1))
})

test_that("expand_visits and visit_design check their input", {
  vc <- visitcohort
  s <- vc$subjects[1:5, ]
  v <- vc$visits[vc$visits$id %in% s$id, ]
  w <- c(vc$start, vc$end)
  ev <- expand_visits(s$birth, v, w, 24, 12, id = s$id)
  cases <- list(
    list(quote(expand_visits(s$birth, rbind(v, data.frame(id = 99, date = 12000)), w, 24, 12, id = s$id)),
         "'visits\\$id' has subjects not in 'id': 99"),
    list(quote(expand_visits(s$birth, transform(v, date = replace(date, 1, s$birth[1] - 3)), w, 24, 12, id = s$id)),
         "visits on or before the birth date for subject 1"),
    list(quote(expand_visits(s$birth, v, rev(w), 24, 12, id = s$id)), "'window' must start on or before its end"),
    list(quote(expand_visits(as.Date(s$birth, origin = "1970-01-01"), v, w, 24, 12, id = s$id)), "'window' must be Dates like birth"),
    list(quote(expand_visits(s$birth, v, w, 0, 12, id = s$id)), "'nage' must be at least 1"),
    list(quote(expand_visits(s$birth, v, w, 24, 2.5, id = s$id)), "'peryear' must be a whole number"),
    list(quote(expand_visits(s[, c("birthlow", "birthhigh")], v, w, 24, 12, id = s$id)), "'draws' is needed"),
    list(quote(expand_visits(s$birth, v, w, 24, 12, id = s$id, draws = 3)), "'draws' applies to birth-date intervals"),
    list(quote(expand_visits(replace(s$birth, 2, NA), v, w, 24, 12, id = s$id)), "'birth' has missing"),
    list(quote(expand_visits(s$birth, v, w, 24, 12, id = c(1, 1, 2, 3, 4))), "'id' has duplicated"),
    list(quote(expand_visits(s$birth, v[, "date", drop = FALSE], w, 24, 12)), "'visits' must be a data frame with columns"),
    list(quote(visit_design(ev, ~ sex, data = s[-2, ])), "no covariates in 'data' for subject 2"),
    list(quote(visit_design(ev, y ~ sex, data = s)), "one-sided formula"),
    list(quote(visit_design(ev, ~ sex, data = s, periods = c(3, 2))), "'periods' must be increasing"))
  for (cs in cases) expect_match(error_of(eval(cs[[1]])), cs[[2]], info = deparse(cs[[1]]))
})
