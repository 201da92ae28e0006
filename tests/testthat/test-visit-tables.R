# Visit tables through expand_visits() and visit_design(): what is counted
# (window, age range, duplicates, first visits), exposure, empty periods.

# Hand-made cohort, ages in years (peryear = 1): period q holds the days
# ((q - 1) 365.25, q 365.25] after birth, so periods 1, 2, 3 end on days
# 365, 730, 1095 after birth.  Window: days 400 to 1500; nage = 3.
#   A, born 0: visits on 399 (day before the window), 400 (first day of the
#     window, period 2) twice, 1095 (last day of period 3), 1096 (day after
#     it), 1500 (last day of the window, period 5), 1501 (after the window).
#     Observed from day 400 (34 days of period 2 missing) to 1095.
#   B, born 1000: visits on 1001 (period 1) and 1366 (period 2).  Observed
#     from birth to day 1500 = day 500 of life (230 days of period 2 missing).
#   C, born 200, no visits: observed from day 400 = day 200 of life (199
#     days of period 1 missing) to the end of period 3.
#   D, born 2000 (after the window), no visits: never observed.
hand <- list(
  birth = c(A = 0, B = 1000, C = 200, D = 2000),
  visits = data.frame(id = c("A", "A", "A", "A", "A", "A", "A", "B", "B"),
                      date = c(1501, 400, 1095, 1096, 399, 400, 1500, 1366, 1001)),
  window = c(400, 1500))
hand_expand <- function(...) expand_visits(hand$birth, hand$visits, hand$window, nage = 3, peryear = 1, ...)
hand_data <- data.frame(id = c("A", "B", "C", "D"), x = c(0, 1, 0, 1))

test_that("hand-made cohort: counts, exposure and first visits worked out by hand", {
  expect_message(ev <- hand_expand(), "1 duplicate visit record")
  # days of periods 1-3: 365, 365, 365; until the first visit, its day
  # included: A only day 400, B only day 1
  expect_hand_tables(ev, c("A", "B", "C"),
                     visits = c(0, 1, 1, 1, 1, 0, 0, 0, 0),
                     atrisk = c(0, 1, 1, 1, 1, 0, 1, 1, 1),
                     atrisk1st = c(0, 1, 0, 1, 0, 0, 1, 1, 1),
                     first = c(0, 1, 0, 1, 0, 0, 0, 0, 0),
                     fraction = c(0, 331, 365, 365, 135, 0, 166, 365, 365) / 365,
                     fraction1st = c(0, 1, 0, 1, 0, 0, 166, 365, 365) / 365)
  expect_identical(ev$period_days, c(365, 365, 365))
  # visit periods in the order of the records; NA outside the window and for
  # the dropped duplicate
  expect_identical(ev$visit_period, c(NA, 2, 3, 4, NA, NA, 5, 2, 1))
  expect_equal(c(ev$n_records, ev$n_outside, ev$n_duplicates), c(9, 2, 1))
  # exact person-time: 696 + 500 + 896 days
  expect_output(print(ev), sprintf("4.0 visits in periods under observation; %.1f person-years",
                                   2092 / 365.25))
  long <- as.data.frame(ev)
  expect_equal(long$fraction[long$id == "B"], c(1, 135 / 365, 0))

  # keeping duplicates counts the second visit on day 400
  ek <- expect_silent(hand_expand(keep_duplicates = TRUE))
  expect_identical(unname(ek$visits["A", ]), c(0, 2, 1))
  expect_identical(ek$visit_period[6], 2)

  # designs: the periods, at-risk weights and events as above; with
  # fractions the printed person-time stays the exact one
  d <- visit_design(ev, ~ x, data = hand_data, exposure = "fraction")
  expect_equal(d$Y, t(unname(exposure_table(ev$atrisk, ev$partial, ev$period_days))))
  expect_equal(d$person_years, 2092 / 365.25)
  expect_equal(visit_design(ev, ~ x, data = hand_data)$person_years, 2092 / 365.25)
  expect_output(print(d), "fractional exposure; 5.7 person-years")
  expect_message(d1 <- visit_design(ev, ~ x, data = hand_data, first_visit = TRUE),
                 "without visits: 2-3y")
  expect_identical(unname(d1$dNsub), unname(first_visit_table(ev)[, 1:2]))
  expect_equal(d1$person_years, (1 + 1 + 896) / 365.25)
})

test_that("a window per subject: counts, exposure and first visits worked out by hand", {
  ev <- expand_visits(own$birth, own$visits, own$window, nage = 3, peryear = 1)
  # P: days 100-365 of period 1, all of 2, 731-800 of 3; R: days 400-500;
  # until the first visit: P on day 100 only, Q up to day 1000 (period 3)
  expect_hand_tables(ev, c("P", "Q", "R"),
                     visits = c(2, 1, 1, 0, 0, 1, 0, 0, 0),
                     atrisk = c(1, 1, 1, 1, 1, 1, 0, 1, 0),
                     atrisk1st = c(1, 0, 0, 1, 1, 1, 0, 1, 0),
                     first = c(1, 0, 0, 0, 0, 1, 0, 0, 0),
                     fraction = c(266, 365, 70, 365, 365, 365, 0, 101, 0) / 365,
                     fraction1st = c(1, 0, 0, 365, 365, 270, 0, 101, 0) / 365)
  expect_identical(ev$visit_period, c(NA, 1, 1, 2, 3, NA, 3, 4, 4, 4))
  expect_identical(c(ev$n_outside, ev$n_duplicates, ev$n_past), c(2L, 0L, 3))
  # 701 + 1095 + 101 person-days
  expect_output(print(ev), paste0("10 visit records: 2 outside their subject's window, 0 duplicate\\(s\\) ",
                                  "counted once, 3 past the last age period"))
  expect_output(print(ev), sprintf("5.0 visits in periods under observation; %.1f person-years", 1897 / 365.25))
  des <- visit_design(ev, ~ x, data = data.frame(id = c("P", "Q", "R", "S"), x = c(0, 1, 1, 0)),
                      exposure = "fraction")
  expect_equal(des$person_years, 1897 / 365.25)

  # the same as Dates, with the window as ISO character dates
  day <- function(x) as.Date(x, origin = "1970-01-01")
  w <- transform(own$window, entry = format(day(entry)), exit = format(day(exit)))
  ed <- expand_visits(day(own$birth), transform(own$visits, date = day(date)), w, nage = 3, peryear = 1,
                      id = names(own$birth))
  for (m in c("visits", "atrisk", "atrisk1st", "first", "partial", "partial1st", "visit_period", "n_past"))
    expect_identical(ed[[m]], ev[[m]], info = m)
})

test_that("one window for all equals the same window given per subject", {
  vc <- visitcohort
  s <- vc$subjects
  common <- cohort_visits(60)
  per <- suppressMessages(expand_visits(s$birth, vc$visits, data.frame(id = rev(s$id), entry = vc$start, exit = vc$end),
                                        nage = 60, peryear = 12, id = s$id))
  expect_identical(per[setdiff(names(per), "own_windows")], common[setdiff(names(common), "own_windows")])
})

test_that("visits past the last age period on visitcohort are counted, exact and drawn", {
  vc <- visitcohort
  s <- vc$subjects
  v <- vc$visits[!duplicated(vc$visits[c("id", "date")]), ]
  past <- function(birth, nage) sum(ceiling((v$date - birth[match(v$id, s$id)]) / 365.25 * 12) > nage)
  for (nage in c(24, 120)) {
    ev <- cohort_visits(nage)
    expect_identical(ev$n_past, as.numeric(past(s$birth, nage)), info = nage)
    # every record is counted, outside, a duplicate, or past the last period
    expect_identical(sum(ev$visits) + ev$n_past + ev$n_duplicates + ev$n_outside, as.numeric(ev$n_records))
  }
  expect_gt(cohort_visits(120)$n_past, 1000)
  em <- cohort_visits(120, draws = 3, seed = 7)
  set.seed(7)
  u <- matrix(runif(3 * nrow(s)), nrow(s))
  drawn <- floor((u / 1.00001) * (s$birthhigh - s$birthlow) + s$birthlow)
  expect_equal(em$n_past, mean(apply(drawn, 2, past, nage = 120)))
  expect_output(print(em), sprintf("%s past the last age period \\(average over the draws\\)",
                                   format(round(em$n_past, 1))))
})

test_that("drawn birth dates report each draw through progressr", {
  old <- options(progressr.enable = TRUE)
  on.exit(options(old), add = TRUE)
  msgs <- character()
  withCallingHandlers(cohort_visits(12, draws = 4),
                      progression = function(p) msgs <<- c(msgs, conditionMessage(p)))
  expect_identical(grep("^birth-date draw", msgs, value = TRUE), sprintf("birth-date draw %d of 4", 1:4))
  msgs <- character()
  withCallingHandlers(cohort_visits(12, draws = 1), progression = function(p) msgs <<- c(msgs, "p"))
  expect_length(msgs, 0)
})

test_that("drawn birth dates straddling a period boundary count each draw where it falls", {
  # Born on day 0 or day 1 (interval [0, 2)), ages in years, one period:
  # a visit on day 366 is in period 2 (not counted) when born on day 0 and
  # in period 1 when born on day 1; a visit on day 100 is always in period 1.
  b <- data.frame(low = c(0, 0), high = c(2, 2))
  v <- data.frame(id = c(1, 2, 2), date = c(366, 366, 100))
  set.seed(8)
  em <- expand_visits(b, v, c(0, 5000), nage = 1, peryear = 1, draws = 40)  # ids 1, 2
  set.seed(8)
  born1 <- matrix(floor(runif(80) / 1.00001 * 2), 2)  # the routine's draws
  share <- rowMeans(born1 == 1)
  expect_true(all(share > 0 & share < 1))
  expect_equal(unname(em$visits[, 1]), share + c(0, 1))
  # the first visit of subject 2 is on day 100 in every draw
  expect_equal(unname(first_visit_table(em)[, 1]), c(share[1], 1))
  # observed from birth to day 365 of life: all of period 1
  expect_equal(unname(em$atrisk[, 1]), c(1, 1))
  expect_equal(nrow(em$partial), 0L)
  # ... until the first visit: subject 1 until day 366 (all of period 1),
  # subject 2 until day 100 (99 or 100 days of life)
  expect_equal(em$partial1st$missing, 365 - (100 - rowMeans(born1)[2]))
})

test_that("exact dates and one-day intervals give identical tables", {
  vc <- visitcohort
  s <- vc$subjects
  ev <- cohort_visits(150)
  e1 <- suppressMessages(expand_visits(cbind(s$birth, s$birth + 1), vc$visits, c(vc$start, vc$end),
                                       nage = 150, peryear = 12, id = s$id, draws = 2))
  for (m in c("visits", "atrisk", "atrisk1st", "first", "partial", "partial1st", "visit_period"))
    expect_identical(e1[[m]], ev[[m]], info = m)
})

test_that("drawn tables are the averages of exact tables over the drawn birth dates", {
  vc <- visitcohort
  s <- vc$subjects[vc$subjects$birth > vc$start, ][1:40, ]  # born in the window
  v <- vc$visits[vc$visits$id %in% s$id, ]
  w <- c(vc$start, vc$end)
  low <- s$birthlow
  high <- s$birthhigh
  set.seed(21)
  em <- suppressMessages(expand_visits(cbind(low, high), v, w, nage = 30, peryear = 12, id = s$id, draws = 3))
  set.seed(21)
  u <- matrix(runif(3 * nrow(s)), nrow(s))
  tabs <- lapply(1:3, function(m) {
    e <- suppressMessages(expand_visits(floor((u[, m] / 1.00001) * (high - low) + low), v, w,
                                        nage = 30, peryear = 12, id = s$id))
    as.data.frame(e)[, -(1:3)]
  })
  expect_equal(as.data.frame(em)[, -(1:3)], Reduce(`+`, tabs) / 3, tolerance = 1e-12)
  expect_gt(sum(as.data.frame(em)$first), 30)
})

test_that("birth months: no pile-up in the last period", {
  ev <- cohort_visits(120)
  em <- cohort_visits(120, draws = 10, seed = 3)
  exact <- colSums(ev$visits)
  month <- colSums(em$visits)
  # Drawing a day in the birth month moves a visit by at most one period, so
  # the totals by period differ by no more than the visits of the periods
  # next to it; the last one collected 1,400 visits before.
  nb <- exact + c(exact[-1], 0) + c(0, exact[-120])
  expect_true(all(abs(month - exact) <= nb))
  expect_lt(abs(month[120] - exact[120]), 10)
  expect_equal(sum(month), sum(exact), tolerance = 0.01)
})

# Poisson GLM with one intercept per period on the subject-by-period cells
# at risk, with the log of the at-risk weight as offset; the cells are summed
# by period and covariates first (the Poisson likelihood of the sums has the
# same maximum).
glm_periods <- function(des, data) {
  cells <- which(t(des$Y) > 0, arr.ind = TRUE)
  long <- data.frame(y = des$dNsub[cells], w = t(des$Y)[cells], period = cells[, 2],
                     data[cells[, 1], c("sex", "group")])
  agg <- aggregate(cbind(y, w) ~ period + sex + group, data = long, FUN = sum)
  coef(glm(y ~ 0 + factor(period) + sex + group + offset(log(w)), family = quasipoisson, data = agg,
           control = glm.control(epsilon = 1e-12, maxit = 50)))[c("sex", "group")]
}

test_that("ag_fit on visit designs equals a Poisson GLM with one intercept per period", {
  s <- visitcohort$subjects
  ev <- cohort_visits(240)
  em <- cohort_visits(60, draws = 5, seed = 4)
  ctl <- mirvola_control(tol = 1e-10)
  # nage = 240 has periods nobody reaches, and first visits leave most
  # periods without anybody at risk: these stopped the fit before.
  for (x in list(ev, em)) for (exposure in c("whole", "fraction")) for (first in c(FALSE, TRUE)) {
    des <- suppressMessages(visit_design(x, ~ sex + group, data = s, exposure = exposure,
                                         first_visit = first))
    fit <- ag_fit(des, control = ctl)
    expect_equal(coef(fit), glm_periods(des, s), tolerance = 1e-6,
                 info = paste(exposure, first, is.null(x$draws)))
  }
  expect_message(visit_design(ev, ~ sex, data = s), "with nobody at risk: 239-240m; without visits: 223-224m")
})

test_that("bad input ends in errors naming the argument and the subject", {
  b <- c(A = 0, B = 1000)
  v <- data.frame(id = c("A", "B"), date = c(500, 1200))
  w <- c(400, 1500)
  ex <- function(birth = b, visits = v, window = w, ...) expand_visits(birth, visits, window, nage = 3, peryear = 1, ...)
  cases <- list(
    list(quote(ex(visits = rbind(v, data.frame(id = "Z", date = 900)))), "'visits\\$id' has subjects not in 'id': Z"),
    list(quote(ex(birth = c(A = 0, B = NA))), "'birth' has missing dates for subject B"),
    list(quote(ex(visits = transform(v, date = c(NA, 1200)))), "'visits\\$date' has missing dates for subject A"),
    list(quote(ex(window = c(400, NA))), "'window' must be two dates"),
    list(quote(ex(window = c(1500, 400))), "'window' must start on or before its end"),
    list(quote(ex(birth = data.frame(low = c(0, 1000), high = c(30, 990), row.names = c("A", "B")), draws = 2, id = c("A", "B"))),
         "'birth' intervals with low > high for subject B"),
    list(quote(ex(birth = cbind(c(0, 1000), c(30, 1030)), id = c("A", "B"), draws = 0)), "'draws' must be at least 1"),
    list(quote(ex(birth = c("1970-01-01", "1972-01-01"), id = c("A", "B"))), "'birth' must be Dates or day numbers, not character"),
    list(quote(ex(visits = transform(v, date = factor(date)))), "'visits\\$date' must be Dates or day numbers, not factor"),
    list(quote(ex(visits = transform(v, date = c(0, 1200)))), "visits on or before the birth date for subject A"),
    list(quote(ex(window = data.frame(id = "A", entry = 400, exit = 900))), "no row in 'window' for subject B"),
    list(quote(ex(window = data.frame(id = c("A", "B", "B"), entry = 400, exit = 900))), "'window' must have one row per subject"),
    list(quote(ex(window = data.frame(id = c("A", "B", "C"), entry = 400, exit = 900))), "'window' has subjects not in 'id': C"),
    list(quote(ex(window = data.frame(id = c("A", "B"), entry = c(400, 1000), exit = c(900, 999)))),
         "'window' entry after exit for subject B"),
    list(quote(ex(window = data.frame(id = c("A", "B"), start = 400, exit = 900))), "'window' must have the columns 'id', 'entry' and 'exit'"),
    list(quote(ex(window = data.frame(id = c("A", "B"), entry = c(400, NA), exit = 900))), "'window\\$entry' has missing dates for subject B"),
    list(quote(ex(window = data.frame(id = c("A", "B"), entry = "2001-13-01", exit = "2002-01-01"))),
         "'window\\$entry' must be dates in ISO form \\(yyyy-mm-dd\\), not '2001-13-01'"),
    list(quote(ex(window = data.frame(id = c("A", "B"), entry = "2001-01-01", exit = "2002-01-01"))),
         "'birth' must be Dates like window"))
  for (cs in cases) expect_error(eval(cs[[1]]), cs[[2]], info = deparse(cs[[1]]))
  ev <- ex()
  expect_error(visit_design(ev, ~ x, data = data.frame(id = c("A", "B"), x = 1:2), exposure = "half"),
               "'arg' should be one of")
  # no visit in the window: tables without visits, and no design to fit
  e0 <- ex(visits = data.frame(id = "A", date = 100))
  expect_identical(sum(e0$visits), 0)
  expect_identical(e0$atrisk1st, e0$atrisk)
  expect_error(suppressMessages(visit_design(e0, ~ x, data = data.frame(id = c("A", "B"), x = 1:2))),
               "'x' has no visits in the periods under observation")
})
