# Time-varying-coefficient fit: getLCcoh and its local estimator.

test_that("a kernel wider than the grid gives the constant-coefficient fit at every point", {
  des <- cgd_design()
  T <- nrow(des$Y)
  ag <- fit_ag(des)
  # Every window covers the whole grid with the same weight 0.75 / h, so each
  # local fit is the Andersen-Gill fit with score and Hessian scaled by it.
  for (bw in c(T + 1, 3 * T)) {
    lc <- fit_lc(des, bandwidth = bw)
    every_row <- function(v) matrix(v, T, length(v), byrow = TRUE)
    expect_equal(lc[[1]], every_row(drop(ag[[1]])), tolerance = 1e-8)
    expect_equal(lc[[2]], every_row(diag(ag[[2]])), tolerance = 1e-8)
    expect_equal(lc[[3]], ag[[3]], tolerance = 1e-8)
  }
})

test_that("the kernel weighs the inside of the window equally and its ends by zero", {
  # With half-width h the local fit at point i is the Andersen-Gill fit on
  # the grid points with |k - i| < h (those inside the grid); its sandwich
  # variance is the Andersen-Gill one on those points too.
  des <- lc_design()
  T <- nrow(des$Y)
  cases <- data.frame(h = c(1, 2, 3, 3, 2, 3), i = c(4, 4, 4, 0, 7, 6))
  for (r in seq_len(nrow(cases))) {
    h <- cases$h[r]
    i <- cases$i[r]
    keep <- which(abs(seq_len(T) - 1 - i) < h)
    ag <- fit_ag(restrict_design(des, keep))
    lc <- fit_lc(des, bandwidth = h, startPt = i + 1L, endPt = i + 1L)
    expect_equal(lc[[1]][i + 1, ], drop(ag[[1]]), tolerance = 1e-10, label = paste("h", h, "i", i))
    expect_equal(lc[[2]][i + 1, ], diag(ag[[2]]), tolerance = 1e-10, label = paste("h", h, "i", i))
  }
  expect_identical(fit_lc(des, bandwidth = 2.9), fit_lc(des, bandwidth = 2))
  expect_identical(fit_lc(des, bandwidth = -2.9), fit_lc(des, bandwidth = -2))
})

test_that("a bandwidth of -1 or below empties the window: the start is kept", {
  des <- lc_design()
  T <- nrow(des$Y)
  start <- matrix(seq(0.1, 1.6, length.out = 2 * T), T, 2)
  bw <- c(2, -1, 3, -5.5, 2, 2, -1, 2)
  lc <- fit_lc(des, bandwidth = bw, betaInit = start)
  empty <- bw <= -1
  expect_identical(lc[[1]][empty, ], start[empty, ])
  expect_true(all(lc[[2]][empty, ] == 0))
  expect_true(all(lc[[1]][!empty, ] != start[!empty, ]))
  expect_true(all(lc[[2]][!empty, ] > 0))
  # One step that does not move: converged, so a cap of 3 prints nothing.
  expect_silent(fit_lc(des, bandwidth = -1, betaInit = start, maxit = 3L))
})

test_that("rows outside the fitted range repeat its end rows; variances stay zero there", {
  des <- lc_design()
  T <- nrow(des$Y)
  lc <- fit_lc(des, startPt = 3L, endPt = 6L)
  expect_equal(lc[[1]][1:2, ], rbind(lc[[1]][3, ], lc[[1]][3, ]))
  expect_equal(lc[[1]][7:8, ], rbind(lc[[1]][6, ], lc[[1]][6, ]))
  expect_true(all(lc[[2]][c(1:2, 7:8), ] == 0))
  expect_true(all(lc[[2]][3:6, ] > 0))
  # The fitted rows are those of a fit over the whole grid.
  expect_equal(lc[[1]][3:6, ], fit_lc(des)[[1]][3:6, ])
  # Cumulative baseline: Breslow increments with each point's coefficients.
  s0 <- rowSums(des$Y * exp(lc[[1]] %*% t(des$X)))
  expect_equal(drop(lc[[3]]), cumsum(colSums(des$dNsub) / s0))
  for (robust in c(0L, 2L)) {
    other <- fit_lc(des, startPt = 3L, endPt = 6L, robust = robust)
    expect_identical(other[[1]], lc[[1]])
    expect_identical(other[[2]], matrix(0, T, 2))
  }
})

test_that("an empty range fits nothing", {
  des <- lc_design()
  T <- nrow(des$Y)
  # No starting values and no bandwidths: any estimator call would fail.
  none <- function(startPt, endPt)
    getLCcoh(matrix(0, 0, 0), des$Xsub, des$X, matrix(0), des$Y, 0.5, 3L, 1e-9, T,
             numeric(0), startPt, endPt, 1L, nrow(des$Xsub), des$dNsub)
  expect_silent(lc <- none(5L, 4L))
  expect_identical(lc[[1]], matrix(0, T, 2))
  expect_identical(lc[[2]], matrix(0, T, 2))
  expect_equal(drop(lc[[3]]), cumsum(colSums(des$dNsub) / (rowSums(des$Y) + 0.5)))
  expect_identical(none(T, T - 1L), lc)
  # The fill still copies from row startPt - 1, which must lie on the grid.
  expect_error(none(T + 1L, T), "Mat::row(): index out of bounds", fixed = TRUE)
})

test_that("bad sizes and indices end in the matrix library's errors", {
  des <- lc_design(n = 20, T = 5)
  bi <- function(rows, p = 2) matrix(0.1, rows, p)
  with_des <- function(...) modifyList(des, list(...))
  cases <- list(
    list(quote(fit_lc(des, endPt = 6L, betaInit = bi(6))), "Mat::row(): index out of bounds"),
    list(quote(fit_lc(des, betaInit = bi(4))), "Mat::row(): index out of bounds"),
    list(quote(fit_lc(des, bandwidth = rep(2, 4))), "Mat::operator(): index out of bounds"),
    list(quote(fit_lc(des, startPt = 0L)), "Mat::operator(): index out of bounds"),
    list(quote(fit_lc(des, startPt = 3L, endPt = 0L)), "Mat::row(): index out of bounds"),
    # t0 past the smoothed totals (an empty window leaves the rows alone).
    list(quote(fit_lc(des, startPt = 7L, endPt = 7L, bandwidth = -1, betaInit = bi(7))),
         "Mat::row(): index out of bounds"),
    list(quote(fit_lc(with_des(Xsub = des$Xsub[-1, ]))),
         "matrix multiplication: incompatible matrix dimensions: 2x19 and 20x5"),
    list(quote(fit_lc(with_des(Xsub = cbind(des$Xsub, 1)))),
         "addition: incompatible matrix dimensions: 1x2 and 1x3"),
    list(quote(fit_lc(des, betaInit = bi(5, 3))),
         "matrix multiplication: incompatible matrix dimensions: 20x2 and 3x1"),
    list(quote(fit_lc(with_des(dNsub = des$dNsub[, 1:4]))), "Mat::col(): index out of bounds"),
    list(quote(fit_lc(with_des(Y = des$Y[1:4, ]), nTime = 5L)),
         "Mat::operator(): index out of bounds"),
    list(quote(fit_lc(with_des(dNsub = cbind(des$dNsub, 1)))),
         "element-wise division: incompatible matrix dimensions: 6x1 and 5x1"),
    list(quote(fit_lc(with_des(Y = rbind(des$Y, 1)), nTime = 5L)),
         "element-wise multiplication: incompatible matrix dimensions: 6x20 and 5x20"),
    list(quote(fit_lc(des, maxit = 0L)), "addition: incompatible matrix dimensions: 2x1 and 0x1"),
    list(quote(fit_lc(des, nTime = -1L, betaInit = bi(5), bandwidth = rep(2, 5), endPt = 5L)),
         "Mat::init(): requested size is too large; suggest to enable ARMA_64BIT_WORD"))
  for (cs in cases) expect_error(eval(cs[[1]]), cs[[2]], fixed = TRUE, label = deparse(cs[[1]]))
})

test_that("a bandwidth that truncates to 0 or is not finite is refused before any work", {
  des <- lc_design(n = 20, T = 5)
  bad <- c(0.5, -0.999, 0, NaN, NA, Inf, -Inf, 3e9)
  shown <- c("0.5", "-0.999", "0", "NaN", "NA", "Inf", "-Inf", "3e\\+09|3000000000")
  for (k in seq_along(bad)) {
    bw <- c(2, 2, 2, 2, bad[k])
    # Xsub one row short would fail later in the work; maxit = 3 would
    # print notices at the points fitted before the bad one.
    out <- capture.output(
      err <- tryCatch(fit_lc(modifyList(des, list(Xsub = des$Xsub[-1, ])), bandwidth = bw,
                             maxit = 3L), error = identity))
    expect_identical(out, character(0))
    expect_s3_class(err, "error")
    expect_match(conditionMessage(err),
                 paste0("^bandwidth (", shown[k], ") at grid point 5 "), label = bad[k])
  }
  # Outside the fitted range any value is left alone.
  expect_no_error(fit_lc(des, bandwidth = c(NaN, 2, 2, 2, 0.5), startPt = 2L, endPt = 4L))
})

test_that("the fit equals a plain element-by-element computation, notices included", {
  # Notices carry the last relative change with six digits; near convergence
  # it is a difference of nearly equal numbers, so its digits are compared
  # up to rounding of the iterates.
  split_notices <- function(out) {
    num <- as.numeric(sub("^.*betaDiff=([^,]*),.*$", "\\1", out))
    list(text = sub("betaDiff=[^,]*,", "betaDiff=#,", out), num = num)
  }
  for (seed in 1:12) {
    a <- random_lc_problem(seed)
    out_fast <- capture.output(
      fast <- with(a, getLCcoh(betaInit, Xsub, X, matrix(0), Y, s0shift, maxit, tol, nTime,
                               bandwidth, startPt, endPt, robust, nClus, dNsub)))
    out_plain <- capture.output(
      plain <- with(a, plain_getLCcoh(betaInit, Xsub, X, Y, s0shift, maxit, tol, nTime,
                                      bandwidth, startPt, endPt, robust, nClus, dNsub)))
    expect_equal(fast, plain, tolerance = 1e-10, label = paste("seed", seed))
    nf <- split_notices(out_fast)
    np <- split_notices(out_plain)
    expect_identical(nf$text, np$text, label = paste("notices, seed", seed))
    expect_true(all(abs(nf$num - np$num) <= 1e-5 * abs(np$num) + 1e-12),
                label = paste("notice numbers, seed", seed))
  }
})
