# ag_fit against survival::coxph where the formula's specials change what
# is fitted: strata() in interactions, subjects (id) and clusters as two
# roles, and tt() terms.

# Estimates, model-based and robust variances of an ag_fit against a coxph
# fit of the same model (robust = TRUE in coxph).
cox_gap <- function(fit, cox) {
  b <- coef(fit)
  c(coef = max(abs(b - coef(cox)), na.rm = TRUE),
    na = !identical(is.na(b), is.na(coef(cox))),
    names = !identical(names(b), names(coef(cox))),
    model = max(abs(fit$var_model - cox$naive.var), na.rm = TRUE),
    robust = max(abs(fit$var_linwei - cox$var), na.rm = TRUE))
}

test_that("strata() in interactions are coded against the strata's main term, as coxph codes them", {
  set.seed(11)
  n <- 150
  d <- data.frame(id = seq_len(n), time = rexp(n), status = rbinom(n, 1, 0.7),
                  z = factor(sample(c("a", "b"), n, TRUE)), x2 = sample(1:3, n, TRUE), w = runif(n))
  l <- survival::lung
  l$id <- seq_len(nrow(l))
  cases <- list(
    star = list(Surv(time, status) ~ z * strata(x2), d),
    colon = list(Surv(time, status) ~ w + z:strata(x2), d),
    reversed = list(Surv(time, status) ~ strata(x2):z + w, d),
    numeric = list(Surv(time, status) ~ age + age:strata(sex), l),
    # sex does not vary within ph.ecog == 3 (one subject): an unidentified column
    unidentified = list(Surv(time, status) ~ ph.karno + sex:strata(ph.ecog), l))
  for (nm in names(cases)) {
    f <- cases[[nm]][[1]]
    dd <- cases[[nm]][[2]]
    fit <- suppressWarnings(ag_fit(f, data = dd, id = id))
    cox <- survival::coxph(f, data = dd, ties = "breslow", cluster = id)
    g <- cox_gap(fit, cox)
    expect_equal(unname(g[c("na", "names")]), c(0, 0), label = nm)
    expect_lt(max(g[c("coef", "model", "robust")]), 1e-7, label = nm)
    # the strata's own columns are no covariates
    expect_false(any(grepl("^strata\\([^)]*\\)[^:]*$", names(coef(fit)))), label = nm)
  }
  fit <- ag_fit(Surv(time, status) ~ z * strata(x2), data = d, id = id)
  cox <- survival::coxph(Surv(time, status) ~ z * strata(x2), data = d, ties = "breslow")
  # new data: the interaction's columns built as in the fit
  nd <- d[c(3, 8, 20, 41), ]
  expect_equal(unname(predict(fit, nd, reference = "zero")),
               unname(drop(model.matrix(fit)[c(3, 8, 20, 41), ] %*% coef(fit))), tolerance = 1e-12)
  expect_equal(predict(fit, nd, type = "lp"), predict(fit, type = "lp")[c(3, 8, 20, 41)], tolerance = 1e-12,
               ignore_attr = TRUE)
  # anova adds the interaction as one term
  a <- anova(fit)
  expect_lt(max(abs(a$loglik - anova(cox)$loglik)), 1e-7)
})

# cgd in the marginal form of Wei, Lin and Weissfeld on counting-process
# rows: for the k-th event, each subject is at risk from 0 to its k-th
# event (or its end of follow-up), over its rows up to then; one stratum
# per event number, so that a subject's rows of different strata cover the
# same times.
cgd_wlw <- function(K = 3) {
  d <- survival::cgd
  d <- d[order(d$id, d$tstart), ]
  d$enum <- ave(d$status, d$id, FUN = function(s) cumsum(s) - s + 1)
  do.call(rbind, lapply(seq_len(K), function(k) {
    r <- d[d$enum <= k, ]
    r$status <- as.numeric(r$enum == k & r$status == 1)
    r$k <- k
    r
  }))
}

test_that("id names the subjects and cluster() the units of the robust variance", {
  d <- survival::cgd
  cox <- survival::coxph(Surv(tstart, tstop, status) ~ treat + inherit + steroids, data = d,
                         id = id, cluster = center, ties = "breslow")
  fits <- list(formula = ag_fit(Surv(tstart, tstop, status) ~ treat + inherit + steroids + cluster(center),
                                data = d, id = id),
               argument = ag_fit(Surv(tstart, tstop, status) ~ treat + inherit + steroids, data = d,
                                 id = "id", cluster = center))
  for (nm in names(fits)) {
    fit <- fits[[nm]]
    expect_lt(max(cox_gap(fit, cox)), 1e-10, label = nm)
    expect_identical(c(fit$n_subjects, fit$n_clusters), c(128L, 13L), label = nm)
    expect_identical(nrow(residuals(fit, "score", collapse = d$center)), 13L, label = nm)
  }
  fit <- fits$formula
  # the sandwich by hand from the subjects' dfbeta residuals summed by centre
  dfb <- rowsum(residuals(fit, "dfbeta"), d$center)
  expect_equal(unname(crossprod(dfb)), unname(fit$var_linwei), tolerance = 1e-10)
  # the sub-models of anova() keep the subjects apart (coxph's anova takes
  # no robust variance; the log likelihoods do not depend on it)
  plain <- survival::coxph(Surv(tstart, tstop, status) ~ treat + inherit + steroids, data = d,
                           ties = "breslow")
  expect_lt(max(abs(anova(fit)$loglik - anova(plain)$loglik)), 1e-7)
  # the null model counts subjects and clusters alike
  null <- ag_fit(Surv(tstart, tstop, status) ~ cluster(center), data = d, id = id)
  expect_identical(c(null$n_subjects, null$n_clusters, nrow(residuals(null, "score", collapse = d$center))),
                   c(128L, 13L, 13L))
  # a cluster given alone is the subject too: the centres' rows overlap
  expect_error(ag_fit(Surv(tstart, tstop, status) ~ treat + cluster(center), data = d),
               class = "mirvola_overlap_error")
  # rows of one subject overlapping within a stratum, with clusters of
  # several subjects: the subject is named
  bad <- d
  bad$tstart[bad$id == 2][2] <- bad$tstart[bad$id == 2][2] - 5
  e <- tryCatch(ag_fit(Surv(tstart, tstop, status) ~ treat + cluster(center), data = bad, id = id),
                error = identity)
  expect_s3_class(e, "mirvola_overlap_error")
  expect_identical(e$subject, "2")
})

test_that("marginal (WLW) data: a subject's rows may overlap across strata, not within one", {
  b <- survival::bladder
  fit <- ag_fit(Surv(stop, event) ~ rx + size + number + strata(enum) + cluster(id), data = b)
  cox <- survival::coxph(Surv(stop, event) ~ rx + size + number + strata(enum) + cluster(id), data = b,
                         ties = "breslow")
  expect_lt(max(cox_gap(fit, cox)), 1e-10)
  expect_identical(fit$n_subjects, 85L)
  w <- cgd_wlw()
  for (ties in c("breslow", "efron")) {
    fit <- ag_fit(Surv(tstart, tstop, status) ~ treat + age + strata(k), data = w, id = id, ties = ties)
    cox <- survival::coxph(Surv(tstart, tstop, status) ~ treat + age + strata(k) + cluster(id), data = w,
                           ties = ties)
    expect_lt(max(cox_gap(fit, cox)), 1e-9, label = ties)
  }
  # without strata(k) the rows of one subject overlap
  e <- tryCatch(ag_fit(Surv(tstart, tstop, status) ~ treat + age, data = w, id = id), error = identity)
  expect_s3_class(e, "mirvola_overlap_error")
  expect_true("1" %in% e$subject)
})

test_that("in chunks, clusters are honoured and a cluster split across chunks is named", {
  d <- survival::cgd
  f <- Surv(tstart, tstop, status) ~ treat + inherit + cluster(center)
  mem <- ag_fit(f, data = d, id = id)
  centres <- as.integer(factor(d$center))
  ch <- unname(split(d, centres %% 3))
  got <- ag_fit(f, data = ch, id = id)
  expect_lt(max(fit_gap(got, mem)), 1e-9)
  # whole subjects, but one centre in two chunks
  ch2 <- cut_subjects(d, "id", (seq_along(unique(d$id)) %% 2))
  e <- tryCatch(ag_fit(f, data = ch2, id = id), error = identity)
  expect_match(conditionMessage(e), "^cluster .* is split across chunks \\(chunk 1, chunk 2\\)")
  expect_false(is.null(e$cluster))
})

test_that("tt() terms: rows split at the event times, the transform evaluated per piece, as coxph", {
  v <- survival::veteran
  v$id <- seq_len(nrow(v))
  tf <- function(x, t, ...) x * log(t + 20)
  for (ties in c("breslow", "efron")) {
    fit <- ag_fit(Surv(time, status) ~ trt + prior + karno + tt(karno), data = v, id = id, tt = tf, ties = ties)
    cox <- survival::coxph(Surv(time, status) ~ trt + prior + karno + tt(karno), data = v, tt = tf,
                           ties = ties, cluster = id)
    expect_lt(max(cox_gap(fit, cox)), 1e-9, label = ties)
    expect_equal(unname(fit$loglik), cox$loglik, tolerance = 1e-10)
  }
  # counting-process rows and one function per tt() term; the riskset
  # argument indexes the event times
  d <- survival::cgd
  tl <- list(function(x, t, ...) x * t / 100,
             function(x, t, riskset, weights) x - ave(x, riskset))
  fit <- ag_fit(Surv(tstart, tstop, status) ~ treat + tt(age) + tt(height), data = d, id = id, tt = tl)
  cox <- survival::coxph(Surv(tstart, tstop, status) ~ treat + tt(age) + tt(height), data = d, tt = tl,
                         ties = "breslow", cluster = id)
  expect_lt(max(cox_gap(fit, cox)), 1e-9)
  # with strata, against coxph on the rows split by survSplit() at every
  # event time and the transform taken at each piece's end (coxph's own
  # expansion of (start, stop] rows with strata gives, for tt(x) = x, a
  # fit that is neither the stratified nor the unstratified one)
  f1 <- tl[[1]]
  fit <- ag_fit(Surv(tstart, tstop, status) ~ treat + tt(age) + strata(sex), data = d, id = id, tt = f1)
  cuts <- sort(unique(d$tstop[d$status == 1]))
  sp <- survival::survSplit(Surv(tstart, tstop, status) ~ ., data = d, cut = cuts)
  sp$age_t <- f1(sp$age, sp$tstop)
  cox <- survival::coxph(Surv(tstart, tstop, status) ~ treat + age_t + strata(sex) + cluster(id), data = sp,
                         ties = "breslow")
  expect_lt(max(abs(coef(fit) - coef(cox))), 1e-9)
  expect_lt(max(abs(fit$var_linwei - cox$var)), 1e-9)
  expect_lt(max(abs(fit$loglik[2] - cox$loglik[2])), 1e-8)
  # a tt() term equal to its covariate gives the fit without the split
  same <- ag_fit(Surv(tstart, tstop, status) ~ treat + tt(age), data = d, id = id, tt = function(x, t, ...) x)
  plain <- ag_fit(Surv(tstart, tstop, status) ~ treat + age, data = d, id = id)
  expect_equal(unname(coef(same)), unname(coef(plain)), tolerance = 1e-10)
  expect_equal(unname(same$var_linwei), unname(plain$var_linwei), tolerance = 1e-10)
})

test_that("tt() terms: what cannot use them is refused, naming why", {
  v <- survival::veteran
  v$id <- seq_len(nrow(v))
  fit <- ag_fit(Surv(time, status) ~ trt + tt(karno), data = v, id = id, tt = function(x, t, ...) x * log(t))
  cases <- list(
    survfit = list(quote(survival::survfit(fit)), "mirvola_tt_error"),
    predict = list(quote(predict(fit, newdata = v[1:3, ])), "mirvola_tt_error"),
    model_frame = list(quote(model.frame(fit)), "mirvola_tt_error"),
    no_function = list(quote(ag_fit(Surv(time, status) ~ trt + tt(karno), data = v, id = id)),
                       "mirvola_formula_error"),
    two_terms_one_wrong = list(quote(ag_fit(Surv(time, status) ~ tt(age) + tt(karno), data = v, id = id,
                                            tt = list(function(x, t, ...) x))), "mirvola_formula_error"),
    short_result = list(quote(ag_fit(Surv(time, status) ~ tt(karno), data = v, id = id,
                                     tt = function(x, t, ...) x[1])), "mirvola_formula_error"),
    chunks = list(quote(ag_fit(Surv(time, status) ~ tt(karno), data = split(v, v$trt), id = id,
                               tt = function(x, t, ...) x)), "mirvola_formula_error"),
    local_fit = list(quote(lc_fit(Surv(time, status) ~ tt(karno), data = v, id = id, bandwidth = 50)),
                     "mirvola_error"))
  for (nm in names(cases)) expect_error(eval(cases[[nm]][[1]]), class = cases[[nm]][[2]], label = nm)
  # a fit's own predictions need no new data
  expect_length(predict(fit), nrow(fit$y))
})
