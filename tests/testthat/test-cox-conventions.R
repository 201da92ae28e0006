# Conventions of coxph around the fit: which rows the sub-models of anova()
# use, safe prediction of data-dependent bases, and times equal up to
# rounding.

lung_rows <- function() {
  d <- survival::lung
  d$id <- seq_len(nrow(d))
  d$event <- d$status - 1
  d
}

test_that("anova() refits the sub-models on the full model's rows, keeping its offset", {
  d <- lung_rows()
  # meal.cal is missing on 47 rows that the earlier terms would use
  cases <- list(
    na = list(f = Surv(time, event) ~ age + sex + ph.karno + meal.cal,
              fc = Surv(time, status) ~ age + sex + ph.karno + meal.cal, data = d, ties = "breslow"),
    strata_efron = list(f = Surv(time, event) ~ age + wt.loss + strata(sex) + ph.ecog,
                        fc = Surv(time, status) ~ age + wt.loss + strata(sex) + ph.ecog,
                        data = d, ties = "efron"))
  for (cs in cases) {
    fit <- ag_fit(cs$f, data = cs$data, id = id, ties = cs$ties)
    a <- anova(fit)
    ac <- anova(survival::coxph(cs$fc, data = cs$data, ties = cs$ties))
    expect_equal(rownames(a), rownames(ac))
    expect_lt(max(abs(a$loglik - ac$loglik)), 1e-6)
    expect_lt(max(abs(a$Chisq - ac$Chisq), na.rm = TRUE), 1e-5)
    expect_true(all(a$Chisq[-1] >= 0))
  }
  # anova.coxph itself fails with an offset: the sub-models are coxph fits
  # with the offset kept, on the complete rows
  o <- survival::ovarian
  o$id <- seq_len(nrow(o))
  o$off <- o$age / 50
  o$ecog.ps[3] <- NA
  fit <- ag_fit(Surv(futime, fustat) ~ rx + offset(off) + ecog.ps, data = o, id = id)
  a <- anova(fit)
  oc <- o[!is.na(o$ecog.ps), ]
  ll <- c(survival::coxph(Surv(futime, fustat) ~ rx + offset(off), oc, ties = "breslow")$loglik,
          survival::coxph(Surv(futime, fustat) ~ rx + offset(off) + ecog.ps, oc, ties = "breslow")$loglik[2])
  expect_lt(max(abs(a$loglik - ll)), 1e-7)
})

test_that("predict() with poly(), scale() and ns() keeps the fit's bases (safe prediction)", {
  d <- lung_rows()
  f <- Surv(time, event) ~ poly(age, 2) + scale(ph.karno) + splines::ns(wt.loss, 3) + strata(sex)
  fit <- ag_fit(f, data = d, id = id)
  cox <- survival::coxph(update(f, Surv(time, status) ~ .), data = d, ties = "breslow", cluster = id)
  # a few rows: the bases computed on them alone would differ
  nd <- d[c(2:6, 14), ]
  for (type in c("lp", "risk", "expected")) {
    p <- predict(fit, nd, type = type, se.fit = TRUE)
    pc <- predict(cox, nd, type = type, se.fit = TRUE)
    expect_lt(max(abs(p$fit - pc$fit)), 1e-6, label = type)
    expect_lt(max(abs(p$se.fit - pc$se.fit)), 1e-6, label = type)
  }
  # predictions of the fit's own rows given as new data are its own
  own <- d[complete.cases(d[c("age", "ph.karno", "wt.loss")]), ]
  expect_equal(unname(predict(fit, own, reference = "sample")),
               unname(predict(fit, reference = "sample")), tolerance = 1e-10)
})

test_that("times equal up to rounding are merged as coxph and survfit do, unless timefix = FALSE", {
  # two event times 2 and sqrt(2)^2, which differ in the last bits
  d <- data.frame(id = 1:6, start = 0, stop = c(1, 2, sqrt(2)^2, 3, 4, 5),
                  event = c(1, 1, 1, 0, 1, 1), x = c(0.5, 1.2, -0.3, 0.8, -1, 0.1))
  expect_false(d$stop[2] == d$stop[3])
  for (ties in c("breslow", "efron")) {
    fit <- ag_fit(Surv(start, stop, event) ~ x, data = d, id = id, ties = ties)
    cox <- survival::coxph(Surv(start, stop, event) ~ x, data = d, ties = ties)
    expect_lt(abs(coef(fit) - coef(cox)), 1e-7)
    expect_lt(abs(fit$loglik[2] - cox$loglik[2]), 1e-8)
    expect_equal(nrow(fit$cumbase), 4L)
    raw <- ag_fit(Surv(start, stop, event) ~ x, data = d, id = id, ties = ties, timefix = FALSE)
    coxr <- survival::coxph(Surv(start, stop, event) ~ x, data = d, ties = ties, timefix = FALSE)
    expect_lt(abs(coef(raw) - coef(coxr)), 1e-7)
    expect_equal(nrow(raw$cumbase), 5L)
  }
  m <- mcf(Surv(start, stop, event) ~ 1, data = d, id = id)
  sf <- survival::survfit(Surv(start, stop, event) ~ 1, data = d, id = id)
  expect_equal(m$curves$time, sf$time[sf$n.event > 0])
  expect_equal(nrow(mcf(Surv(start, stop, event) ~ 1, data = d, id = id, timefix = FALSE)$curves), 5L)
  # a row whose start and stop merge
  bad <- d
  bad$start[5] <- 4 * (1 - 1e-12)
  expect_match(error_of(ag_fit(Surv(start, stop, event) ~ x, data = bad, id = id)), "'timefix'")
  expect_match(error_of(ag_fit(Surv(start, stop, event) ~ x, data = d, id = id, timefix = NA)),
               "'timefix' must be TRUE or FALSE")
})

test_that("constancy_test() gives no test for a covariate the local fits often do not identify", {
  # three subjects of cgd are on steroids: the windows miss them at the edges
  fit <- suppressWarnings(lc_fit(Surv(tstart, tstop, status) ~ treat + steroids, data = survival::cgd,
                                 id = id, bandwidth = 80))
  share <- colMeans(!fit$identified)
  expect_gt(share[2], 0.1)
  expect_warning(ct <- constancy_test(fit, B = 200, seed = 1), class = "mirvola_unidentified_covariate")
  expect_true(is.na(ct$p.value[2]) && is.na(ct$statistic[2]))
  expect_false(is.na(ct$p.value[1]))
  expect_equal(ct$unidentified, unname(share))
  w <- tryCatch(constancy_test(fit, B = 200, seed = 1), warning = identity)
  expect_identical(w$terms, "steroids")
  # a looser limit tests it, with the same draws for the other covariate
  loose <- constancy_test(fit, B = 200, seed = 1, max_unidentified = 0.5)
  expect_false(is.na(loose$p.value[2]))
  expect_identical(loose$p.value[1], ct$p.value[1])
  expect_match(error_of(constancy_test(fit, max_unidentified = 2)), "'max_unidentified' must be")
})

test_that("null models ~ 1 and ~ offset(o) are coxph's: log likelihood, residuals, predictions, survfit", {
  d <- survival::bladder2
  d$o <- d$size / 10
  cases <- list(Surv(start, stop, event) ~ 1, Surv(start, stop, event) ~ offset(o),
                Surv(start, stop, event) ~ offset(o) + strata(rx))
  for (f in cases) for (ties in c("breslow", "efron")) {
    fit <- ag_fit(f, data = d, id = id, ties = ties)
    cox <- survival::coxph(f, data = d, ties = ties)
    expect_equal(unname(fit$loglik), rep(cox$loglik, 2), tolerance = 1e-12)
    expect_equal(unname(residuals(fit)), unname(residuals(cox)), tolerance = 1e-10)
    expect_equal(unname(predict(fit, type = "expected")), unname(predict(cox, type = "expected")),
                 tolerance = 1e-10)
    # new data: the offset less the fit's mean offset (coxph leaves it
    # uncentred for an unstratified null model only)
    expect_equal(diff(unname(predict(fit, d[1:4, ]))), diff(unname(predict(cox, d[1:4, ]))),
                 tolerance = 1e-10)
    expect_identical(ncol(residuals(fit, "score")), 0L)
  }
  # ~ 1: the baseline is the Nelson-Aalen curve of the pooled rows
  fit <- ag_fit(Surv(start, stop, event) ~ 1, data = d, id = id)
  sf <- survival::survfit(survival::coxph(Surv(start, stop, event) ~ 1, data = d, ties = "breslow"))
  expect_equal(fit$cumbase$cumhaz, sf$cumhaz[sf$n.event > 0], tolerance = 1e-12)
  cv <- survfit(fit)$curves
  expect_equal(cv$cumhaz[cv$n.event > 0], fit$cumbase$cumhaz, tolerance = 1e-12)
  expect_output(print(fit), "Null model")
  expect_output(print(summary(fit)), "Null model")
  expect_identical(nrow(anova(fit)), 1L)
  expect_equal(AIC(fit), -2 * fit$loglik[[2]])
  expect_true(is.na(glance(fit)$statistic.wald))
})

test_that("lc_fit and s2_fit read the inputs they share with ag_fit by the same conventions", {
  d <- survival::cgd
  d$st12 <- d$status + 1
  d$w <- 1
  d$o <- 0
  d$age2 <- 2 * d$age
  # start times moved off their previous stop by rounding error
  near <- d
  near$tstart[near$tstart > 0] <- near$tstart[near$tstart > 0] * (1 + 1e-12)
  ag <- function(data, f = Surv(tstart, tstop, status) ~ treat + age, ...)
    coef(ag_fit(f, data = data, id = id, ...))
  lc <- function(data, f = Surv(tstart, tstop, status) ~ treat + age, ...)
    lc_fit(f, data = data, id = id, bandwidth = 100, at = c(100, 200), ...)$coefficients
  s <- Mirvola::s2sim$data
  s2 <- function(subjects = s$subjects, events = s$events, covariates = s$covariates)
    s2_fit(s2_data(subjects, events, covariates, s$grid), variance = "none")$component1$coefficients
  s_near <- s$subjects
  # an event at its subject's exit up to rounding
  j <- match(s$events$id, s_near$id)
  k <- which(s$events$time == s_near$exit[j])[1]
  s_near$exit[j[k]] <- s_near$exit[j[k]] * (1 - 1e-13)
  s_alias <- transform(s$subjects, x3 = 2 * x1)
  base <- list(ag = ag(d), lc = lc(d), s2 = s2())
  # what: the same fit as `base`, or the class of the condition raised
  cases <- list(
    list("ag", quote(ag(d, Surv(tstart, tstop, st12) ~ treat + age)), "same"),
    list("lc", quote(lc(d, Surv(tstart, tstop, st12) ~ treat + age)), "same"),
    list("ag", quote(ag(near)), "same"),
    list("lc", quote(lc(near)), "same"),
    list("s2", quote(s2(subjects = s_near)), "same"),
    list("ag", quote(ag(d, weights = d$w)), "same"),
    list("lc", quote(lc(d, weights = d$w)), "mirvola_error"),
    list("ag", quote(ag(d, Surv(tstart, tstop, status) ~ treat + age + offset(o))), "same"),
    list("lc", quote(lc(d, Surv(tstart, tstop, status) ~ treat + age + offset(o))), "mirvola_error"),
    list("ag", quote(ag(d, Surv(tstart, tstop, status) ~ treat + age + age2)), "mirvola_warning_aliased"),
    list("lc", quote(lc(d, Surv(tstart, tstop, status) ~ treat + age + age2)), "mirvola_covariate_error"),
    list("s2", quote(s2(subjects = s_alias, covariates = c("x1", "x2", "x3"))), "mirvola_covariate_error"))
  for (cs in cases) {
    label <- paste(cs[[1]], deparse1(cs[[2]]))
    if (cs[[3]] == "same") {
      got <- eval(cs[[2]])
      expect_equal(got, base[[cs[[1]]]], tolerance = 1e-8, label = label)
    } else {
      cond <- tryCatch(eval(cs[[2]]), condition = identity)
      expect_s3_class(cond, cs[[3]])
      if (inherits(cond, "mirvola_covariate_error") || inherits(cond, "mirvola_warning_aliased"))
        expect_true(any(grepl("age2|x3", conditionMessage(cond))), label = label)
    }
  }
  # the aliased column names its covariate as a field
  e <- tryCatch(lc(d, Surv(tstart, tstop, status) ~ treat + age + age2), error = identity)
  expect_identical(e$covariate, "age2")
})
