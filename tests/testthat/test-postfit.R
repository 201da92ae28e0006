# After the fit: residuals, predictions, likelihood tools and tidiers of
# the constant-coefficient fit, against coxph on the same data (cgd: Efron
# with strata; bladder2: Breslow; heart: Efron with time-varying
# covariates).

test_that("residuals of every type, by row and by subject, are coxph's", {
  for (nm in names(postfit_cases())) {
    cs <- postfit_cases()[[nm]]
    pr <- fit_pair(cs$formula, cs$data, cs$ties)
    for (type in c("martingale", "score", "schoenfeld", "dfbeta", "dfbetas")) {
      ours <- residuals(pr$fit, type = type)
      theirs <- residuals(pr$cox, type = type)
      expect_lt(max_rel(ours, theirs, scale = 1), 1e-7, label = paste(nm, type))
      if (type == "schoenfeld") {
        expect_identical(rownames(ours), rownames(theirs))
        next
      }
      ours <- residuals(pr$fit, type = type, collapse = TRUE)
      theirs <- residuals(pr$cox, type = type, collapse = cs$data$id)
      expect_lt(max_rel(ours, theirs, scale = 1), 1e-7, label = paste(nm, type, "collapsed"))
    }
  }
  # case weights: martingale unweighted, dfbeta weighted (survival's defaults)
  b <- survival::bladder2
  w <- rep_len(c(0.5, 1, 2), nrow(b))
  pr <- fit_pair(Surv(start, stop, event) ~ rx + number + size, b, "efron", weights = w)
  for (type in c("martingale", "score", "dfbeta", "schoenfeld"))
    expect_lt(max_rel(residuals(pr$fit, type), residuals(pr$cox, type), scale = 1), 1e-7, label = type)
  # score residuals add up to the score, zero at the estimate
  expect_lt(max(abs(colSums(residuals(pr$fit, "score", weighted = TRUE)))), 1e-6)
})

test_that("predictions of every type, own rows and new data, are coxph's", {
  for (nm in names(postfit_cases())) {
    cs <- postfit_cases()[[nm]]
    pr <- fit_pair(cs$formula, cs$data, cs$ties)
    for (type in c("lp", "risk", "terms", "expected")) {
      ours <- predict(pr$fit, type = type, se.fit = TRUE)
      theirs <- predict(pr$cox, type = type, se.fit = TRUE)
      expect_lt(max_rel(ours$fit, theirs$fit, scale = 1), 1e-7, label = paste(nm, type))
      expect_lt(max_rel(ours$se.fit, theirs$se.fit, scale = 1), 1e-7, label = paste(nm, type, "se"))
      expect_lt(max_rel(predict(pr$fit, type = type), predict(pr$cox, type = type), scale = 1), 1e-7)
      ours <- predict(pr$fit, cs$newdata, type = type, se.fit = type != "expected")
      theirs <- predict(pr$cox, cs$newdata, type = type, se.fit = type != "expected")
      expect_lt(max_rel(unlist(ours), unlist(theirs), scale = 1), 1e-7, label = paste(nm, type, "newdata"))
    }
  }
  pr <- fit_pair(postfit_cases()$cgd$formula, survival::cgd, "efron")
  for (ref in c("sample", "zero"))
    expect_lt(max_rel(predict(pr$fit, reference = ref), predict(pr$cox, reference = ref), scale = 1), 1e-7)
  expect_equal(predict(pr$fit, type = "terms", terms = "age"),
               predict(pr$fit, type = "terms")[, "age", drop = FALSE], ignore_attr = TRUE)
})

test_that("logLik, AIC, BIC, anova and robust Wald tests are coxph's", {
  d <- survival::cgd
  f <- Surv(tstart, tstop, status) ~ treat + age + inherit
  fit <- ag_fit(f, data = d, id = id)
  cox <- survival::coxph(f, data = d, ties = "breslow", cluster = id)
  ll <- logLik(fit)
  expect_lt(abs(ll - logLik(cox)), 1e-7)
  expect_identical(attr(ll, "df"), 3L)
  expect_lt(abs(AIC(fit) - AIC(cox)), 1e-6)
  expect_lt(abs(BIC(fit) - BIC(cox)), 1e-6)
  # sequential: each term added by a refit
  a <- anova(fit)
  ac <- anova(survival::coxph(f, data = d, ties = "breslow"))
  expect_identical(rownames(a), rownames(ac))
  expect_lt(max_rel(as.matrix(a[-1, ]), as.matrix(ac[-1, ])), 1e-6)
  expect_lt(max_rel(a$loglik, ac$loglik), 1e-8)
  small <- update(fit, . ~ treat)
  a2 <- anova(small, fit)
  ac2 <- anova(survival::coxph(Surv(tstart, tstop, status) ~ treat, d, ties = "breslow"),
               survival::coxph(f, d, ties = "breslow"))
  expect_lt(max_rel(as.matrix(a2[2, 1:4]), as.matrix(ac2[2, 1:4])), 1e-6)
  # robust Wald test of all coefficients and of one factor
  wt <- wald_test(fit)
  expect_lt(abs(wt$statistic - cox$wald.test), 1e-4)
  expect_equal(wald_test(fit, "inherit")$statistic,
               unname(coef(fit)[3]^2 / vcov(fit)[3, 3]))
  expect_equal(wald_test(fit, c("age", "inherit"), type = "model")$df, 2L)
  # not nested, not the same data
  other <- update(fit, . ~ age + steroids)
  expect_match(error_of(anova(small, other)), "'...'.*not nested")
  fewer <- ag_fit(f, data = d[d$id > 5, ], id = id)
  expect_match(error_of(anova(fit, fewer)), "'...'.*not fitted to the same data")
  expect_match(error_of(anova(fit, cox)), "'...' must hold only ag_fit")
  expect_match(error_of(wald_test(fit, "sex")), "'terms' names 'sex'")
})

test_that("tidy, glance and augment follow broom's coxph tidiers", {
  skip_if_not_installed("broom")
  cs <- postfit_cases()$cgd
  pr <- fit_pair(cs$formula, cs$data, cs$ties)
  for (ci in c(FALSE, TRUE)) {
    ours <- tidy(pr$fit, conf.int = ci, exponentiate = ci)
    theirs <- as.data.frame(broom::tidy(pr$cox, conf.int = ci, exponentiate = ci))
    expect_identical(names(ours), names(theirs))
    expect_identical(ours$term, theirs$term)
    expect_lt(max_rel(as.matrix(ours[-1]), as.matrix(theirs[-1])), 1e-7)
  }
  ours <- glance(pr$fit)
  theirs <- as.data.frame(broom::glance(pr$cox))
  expect_identical(names(ours)[seq_along(theirs)], names(theirs))
  # broom rounds the Wald statistic as summary.coxph prints it
  expect_lt(abs(ours$statistic.wald - pr$cox$wald.test), 1e-6)
  ours$statistic.wald <- theirs$statistic.wald
  expect_lt(max_rel(unlist(ours[names(theirs)]), unlist(theirs)), 1e-6)
  au <- augment(pr$fit, data = cs$data)
  ac <- as.data.frame(broom::augment(pr$cox, data = cs$data))
  for (col in c(".fitted", ".se.fit", ".resid"))
    expect_lt(max_rel(au[[col]], ac[[col]], scale = 1), 1e-7, label = col)
  an <- augment(pr$fit, newdata = cs$newdata)
  expect_equal(an$.fitted, unname(predict(pr$fit, cs$newdata)))
})

test_that("formula, terms, model frame and matrix, update: the user's names", {
  d <- survival::cgd
  fit <- ag_fit(Surv(tstart, tstop, status) ~ treat + age, data = d, id = id)
  expect_identical(deparse(formula(fit)), "Surv(tstart, tstop, status) ~ treat + age")
  expect_false(any(grepl("mirvola", deparse(terms(fit)))))
  mf <- model.frame(fit)
  expect_identical(nrow(mf), nrow(d))
  expect_true(inherits(mf[[1]], "Surv"))
  x <- model.matrix(fit)
  expect_identical(colnames(x), names(coef(fit)))
  expect_equal(unname(x[, "age"]), d$age)
  nd <- data.frame(treat = "rIFN-g", age = 3)
  expect_equal(unname(model.matrix(fit, nd)), matrix(c(1, 3), 1))
  up <- update(fit, . ~ . - age)
  expect_identical(names(coef(up)), "treatrIFN-g")
  expect_equal(coef(up), coef(ag_fit(Surv(tstart, tstop, status) ~ treat, data = d, id = id)))
})

test_that("bad input to the post-fit methods names the argument or variable", {
  cs <- postfit_cases()$cgd
  fit <- fit_pair(cs$formula, cs$data, cs$ties)$fit
  nd <- cs$newdata
  cases <- list(
    list(quote(predict(fit, nd[, -2])), "'newdata' lacks the variable 'age'"),
    list(quote(predict(fit, transform(nd, treat = "other"))), "'newdata' has level 'other' of 'treat'"),
    list(quote(predict(fit, type = "link")), "'type' must be one of \"lp\", \"risk\""),
    list(quote(predict(fit, as.list(nd))), "'newdata' must be a data frame"),
    list(quote(predict(fit, nd[, -5], type = "expected")), "'newdata' lacks the variable 'tstart'"),
    list(quote(survfit(fit, transform(nd, sex = "neither"))), "'newdata' has stratum 'neither', not one of the fit"),
    list(quote(residuals(fit, type = "deviance")), "'type' must be one of \"martingale\""),
    list(quote(residuals(fit, collapse = 1:3)), "'collapse' must be TRUE, FALSE or have one element per row"),
    list(quote(residuals(fit, "schoenfeld", collapse = TRUE)), "'collapse' is not used"),
    list(quote(predict(fit, type = "terms", terms = "sex")), "'terms' names terms not in the model"),
    list(quote(survfit(fit, conf.type = "sqrt")), "'conf.type' must be one of"))
  for (c in cases) expect_match(error_of(eval(c[[1]])), c[[2]], info = deparse(c[[1]]))
  dense <- ag_fit(visit_design(expand_visits(visitcohort$subjects$birth, visitcohort$visits,
                                             window = c(visitcohort$start, visitcohort$end),
                                             nage = 24, peryear = 12, id = visitcohort$subjects$id),
                               ~ sex, data = visitcohort$subjects))
  expect_match(error_of(residuals(dense)), "needs the rows of a formula fit")
})

test_that("means with case weights, and the predictions centred at them, are coxph's", {
  lung <- na.omit(survival::lung[, c("time", "status", "age", "sex")])
  lung <- transform(lung, status = status - 1, male = as.numeric(sex == 1), id = seq_along(time),
                    w = rep_len(c(0.5, 1, 2.5), length(time)))
  cgd <- transform(survival::cgd, w = rep_len(c(2, 0.5, 1), length(id)))
  # coxph weighs the means of a right-censored response, not those of
  # counting-process rows; 0/1 columns are not centred
  cases <- list(
    right = list(f = Surv(time, status) ~ age + male, data = lung, nd = data.frame(age = c(50, 70), male = c(1, 0)),
                 means = c(sum(lung$w * lung$age) / sum(lung$w), 0)),
    counting = list(f = Surv(tstart, tstop, status) ~ treat + age, data = cgd,
                    nd = data.frame(treat = c("placebo", "rIFN-g"), age = c(5, 30)), means = c(0, mean(cgd$age))))
  for (nm in names(cases)) {
    cs <- cases[[nm]]
    fit <- ag_fit(cs$f, data = cs$data, id = id, weights = w)
    cox <- survival::coxph(cs$f, data = cs$data, weights = w, ties = "breslow", cluster = id)
    expect_equal(unname(fit$means), cs$means, label = nm)
    expect_equal(fit$means, cox$means)
    for (type in c("lp", "risk", "terms")) {
      expect_lt(max_rel(unlist(predict(fit, type = type, se.fit = TRUE)),
                        unlist(predict(cox, type = type, se.fit = TRUE)), scale = 1), 1e-7,
                label = paste(nm, type))
      expect_lt(max_rel(unlist(predict(fit, cs$nd, type = type, se.fit = TRUE)),
                        unlist(predict(cox, cs$nd, type = type, se.fit = TRUE)), scale = 1), 1e-7,
                label = paste(nm, type, "newdata"))
    }
  }
})

test_that("new data: the offset with cluster() in the formula, missing covariates, no rows", {
  d <- transform(survival::cgd, o = rep_len(c(-0.3, 0.1, 0.4), length(id)))
  f <- Surv(tstart, tstop, status) ~ treat + age + offset(o) + cluster(id)
  fit <- ag_fit(f, data = d)
  cox <- survival::coxph(f, data = d, ties = "breslow")
  nd <- data.frame(treat = c("placebo", "rIFN-g"), age = c(10, 20), o = c(0.5, -1),
                   tstart = c(0, 10), tstop = c(100, 200), status = c(1, 0))
  # coxph subtracts the fit's mean offset on its se.fit path
  for (type in c("lp", "risk")) {
    ours <- predict(fit, nd, type = type, se.fit = TRUE)
    theirs <- predict(cox, nd, type = type, se.fit = TRUE)
    expect_lt(max_rel(ours$fit, theirs$fit), 1e-8, label = type)
    expect_lt(max_rel(ours$se.fit, theirs$se.fit), 1e-8, label = type)
  }
  # coxph adds the offset outside exp() for expected counts of new data;
  # the fit's own rows given as new data give their own expected counts,
  # and the offset multiplies an expected count by exp(offset)
  own <- predict(fit, type = "expected", se.fit = TRUE)
  expect_lt(max_rel(own$fit, predict(cox, type = "expected")), 1e-8)
  expect_lt(max_rel(unlist(predict(fit, d, type = "expected", se.fit = TRUE)), unlist(own)), 1e-8)
  nd0 <- transform(nd, o = 0)
  ours <- predict(fit, nd, type = "expected", se.fit = TRUE)
  zero <- predict(fit, nd0, type = "expected", se.fit = TRUE)
  expect_equal(ours$fit, zero$fit * exp(nd$o))
  expect_equal(ours$se.fit, zero$se.fit * exp(nd$o))

  fit <- ag_fit(Surv(tstart, tstop, status) ~ treat + age, data = survival::cgd, id = id)
  cox <- survival::coxph(Surv(tstart, tstop, status) ~ treat + age, data = survival::cgd, ties = "breslow",
                         cluster = id)
  for (nd in list(data.frame(treat = "placebo", age = NA), data.frame(treat = NA, age = 10),
                  data.frame(treat = c("placebo", "rIFN-g"), age = c(NA, 12)))) {
    for (type in c("lp", "risk")) {
      ours <- predict(fit, nd, type = type, se.fit = TRUE)
      # (coxph warns that the logical NA column is not a factor)
      theirs <- suppressWarnings(predict(cox, nd, type = type, se.fit = TRUE))
      expect_identical(is.na(ours$fit), is.na(theirs$fit))
      expect_equal(ours$fit, theirs$fit, tolerance = 1e-8)
      expect_equal(ours$se.fit, theirs$se.fit, tolerance = 1e-8)
    }
  }
  none <- survival::cgd[0, ]
  for (type in c("lp", "risk", "expected")) {
    expect_silent(p <- predict(fit, none, type = type, se.fit = TRUE))
    expect_identical(lengths(p), c(fit = 0L, se.fit = 0L))
  }
  expect_silent(p <- predict(fit, none, type = "terms"))
  expect_identical(dim(p), c(0L, 2L))
})

test_that("data with a single event time: residuals, expected counts and mcf", {
  # two tied events at time 4; the subject of rows 5 leaves before it
  d <- data.frame(id = c(1, 1, 2, 3, 4, 5), start = c(0, 2, 0, 0, 1, 0), stop = c(2, 6, 4, 5, 4, 3),
                  event = c(0, 0, 1, 0, 1, 0), x = c(1, 1, 0, 2, 3, 1), g = c("a", "a", "a", "b", "b", "a"))
  for (ties in c("breslow", "efron")) {
    pr <- fit_pair(Surv(start, stop, event) ~ x, d, ties)
    for (type in c("martingale", "score", "schoenfeld", "dfbeta"))
      expect_lt(max_rel(residuals(pr$fit, type), residuals(pr$cox, type), scale = 1), 1e-8,
                label = paste(ties, type))
    ours <- predict(pr$fit, type = "expected", se.fit = TRUE)
    theirs <- predict(pr$cox, type = "expected", se.fit = TRUE)
    expect_lt(max_rel(unlist(ours), unlist(theirs), scale = 1), 1e-8, label = ties)
    nd <- data.frame(x = c(0, 2), start = c(0, 4), stop = c(4, 9), event = 0)
    expect_lt(max_rel(predict(pr$fit, nd, type = "expected"), predict(pr$cox, nd, type = "expected"),
                      scale = 1), 1e-8, label = ties)
  }
  m <- mcf(Surv(start, stop, event) ~ g, data = d, id = id)
  # group a: subjects 1 and 2 at risk at 4, one event; b: subjects 3 and 4, one event
  expect_equal(m$curves$mcf, c(1 / 2, 1 / 2))
  # Lawless-Nadeau: ((1/2) (1 - 1/2))^2 + ((1/2) (0 - 1/2))^2 = 1/8
  expect_equal(m$curves$std.err, sqrt(c(1 / 8, 1 / 8)))
  cox <- survival::coxph(Surv(start, stop, event) ~ g, data = d, cluster = id, ties = "breslow")
  expect_equal(m$test["robust_score", "statistic"], drop(cox$rscore), tolerance = 1e-10)
})

test_that("collapsed residuals under na.exclude are coxph's", {
  b <- survival::bladder2
  b$size[c(3, 10)] <- NA
  fit <- ag_fit(Surv(start, stop, event) ~ rx + size, data = b, id = id, na.action = na.exclude)
  cox <- survival::coxph(Surv(start, stop, event) ~ rx + size, data = b, ties = "breslow",
                         na.action = na.exclude)
  for (type in c("martingale", "score", "dfbeta")) {
    ours <- residuals(fit, type, collapse = b$id)
    theirs <- residuals(cox, type, collapse = b$id)
    expect_identical(unname(is.na(ours)), unname(is.na(theirs)))
    expect_lt(max_rel(ours[!is.na(ours)], theirs[!is.na(theirs)], scale = 1), 1e-8, label = type)
  }
  expect_identical(length(residuals(fit, collapse = TRUE)), fit$n_subjects)
})

test_that("score tests at zero and the concordance with case weights and strata are coxph's", {
  d <- transform(survival::cgd, w = rep_len(c(1, 2, 0.5), length(id)))
  for (ties in c("breslow", "efron")) {
    f <- Surv(tstart, tstop, status) ~ treat + age + strata(sex)
    fit <- ag_fit(f, data = d, id = id, weights = w, ties = ties)
    cox <- survival::coxph(f, data = d, weights = w, cluster = id, ties = ties)
    g <- glance(fit)
    expect_equal(g$statistic.sc, unname(cox$score), tolerance = 1e-8, label = ties)
    expect_equal(g$statistic.robust, drop(cox$rscore), tolerance = 1e-8, label = ties)
    expect_equal(c(g$concordance, g$std.error.concordance),
                 unname(cox$concordance[c("concordance", "std")]), tolerance = 1e-8)
  }
  # by hand: event rows 1, 2 at time 4 (tied: not a pair) against rows 3
  # and 4, row 4's event at 5 against row 3; row 5 leaves before both
  rows <- rows_data(start = c(0, 0, 0, 2, 0), stop = c(4, 4, 6, 5, 3), event = c(1, 1, 0, 1, 0),
                    X = matrix(0, 5, 1), cluster = 1:5)
  lp <- c(1, 2, 2, 3, 3)
  r <- rows_concordance_cpp(rows, lp)
  expect_equal(unname(r$count), c(1, 3, 1))
  expect_equal(r$concordance, 1.5 / 5)
  cf <- survival::concordancefit(survival::Surv(c(0, 0, 0, 2, 0), c(4, 4, 6, 5, 3), c(1, 1, 0, 1, 0)), lp,
                                 cluster = 1:5, reverse = TRUE, timefix = FALSE)
  expect_equal(r$std_err, sqrt(cf$var[1]), tolerance = 1e-10)
})

test_that("a fit keeps its response, not its covariates: the methods form them again from the data", {
  bl <- survival::bladder2
  bl$size[c(3, 40)] <- NA
  bl$o <- log(bl$enum)
  vet <- transform(survival::veteran, id = seq_along(time))
  cases <- list(
    strata_weights = list(Surv(tstart, tstop, status) ~ treat + age + strata(sex), survival::cgd, "efron",
                          list(weights = quote(rep_len(c(1, 2, 0.5), 203)))),
    cluster = list(Surv(tstart, tstop, status) ~ treat + inherit + cluster(center), survival::cgd,
                   "breslow", list()),
    offset_exclude = list(Surv(start, stop, event) ~ rx + size + offset(o), bl, "breslow",
                          list(na.action = quote(na.exclude), subset = quote(enum < 4))),
    tt = list(Surv(time, status) ~ trt + tt(karno), vet, "breslow",
              list(tt = function(x, t, ...) x * log(t + 20))),
    null = list(Surv(tstart, tstop, status) ~ strata(sex), survival::cgd, "efron", list()))
  for (nm in names(cases)) {
    cs <- cases[[nm]]
    d <- cs[[2]]
    fit_x <- function(x) do.call(ag_fit, c(list(cs[[1]], data = quote(d), id = quote(id), ties = cs[[3]],
                                                x = x), cs[[4]]))
    lean <- fit_x(FALSE)
    kept <- fit_x(TRUE)
    expect_true(is.null(lean[["x"]]) && is.null(lean$rows) && is.null(lean$score_residuals), label = nm)
    expect_false(is.null(kept[["x"]]), label = nm)
    same <- function(f) expect_equal(f(lean), f(kept), tolerance = 1e-10, info = nm)
    for (type in c("martingale", "score", "schoenfeld", "dfbeta", "dfbetas")) {
      same(function(f) residuals(f, type))
      if (type != "schoenfeld") same(function(f) residuals(f, type, collapse = TRUE))
    }
    same(function(f) predict(f, type = "expected", se.fit = TRUE))
    same(function(f) predict(f, type = "lp", se.fit = TRUE))
    same(model.matrix)
    same(function(f) broom::glance(f))
    if (length(coef(lean))) {
      same(function(f) predict(f, type = "terms", se.fit = TRUE))
      same(function(f) anova(f)$loglik)
      # the robust variance of the fit from the clusters' score residuals
      # formed again: V R'R V with V the model-based variance
      R <- residuals(lean, "score", weighted = TRUE, collapse = if (nm == "cluster") d$center else TRUE)
      expect_equal(lean$var_model %*% crossprod(R) %*% lean$var_model, lean$var_linwei,
                   tolerance = 1e-10, info = nm)
    }
    if (nm != "tt") same(function(f) unclass(survival::survfit(f))[c("time", "surv", "std.err", "cumhaz")])
  }
})

test_that("the rows are formed where the fit was made, and not from data changed since", {
  f <- Surv(tstart, tstop, status) ~ treat + age
  fit_in <- function(data) ag_fit(f, data = data, id = id)
  fit <- fit_in(survival::cgd[survival::cgd$enum < 3, ])
  ref <- ag_fit(f, data = survival::cgd[survival::cgd$enum < 3, ], id = id, x = TRUE)
  expect_equal(residuals(fit, "dfbeta"), residuals(ref, "dfbeta"), tolerance = 1e-10)
  d <- survival::cgd
  fit <- ag_fit(f, data = d, id = id)
  d$tstop[5] <- d$tstop[5] + 1
  expect_error(residuals(fit), class = "mirvola_refit_error")
  rm(d)
  err <- tryCatch(predict(fit, type = "expected"), error = identity)
  expect_s3_class(err, "mirvola_refit_error")
  expect_s3_class(err$parent, "error")
  # a fit that keeps its covariates needs no data
  kept <- local({
    d <- survival::cgd
    ag_fit(f, data = d, id = id, x = TRUE, y = TRUE)
  })
  expect_equal(dim(residuals(kept, "score")), c(nrow(survival::cgd), 2L))
  expect_error(ag_fit(f, data = survival::cgd, id = id, x = NA), class = "mirvola_error")
})
