# Counting-process rows from visit records (visit_rows()), and what the
# fits of visit tables do with the arguments and methods of formula fits.

test_that("rows of a hand-made cohort with a window per subject, in days", {
  # `own` (helper-visits.R) with a tied visit of P on day 365, and T born
  # after its window; unit = 1: ages in days.
  v <- rbind(own$visits, data.frame(id = c("P", "T"), date = c(365, 5100)))
  w <- rbind(own$window, data.frame(id = "T", entry = 100, exit = 800))
  birth <- c(own$birth, T = 5000)
  data <- data.frame(id = c("T", "S", "R", "Q", "P"), x = 5:1, g = letters[1:5])
  r <- visit_rows(birth, v, w, data = data, covariates = ~ x, unit = 1)
  # P: day d covers (d - 1, d]; from day 100 (its first) to 800 (its last,
  # a visit day: no row after it); the two visits on 365 in one row.
  # Q: from birth (entry before it) to day 1700 of life, visits on days
  # 1000, 1200 and 1300 (no age limit here).
  # R: days 400 to 500 without visits.  S: visit on day 1250.
  ref <- data.frame(id = c("P", "P", "P", "P", "Q", "Q", "Q", "Q", "R", "S", "S"),
                    start = c(99, 100, 365, 366, 0, 1000, 1200, 1300, 399, 1199, 1250),
                    stop = c(100, 365, 366, 800, 1000, 1200, 1300, 1700, 500, 1250, 1300),
                    visits = c(1, 2, 1, 1, 1, 1, 1, 0, 0, 1, 0),
                    x = c(1, 1, 1, 1, 2, 2, 2, 2, 3, 4, 4))
  expect_equal(r, ref, ignore_attr = TRUE)
  # the outside visits (P on 50 and 801, T's visit) and the subject never observed
  expect_identical(attributes(r)[c("n_records", "n_outside", "n_unobserved")],
                   list(n_records = 12L, n_outside = 3L, n_unobserved = 1L))
  # the same in years; all covariates by default
  ry <- visit_rows(birth, v, w, data = data)
  expect_equal(ry$stop, ref$stop / 365.25)
  expect_identical(names(ry), c("id", "start", "stop", "visits", "x", "g"))
  # person-time where the expansion sees it all (P, R; Q's is cut by nage)
  ev <- expand_visits(own$birth, own$visits, own$window, nage = 3, peryear = 1)
  pt <- c(tapply(r$stop - r$start, r$id, sum))
  expect_equal(unname(pt[c("P", "R")]), unname(rowSums(exposure_table(ev$atrisk, ev$partial, ev$period_days)
                                                       [c("P", "R"), ]) * 365))
})

# A cohort enrolled over two years and leaving early: birth dates over 15
# years, visits a Poisson process in age (rate by sex and group) on whole
# days, some before entry and after exit.
staggered <- function(n = 400, seed = 3) {
  set.seed(seed)
  start <- as.Date("2000-01-01")
  s <- data.frame(id = sprintf("s%03d", seq_len(n)), birth = start - sample(0:5500, n, TRUE),
                  sex = rbinom(n, 1, 0.5), group = rbinom(n, 1, 0.4))
  entry <- start + sample(0:730, n, TRUE)
  exit <- pmin(entry + sample(30:4000, n, TRUE), as.Date("2010-12-31"))
  v <- do.call(rbind, lapply(seq_len(n), function(i) {
    from <- as.numeric(entry[i] - 200 - s$birth[i])
    to <- as.numeric(exit[i] + 200 - s$birth[i])
    rate <- (1 + 3 * exp(-from / 1500)) * exp(0.3 * s$sex[i] - 0.4 * s$group[i]) / 365.25
    k <- rpois(1, rate * (to - from))
    days <- unique(ceiling(runif(k, from, to)))
    data.frame(id = rep(s$id[i], length(days)), date = s$birth[i] + days)
  }))
  list(subjects = s, visits = v[sample(nrow(v)), ], window = data.frame(id = s$id, entry = entry, exit = exit))
}

test_that("visit_rows + ag_fit equal tmerge + coxph on a cohort with staggered entry", {
  sc <- staggered()
  s <- sc$subjects
  rows <- visit_rows(s$birth, sc$visits, sc$window, id = s$id, data = s, covariates = c("sex", "group"))
  # the same rows by survival::tmerge, ages in years from the day numbers
  b <- as.numeric(s$birth)
  base <- data.frame(id = s$id, sex = s$sex, group = s$group,
                     t0 = (pmax(as.numeric(sc$window$entry) - b, 1) - 1) / 365.25,
                     t1 = (as.numeric(sc$window$exit) - b) / 365.25)
  vis <- aggregate(n ~ id + date, data = transform(sc$visits, date = as.numeric(date), n = 1), FUN = sum)
  vis$age <- (vis$date - b[match(vis$id, s$id)]) / 365.25
  td <- survival::tmerge(base[c("id", "sex", "group")], base, id = id, tstart = t0, tstop = t1)
  td <- suppressWarnings(survival::tmerge(td, vis, id = id, visits = event(age, n)))
  td <- td[order(match(td$id, s$id), td$tstart), ]
  expect_equal(rows[c("start", "stop", "visits")], setNames(td[c("tstart", "tstop", "visits")], c("start", "stop", "visits")),
               tolerance = 1e-12, ignore_attr = TRUE)
  expect_gt(attr(rows, "n_outside"), 50)
  expect_equal(attr(rows, "n_outside") + sum(rows$visits), nrow(sc$visits))

  fit <- ag_fit(Surv(start, stop, visits) ~ sex + group, data = rows, id = id, counts = TRUE)
  cox <- survival::coxph(Surv(tstart, tstop, visits) ~ sex + group + cluster(id), data = td, ties = "breslow")
  expect_equal(coef(fit), coef(cox), tolerance = 1e-8)
  expect_equal(unname(sqrt(diag(vcov(fit)))), unname(sqrt(diag(vcov(cox)))), tolerance = 1e-6)
  # the post-fit tools take the rows' fit
  nd <- data.frame(sex = 0:1, group = 0)
  sf <- survfit(fit, newdata = nd)
  expect_s3_class(sf, "mirvola_survfit")
  expect_equal(predict(fit, newdata = nd, type = "risk"), predict(cox, newdata = nd, type = "risk"),
               tolerance = 1e-8, ignore_attr = TRUE)

  # the tables with the same windows count the same visits and person-time
  # where no visit is past the last period
  ev <- expand_visits(s$birth, sc$visits, sc$window, nage = 360, peryear = 12, id = s$id)
  expect_identical(ev$n_past, 0)
  expect_identical(sum(ev$visits), sum(rows$visits))
  expect_equal(sum(person_days(ev$atrisk, ev$partial, ev$period_days)) / 365.25, sum(rows$stop - rows$start))
})

test_that("lc_fit and mcf take the rows: a window over all ages gives ag_fit, the mcf counts tied visits", {
  vc <- visitcohort
  rows <- visit_rows(vc$subjects$birth, vc$visits, c(vc$start, vc$end), id = vc$subjects$id,
                     data = vc$subjects, covariates = ~ sex + group)
  expect_gt(max(rows$visits), 1)  # same-day records are one row with their number
  fit <- ag_fit(Surv(start, stop, visits) ~ sex + group, data = rows, id = id, counts = TRUE, ties = "efron")
  lc <- lc_fit(Surv(start, stop, visits) ~ sex + group, data = rows, id = id, bandwidth = 100,
               kernel = "uniform", degree = 0, interval = "plain", at = c(2, 10), counts = TRUE)
  expect_equal(lc$coefficients, rbind(coef(fit), coef(fit)), tolerance = 1e-6, ignore_attr = TRUE)
  # mean cumulative function: sum over visit ages of visits / subjects at risk
  m <- mcf(Surv(start, stop, visits) ~ 1, data = rows, id = id, counts = TRUE)$curves
  t <- sort(unique(rows$stop[rows$visits > 0]))
  d <- vapply(t, function(u) sum(rows$visits[rows$stop == u]), 0)
  y <- vapply(t, function(u) length(unique(rows$id[rows$start < u & rows$stop >= u])), 0)
  expect_equal(m$mcf[match(t, m$time)], cumsum(d / y), tolerance = 1e-12)
})

test_that("one window for all overstates the person-time of a cohort with staggered entry", {
  sc <- staggered()
  s <- sc$subjects
  own_w <- visit_rows(s$birth, sc$visits, sc$window, id = s$id)
  all_w <- visit_rows(s$birth, sc$visits, c(min(sc$window$entry), max(sc$window$exit)), id = s$id)
  expect_gt(sum(all_w$stop - all_w$start), 1.5 * sum(own_w$stop - own_w$start))
})

test_that("bad covariates and birth intervals end in errors naming the argument", {
  v <- data.frame(id = c("P", "Q"), date = c(500, 900))
  b <- c(P = 0, Q = 300)
  d <- data.frame(id = c("P", "Q"), x = 1:2)
  rows <- function(...) visit_rows(b, v, c(100, 1000), ...)
  cases <- list(
    list(quote(visit_rows(cbind(b, b + 30), v, c(100, 1000))), "'birth' must be exact birth dates"),
    list(quote(rows(covariates = "x")), "'data' is needed for the covariates"),
    list(quote(rows(data = d[, "x", drop = FALSE])), "'data' must be a data frame with one row per subject and a column 'id'"),
    list(quote(rows(data = d, covariates = ~ x + z)), "'covariates' names columns not in 'data': z"),
    list(quote(rows(data = transform(d, start = 1), covariates = c("x", "start"))), "'covariates' must not name the columns of the rows: start"),
    list(quote(rows(data = d[1, ])), "no covariates in 'data' for subject Q"),
    list(quote(rows(data = rbind(d, d[2, ]))), "'data' has more than one row for a subject \\(Q\\)"),
    list(quote(rows(unit = 0)), "'unit' must be above 0"))
  for (cs in cases) expect_error(eval(cs[[1]]), cs[[2]], info = deparse(cs[[1]]))
})

test_that("fits of visit tables warn about data and id, and send predict and survfit to visit_rows()", {
  vc <- visitcohort
  ev <- cohort_visits(36)
  des <- suppressMessages(visit_design(ev, ~ sex + group, data = vc$subjects))
  w <- expect_warning(ag_fit(des, data = vc$subjects, id = id), class = "mirvola_ignored_argument")
  expect_identical(w$argument, c("data", "id"))
  expect_match(conditionMessage(w), "visit_rows()", fixed = TRUE)
  expect_warning(lc_fit(des, id = id, bandwidth = 3), "`id` ignored for a design", class = "mirvola_ignored_argument")
  fit <- expect_silent(ag_fit(des))
  expect_equal(coef(fit), coef(suppressWarnings(ag_fit(des, data = vc$subjects))))
  ch <- visit_parts(vc, rep(1:2, length.out = nrow(vc$subjects)))
  chfit <- suppressMessages(ag_fit(visit_chunks(ch$subjects, ch$visits, c(vc$start, vc$end), nage = 36,
                                                formula = ~ sex + group)))
  for (f in list(fit, chfit)) {
    e <- expect_error(predict(f), class = "mirvola_needs_rows")
    expect_match(conditionMessage(e), "visit_rows()", fixed = TRUE)
    expect_identical(e$method, "predict()")
    expect_error(survfit(f, newdata = data.frame(sex = 0, group = 0)), class = "mirvola_needs_rows")
  }
  # the rest of a fit of tables works as before
  expect_identical(unclass(summary(fit))[["coefficients"]], unclass(summary(suppressWarnings(ag_fit(des, id = id))))[["coefficients"]])
})

test_that("visit chunks take a window per subject", {
  sc <- staggered(n = 120, seed = 5)
  s <- sc$subjects
  ch <- visit_parts(list(subjects = s, visits = sc$visits), rep(1:2, length.out = nrow(s)))
  ev <- expand_visits(s$birth, sc$visits, sc$window, nage = 48, peryear = 4, id = s$id)
  ref <- ag_fit(suppressMessages(visit_design(ev, ~ sex + group, data = s, periods = 1:40)),
                control = mirvola_control(s0shift = 1e-8))
  fit <- suppressMessages(ag_fit(visit_chunks(ch$subjects, ch$visits, sc$window, nage = 48, peryear = 4,
                                              formula = ~ sex + group, periods = 1:40),
                                 control = mirvola_control(s0shift = 1e-8)))
  expect_equal(coef(fit), coef(ref), tolerance = 1e-10)
})
