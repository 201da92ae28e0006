# Predicted cumulative intensities: survival's survfit objects with the
# numbers of survfit(coxph_fit) on the same model, survival's and broom's
# methods applied to them, and Mirvola's summaries and plots of the
# expected number of events.

# Every component survfit(coxph) gives, to 1e-8 relative, with the same
# shapes and names.
expect_survfit_equal <- function(ours, theirs, label) {
  for (v in c("n", "time", "n.risk", "n.event", "n.censor", "strata", "surv", "cumhaz",
              "std.err", "std.chaz", "lower", "upper", "logse", "conf.type", "conf.int")) {
    a <- ours[[v]]
    b <- theirs[[v]]
    expect_identical(is.null(a), is.null(b), label = paste(label, v, "present"))
    if (is.null(b)) next
    expect_identical(dim(a), dim(b), label = paste(label, v, "dim"))
    expect_identical(dimnames(a), dimnames(b), label = paste(label, v, "dimnames"))
    expect_identical(names(a), names(b), label = paste(label, v, "names"))
    expect_identical(is.na(a), is.na(b), label = paste(label, v, "NA"))
    if (is.numeric(b)) expect_lt(max_rel(a[!is.na(b)], b[!is.na(b)]), 1e-8, label = paste(label, v))
    else expect_identical(a, b, label = paste(label, v))
  }
}

# Data of the comparisons: cgd (counting process, strata, a profile that
# changes over time), bladder2 (case weights and an offset, cluster() in
# the formula), lung (right-censored, case weights: coxph's centre is then
# the weighted mean; a -1/1 covariate), heart (time-varying covariates).
survfit_cases <- function() {
  b <- survival::bladder2
  b$w <- rep_len(c(0.5, 1, 2), nrow(b))
  b$o <- rep_len(c(-0.3, 0, 0.4, 0.1), nrow(b))
  l <- na.omit(survival::lung[c("time", "status", "age", "sex", "ph.ecog")])
  l$status <- l$status - 1
  l$id <- seq_len(nrow(l))
  l$w <- rep_len(c(1, 2, 0.5), nrow(l))
  l$sex <- 2 * l$sex - 3  # -1/1: coxph's centre takes it as 0
  heart <- survival::heart
  heart$transplant <- as.numeric(as.character(heart$transplant))
  cgd_nd <- data.frame(treat = c("placebo", "rIFN-g", "placebo"), age = c(10, 20, 30),
                       sex = c("male", "female", "male"))
  list(
    cgd = list(formula = Surv(tstart, tstop, status) ~ treat + age + strata(sex), data = survival::cgd,
               newdata = list(cgd_nd, cgd_nd[c("treat", "age")], cgd_nd[2, c("treat", "age")]),
               id = data.frame(treat = c("placebo", "placebo", "rIFN-g", "rIFN-g", "placebo"),
                               age = c(10, 11, 20, 21, 5), sex = c("male", "female", "male", "male", "female"),
                               tstart = c(0, 100, 0, 150, 20), tstop = c(100, 250, 120, 300, 200),
                               status = 0, who = c(1, 1, 2, 2, 3))),
    bladder2 = list(formula = Surv(start, stop, event) ~ rx + number + size + offset(o) + cluster(id),
                    data = b, weights = TRUE,
                    newdata = list(data.frame(rx = c(1, 2), number = c(1, 4), size = c(3, 1), o = c(0.2, -0.1)))),
    lung = list(formula = Surv(time, status) ~ age + sex + ph.ecog, data = l, weights = TRUE,
                newdata = list(data.frame(age = c(50, 70), sex = c(-1, 1), ph.ecog = c(0, 2)))),
    heart = list(formula = Surv(start, stop, event) ~ age + year + surgery + transplant, data = heart,
                 newdata = list(data.frame(age = c(-10, 5), year = c(2, 4), surgery = c(0, 1), transplant = c(1, 0))),
                 id = data.frame(age = c(-10, -10, 5), year = 2, surgery = 0, transplant = c(0, 1, 0),
                                 start = c(0, 30, 0), stop = c(30, 400, 200), event = 0, who = c("a", "a", "b"))))
}

survfit_pair <- function(cs, ties) {
  d <- cs$data
  d$.w <- if (isTRUE(cs$weights)) d$w else rep(1, nrow(d))
  fit <- ag_fit(cs$formula, data = d, id = id, ties = ties, weights = .w)
  cox <- if (any(grepl("cluster(", deparse(cs$formula), fixed = TRUE)))
    survival::coxph(cs$formula, data = d, ties = ties, weights = .w, x = TRUE, y = TRUE, model = TRUE)
  else survival::coxph(cs$formula, data = d, ties = ties, cluster = id, weights = .w, x = TRUE,
                       y = TRUE, model = TRUE)
  list(fit = fit, cox = cox)
}

test_that("curves, standard errors and limits are survfit(coxph)'s: default, new data, id profiles", {
  for (nm in names(survfit_cases())) for (ties in c("breslow", "efron")) {
    cs <- survfit_cases()[[nm]]
    pr <- survfit_pair(cs, ties)
    lab <- paste(nm, ties)
    ours <- survfit(pr$fit)
    expect_s3_class(ours, c("survfitcox", "survfit.cox", "survfit"))
    expect_survfit_equal(ours, survfit(pr$cox), paste(lab, "default"))
    for (k in seq_along(cs$newdata))
      expect_survfit_equal(survfit(pr$fit, cs$newdata[[k]]), survfit(pr$cox, cs$newdata[[k]]),
                           paste(lab, "newdata", k))
    if (!is.null(cs$id)) {
      nd <- cs$id
      expect_survfit_equal(survfit(pr$fit, nd, id = who), survfit(pr$cox, nd, id = who), paste(lab, "id"))
      one <- nd[nd$who == nd$who[1], ]
      expect_survfit_equal(survfit(pr$fit, one, id = "who"), survfit(pr$cox, one, id = who), paste(lab, "one id"))
    }
  }
  pr <- survfit_pair(survfit_cases()$cgd, "efron")
  nd <- survfit_cases()$cgd$newdata[[2]]
  for (ct in c("log-log", "plain", "logit", "arcsin", "none"))
    expect_survfit_equal(survfit(pr$fit, nd, conf.type = ct), survfit(pr$cox, nd, conf.type = ct), ct)
  expect_survfit_equal(survfit(pr$fit, nd, censor = FALSE, conf.int = 0.9),
                       survfit(pr$cox, nd, censor = FALSE, conf.int = 0.9), "events only")
  expect_survfit_equal(survfit(pr$fit, nd, se.fit = FALSE), survfit(pr$cox, nd, se.fit = FALSE), "no se")
})

test_that("survival's print, summary, quantile, subsetting and broom's tidy work unchanged", {
  pr <- survfit_pair(survfit_cases()$cgd, "breslow")
  nd <- survfit_cases()$cgd$newdata[[2]]
  ours <- survfit(pr$fit, nd)
  theirs <- survfit(pr$cox, nd)
  body <- function(x) utils::capture.output(print(x))[-(1:2)]
  expect_identical(body(ours), body(theirs))
  so <- survival:::summary.survfit(ours, times = c(50, 150, 300))
  st <- summary(theirs, times = c(50, 150, 300))
  for (v in c("time", "n.risk", "n.event", "surv", "std.err", "cumhaz", "lower", "upper", "strata"))
    expect_equal(so[[v]], st[[v]], tolerance = 1e-8, label = v)
  expect_equal(quantile(ours, c(0.25, 0.5)), quantile(theirs, c(0.25, 0.5)), tolerance = 1e-8)
  expect_identical(dim(ours), dim(theirs))
  expect_equal(ours[2, 1]$cumhaz, theirs[2, 1]$cumhaz, tolerance = 1e-8)
  skip_if_not_installed("broom")
  expect_equal(as.data.frame(broom::tidy(ours)), as.data.frame(broom::tidy(theirs)), tolerance = 1e-8)
})

test_that("the summary shows the expected number of events with limits, NA past follow-up", {
  pr <- survfit_pair(survfit_cases()$cgd, "breslow")
  sf <- survfit(pr$fit, survfit_cases()$cgd$newdata[[1]][1:2, ])
  expect_true(sf$recurrent)
  times <- c(0.5, 100, 300, 1000)
  sm <- summary(sf, times = times)
  expect_identical(sm$what, "cumhaz")
  # curve 2 is the female stratum, whose last observed time is before 1000
  for (k in 1:2) {
    i <- which(as.integer(sm$strata) == k)
    j <- findInterval(times, sf$time[seq_len(sf$strata[k]) + c(0, sf$strata)[k]])
    H <- c(0, sf$cumhaz[seq_len(sf$strata[k]) + c(0, sf$strata)[k]])[j + 1]
    past <- times > sf$followup[k]
    expect_identical(sm$beyond[i], past)
    expect_equal(sm$cumhaz[i], ifelse(past, NA, H))
  }
  expect_true(sm$beyond[length(sm$beyond)])
  # log limits of exp(-H) are H -/+ z se, clipped at 0
  ok <- !sm$beyond
  z <- qnorm(0.975)
  expect_equal(sm$cumhaz.upper[ok], sm$cumhaz[ok] + z * sm$std.chaz[ok])
  expect_equal(sm$cumhaz.lower[ok], pmax(sm$cumhaz[ok] - z * sm$std.chaz[ok], 0))
  out <- utils::capture.output(print(sm))
  expect_match(out[1], "Expected number of events \\(cumulative intensity\\) with 95% limits")
  expect_true(any(grepl("past the last observed time", out)))
  expect_true(any(grepl("male: treat=placebo, age=10", out, fixed = TRUE)))
  expect_match(utils::capture.output(print(summary(sf, times = 100, what = "surv"))), "survival", all = FALSE)
  # several profiles in every stratum: each profile's column is its own curve's
  nd <- survfit_cases()$cgd$newdata[[2]][1:2, ]
  sm <- summary(survfit(pr$fit, nd), times = c(100, 300))
  one <- summary(survival::survfit(pr$cox, nd[2, ]), times = c(100, 300))
  expect_equal(sm$cumhaz[, 2], one$cumhaz, tolerance = 1e-8)
  expect_equal(sm$std.chaz[, 2], one$std.chaz, tolerance = 1e-8)
  # a first-event fit summarises survival by default
  lung <- survfit_pair(survfit_cases()$lung, "efron")
  sl <- survfit(lung$fit)
  expect_false(sl$recurrent)
  expect_identical(summary(sl, times = 100)$what, "surv")
  # the default curve's label: the covariates' means to 4 digits
  expect_identical(survfit(pr$fit)$curve_labels[1], "male: treatrIFN-g=0, age=13.7")
})

test_that("the long table and the plots follow the curves; cumulative intensity by default for recurrent events", {
  pr <- survfit_pair(survfit_cases()$cgd, "breslow")
  sf <- survfit(pr$fit, survfit_cases()$cgd$newdata[[2]][1:2, ])
  cv <- sf$curves
  expect_identical(unique(cv$curve), 1:4)
  expect_equal(cv$cumhaz[cv$curve == 3], sf$cumhaz[sf$strata[1] + seq_len(sf$strata[2]), 1])
  expect_equal(cv$cumhaz.upper, -log(cv$lower))
  on_null_device(expect_identical(plot(sf), sf))
  skip_if_not_installed("ggplot2")
  g <- ggplot2::layer_data(ggplot2::autoplot(sf))
  expect_equal(sort(g$y), sort(c(rep(0, 4), cv$cumhaz)))
  lung <- survfit(survfit_pair(survfit_cases()$lung, "breslow")$fit)
  g <- ggplot2::layer_data(ggplot2::autoplot(lung))
  expect_equal(g$y, c(1, lung$surv))
})

test_that("bad input to survfit names the argument", {
  pr <- survfit_pair(survfit_cases()$cgd, "breslow")
  fit <- pr$fit
  nd <- survfit_cases()$cgd$id
  lung <- survfit_pair(survfit_cases()$lung, "breslow")$fit
  bladder <- survfit_pair(survfit_cases()$bladder2, "breslow")$fit
  cases <- list(
    list(quote(survfit(bladder, data.frame(rx = 1, number = 1, size = 1))), "'newdata' lacks the variable 'o'"),
    list(quote(survfit(fit, id = who)), "'id' needs newdata"),
    list(quote(survfit(fit, nd, id = 1:2)), "'id' must have length 5"),
    list(quote(survfit(lung, data.frame(age = 50, sex = 1, ph.ecog = 0, time = 10, status = 0), id = 1)),
         "'id' needs counting-process data"),
    list(quote(survfit(fit, nd[-4], id = who)), "'newdata' lacks the variable 'tstart'"),
    list(quote(survfit(fit, transform(nd, sex = "neither"))), "'newdata' has stratum 'neither'"),
    list(quote(survfit(fit, conf.type = "sqrt")), "'conf.type' must be one of"),
    list(quote(survfit(fit, conf.int = 1.5)), "'conf.int' must be above 0"),
    list(quote(summary(survfit(fit), what = "mean")), "'what' must be one of"))
  for (c in cases) expect_match(error_of(eval(c[[1]])), c[[2]], info = deparse(c[[1]]))
  d <- survival::cgd[survival::cgd$id <= 40, ]
  dense <- ag_fit(counting_design(Surv(tstart, tstop, status) ~ treat + age, data = d, id = id))
  expect_match(error_of(survfit(dense)), "'formula' must be an ag_fit\\(\\) of counting-process rows")
})
