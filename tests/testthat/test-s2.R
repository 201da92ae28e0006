# The two-component design: getAG1cohS2 (and getLCcohS2 below).

test_that("one cycle of getAG1cohS2 matches a plain-R recomputation", {
  s <- s2_tiny()
  b1 <- c(0.2, -0.1); b2 <- c(-0.3, 0.25); dL1 <- c(0.1, 0.2, 0.15); dL2 <- c(0.3, 0.2, 0.25)
  for (case in list(c(0, 0), c(1, 0), c(0, 1), c(1, 1))) {
    f <- fit_ag_s2(s, b1, b2, dL1, dL2, s0shift = 0.01, maxit = 1L, nClus = 4L,
                   sameBeta = case[1], sameBase = case[2])
    r <- ref_ag_s2_one_cycle(s, b1, b2, dL1, dL2, 0.01, case[1], case[2])
    got <- list(f[[1]], f[[2]], f[[3]], f[[4]], f[[9]], f[[10]], f[[18]], f[[19]],
                f[[7]], f[[8]], f[[13]], f[[14]], f[[16]], f[[17]], f[[11]], f[[12]])
    want <- r[c("beta1", "beta2", "cum1", "cum2", "W1", "W2", "dN1", "dN2", "U1", "U2",
                "Hinv1", "Hinv2", "S01", "S02", "R1", "R2")]
    for (k in seq_along(want))
      expect_equal(unname(drop(got[[k]])), unname(drop(want[[k]])), tolerance = 1e-10,
                   label = paste(names(want)[k], "with sameBeta/sameBase", toString(case)))
    expect_identical(f[[15]], 1L)
  }
})

test_that("shares: resolved 1.0 or NaN keeps the share1 row, 0.0 rescales it", {
  s <- s2_tiny()
  f <- fit_ag_s2(s, maxit = 1L)
  W1 <- f[[9]]
  expect_identical(dim(W1), c(4L, 3L))
  expect_identical(W1[c(1, 4), ], s$event$share1[c(1, 4), ])
  # Marked rows are the share1 row times one factor in (0, 1).
  ratio <- W1[2:3, ] / s$event$share1[2:3, ]
  expect_true(all(ratio[2, 3] < 1 & ratio[2, 3] > 0, ratio[1, 2] < 1 & ratio[1, 2] > 0))
  expect_equal(f[[10]], s$event$shareAll - W1)
})

test_that("the simulated cohort's coefficients are recovered", {
  s <- s2sim
  f <- fit_ag_s2(s)
  z1 <- (drop(f[[1]]) - s$truth$beta1) / sqrt(diag(f[[5]]))
  z2 <- (drop(f[[2]]) - s$truth$beta2) / sqrt(diag(f[[6]]))
  expect_true(all(abs(c(z1, z2)) < 3), label = paste("z =", toString(round(c(z1, z2), 2))))
  expect_lt(max(abs(drop(f[[1]]) - s$truth$beta1)), 0.15)
  expect_lt(max(abs(drop(f[[2]]) - s$truth$beta2)), 0.15)
  # Baselines: mean increments near the truth, component 2 starts at 0.
  expect_equal(f[[3]][20] / 20, mean(s$truth$dL1), tolerance = 0.1)
  expect_equal(f[[4]][20] / 19, mean(s$truth$dL2[-1]), tolerance = 0.1)
  expect_identical(f[[4]][1], 0)
  # Shapes of the list.
  nE <- nrow(s$event$Xsub)
  expect_identical(lapply(f, dim),
                   list(c(2L, 1L), c(2L, 1L), c(20L, 1L), c(20L, 1L), c(2L, 2L), c(2L, 2L),
                        c(2L, 1L), c(2L, 1L), c(nE, 20L), c(nE, 20L), c(nE, 2L), c(nE, 2L),
                        c(2L, 2L), c(2L, 2L), NULL, c(20L, 1L), c(20L, 1L), c(20L, 1L),
                        c(20L, 1L)))
})

test_that("sameBeta and sameBase make the paired elements equal", {
  s <- s2_small()
  f <- fit_ag_s2(s, sameBeta = 1L, sameBase = 1L)
  for (k in list(1:2, 3:4, 5:6, 7:8, 11:12, 13:14, 16:17))
    expect_identical(f[[k[1]]], f[[k[2]]], label = paste("elements", toString(k)))
  g <- fit_ag_s2(s, sameBeta = 0L, sameBase = 0L)
  expect_false(isTRUE(all.equal(g[[1]], g[[2]])))
  expect_identical(g[[4]][1], 0)
})

test_that("score residuals add up to the final-pass scores; nClus = 2 gives 2B - UU'", {
  s <- s2_small()
  for (sb in 0:1) {
    f <- fit_ag_s2(s, nClus = 2L, sameBeta = sb)
    for (k in 1:2) {
      R <- f[[10 + k]]; U <- f[[6 + k]]; Hinv <- f[[12 + k]]
      expect_equal(colSums(R), drop(U), tolerance = 1e-8)
      expect_equal(f[[4 + k]], Hinv %*% (2 * crossprod(R) - tcrossprod(U)) %*% Hinv,
                   tolerance = 1e-10)
    }
  }
  # A subject with no positive event count gets a zero residual row.
  t2 <- s2_tiny(); t2$event$dNsub[2, ] <- c(0, -1, 0)
  expect_identical(unname(fit_ag_s2(t2, maxit = 1L)[[11]][2, ]), c(0, 0))
  # robust != 1: zero variances and residuals of their shapes.
  z <- fit_ag_s2(s, robust = 2L)
  expect_identical(z[[5]], matrix(0, 2, 2))
  expect_identical(z[[11]], matrix(0, nrow(s$event$Xsub), 2))
})

test_that("cycle cap: the notice at the cap above 2, none at 2", {
  s <- s2_small()
  expect_gt(fit_ag_s2(s, tol = 1e-12)[[15]], 3L)
  out <- capture.output(f <- fit_ag_s2(s, maxit = 3L, tol = 1e-12))
  expect_identical(tail(out, 1), "getting AG beta does not converge at m=3")
  expect_identical(f[[15]], 3L)
  expect_silent(f2 <- fit_ag_s2(s, maxit = 2L, tol = 1e-12))
  expect_identical(f2[[15]], 2L)
})

test_that("T = 1 leaves component 2 without risk set", {
  s <- s2_tiny()
  s$event$dNsub <- s$event$dNsub[, 1, drop = FALSE]
  s$event$share1 <- s$event$share1[, 1, drop = FALSE]
  s$event$shareAll <- s$event$shareAll[, 1, drop = FALSE]
  s$event$resolved[] <- 1
  s$risk$Y <- s$risk$Y[1, , drop = FALSE]
  f <- fit_ag_s2(s, maxit = 1L, s0shift = 0.5)
  expect_identical(drop(f[[17]]), 0)   # S0 of component 2: Y2 is all zeros
  expect_gt(drop(f[[16]]), 0)
  g <- fit_lc_s2(s, maxit = 1L, s0shift = 0.5, bandwidth = 1, startPt2 = 1L)
  expect_identical(g[[8]], matrix(0, 1, 5))
  expect_identical(g[[7]], s$risk$Y)
})

test_that("bad input ends in an R error, never a crash", {
  s <- s2_tiny()
  for (a in list(list(maxit = 0L), list(maxit = -1L), list(tol = 500), list(tol = NaN)))
    expect_error(do.call(fit_ag_s2, c(list(s), a)), "at least one cycle is needed")
  bad_event <- function(v) { t <- s; t$event$eventPt[2] <- v; t }
  for (v in c(0, 4, NaN, -Inf, Inf, 1e300))
    expect_error(fit_ag_s2(bad_event(v), maxit = 1L), "Mat::operator(): index out of bounds",
                 fixed = TRUE, label = paste("eventPt", v))
  expect_no_error(fit_ag_s2(bad_event(3), maxit = 1L))  # eventPt = T is fine
  short <- s; short$event$resolved <- c(1, 0)
  expect_error(fit_ag_s2(short, maxit = 1L), "index out of bounds")
  wide <- s; wide$event$shareAll <- matrix(1, 4, 4)
  expect_error(fit_ag_s2(wide, maxit = 1L), "subtraction: incompatible matrix dimensions")
  allres <- s; allres$event$resolved[] <- 1
  expect_error(fit_ag_s2(allres, dL1 = c(0.1, 0.2), maxit = 1L),
               "element-wise multiplication: incompatible matrix dimensions: 2x5 and 3x5",
               fixed = TRUE)
})

# ---- getLCcohS2 -------------------------------------------------------------

test_that("getLCcohS2 equals a plain-R recomputation of its cycles and local fits", {
  s <- s2_small(); nT <- ncol(s$event$dNsub)
  b1 <- c(0.2, -0.1); b2 <- c(-0.2, 0.1); dL1 <- rep(0.05, nT); dL2 <- rep(0.1, nT)
  # Narrow kernels, a fractional bandwidth, windows that leave points to fill.
  bw <- c(2, 1.5, 2, 1, 3, 2)[seq_len(nT)]
  cases <- list(c(sb = 0, sB = 0, s1 = 1, e1 = nT, s2 = 2, e2 = nT),
                c(sb = 0, sB = 1, s1 = 2, e1 = nT - 1, s2 = 3, e2 = nT),
                c(sb = 1, sB = 0, s1 = 2, e1 = 4, s2 = 3, e2 = nT),
                c(sb = 1, sB = 1, s1 = 1, e1 = nT, s2 = 2, e2 = nT))
  for (cs in cases) {
    f <- fit_lc_s2(s, b1, b2, dL1, dL2, maxit = 2L, tol = 0, bandwidth = bw,
                   startPt1 = cs[["s1"]], endPt1 = cs[["e1"]], startPt2 = cs[["s2"]],
                   endPt2 = cs[["e2"]], sameBeta = cs[["sb"]], sameBase = cs[["sB"]])
    r <- ref_lc_s2(s, b1, b2, dL1, dL2, 1e-8, 2L, bw, cs[["s1"]], cs[["e1"]], cs[["s2"]],
                   cs[["e2"]], cs[["sb"]], cs[["sB"]])
    for (k in seq_along(r))
      expect_equal(f[[k]], r[[k]], tolerance = 1e-10,
                   label = sprintf("element %d, case %s", k, toString(cs)))
  }
})

test_that("getLCcohS2 with a kernel wider than the grid gives the getAG1cohS2 fit", {
  s <- s2_small(); e <- s$event; nT <- ncol(e$dNsub)
  b1 <- c(0.2, -0.1); b2 <- c(-0.2, 0.1); dL1 <- rep(0.05, nT); dL2 <- rep(0.1, nT)
  for (case in list(c(0, 0), c(1, 1))) {
    # tol = 0: every fit takes maxit steps and every run maxit cycles.
    ag <- fit_ag_s2(s, b1, b2, dL1, dL2, maxit = 2L, tol = 0,
                    sameBeta = case[1], sameBase = case[2])
    lc <- fit_lc_s2(s, b1, b2, dL1, dL2, maxit = 2L, tol = 0, bandwidth = rep(50, nT),
                    startPt2 = 1L, sameBeta = case[1], sameBase = case[2])
    lab <- paste("sameBeta/sameBase", toString(case))
    expect_equal(lc[[1]], matrix(drop(ag[[1]]), nT, 2, byrow = TRUE), tolerance = 1e-9, label = lab)
    expect_equal(lc[[2]], matrix(drop(ag[[2]]), nT, 2, byrow = TRUE), tolerance = 1e-9, label = lab)
    for (k in 3:4) expect_equal(lc[[k]], ag[[k]], tolerance = 1e-9, label = lab)
    expect_equal(lc[[5]], ag[[9]], tolerance = 1e-9, label = lab)
    expect_equal(lc[[6]], ag[[10]], tolerance = 1e-9, label = lab)
  }
})

test_that("getLCcohS2: windows, fills and an empty window of component 2", {
  s <- s2_small(); nT <- ncol(s$event$dNsub); nR <- nrow(s$risk$X)
  f <- fit_lc_s2(s, startPt1 = 2L, endPt1 = 4L, startPt2 = 4L, endPt2 = 3L)
  expect_identical(f[[2]], matrix(0, nT, 2))   # nothing fitted, zero fill
  expect_identical(f[[1]][1, ], f[[1]][2, ])    # before window 1: its first row
  expect_identical(f[[1]][5, ], f[[1]][4, ])    # after it: its last row
  expect_identical(f[[1]][6, ], f[[1]][4, ])
  expect_false(isTRUE(all.equal(f[[1]][2, ], f[[1]][4, ])))
  expect_identical(lapply(f, dim),
                   list(c(nT, 2L), c(nT, 2L), c(nT, 1L), c(nT, 1L),
                        dim(s$event$dNsub), dim(s$event$dNsub), c(nT, nR), c(nT, nR),
                        c(nT, 1L), c(nT, 1L)))
  expect_equal(f[[7]] + f[[8]], s$risk$Y)
  expect_identical(f[[4]][1], 0)
  # sameBeta: one fit over the union of the windows, both elements equal.
  g <- fit_lc_s2(s, startPt1 = 2L, endPt1 = 3L, startPt2 = 4L, endPt2 = 5L, sameBeta = 1L)
  expect_identical(g[[1]], g[[2]])
  expect_identical(g[[1]][1, ], g[[1]][2, ])
  expect_identical(g[[1]][6, ], g[[1]][5, ])
})

test_that("getLCcohS2 without a cycle returns the starting baselines", {
  s <- s2_small(); nT <- ncol(s$event$dNsub)
  dL1 <- seq(0.01, 0.06, length.out = nT); dL2 <- rep(0.1, nT)
  for (a in list(list(maxit = 0L), list(tol = 20), list(tol = NaN))) {
    expect_silent(f <- do.call(fit_lc_s2, c(list(s, dL1 = dL1, dL2 = dL2), a)))
    expect_identical(f[1:2], list(matrix(0, nT, 2), matrix(0, nT, 2)))
    expect_equal(f[3:4], list(matrix(cumsum(dL1)), matrix(cumsum(dL2))))
    expect_identical(f[5:8], rep(list(matrix(0, 0, 0)), 4))
    expect_identical(f[9:10], rep(list(matrix(0, nT, 1)), 2))
  }
})

test_that("getLCcohS2: cycle notice, and bad points or bandwidths end in R errors", {
  s <- s2_small(); nT <- ncol(s$event$dNsub)
  out <- capture.output(f <- fit_lc_s2(s, maxit = 3L, tol = 1e-14))
  expect_identical(tail(out, 1), "getting AG beta does not converge at m=3")
  bw <- rep(2, nT)
  for (a in list(list(startPt1 = 0L), list(endPt2 = nT + 1L), list(startPt1 = NA_integer_),
                 list(startPt2 = 8L, endPt2 = 7L)))
    expect_error(do.call(fit_lc_s2, c(list(s), a)), "index out of bounds",
                 label = deparse(a))
  for (v in c(0.5, -0.9, NaN, Inf)) {
    bw[3] <- v
    expect_error(fit_lc_s2(s, bandwidth = bw), "at grid point 3", label = paste("bandwidth", v))
  }
  t <- s; t$event$eventPt[which(t$event$resolved == 0)[1]] <- NaN
  expect_error(fit_lc_s2(t), "Mat::operator(): index out of bounds", fixed = TRUE)
})
