# The nonparametric mean cumulative function, its robust variance and the
# test of equal groups.

test_that("MCF and its robust standard error match a hand computation on three subjects", {
  # event times 2, 4, 5 with 3, 3, 2 at risk; subject influences worked out
  # by hand: a (2/9, 1/9, 13/36), b (-1/9, 1/9, 1/9), c (-1/9, -2/9, -17/36)
  m <- mcf(Surv(start, stop, event) ~ 1, data = tiny_rows(), id = id)
  cv <- m$curves
  expect_identical(cv$time, c(2, 4, 5))
  expect_identical(cv$n.risk, c(3, 3, 2))
  expect_equal(cv$mcf, c(1 / 3, 2 / 3, 7 / 6))
  expect_equal(cv$std.err, sqrt(c(6 / 81, 6 / 81, 474 / 1296)))
  expect_equal(cv$upper, cv$mcf * exp(qnorm(0.975) * cv$std.err / cv$mcf))
  plain <- mcf(Surv(start, stop, event) ~ 1, data = tiny_rows(), id = id, conf.type = "plain",
               conf.int = 0.9)
  expect_equal(plain$curves$lower, pmax(cv$mcf - qnorm(0.95) * cv$std.err, 0))
  expect_null(m$test)
})

test_that("MCF, robust SE and group test agree with survfit and coxph on cgd and bladder2", {
  cases <- list(list(Surv(tstart, tstop, status) ~ treat, survival::cgd, "treat="),
                list(Surv(start, stop, event) ~ rx, survival::bladder2, "rx="))
  for (cs in cases) {
    m <- mcf(cs[[1]], data = cs[[2]], id = id)
    sf <- survival::survfit(cs[[1]], data = cs[[2]], id = id)
    for (g in levels(m$curves$group)) {
      mine <- m$curves[m$curves$group == g, ]
      theirs <- sf[paste0(cs[[3]], g)]
      j <- match(mine$time, theirs$time)
      expect_lt(max_rel(mine$mcf, theirs$cumhaz[j]), 1e-10)
      # survfit's infinitesimal-jackknife SE with id is the same sum over subjects
      expect_lt(max_rel(mine$std.err, theirs$std.chaz[j]), 1e-8)
      expect_identical(mine$n.risk, theirs$n.risk[j])
    }
    cox <- survival::coxph(update(cs[[1]], ~ factor(.)), data = cs[[2]], cluster = id, ties = "breslow")
    expect_lt(abs(m$test["robust_score", "statistic"] - cox$rscore), 1e-8)
  }
  m <- mcf(Surv(tstart, tstop, status) ~ treat + sex, data = survival::cgd, id = id)
  expect_identical(nlevels(m$curves$group), 4L)
  expect_identical(m$test$df, c(3L, 3L))
  expect_identical(sum(m$groups$events), 76)
  expect_output(print(m), "Cook-Lawless-Nadeau .*: chi-squared.*robust score .*: chi-squared")
  on_null_device(expect_identical(plot(m), m))
})

test_that("mcf checks its input", {
  d <- tiny_rows()
  cases <- list(
    list(quote(mcf(Surv(start, stop, event) ~ 1, data = d)), "'id' is missing"),
    list(quote(mcf(~ x, data = d, id = id)), "'formula' must be a formula"),
    list(quote(mcf(Surv(start, stop, event) ~ 1, data = transform(d, start = replace(start, 2, 1)),
                   id = id)), "overlapping intervals.*subject a"),
    list(quote(mcf(Surv(start, stop, event) ~ 1, data = d, id = id, conf.type = "arcsin")),
         "'conf.type' must be one of"),
    list(quote(mcf(Surv(start, stop, event) ~ 1, data = d, id = id, conf.int = 2)), "'conf.int' must be"))
  for (cs in cases) expect_match(error_of(eval(cs[[1]])), cs[[2]], info = deparse(cs[[1]]))
})

test_that("a group followed only before the first event time is left out of the test", {
  d <- data.frame(id = 1:7, start = 0, stop = c(5, 6, 7, 1, 1.5, 8, 4), event = c(1, 1, 0, 0, 0, 1, 0),
                  g = c("a", "b", "a", "c", "c", "b", "a"))
  expect_warning(m <- mcf(Surv(start, stop, event) ~ g, data = d, id = id),
                 class = "mirvola_mcf_idle_group")
  rest <- d[d$g != "c", ]
  cox <- survival::coxph(Surv(start, stop, event) ~ g, data = rest, cluster = id, ties = "breslow")
  expect_equal(m$test["robust_score", "statistic"], drop(cox$rscore), tolerance = 1e-10)
  expect_identical(m$test$df, c(1L, 1L))
  expect_identical(m$groups$events, c(1, 2, 0))
  expect_false(any(m$curves$group == "c"))
  d$g[d$g == "b"] <- "c"
  expect_warning(m <- mcf(Surv(start, stop, event) ~ g, data = d[d$g != "c" | d$stop < 2, ], id = id),
                 class = "mirvola_mcf_idle_group")
  expect_null(m$test)
})

# Cook-Lawless-Nadeau pseudo-score test over a subjects' rows x event times
# table: the score of the group indicators at zero and the variance of the
# per-subject residuals around each group's own MCF.
cln_reference <- function(start, stop, event, g, id) {
  g <- factor(g)
  tt <- sort(unique(stop[event > 0]))
  Y <- outer(start, tt, "<") & outer(stop, tt, ">=")
  dN <- outer(stop, tt, "==") * event
  Yg <- rowsum(Y * 1, g)
  dNg <- rowsum(dN, g)
  zbar <- sweep(Yg[-1, , drop = FALSE], 2, colSums(Yg), "/")
  dmu <- ifelse(Yg > 0, dNg / Yg, 0)
  U <- rowSums(dNg[-1, , drop = FALSE] - sweep(zbar, 2, colSums(dNg), "*"))
  Z <- outer(as.character(g), levels(g)[-1], "==") * 1
  u <- t(vapply(seq_along(start), function(r) {
    res <- dN[r, ] - Y[r, ] * dmu[as.integer(g[r]), ]
    colSums(t(Z[r, ] - zbar) * res)
  }, numeric(nlevels(g) - 1)))
  if (nlevels(g) == 2) u <- t(u)
  u <- rowsum(u, id)
  drop(crossprod(U, solve(crossprod(u), U)))
}

test_that("the Cook-Lawless-Nadeau test uses each group's MCF and is reda's; the robust score test coxph's", {
  cases <- list(cgd = list(d = survival::cgd, f = Surv(tstart, tstop, status) ~ treat, v = "treat"),
                cgd3 = list(d = survival::cgd, f = Surv(tstart, tstop, status) ~ hos.cat, v = "hos.cat"),
                bladder2 = list(d = survival::bladder2, f = Surv(start, stop, event) ~ rx, v = "rx"))
  for (cs in cases) {
    m <- mcf(cs$f, data = cs$d, id = id)
    y <- model.response(model.frame(update(cs$f, . ~ 1), cs$d))
    ref <- cln_reference(y[, 1], y[, 2], y[, 3], cs$d[[cs$v]], cs$d$id)
    expect_lt(abs(m$test["cook_lawless_nadeau", "statistic"] - ref), 1e-8 * ref)
    cox <- survival::coxph(update(cs$f, ~ factor(.)), data = cs$d, cluster = id, ties = "breslow")
    expect_lt(abs(m$test["robust_score", "statistic"] - cox$rscore), 1e-8)
  }
  # cgd: the pooled MCF in the residuals gives the smaller statistic
  m <- mcf(Surv(tstart, tstop, status) ~ treat, data = survival::cgd, id = id)
  expect_equal(m$test$statistic, c(11.42, 10.24), tolerance = 1e-3)

  skip_if_not_installed("reda")
  s <- reda::simuDat
  s <- s[order(s$ID, s$time), ]
  s$start <- ave(s$time, s$ID, FUN = function(t) c(0, utils::head(t, -1)))
  theirs <- reda::mcf(reda::Recur(time, ID, event) ~ group, data = reda::simuDat)
  m <- mcf(Surv(start, time, event) ~ group, data = s, id = ID, conf.type = "plain")
  rt <- reda::mcfDiff.test(theirs)
  expect_equal(m$test["cook_lawless_nadeau", "statistic"], rt["Constant Weight", "Chisq"], tolerance = 1e-10)
  # curves, standard errors and plain limits: reda's, the lower limit
  # truncated at 0 here
  rc <- theirs@MCF
  for (g in levels(m$curves$group)) {
    mine <- m$curves[m$curves$group == g, ]
    r <- rc[rc$group == g, ]
    r <- r[!duplicated(r$time, fromLast = TRUE), ][match(mine$time, r$time[!duplicated(r$time, fromLast = TRUE)]), ]
    expect_equal(mine$mcf, r$MCF, tolerance = 1e-12)
    expect_equal(mine$std.err, r$se, tolerance = 1e-10)
    expect_equal(mine$upper, r$upper, tolerance = 1e-10)
    expect_equal(mine$lower, pmax(r$lower, 0), tolerance = 1e-10)
    expect_true(any(r$lower < 0))
  }
})
