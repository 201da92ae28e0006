# Fixtures for the visit data expansion.

# The visit layout of a cohort shaped like `visitcohort` (visits grouped by
# subject in id order): first positions, visit numbers and sizes.
cohort_layout <- function(vc = Mirvola::visitcohort) {
  nvt <- tabulate(vc$visits$id, nrow(vc$subjects))
  list(visitdate = vc$visits$date, p1stvt = cumsum(c(1, utils::head(nvt, -1))),
       nvt = nvt, nsubj = length(nvt), nvisit = length(vc$visits$date))
}

# getmoredata / getmoredataComb2 on the shipped cohort.
expand_cohort <- function(birth, nage, peryear, vc = Mirvola::visitcohort) {
  l <- cohort_layout(vc)
  getmoredata(birth, vc$start, vc$end, l$visitdate, l$p1stvt, l$nsubj, l$nvisit,
              nage, l$nvt, peryear)
}
comb_cohort <- function(low, high, nimpute, nage, peryear, vc = Mirvola::visitcohort) {
  l <- cohort_layout(vc)
  getmoredataComb2(low, high, vc$start, vc$end, l$visitdate, l$p1stvt, nimpute,
                   l$nsubj, l$nvisit, nage, l$nvt, peryear)
}

# The expansion recomputed in plain R from its definition: ages in periods
# of 1/peryear year of 365.25 days, rounded up; a subject is observed in the
# periods between its ages at the two ends of the window.  With
# `clamp = TRUE` visits after the last period are counted in it (the
# counting of the imputing routine).
plain_expand <- function(birth, start, end, visits, peryear, nage, clamp = FALSE) {
  period <- function(day, born) ceiling((day - born) / 365.25 * peryear)
  n <- length(birth)
  age <- period(visits$date, birth[visits$id])
  at <- if (clamp) pmin(age, nage) else age
  ok <- at >= 1 & at <= nage
  count <- matrix(as.numeric(table(factor(visits$id[ok], seq_len(n)),
                                   factor(at[ok], seq_len(nage)))), n, nage)
  q <- col(count)
  atrisk <- 1 * (q >= period(start, birth) & q <= period(end, birth))
  atrisk1st <- atrisk * (q <= age[match(seq_len(n), visits$id)])
  list(count, atrisk, matrix(age), atrisk1st)
}

# R's saved random-number state.
rng_state <- function() get(".Random.seed", envir = globalenv())

# expand_visits() on the shipped cohort in months of age: exact birth dates,
# or with `draws` the birth months (draws from `seed`).
cohort_visits <- function(nage, draws = NULL, seed = 1) {
  vc <- Mirvola::visitcohort
  s <- vc$subjects
  birth <- if (is.null(draws)) s$birth else s[, c("birthlow", "birthhigh")]
  set.seed(seed)
  suppressMessages(expand_visits(birth, vc$visits, c(vc$start, vc$end), nage = nage,
                                 peryear = 12, id = s$id, draws = draws))
}

# Hand-made cohort with a window per subject, ages in years (peryear = 1,
# nage = 3: periods 1-3 end on days 365, 730, 1095 after birth).
#   P, born 0, observed on days 100 to 800: visits on 50 and 801 (outside
#     its window), 100 (its first day), 365, 366 and 800 (its last day).
#   Q, born 300, observed from 200 (before its birth) to 2000: visits on
#     days 1000, 1200 and 1300 of life, the last two after period 3.
#   R, born 0, observed on days 400 to 500, no visits.
#   S, born 0, observed on days 1200 to 1300, after period 3: one visit.
own <- list(
  birth = c(P = 0, Q = 300, R = 0, S = 0),
  visits = data.frame(id = c("P", "P", "P", "P", "P", "P", "Q", "Q", "Q", "S"),
                      date = c(801, 100, 365, 366, 800, 50, 1300, 1500, 1600, 1250)),
  window = data.frame(id = c("S", "R", "Q", "P"), entry = c(1200, 400, 200, 100),
                      exit = c(1300, 500, 2000, 800)))

# The tables of the expansion `ev` of a hand-made cohort (nage = 3) against
# the values worked out by hand, given by period within subject for the
# subjects `rows` (the others: all zero): visits, at risk, at risk until
# the first visit, first visits, and the fractions of the periods observed.
expect_hand_tables <- function(ev, rows, ...) {
  hand <- list(...)
  got <- list(visits = ev$visits, atrisk = ev$atrisk, atrisk1st = ev$atrisk1st,
              first = first_visit_table(ev),
              fraction = exposure_table(ev$atrisk, ev$partial, ev$period_days),
              fraction1st = exposure_table(ev$atrisk1st, ev$partial1st, ev$period_days))
  for (m in names(hand)) {
    want <- matrix(0, nrow(got[[m]]), 3, dimnames = dimnames(got[[m]]))
    want[rows, ] <- matrix(hand[[m]], length(rows), 3, byrow = TRUE)
    testthat::expect_equal(got[[m]], want, info = m)
  }
}
