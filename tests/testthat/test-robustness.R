# Inputs found by the fuzzer (tools/fuzz.R) and the sanitizer runs: each
# once crashed, tripped a sanitizer or failed where a result is due.  Under
# `make sanitize` these run in the instrumented build, where undefined
# behaviour aborts the test run.

test_that("getAG1coh on an empty grid or without risk-set subjects returns zero sums", {
  x <- matrix(c(0.5, -1), 2, 1)
  # No time points: S0, S1 and the cumulative baseline are empty, no step moves beta.
  f <- getAG1coh(0.1, x, x, matrix(0), matrix(0, 0, 2), 0, 3L, 1e-6, 0L, 1L, 2L,
                 matrix(0, 2, 0))
  expect_identical(dim(f[[3]]), c(0L, 1L))
  expect_identical(dim(f[[5]]), c(0L, 1L))
  expect_equal(f[[1]], matrix(0.1))
  # No risk-set subjects: S0 = 0, so each increment is dN(t) / s0shift, and
  # the score is the observed total sum_i Xsub_i * events_i = 0.5 * 3 - 1 * 3.
  f <- getAG1coh(0.1, x, matrix(0, 0, 1), matrix(0), matrix(0, 3, 0), 1, 3L, 1e-6,
                 3L, 1L, 2L, matrix(1, 2, 3))
  expect_equal(f[[4]], matrix(0, 3, 1))
  expect_equal(f[[3]], matrix(c(2, 4, 6), 3, 1))
  expect_equal(f[[8]], matrix(-1.5))
  # No event-sample subjects (Xsub 0 x 1): no events, beta does not move;
  # with events for subjects that Xsub lacks, the row-scaling size error.
  Y <- matrix(1, 3, 2)
  f <- getAG1coh(0.1, matrix(0, 0, 1), x, matrix(0), Y, 0, 5L, 1e-6, 3L, 1L, 0L,
                 matrix(0, 0, 3))
  expect_equal(f[[1]], matrix(0.1))
  expect_equal(f[[3]], matrix(0, 3, 1))
  expect_error(getAG1coh(0.1, matrix(0, 0, 1), x, matrix(0), Y, 0, 5L, 1e-6, 3L, 1L, 0L,
                         matrix(1, 2, 3)),
               "each_col(): incompatible size; expected 0x1, got 2x1", fixed = TRUE)
  # Without coefficients as well (p = 0, T = 0): a clean size error.
  expect_error(getAG1coh(numeric(), matrix(0, 1, 0), matrix(0, 1, 0), matrix(0),
                         matrix(0, 0, 1), 1, 10L, 1e-8, 3L, 1L, 1L, matrix(1, 1, 3)),
               "incompatible matrix dimensions", class = "error")
})

test_that("a first-visit position just below 1 with no visits is a bounds error, not a write", {
  # p1stvt = 0.999 puts the first visit at position -0.001, which truncates
  # to 0: a position only when there is at least one visit.
  msg <- "Mat::operator(): index out of bounds"
  expect_error(getmoredata(458, 2286L, 4733L, numeric(), 0.999, 1L, 0L, 3L, 1, 4L),
               msg, fixed = TRUE)
  expect_error(getmoredataComb2(458, 458, 2286L, 4733L, 455, 0.999, 5L, 1L, 0L, 3L, 1, 4L),
               msg, fixed = TRUE)
  # With one visit the same position is the first one.
  r <- getmoredata(0, 0L, 4000L, 400, 0.999, 1L, 1L, 3L, 1, 1L)
  expect_identical(drop(r[[3]]), 2)
})

test_that("no subjects and the largest number of age periods: empty tables at once", {
  # The period loop once ran q up to nage and then overflowed q + 1.
  big <- .Machine$integer.max
  r <- getmoredata(numeric(), 2067L, 3230L, numeric(), numeric(), 0L, 0L, big, numeric(), 1L)
  expect_identical(dim(r[[2]]), c(0L, big))
  r <- getmoredataComb2(numeric(), numeric(), 2067L, 3230L, numeric(), numeric(), 2L, 0L, 0L,
                        big, numeric(), 1L)
  expect_identical(dim(r[[4]]), c(0L, big))
})

test_that("fits without coefficients (p = 0) give empty coefficients and the plain Breslow baseline", {
  # Rows and columns of the p-wide matrices (smoothed totals, score
  # residuals, coefficient columns) have no elements here.
  Y <- rbind(c(1, 1, 1, 1), c(1, 0, 1, 1), c(0, 1, 1, 1))
  dNsub <- rbind(c(1, 0, 1), c(0, 1, 0), c(0, 0, 1))
  Xsub <- matrix(0, 3, 0); X <- matrix(0, 4, 0)
  f <- getLCcoh(matrix(0, 3, 0), Xsub, X, matrix(0), Y, 0, 5L, 1e-6, 3L, c(2, 2, 2), 1L, 3L,
                1L, 3L, dNsub)
  expect_identical(dim(f[[1]]), c(3L, 0L))
  expect_equal(drop(f[[3]]), cumsum(colSums(dNsub) / rowSums(Y)))
  shares <- list(matrix(1, 3, 3), matrix(0.5, 3, 3))
  marks <- list(c(0, 1, 0), c(2, 1, 3), c(1, 0, 2))
  g <- do.call(getAG1cohS2, c(list(numeric(), numeric(), rep(0.1, 3), rep(0.2, 3), Xsub, X),
                              shares, list(Y, 0, 3L, 1e-6, 3L, dNsub), marks,
                              list(1L, 3L, 0L, 0L)))
  expect_identical(dim(g[[11]]), c(3L, 0L))
  expect_identical(dim(g[[5]]), c(0L, 0L))
  h <- do.call(getLCcohS2, c(list(matrix(0, 3, 0), matrix(0, 3, 0), rep(0.1, 3), rep(0.2, 3),
                                  Xsub, X), shares, list(Y, 0, 3L, 1e-6, 3L, dNsub), marks,
                             list(c(2, 2, 2), 1L, 2L, 2L, 3L, 0L, 0L)))
  expect_identical(dim(h[[1]]), c(3L, 0L))
  expect_true(all(is.finite(h[[3]])) && all(is.finite(h[[4]])))
})

test_that("a share matrix without columns ends in a size or bounds error", {
  # Rows of the copied share1 (2 x 0) were once rescaled through a view of
  # a matrix without elements.
  s2 <- function(nE, share1) {
    getAG1cohS2(numeric(), numeric(), 0.367, 0.028, matrix(0, nE, 0), matrix(0, 1, 0),
                matrix(1, nE, 1), share1, matrix(1, 1, 1), 1, 10L, 0.001, 1L,
                matrix(1, nE, 1), rep(0, nE), rep(1, nE), rep(2, nE), 1L, nE, 0L, 1L)
  }
  expect_error(s2(2, matrix(0, 2, 0)),
               "subtraction: incompatible matrix dimensions: 2x1 and 2x0", fixed = TRUE)
  expect_error(s2(4, matrix(0, 2, 0)), "Mat::row(): index out of bounds", fixed = TRUE)
})

test_that("time-varying fits on an empty grid (nTime = 0) return 0 x p coefficients", {
  # The p x 0 coefficient matrices were transposed through the address of
  # their (missing) first element.
  b <- matrix(0.1, 3, 2); X <- matrix(c(1, 2, 3, 4), 2, 2)
  f <- getLCcoh(b, X, X, matrix(0), matrix(1, 0, 2), 0, 5L, 1e-3, 0L, c(2, 1, 1), 1L, 0L,
                0L, 2L, matrix(1, 2, 0))
  expect_identical(lapply(f, dim), list(c(0L, 2L), c(0L, 2L), c(0L, 1L)))
  # The fill before an empty range still needs its source row on the grid.
  expect_error(getLCcoh(b, X, X, matrix(0), matrix(1, 3, 2), 0, 5L, 1e-3, 0L, c(2, 1, 1),
                        3L, 2L, 0L, 2L, matrix(1, 2, 3)),
               "Mat::row(): index out of bounds", fixed = TRUE)
  h <- getLCcohS2(b, b, numeric(), numeric(), X, X, matrix(1, 2, 0), matrix(1, 2, 0),
                  matrix(1, 0, 2), 0, 0L, 1e-3, 0L, matrix(1, 2, 0), c(1, 1), c(1, 1),
                  c(1, 1), numeric(), 1L, 0L, 1L, 0L, 0L, 0L)
  expect_identical(dim(h[[1]]), c(0L, 2L))
  expect_identical(dim(h[[2]]), c(0L, 2L))
})
