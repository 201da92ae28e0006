# Visit data expansion: getmoredata and getmoredataComb2.

vc <- Mirvola::visitcohort
lay <- cohort_layout(vc)

# getmoredata on a few visits with named arguments.
expand <- function(birth, visitdate, p1stvt, nvt, nage, peryear = 1L, start = 0L,
                   end = 10000L, nsubj = length(nvt), nvisit = length(visitdate)) {
  getmoredata(birth, start, end, visitdate, p1stvt, nsubj, nvisit, nage, nvt, peryear)
}

test_that("getmoredata agrees with a plain-R expansion of the shipped cohort", {
  for (case in list(c(peryear = 12, nage = 216), c(1, 10), c(4, 30), c(1, 25))) {
    r <- expect_silent(expand_cohort(vc$subjects$birth, case[[2]], case[[1]]))
    ref <- plain_expand(vc$subjects$birth, vc$start, vc$end, vc$visits, case[[1]], case[[2]])
    expect_identical(r, ref)
  }
  # The cohort has what the rules are about: subjects born inside the window,
  # windows past the last period and visits after it.
  r <- expand_cohort(vc$subjects$birth, 10L, 1L)
  expect_true(any(vc$subjects$birth > vc$start))
  expect_true(any(r[[3]] > 10))
  expect_true(all(rowSums(r[[1]]) <= lay$nvt) && any(rowSums(r[[1]]) < lay$nvt))
  expect_identical(dim(r[[3]]), c(lay$nvisit, 1L))
})

test_that("age periods of single days and the counting rules", {
  # Born on day 0: day 365 is in year 1, day 366 in year 2, day 0 is the
  # birth day (period 0, reported and not counted).
  expect_output(r <- expand(0, c(365, 366, 0), 1, 3, nage = 3L), "i=0 j=0 k=2")
  expect_identical(drop(r[[3]]), c(1, 2, 0))
  expect_identical(r[[1]], matrix(c(1, 1, 0), 1))
  # 31 days after birth is in month 2 (31 / 365.25 * 12 = 1.02).
  expect_identical(drop(expand(0, 31, 1, 1, nage = 3L, peryear = 12L)[[3]]), 2)

  # Subject 1 (born 0): visits in years 1, 3 and 7 with 4 periods; observed
  # from the window start (day 400: year 2) to its end (day 5000: year 14,
  # ending at period 4).  Subject 2 (born 2000, after the window start): one
  # visit in year 2, window end in year 9.  Subject 3 born after the window.
  r <- expand(c(0, 2000, 20000), c(100, 1000, 2500, 2500), c(1, 4, 1), c(3, 1, 0),
              nage = 4L, start = 400L, end = 5000L)
  expect_identical(drop(r[[3]]), c(1, 3, 7, 2))
  expect_identical(r[[1]], rbind(c(1, 0, 1, 0), c(0, 1, 0, 0), 0))
  expect_identical(r[[2]], rbind(c(0, 1, 1, 1), c(1, 1, 1, 1), 0))
  # Until the first visit: subject 1's first visit (year 1) precedes its
  # first observed period; subject 2's is in year 2.
  expect_identical(r[[4]], rbind(0, c(1, 1, 0, 0), 0))
  # A first visit after the last period leaves atrisk1st equal to atrisk.
  r <- expand(0, 3000, 1, 1, nage = 4L, start = 400L, end = 5000L)
  expect_identical(r[[4]], r[[2]])
  expect_identical(r[[1]], matrix(0, 1, 4))
})

test_that("empty tables: no subjects, no periods", {
  r <- expand(numeric(0), c(10, 400, 800), numeric(0), numeric(0), nage = 5L, peryear = 12L)
  expect_identical(lapply(r[-3], dim), rep(list(c(0L, 5L)), 3))
  expect_identical(drop(r[[3]]), ceiling(c(10, 400, 800) / 365.25 * 12))

  out <- capture.output(r <- expand(c(0, 100), c(50, 100, 900), c(1, 2), c(1, 2), nage = 0L))
  expect_identical(lapply(r[-3], dim), rep(list(c(2L, 0L)), 3))
  expect_identical(sum(grepl("^i=", out)), 1L)
})

test_that("visits on or before the birth day print the three diagnostic lines", {
  # Subject 0 (born 100): a visit 50 days before birth, period ceil(-0.14),
  # a negative zero.  Subject 1 (born 0, first visit at position 3): a visit
  # 400 days before birth (period -1), then one with an unknown date.
  out <- capture.output(
    r <- expand(c(100, 0), c(50, 500, 600, -400, NaN), c(1, 3), c(2, 3), nage = 3L))
  expect_identical(out[1:10], c(
    "", "", "i=0 j=0 k=0",
    "p1stvt(0)=1, p1stvt(i)-1+k=0",
    "TMPvisitage(0)=-0",
    "", "", "i=1 j=-1 k=1",
    "p1stvt(1)=3, p1stvt(i)-1+k=3",
    "TMPvisitage(3)=-1"))
  # A visit whose period is not a number is reported with j the int minimum.
  expect_identical(out[11:14], c("", "", "i=1 j=-2147483648 k=2",
                                 "p1stvt(1)=3, p1stvt(i)-1+k=4"))
  expect_match(out[15], "^TMPvisitage\\(4\\)=-?nan$")
  expect_length(out, 15)
  expect_identical(r[[1]], rbind(c(0, 1, 0), c(0, 1, 0)))
})

test_that("bad sizes, positions and counts end in R errors", {
  bounds <- "Mat::operator(): index out of bounds"
  for (arg in c("nsubj", "nvisit", "nage")) {
    a <- list(nsubj = 1L, nvisit = 1L, nage = 2L)
    a[[arg]] <- -1L
    expect_error(expand(0, 400, 1, 1, nage = a$nage, nsubj = a$nsubj, nvisit = a$nvisit),
                 paste0("'", arg, "' must not be negative"), fixed = TRUE)
    expect_error(getmoredataComb2(0, 1, 0L, 1000L, 400, 1, 1L, a$nsubj, a$nvisit, a$nage, 1, 1L),
                 paste0("'", arg, "' must not be negative"), fixed = TRUE)
  }
  expect_error(expand(0, 400, 1, 1, nage = 70000L, nsubj = 70000L),
               "Mat::init(): requested size is too large", fixed = TRUE)
  expect_error(expand(0, c(400, 500), 1, 1, nage = 2L, nvisit = 3L),
               "subtraction: incompatible matrix dimensions: 2x1 and 3x1", fixed = TRUE)

  # First positions that are not numbers, infinite, huge, below 1 or past
  # the visits; counts running past the visits; subjects beyond the end of
  # birthdate, p1stvt or nvt.
  for (p in list(NaN, Inf, -Inf, 1e300, -1e300, 0, 3, 2^31 + 1)) {
    expect_error(expand(0, c(400, 500), p, 1, nage = 2L), bounds, fixed = TRUE)
  }
  for (n in list(Inf, 1e300, 2^32, 3)) {
    expect_error(expand(0, c(400, 500), 1, n, nage = 2L), bounds, fixed = TRUE)
  }
  expect_error(expand(0, 400, 1, c(1, 0), nage = 2L), bounds, fixed = TRUE)
  expect_error(expand(0, 400, c(1, 1), c(1, 0), nage = 2L), bounds, fixed = TRUE)
  expect_error(expand(0, 400, 1, 1, nage = 2L, nsubj = 2L), bounds, fixed = TRUE)
  # The first-visit period is read for an observed subject without visits.
  expect_error(expand(c(0, 0), 400, c(1, 2), c(1, 0), nage = 2L), bounds, fixed = TRUE)
  # ... and not for one never observed, nor when there are no periods.
  expect_silent(expand(c(0, 20000), 400, c(1, 2), c(1, 0), nage = 2L))
  expect_silent(expand(c(0, 0), 400, c(1, 2), c(1, 0), nage = 0L))

  # Counts decide by k < nvt: NaN and negative counts run no visit, 2.5 runs three.
  r <- expand(c(0, 0, 0), c(400, 500, 800), c(1, 1, 1), c(NaN, -2, 2.5), nage = 3L)
  expect_identical(rowSums(r[[1]]), c(0, 0, 3))

  # Periods beyond the int range: a huge one is past the last period (not
  # counted, silently); minus a huge one is reported with j the int minimum.
  r <- expect_silent(expand(0, c(1e300, Inf, 400), 1, 3, nage = 2L))
  expect_identical(r[[1]], matrix(c(0, 1), 1))
  expect_output(r <- expand(0, -1e300, 1, 1, nage = 2L), "i=0 j=-2147483648 k=0")
  expect_identical(r[[1]], matrix(0, 1, 2))
  # A birth date that is not a number: no period of the subject is observed.
  expect_output(r <- expand(NaN, 400, 1, 1, nage = 2L), "j=-2147483648")
  expect_identical(r[[2]], matrix(0, 1, 2))
})

test_that("arbitrary doubles in dates, positions and counts give a result or an R error", {
  set.seed(17)
  odd <- c(NaN, NA, Inf, -Inf, 1e300, -1e300, 2^31, -2^31 - 1, 0, -1, 0.5, 1.5, 2, 3, 400, 4000)
  pick <- function(n) sample(odd, n, replace = TRUE)
  outcome <- character(0)
  for (rep in 1:150) {
    args <- list(pick(3), pick(4), pick(3), pick(3))
    res <- tryCatch({
      utils::capture.output({
        getmoredata(args[[1]], 0L, 5000L, args[[2]], args[[3]], 3L, 4L, 3L, args[[4]], 1L)
        getmoredataComb2(args[[1]], args[[1]] + 1, 0L, 5000L, args[[2]], args[[3]], 2L,
                         3L, 4L, 3L, args[[4]], 1L)
      })
      "result"
    }, error = function(e) conditionMessage(e))
    outcome <- c(outcome, res)
  }
  expect_true(all(outcome %in% c("result", "Mat::operator(): index out of bounds")))
  expect_true(all(c("result", "Mat::operator(): index out of bounds") %in% outcome))
})

test_that("getmoredataComb2 with one-day intervals reproduces getmoredata", {
  low <- vc$subjects$birth
  for (case in list(c(peryear = 1, nage = 10), c(12, 216))) {
    set.seed(11)
    r <- comb_cohort(low, low + 1, 2L, case[[2]], case[[1]])
    g <- expand_cohort(low, case[[2]], case[[1]])
    # Visits after the last period count in it here.
    after <- tabulate(vc$visits$id[g[[3]] > case[[2]]], lay$nsubj)
    count <- g[[1]]
    count[, case[[2]]] <- count[, case[[2]]] + after
    expect_identical(r, list(count, g[[2]], g[[3]], g[[4]], g[[2]] * count, g[[4]] * count))
  }
  expect_true(any(after > 0))
})

test_that("getmoredataComb2 averages expansions over R's uniform draws", {
  low <- vc$subjects$birthlow
  high <- vc$subjects$birthhigh
  n <- lay$nsubj
  nimp <- 3L
  set.seed(5)
  r1 <- comb_cohort(low, high, nimp, 30L, 4L)
  r2 <- comb_cohort(low, high, nimp, 30L, 4L)  # continues R's stream
  set.seed(5)
  expect_identical(comb_cohort(low, high, nimp, 30L, 4L), r1)

  # The same in plain R: draw m of subject i is uniform number
  # (m - 1) * n + i of the stream.
  set.seed(5)
  u <- matrix(runif(2 * nimp * n), n)
  average <- function(draws) {
    per <- lapply(draws, function(m) {
      birth <- floor((u[, m] / 1.00001) * (high - low) + low)
      e <- plain_expand(birth, vc$start, vc$end, vc$visits, 4, 30, clamp = TRUE)
      list(e[[1]], e[[2]], e[[3]], e[[4]], e[[2]] * e[[1]], e[[4]] * e[[1]])
    })
    s <- lapply(1:6, function(k) Reduce(`+`, lapply(per, `[[`, k)) / nimp)
    s[[3]] <- round(s[[3]])
    s
  }
  expect_equal(r1, average(1:3), tolerance = 1e-12)
  expect_equal(r2, average(4:6), tolerance = 1e-12)
  # Drawn dates differ between draws, so the averages are not all whole.
  expect_true(any(r1[[2]] %% 1 != 0))

  # Visits counted in observed periods never exceed all visits.
  expect_true(all(r1[[5]] <= r1[[1]]) && all(r1[[6]] <= r1[[5]]))
  expect_true(any(r1[[6]] < r1[[5]]) && any(r1[[5]] > 0))
})

test_that("getmoredataComb2 without draws, and its diagnostics per draw", {
  set.seed(2)
  s <- rng_state()
  r <- comb_cohort(vc$subjects$birthlow, vc$subjects$birthhigh, 0L, 12L, 1L)
  expect_identical(rng_state(), s)
  expect_true(all(vapply(r, function(x) all(is.nan(x)), TRUE)))
  expect_identical(lengths(r), c(rep(lay$nsubj * 12L, 2), lay$nvisit, rep(lay$nsubj * 12L, 3)))
  r <- comb_cohort(vc$subjects$birthlow, vc$subjects$birthhigh[1], -1L, 12L, 1L)
  expect_true(all(unlist(r) == 0))

  # No subjects: nothing drawn, visit periods from day 0.
  r <- getmoredataComb2(numeric(0), numeric(0), 0L, 100L, c(10, 400), numeric(0),
                        2L, 0L, 2L, 3L, numeric(0), 1L)
  expect_identical(rng_state(), s)
  expect_identical(drop(r[[3]]), c(1, 2))
  expect_identical(dim(r[[1]]), c(0L, 3L))

  # A visit on the birth day is reported in every draw; a visit after the
  # last period is counted in it.
  out <- capture.output(
    r <- getmoredataComb2(0, 0, 0L, 5000L, c(0, 4000), 1, 2L, 1L, 2L, 3L, 2, 1L))
  expect_identical(sum(out == "i=0 j=0 k=0"), 2L)
  expect_identical(r[[1]], matrix(c(0, 0, 1), 1))
  expect_identical(drop(r[[3]]), c(0, 11))
})

test_that("getmoredataComb2 size errors and the draws made before them", {
  after <- function(ndraws) {
    set.seed(9)
    runif(ndraws)
    rng_state()
  }
  comb <- function(low, high, nsubj = 3L, visitdate = c(400, 500, 600), p1stvt = 1:3)
    getmoredataComb2(low, high, 0L, 1000L, visitdate, p1stvt, 2L, nsubj, 3L, 2L,
                     rep(1, 3), 1L)
  # (error, low, high, further arguments, uniforms drawn before the error)
  cases <- list(
    list("subtraction: incompatible matrix dimensions: 4x1 and 3x1", c(0, 0, 0), c(1, 1, 1, 1), list(), 0),
    list("element-wise multiplication: incompatible matrix dimensions: 3x1 and 4x1",
         c(0, 0, 0, 0), c(1, 1, 1, 1), list(), 3),
    list("subtraction: incompatible matrix dimensions: 2x1 and 3x1", c(0, 0, 0), c(1, 1, 1),
         list(visitdate = c(400, 500)), 3),
    list("Mat::operator(): index out of bounds", c(0, 0, 0), c(1, 1, 1),
         list(p1stvt = c(1, 2, NaN)), 3))
  for (cs in cases) {
    set.seed(9)
    expect_error(do.call(comb, c(list(cs[[2]], cs[[3]]), cs[[4]])), cs[[1]], fixed = TRUE)
    expect_identical(rng_state(), after(cs[[5]]))
  }
})
