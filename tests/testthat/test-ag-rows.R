# ag_fit on counting-process rows against survival::coxph (cluster = id) on
# data that ship with survival, the dense compiled routine, and bad input.

# rhDNase in counting-process form, built as its help page shows.
rhdnase_rows <- function() {
  rh <- survival::rhDNase
  first <- subset(rh, !duplicated(id))
  dn <- survival::tmerge(first, first, id = id, tstop = as.numeric(end.dt - entry.dt))
  temp.end <- with(rh, pmin(ivstop + 6, end.dt - entry.dt))
  dn <- survival::tmerge(dn, rh, id = id, infect = event(ivstart), end = event(temp.end))
  subset(dn, (infect == 1 | end == 0), c(id:trt, fev:infect))
}

ag_cases <- function() {
  cgd <- survival::cgd
  cgd$w <- rep_len(c(0.5, 1, 2, 1.5), nrow(cgd))
  list(
    heart = list(Surv(start, stop, event) ~ age + transplant + surgery, survival::heart, NULL),
    cgd_strata = list(Surv(tstart, tstop, status) ~ treat + sex + age + inherit + steroids +
                        strata(hos.cat), cgd, NULL),
    cgd_offset = list(Surv(tstart, tstop, status) ~ treat + inherit + offset(0.01 * height),
                      cgd, NULL),
    cgd_weights = list(Surv(tstart, tstop, status) ~ treat + age + propylac, cgd, "w"),
    bladder2 = list(Surv(start, stop, event) ~ rx + number + size, survival::bladder2, NULL),
    rhDNase = list(Surv(tstart, tstop, infect) ~ trt + fev, rhdnase_rows(), NULL))
}

test_that("ag_fit agrees with coxph(cluster = id) on survival's data, Breslow and Efron", {
  cases <- ag_cases()
  for (nm in names(cases)) for (ties in c("breslow", "efron")) {
    f <- cases[[nm]][[1]]
    d <- cases[[nm]][[2]]
    d$.w <- if (is.null(cases[[nm]][[3]])) 1 else d[[cases[[nm]][[3]]]]
    info <- paste(nm, ties)
    fit <- ag_fit(f, data = d, id = id, weights = .w, ties = ties,
                  control = mirvola_control(tol = 1e-11))
    cf <- f
    environment(cf) <- asNamespace("survival")
    cox <- survival::coxph(cf, data = d, weights = .w, ties = ties, cluster = id,
                           control = survival::coxph.control(eps = 1e-11, toler.chol = 1e-13),
                           model = TRUE)
    expect_true(fit$converged, info = info)
    expect_equal(coef(fit), coef(cox), tolerance = 1e-7, info = info)
    expect_equal(unname(vcov(fit)), unname(cox$var), tolerance = 1e-6, info = info)
    expect_equal(unname(vcov(fit, type = "model")), unname(cox$naive.var), tolerance = 1e-6, info = info)
    expect_equal(unname(fit$loglik), cox$loglik, tolerance = 1e-10, info = info)
    expect_equal(fit$means, cox$means, tolerance = 1e-12, info = info)
    expect_equal(unname(fit$linear.predictors), unname(cox$linear.predictors), tolerance = 1e-7, info = info)
    expect_identical(fit$n_events, sum(cox$y[, 3]))
    # baseline per stratum; coxph's sits at the weighted mean offset
    bh <- survival::basehaz(cox, centered = FALSE)
    if (!is.null(fit$offset)) bh$hazard <- bh$hazard * exp(-weighted.mean(fit$offset, d$.w))
    key_b <- paste(if (is.null(bh$strata)) "1" else bh$strata, bh$time)
    key_f <- paste(if (nlevels(fit$cumbase$strata) == 1) "1" else fit$cumbase$strata, fit$cumbase$time)
    expect_equal(fit$cumbase$cumhaz, bh$hazard[match(key_f, key_b)], tolerance = 1e-6, info = info)
  }
})

test_that("the rows engine and the dense compiled routine agree to 1e-10", {
  # cgd with covariates fixed within subject: representable both ways
  f <- Surv(tstart, tstop, status) ~ treat + inherit + steroids + age
  d <- survival::cgd
  des <- counting_design(f, data = d, id = id)
  ctl <- mirvola_control(tol = 1e-14, maxit = 100)
  dense <- ag_fit(des, control = ctl)
  rows <- suppressWarnings(ag_fit(f, data = d, id = id, control = ctl))
  expect_equal(coef(rows), coef(dense), tolerance = 1e-10)
  for (type in c("linwei", "model", "eventpart"))
    expect_equal(vcov(rows, type = type), vcov(dense, type = type), tolerance = 1e-10, info = type)
  expect_equal(rows$cumbase$cumhaz, dense$cumbase$cumhaz, tolerance = 1e-10)
  sr <- residuals(rows, "score", collapse = TRUE)
  expect_equal(sr, dense$score_residuals[rownames(sr), ], tolerance = 1e-9)
  expect_equal(unname(rows$loglik), unname(dense$loglik), tolerance = 1e-12)
  # the methods take both kinds of fit
  expect_output(print(summary(dense)), "Converged in [0-9]+ Newton steps")
  expect_equal(summary(rows)$coefficients, summary(dense)$coefficients, tolerance = 1e-9)
  # score and information away from the estimate: the routine evaluates
  # them at its returned coefficients (one step from b)
  b <- c(-1, 0.3, -0.5, 0.02)
  one <- getAG1coh(b, des$Xsub, des$X, matrix(0, 0, 0), des$Y, 0, 1L, 1e-9,
                   length(des$times), 0L, nrow(des$Xsub), des$dNsub)
  tr <- rows_newton_terms(fit_rows(rows)$engine, drop(one[[1]]))
  expect_equal(unname(tr$score), drop(one[[8]]), tolerance = 1e-10)
  expect_equal(unname(tr$information), -solve(one[[6]]), tolerance = 1e-10)
})

test_that("a likelihood rising without end is a warning naming the covariate, never 'Converged'", {
  d <- data.frame(id = 1:10, start = 0, stop = 1:10, ev = rep(1:0, 5), x = rep(1:0, 5),
                  z = c(0.3, -1, 2, 0.5, 1, -0.2, 0.8, 1.1, -0.4, 0))
  expect_warning(fit <- ag_fit(Surv(start, stop, ev) ~ x + z, data = d, id = id),
                 "estimate of 'x' runs off to infinity")
  expect_identical(unname(fit$infinite), c(TRUE, FALSE))
  out <- capture.output(summary(fit))
  expect_false(any(grepl("^Converged", out)))
  expect_true(any(grepl("NOT converged: the estimate of 'x' runs off to infinity", out)))
  expect_true(is.na(summary(fit)$coefficients["x", "z"]))
  expect_false(is.na(summary(fit)$coefficients["z", "z"]))
})

test_that("formula specials: cluster() alone is id =, unsupported ones are named", {
  d <- survival::cgd
  a <- ag_fit(Surv(tstart, tstop, status) ~ treat + cluster(id), data = d)
  b <- ag_fit(Surv(tstart, tstop, status) ~ treat, data = d, id = id)
  expect_identical(coef(a), coef(b))
  expect_identical(vcov(a), vcov(b))
  # Surv(time, event), subset
  h <- survival::heart
  s <- ag_fit(Surv(stop, event) ~ age, data = h, id = id, subset = start == 0)
  cox <- survival::coxph(survival::Surv(stop, event) ~ age, data = h, subset = start == 0,
                         ties = "breslow", cluster = id)
  expect_equal(coef(s), coef(cox), tolerance = 1e-7)
  expect_identical(s$n, sum(h$start == 0))
  # one baseline curve per stratum
  st <- ag_fit(Surv(tstart, tstop, status) ~ treat + strata(sex), data = d, id = id)
  expect_identical(levels(st$cumbase$strata), c("male", "female"))
  expect_identical(on_null_device(plot(st)), st)
  cases <- list(
    list(quote(ag_fit(Surv(tstart, tstop, status) ~ treat + tt(age), d, id)),
         "'formula' has tt\\(\\) terms, whose time transform is given to ag_fit\\(\\) as tt ="),
    list(quote(ag_fit(Surv(tstart, tstop, status) ~ treat + frailty.gaussian(id), d, id)),
         "gaussian frailty.*survival::coxph"),
    list(quote(ag_fit(Surv(tstart, tstop, status) ~ pspline(age) + ridge(height), d, id)),
         "uses pspline\\(\\), ridge\\(\\)"),
    list(quote(ag_fit(Surv(tstart, tstop, status) ~ treat + cluster(center), d, id, cluster = center)),
         "'cluster' is given twice"),
    list(quote(ag_fit(Surv(tstart, tstop, status) ~ treat, d)), "'id' is missing"),
    list(quote(ag_fit(Surv(tstart, tstop, status) ~ treat, d, id, ties = "exact")), "'ties' must be one of"),
    list(quote(ag_fit(Surv(tstart, tstop, status) ~ treat, d, id, control = mirvola_control(s0shift = 1))),
         "'control' s0shift applies to fits of dense designs only"))
  for (cs in cases) expect_error(eval(cs[[1]]), cs[[2]], info = deparse(cs[[1]]))
})

test_that("bad rows end in errors naming the argument, the subject and the row", {
  d <- data.frame(id = c("a", "a", "b", "c"), start = c(0, 5, 0, 0), stop = c(5, 9, 4, 7),
                  ev = c(1, 0, 1, 0), x = c(0.1, 0.2, 0.3, 0.4), w = 1, o = 0)
  rownames(d) <- c("r1", "r2", "r3", "r4")
  fit <- function(d, ...) ag_fit(Surv(start, stop, ev) ~ x + offset(o), data = d, id = id, weights = w, ...)
  cases <- list(
    list(transform(d, stop = replace(stop, 3, 0)), "'stop' must be greater than 'start': subject b, row r3"),
    list(transform(d, start = replace(start, 2, 4)), "'start' overlaps the previous row of the same subject: subject a, row r2"),
    list(transform(d, w = replace(w, 4, -1)), "'weights' must not be negative: subject c, row r4"),
    list(transform(d, w = replace(w, 4, Inf)), "'weights' has infinite values: subject c, row r4"),
    list(transform(d, o = replace(o, 1, -Inf)), "'offset' has infinite values: subject a, row r1"),
    list(transform(d, x = replace(x, 1, Inf)), "'X' has missing or infinite values in covariate 'x': subject a, row r1"),
    list(transform(d, ev = replace(ev, 2, 0.5)), "'event' must be a whole number.*subject a, row r2",
         counts = TRUE))
  for (cs in cases) expect_error(fit(cs[[1]], counts = isTRUE(cs$counts)), cs[[2]], info = cs[[2]])
  # missing values: dropped by na.action and reported, or refused by na.fail
  dn <- rbind(d, data.frame(id = "d", start = 0, stop = 3, ev = 1, x = NA, w = 1, o = 0, row.names = "r5"))
  f1 <- fit(dn)
  expect_identical(f1$n_dropped, 1L)
  expect_identical(names(f1$na.action), "r5")
  expect_output(print(f1), "1 rows dropped")
  expect_error(fit(dn, na.action = na.fail), "missing values")
})

test_that("rows of zero weight are no-ops in Breslow and Efron fits, in memory and in chunks", {
  # cgd with zero weights on event rows tied with other events (and on a
  # few others): the fit must be coxph's without those rows.  coxph is
  # evaluated at ag_fit's estimates (iter.max = 0), so that the comparison
  # does not depend on where either stops iterating: its score there is
  # zero and its log likelihood, variance and baseline are ag_fit's.
  d <- survival::cgd
  d$w <- rep_len(c(0.5, 1, 2, 1.5), nrow(d))
  ev <- which(d$status == 1)
  tied <- ev[d$tstop[ev] %in% d$tstop[ev][duplicated(d$tstop[ev])]]
  zero <- c(tied[c(1, 3, 5, 8)], which(d$status == 0)[1:3])
  d$w[zero] <- 0
  kept <- d[d$w > 0, ]
  f <- Surv(tstart, tstop, status) ~ treat + age + propylac
  ctl <- mirvola_control(tol = 1e-12)
  ch <- cut_subjects(d, "id", rep(1:3, length.out = length(unique(d$id))))
  for (ties in c("breslow", "efron")) {
    fit <- ag_fit(f, data = d, id = id, weights = w, ties = ties, control = ctl)
    cox <- survival::coxph(f, data = kept, weights = w, ties = ties, cluster = id, init = coef(fit),
                           control = survival::coxph.control(iter.max = 0))
    expect_lt(cox$score, 1e-12)
    expect_equal(fit$loglik[["fit"]], cox$loglik[2], tolerance = 1e-12, info = ties)
    expect_equal(unname(vcov(fit)), unname(cox$var), tolerance = 1e-10, info = ties)
    expect_equal(fit$n_events, sum(kept$status))
    bh <- survival::basehaz(cox, centered = FALSE)
    expect_equal(fit$cumbase$cumhaz[fit$cumbase$time %in% bh$time],
                 bh$hazard[bh$time %in% fit$cumbase$time], tolerance = 1e-10, info = ties)
    chunked <- ag_fit(f, data = ch, id = id, weights = w, ties = ties, control = ctl)
    expect_equal(coef(chunked), coef(fit), tolerance = 1e-10, info = ties)
    expect_equal(chunked$loglik[["fit"]], cox$loglik[2], tolerance = 1e-12, info = ties)
    expect_equal(chunked$n_events, fit$n_events)
  }
})

test_that("Efron fits of heavily tied times do not depend on the scale of the case weights", {
  # cgd in 30-day steps: about a dozen events tied at most times.  Weights
  # scaled by 1e40 (or 1e-40) scale every denominator of Efron's terms, and
  # products of several of them leave the range of doubles; the estimates
  # and their robust variance must not change.
  d <- survival::cgd
  d$tstop <- ceiling(d$tstop / 30) * 30
  d$tstart <- ceiling(d$tstart / 30) * 30
  d <- d[d$tstop > d$tstart, ]
  f <- Surv(tstart, tstop, status) ~ treat + age
  ctl <- mirvola_control(tol = 1e-12)
  d$w <- 1
  ref <- ag_fit(f, data = d, id = id, weights = w, ties = "efron", control = ctl)
  for (scale in c(1e40, 1e-40)) {
    d$w <- scale
    fit <- ag_fit(f, data = d, id = id, weights = w, ties = "efron", control = ctl)
    expect_equal(coef(fit), coef(ref), tolerance = 1e-10, info = format(scale))
    expect_equal(vcov(fit), vcov(ref), tolerance = 1e-8, info = format(scale))
  }
})

test_that("a fit does not depend on the threads, the order of the rows or the route of the covariates", {
  # enough rows for the per-row passes to run on two threads
  set.seed(5)
  n <- 9000
  k <- rpois(n, 2)
  id <- rep(seq_len(n), k + 1)
  stop <- unlist(lapply(k + 1, function(m) cumsum(sample(1:60, m))))
  start <- stop - ave(stop, id, FUN = function(s) diff(c(0, s)))
  d <- data.frame(id = id, start = start, stop = stop, event = rbinom(length(id), 1, 0.6),
                  x1 = rnorm(n)[id], x2 = rbinom(n, 1, 0.5)[id], x3 = rnorm(length(id)),
                  g = rep_len(c("a", "b"), n)[id], w = runif(n, 0.5, 2)[id])
  f <- Surv(start, stop, event) ~ x1 + x2 + x3 + strata(g)
  parts <- function(fit) {
    sr <- residuals(fit, "score", collapse = TRUE, weighted = TRUE)
    list(coef = unname(coef(fit)), linwei = unname(fit$var_linwei),
         eventpart = unname(fit$var_eventpart), loglik = fit$loglik,
         cumhaz = fit$cumbase$cumhaz, resid = sr[order(as.numeric(rownames(sr))), ])
  }
  fit_with <- function(threads, data = d, ...) {
    old <- options(mirvola.threads = threads)
    on.exit(options(old))
    ag_fit(f, data = data, id = id, weights = w, ...)
  }
  for (ties in c("breslow", "efron")) {
    one <- parts(fit_with(1L, ties = ties))
    expect_equal(parts(fit_with(2L, ties = ties)), one, tolerance = 1e-12, info = ties)
    # rows in no order: the sorts and the overlap check in their general form
    expect_equal(parts(fit_with(2L, data = d[sample(nrow(d)), ], ties = ties)), one, tolerance = 1e-10,
                 info = ties)
  }
  # a 0/1 factor through model.matrix() and the same column taken as it is
  d$x2f <- factor(d$x2)
  a <- ag_fit(Surv(start, stop, event) ~ x1 + x2f + x3, data = d, id = id)
  b <- ag_fit(Surv(start, stop, event) ~ x1 + x2 + x3, data = d, id = id)
  expect_equal(unname(coef(a)), unname(coef(b)), tolerance = 1e-12)
  expect_equal(unname(a$var_linwei), unname(b$var_linwei), tolerance = 1e-12)
  expect_identical(colnames(model.matrix(b)), c("x1", "x2", "x3"))
  expect_identical(attr(model.matrix(b), "assign"), 1:3)
  expect_error(with_options_threads(0L), class = "mirvola_error")
})

test_that("the data's own Surv() columns and the frame's response give one fit", {
  d <- survival::cgd[c("id", "tstart", "tstop", "status", "treat", "age", "enum")]
  d$tstart <- as.double(d$tstart)
  # times equal up to rounding (merged by timefix), a missing covariate
  ev <- which(d$status == 1)[c(TRUE, FALSE)]
  nxt <- ev[which(d$id[ev + 1L] == d$id[ev])] + 1L
  d$tstop[ev] <- d$tstop[ev] * (1 + 1e-12)
  d$tstart[nxt] <- d$tstop[nxt - 1L]
  d$age[7] <- NA
  plain <- Surv(tstart, tstop, status) ~ treat + age
  built <- Surv(tstart + 0, tstop * 1, status) ~ treat + age
  parts <- function(fit) list(coef = coef(fit), var = fit$var_linwei, loglik = fit$loglik,
                              cumbase = fit$cumbase, y = unclass(fit$y), lp = fit$linear.predictors,
                              n = c(fit$n, fit$n_dropped, fit$n_subjects), rows = fit$row_names,
                              resid = residuals(fit, "martingale"))
  cases <- list(all = list(), subset = list(subset = quote(enum < 4)), raw = list(timefix = FALSE))
  for (nm in names(cases)) {
    fit <- function(f) do.call(ag_fit, c(list(f, data = d, id = quote(id)), cases[[nm]]))
    expect_equal(parts(fit(plain)), parts(fit(built)), tolerance = 1e-12, info = nm)
  }
  # (the merging matters here: it leaves fewer event times)
  expect_lt(nrow(ag_fit(plain, data = d, id = id)$cumbase),
            nrow(ag_fit(plain, data = d, id = id, timefix = FALSE)$cumbase))
  # merging that would empty a row is refused on both routes
  e <- data.frame(id = 1:2, start = c(0, 0), stop = c(1e-20, 1), event = c(1, 1), x = c(0, 1))
  expect_error(ag_fit(Surv(start, stop, event) ~ x, data = e, id = id), class = "mirvola_error")
  expect_error(ag_fit(Surv(start + 0, stop, event) ~ x, data = e, id = id), class = "mirvola_error")
})
