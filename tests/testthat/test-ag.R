# The constant-coefficient Andersen-Gill fit.

test_that("getAG1coh reproduces coxph (Breslow ties) on cgd", {
  des <- cgd_design()
  f <- fit_ag(des)
  cox <- survival::coxph(cgd_formula, data = des$data, ties = "breslow", model = TRUE)
  expect_lt(max_rel(f[[1]], coef(cox)), 1e-6)
  expect_lt(max_rel(-f[[6]], cox$var), 1e-5)
  bh <- survival::basehaz(cox, centered = FALSE)
  expect_lt(max_rel(f[[3]], bh$hazard[match(des$times, bh$time)]), 1e-6)
  expect_lt(max(abs(f[[8]])), 1e-6)  # the score vanishes at the estimate
  expect_identical(f[[7]], 6L)
})

test_that("getAG1coh reproduces coxph on bladder2 (recurrences, tied times)", {
  b <- survival::bladder2
  X <- stats::model.matrix(~ rx + size + number, b)[, -1]
  des <- ag_design(b$start, b$stop, b$event, b$id, X)
  f <- fit_ag(des, beta0 = rep(0.01, 3))
  cox <- survival::coxph(survival::Surv(start, stop, event) ~ rx + size + number,
                         data = b, ties = "breslow")
  expect_lt(max_rel(f[[1]], coef(cox)), 1e-6)
  expect_lt(max_rel(-f[[6]], cox$var), 1e-5)
})

test_that("the compiled fit equals the step-by-step computation on random data", {
  cases <- expand.grid(seed = 1:3, maxit = c(1L, 2L, 4L, 30L), s0shift = c(0, 0.5))
  for (k in seq_len(nrow(cases))) {
    cs <- cases[k, ]
    d <- random_design(25, 7, 3, cs$seed)
    args <- list(rep(0.05, 3), d$Xsub, d$X, matrix(0), d$Y, cs$s0shift, cs$maxit,
                 1e-8, 7L, 1L, 25L, d$dNsub)
    out <- capture.output(f <- do.call(getAG1coh, args))
    r <- do.call(ref_getAG1coh, args)
    info <- paste(names(cs), cs, collapse = " ")
    expect_identical(f[[7]], r$m, info = info)
    # The relative change printed in the notice is a difference of nearly
    # equal iterates: compare its text, and its value to rounding.
    num <- function(x) as.numeric(sub(".*betaDiff=([^,]+),.*", "\\1", x))
    expect_identical(sub("=[^,]+,", "=,", out), sub("=[^,]+,", "=,", r$notice), info = info)
    if (length(out)) expect_equal(num(out), num(r$notice), tolerance = 1e-4)
    for (j in 1:6) expect_lt(max_rel(f[[j]], r[[j]]), 1e-10)
    expect_lt(max_rel(f[[8]], r$U, scale = sum(abs(d$Xsub * rowSums(d$dNsub)))), 1e-10)
  }
  # nTime below T leaves the last time points out of the S2 term only.
  d <- random_design(25, 7, 3, 9)
  args <- list(rep(0.05, 3), d$Xsub, d$X, matrix(0), d$Y, 0, 1L, 1e-8, 4L, 1L, 25L, d$dNsub)
  f <- do.call(getAG1coh, args)
  r <- do.call(ref_getAG1coh, args)
  for (j in c(1:6, 8)) expect_lt(max_rel(f[[j]], r[[j]]), 1e-10)
})

test_that("one step from beta0 by hand: midpoint estimate and evaluation at it", {
  d <- tiny_design()
  x <- drop(d$X); dN <- colSums(d$dNsub); xobs <- sum(x * rowSums(d$dNsub))
  score_hess <- function(b) {
    w <- exp(x * b)
    S0 <- drop(d$Y %*% w); S1 <- drop(d$Y %*% (x * w)); S2 <- drop(d$Y %*% (x^2 * w))
    c(U = xobs - sum(dN * S1 / S0), H = sum(dN * (S1^2 / S0^2 - S2 / S0)), S0 = S0)
  }
  b0 <- 0.3
  g0 <- score_hess(b0)
  b1 <- b0 - g0[["U"]] / g0[["H"]]
  bhat <- (b0 + b1) / 2
  gh <- score_hess(bhat)
  f <- getAG1coh(b0, d$Xsub, d$X, matrix(0), d$Y, 0, 1L, 1e-9, 3L, 0L, 4L, d$dNsub)
  expect_equal(drop(f[[1]]), bhat, tolerance = 1e-12)
  expect_equal(drop(f[[8]]), gh[["U"]], tolerance = 1e-12)
  expect_equal(drop(f[[6]]), 1 / gh[["H"]], tolerance = 1e-12)
  expect_equal(drop(f[[4]]), unname(gh[3:5]), tolerance = 1e-12)
  expect_identical(f[[7]], 1L)
  # Cumulative baseline: first entry dN(0) / S0(0), then non-decreasing.
  expect_equal(f[[3]][1], dN[1] / gh[["S01"]], tolerance = 1e-12)
  expect_true(all(diff(drop(f[[3]])) >= 0))
})

test_that("the non-convergence notice is printed only when a cap above 2 is reached", {
  d <- tiny_design()
  run <- function(maxit, tol = 1e-300) {
    capture.output(f <- getAG1coh(0.1, d$Xsub, d$X, matrix(0), d$Y, 0, maxit, tol, 3L,
                                  0L, 4L, d$dNsub))
  }
  expect_identical(run(1L), character())
  expect_identical(run(2L), character())
  out <- run(4L)
  expect_length(out, 1)
  expect_match(out, "^getting AG beta does not converge at betaDiff=[0-9.e+-]+, m=4$")
  # Converged before the cap: no notice, m below the cap.
  expect_identical(run(50L, tol = 1e-6), character())
})

test_that("the robust variance is the sandwich of centred score contributions", {
  des <- cgd_design()
  f <- fit_ag(des)
  K <- nrow(des$Xsub)
  Sbar <- f[[5]] / drop(f[[4]])
  R <- des$Xsub * rowSums(des$dNsub) - des$dNsub %*% Sbar
  expect_lt(max(abs(colSums(R) - f[[8]])), 1e-8)
  Rc <- sweep(R, 2, colMeans(R))
  meat <- K / (K - 1) * crossprod(Rc)
  expect_equal(f[[2]], f[[6]] %*% meat %*% f[[6]], tolerance = 1e-10)
  for (rb in list(0L, 2L, -1L))
    expect_identical(fit_ag(des, robust = rb)[[2]], matrix(0, 6, 6))
  # The fourth argument is not read.
  expect_identical(fit_ag(des, Xaux = matrix(1:6, 2)), f)
})

test_that("shape mismatches end in the matrix library's messages", {
  d <- tiny_design()
  call <- function(beta0 = 0.1, Xsub = d$Xsub, X = d$X, Y = d$Y, maxit = 5L, tol = 1e-6,
                   nTime = 3L, dNsub = d$dNsub) {
    getAG1coh(beta0, Xsub, X, matrix(0), Y, 0, maxit, tol, nTime, 1L, 4L, dNsub)
  }
  cases <- list(
    list(quote(call(maxit = 0L)), "addition: incompatible matrix dimensions: 1x1 and 0x1"),
    list(quote(call(tol = 1000)), "addition: incompatible matrix dimensions: 1x1 and 0x1"),
    list(quote(call(beta0 = c(1, 2))), "matrix multiplication: incompatible matrix dimensions: 4x1 and 2x1"),
    list(quote(call(Y = d$Y[, 1:3])), "matrix multiplication: incompatible matrix dimensions: 3x3 and 4x1"),
    list(quote(call(dNsub = d$dNsub[, 1:2])), "element-wise division: incompatible matrix dimensions: 2x1 and 3x1"),
    list(quote(call(Xsub = cbind(d$Xsub, 1))), "subtraction: incompatible matrix dimensions: 2x1 and 1x1"),
    list(quote(call(nTime = 4L)), "Mat::row(): index out of bounds")
  )
  for (cs in cases) expect_error(eval(cs[[1]]), cs[[2]], fixed = TRUE, info = deparse(cs[[1]]))
  # No step at all with an empty beta0 returns empty fields.
  e <- getAG1coh(numeric(), matrix(0, 4, 0), matrix(0, 4, 0), matrix(0), d$Y, 0, 0L, 1e-6,
                 3L, 0L, 4L, d$dNsub)
  expect_identical(dim(e[[1]]), c(0L, 1L))
})

test_that("a missing cluster count gives non-finite variances, not a crash", {
  des <- cgd_design()
  expect_true(all(!is.finite(fit_ag(des, nClus = 1L)[[2]])))
  expect_silent(v <- suppressWarnings(fit_ag(des, nClus = NA_integer_))[[2]])
  expect_identical(dim(v), c(6L, 6L))
})
