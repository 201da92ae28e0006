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
  # Baselines: the cumulative baselines at the end near the truth on a grid
  # four times finer (on the unit grid the onset's interval inflates
  # component 2's), component 2 starts at 0.
  g <- s2_grid(s$data, seq(0, 20, by = 0.25))
  fine <- fit_ag_s2(g, dL1 = rep(0.01, 80), dL2 = rep(0.03, 80))
  expect_equal(fine[[3]][80], sum(s$truth$dL1), tolerance = 0.1)
  expect_equal(fine[[4]][80], sum(s$truth$dL2), tolerance = 0.1)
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

# ---- s2_data, s2_grid, s2_fit ------------------------------------------------

# Four subjects on (0, 4]: subject 1 has its onset and a component-2 event
# in the first interval, subject 2 enters late with an unknown first event
# sharing its interval with a component-2 event, subject 4 has no events.
s2_records <- function() {
  s2_data(data.frame(id = c(1, 2, 3, 4), entry = c(0, 1.5, 0, 0.2), exit = c(3, 4, 2.5, 4),
                     x1 = c(0, 1, 1, 0), x2 = c(0.5, -1, 0.2, 1)),
          data.frame(id = c(1, 1, 1, 2, 2, 2, 3), time = c(0.7, 0.9, 2.2, 2.1, 2.6, 3.5, 1.2),
                     component = c(1, 2, 2, NA, 2, 2, 1)),
          covariates = c("x1", "x2"), grid = 0:4)
}

test_that("s2_grid maps continuous-time records to the grid by hand", {
  g <- s2_grid(s2_records())
  e <- g$event
  expect_identical(e$id, c(1, 2, 3))
  expect_equal(e$dNsub, rbind(c(2, 0, 1, 0), c(0, 0, 2, 1), c(0, 1, 0, 0)))
  # one onset per subject: 1/n of the n events at the onset's point
  expect_equal(e$share1, rbind(c(0.5, 0, 0, 0), c(0, 0, 0.5, 0), c(0, 1, 0, 0)))
  expect_equal(e$resolved, c(1, 0, 1))
  expect_equal(e$eventPt, c(0, 3, 0))
  expect_equal(e$switchPt, c(0, 1, 0))    # one midpoint (0.5) before entry 1.5
  # at-risk weights: the observed part of each interval
  expect_equal(g$risk$Y, cbind(c(1, 1, 1, 0), c(0, 0.5, 1, 1), c(1, 1, 0.5, 0), c(0.8, 1, 1, 1)))
  expect_equal(g$times, 1:4)
  # Refining by 2 splits counts and at-risk weights: coarse = sums of counts,
  # means of weights over the halves.
  f <- s2_grid(s2_records(), seq(0, 4, by = 0.5))
  pair <- rep(1:4, each = 2)
  expect_equal(t(rowsum(t(f$event$dNsub), pair)), e$dNsub, ignore_attr = TRUE)
  expect_equal(rowsum(f$risk$Y, pair) / 2, g$risk$Y, ignore_attr = TRUE)
  expect_equal(f$event$switchPt[2], 3)    # midpoints 0.25, 0.75, 1.25 before 1.5
})

test_that("s2_fit on records with several events at the onset's point: at most one onset", {
  s <- s2sim
  e <- s$event
  n_at <- e$dNsub[cbind(seq_along(e$eventPt), pmax(e$eventPt, 1))]
  several <- which(e$resolved == 0 & n_at >= 2)
  expect_gt(length(several), 0)     # the case arises in the fixture
  fit <- suppressWarnings(s2_fit(e, s$risk, variance = "none"))
  onsets <- rowSums(fit$share1 * e$dNsub)
  expect_true(all(onsets <= 1 + 1e-12))
  expect_true(all(onsets[several] > 0 & onsets[several] <= 1))
  # the rest of those events are component-2 events
  expect_equal(rowSums(fit$share2 * e$dNsub)[several], rowSums(e$dNsub)[several] - onsets[several])
  # Shares of 1 per event at that point would claim several onsets: refused.
  k <- several[1]
  bad <- e
  bad$share1[k, ] <- as.numeric(bad$share1[k, ] > 0)
  expect_error(s2_fit(bad, s$risk, variance = "none"),
               sprintf("'event\\$share1' rows.*subject %d sums to %d", k, n_at[k]))
})

test_that("grouped samples settle as the grid is refined; continuous records do not depend on it", {
  s <- s2sim
  grids <- lapply(c(1, 2, 4), function(r) seq(0, 20, by = 1 / r))
  grouped <- sapply(grids, function(g) {
    gs <- s2_grid(s$data, g)
    fit <- suppressWarnings(s2_fit(gs$event, gs$risk, variance = "none"))
    expect_identical(fit$time_scale, "grouped")
    coef(fit)
  })
  # the change from one refinement to the next shrinks for every coefficient
  steps <- abs(diff(t(grouped)))
  expect_true(all(steps[2, ] < steps[1, ]), label = toString(round(steps, 4)))
  expect_warning(s2_fit(s$event, s$risk, variance = "none"), "refine the grid")
  # The truth's baselines are constant on the unit intervals, so every grid
  # here holds the model: the continuous-time fit gives nearly the same
  # estimates on each, without the grouping bias.
  exact <- sapply(grids, function(g) {
    fit <- expect_silent(s2_fit(s$data, grid = g, variance = "none"))
    expect_identical(fit$time_scale, "continuous")
    coef(fit)
  })
  expect_lt(max(abs(exact - exact[, 1])), 0.005)
  expect_gt(max(abs(grouped[, 1] - exact[, 1])), 0.02)
})

test_that("continuous-time fit: shares and risk split as a plain-R transcription computes them", {
  s <- s2_small()
  grid <- seq(0, 6, by = 0.5)
  fit <- s2_fit(s$data, grid = grid, variance = "none", control = mirvola_control(tol = 1e-11, s0shift = 1e-8))
  g <- s2_grid(s$data, grid)
  b1 <- coef(fit)[1:2]; b2 <- coef(fit)[3:4]
  dL1 <- diff(c(0, fit$component1$cumbase$cumhaz))
  dL2 <- diff(c(0, fit$component2$cumbase$cumhaz))
  # cumulative intensities, linear within the grid intervals
  Lam <- function(dL, t) stats::approx(grid, c(0, cumsum(dL)), xout = t)$y
  alpha <- function(dL, t) dL[findInterval(t, grid, left.open = TRUE)] / diff(grid)[1]
  # shares of the unknown first events, from their exact times
  e <- g$event; rec <- g$records
  open <- which(e$resolved == 0)
  w1 <- exp(drop(e$Xsub %*% b1)); w2 <- exp(drop(e$Xsub %*% b2))
  f1 <- sapply(open, function(i) w1[i] * alpha(dL1, rec$first_event[i]) *
                 exp(-w1[i] * Lam(dL1, rec$first_event[i])))
  f2 <- sapply(open, function(i) (1 - exp(-w1[i] * Lam(dL1, rec$entry_event[i]))) *
                 w2[i] * alpha(dL2, rec$first_event[i]) *
                 exp(-w2[i] * (Lam(dL2, rec$first_event[i]) - Lam(dL2, rec$entry_event[i]))))
  expect_gt(length(open), 5)
  expect_equal(rowSums(fit$share1[open, ] * e$dNsub[open, ]), f1 / (f1 + f2), tolerance = 1e-7)
  # risk split by numerical integration; the Breslow increments it implies
  # are the fitted ones (the cycle's fixed point)
  wr <- exp(drop(g$risk$X %*% b1))
  Y1 <- sapply(seq_along(wr), function(i) sapply(seq_len(length(grid) - 1), function(t) {
    u <- max(grid[t], rec$entry_risk[i]); v <- min(grid[t + 1], rec$exit_risk[i])
    if (v <= u) return(0)
    stats::integrate(function(x) exp(-wr[i] * Lam(dL1, x)), u, v, rel.tol = 1e-10)$value / 0.5
  }))
  expect_equal(dL1, fit$dN1 / drop(Y1 %*% wr), tolerance = 1e-7)
  Y2 <- g$risk$Y - Y1
  expect_equal(dL2[-1], (fit$dN2 / drop(Y2 %*% exp(drop(g$risk$X %*% b2))))[-1], tolerance = 1e-6)
})

test_that("s2_fit warns about grid points where nobody is observed yet", {
  d <- s2sim$data
  d$subjects$entry <- d$subjects$entry + 1
  d$subjects$exit <- pmin(d$subjects$exit + 1, 20)
  d$events$time <- d$events$time + 1
  d$events$component[d$events$component %in% 1 & !duplicated(d$events$id)] <- NA
  keep <- d$events$time <= 20
  d <- s2_data(d$subjects, d$events[keep, ], d$covariates, d$grid)
  w <- capture_warnings(s2_fit(d, grid = seq(0, 20, by = 0.5), variance = "none"))
  expect_match(w, "nobody is under observation at 2 grid points \\(first at time 0.5\\)", all = FALSE)
})

test_that("bootstrap: reproducible under any future plan, labelled, and used by default", {
  s <- s2_small()
  withr_plan <- function(strategy, expr) {
    old <- future::plan(strategy)
    on.exit(future::plan(old))
    expr
  }
  a <- suppressWarnings(withr_plan(future::sequential, s2_fit(s$event, s$risk, B = 100, seed = 7)))
  b <- suppressWarnings(withr_plan(future::multisession,
                                   s2_fit(s$event, s$risk, B = 100, seed = 7)))
  expect_identical(a$bootstrap$replicates, b$bootstrap$replicates)
  expect_identical(a$variance, "bootstrap")
  expect_equal(vcov(a), stats::cov(a$bootstrap$replicates), ignore_attr = TRUE)
  expect_false(isTRUE(all.equal(vcov(a), vcov(a, type = "event-sandwich"))))
  expect_identical(attr(tidy(a), "se_type"), "bootstrap")
  expect_output(print(a), "subject-level bootstrap, 100 refits")
  expect_output(print(summary(a, type = "event-sandwich")), "event-part sandwich")
  # with ids in both samples the subjects are drawn jointly, else each sample alone
  expect_true(a$bootstrap$joint)
  e <- s$event
  e$id <- NULL
  expect_false(suppressWarnings(s2_fit(e, s$risk, B = 100, seed = 1))$bootstrap$joint)
})

test_that("stacked estimating functions: a plain-R transcription, and the fit is their root", {
  # grouped time, at coefficients and increments away from the fit
  s <- s2_tiny()
  e <- s$event; X <- s$risk$X
  b1 <- c(0.3, -0.2); b2 <- c(-0.1, 0.4); dL1 <- c(0.2, 0.3, 0.1); dL2 <- c(0.05, 0.4, 0.2)
  g1 <- c(0.25, 0.2, 0.15); g2 <- c(0.1, 0.3, 0.3)
  sp <- ref_s2_split(s, b1, b2, dL1, dL2)
  R1 <- sweep(sp$Y1, 2, exp(drop(X %*% b1)), "*")
  R2 <- sweep(sp$Y2, 2, exp(drop(X %*% b2)), "*")
  D1 <- e$dNsub * sp$W1; D2 <- e$dNsub * sp$W2
  ev <- cbind(e$Xsub * rowSums(D1), e$Xsub * rowSums(D2), D1, D2, D1, D2)
  rk <- -cbind(X * colSums(R1 * g1), X * colSums(R2 * g2), t(R1 * dL1), t(R2 * dL2),
               t(R1 * g1), t(R2 * g2))
  s0 <- 1e-3
  none <- matrix(0, 16, 0)
  u <- Mirvola:::s2_stacked_cpp(c(b1, b2, dL1, dL2, g1, g2), none, numeric(), none, e$Xsub, X,
                                e$shareAll, e$share1, e$dNsub, e$resolved, e$eventPt, e$switchPt,
                                s$risk$Y, numeric(), numeric(), numeric(), numeric(), numeric(),
                                s0, FALSE, TRUE)
  expect_equal(u$event, ev, ignore_attr = TRUE)
  expect_equal(u$risk, rk, ignore_attr = TRUE)
  expect_equal(drop(u$total), colSums(ev) + colSums(rk) - s0 * c(0, 0, 0, 0, dL1, dL2, g1, g2))
  # its Jacobian (which reuses the split along directions that leave beta1
  # and dL1 alone) against central differences of the totals
  th <- c(b1, b2, dL1, dL2, g1, g2)
  total_at <- function(x) drop(Mirvola:::s2_stacked_cpp(x, none, numeric(), none, e$Xsub, X,
    e$shareAll, e$share1, e$dNsub, e$resolved, e$eventPt, e$switchPt, s$risk$Y, numeric(),
    numeric(), numeric(), numeric(), numeric(), s0, FALSE, FALSE)$total)
  central <- sapply(seq_along(th), function(j) {
    d <- replace(numeric(16), j, 1e-5)
    (total_at(th + d) - total_at(th - d)) / 2e-5
  })
  J <- Mirvola:::s2_stacked_cpp(th, diag(16), rep(1e-7, 16), diag(16), e$Xsub, X, e$shareAll,
                                e$share1, e$dNsub, e$resolved, e$eventPt, e$switchPt, s$risk$Y,
                                numeric(), numeric(), numeric(), numeric(), numeric(), s0,
                                FALSE, FALSE)$jacobian
  expect_equal(J, central, tolerance = 1e-5)
  # continuous time: the estimates solve the equations they stack
  sm <- s2_small()
  fit <- s2_fit(sm$data, grid = seq(0, 6, by = 0.5), variance = "none",
                control = mirvola_control(tol = 1e-10, s0shift = 1e-8))
  g <- s2_grid(sm$data, seq(0, 6, by = 0.5))
  r <- g$records
  dL1 <- diff(c(0, fit$component1$cumbase$cumhaz)); dL2 <- diff(c(0, fit$component2$cumbase$cumhaz))
  none <- matrix(0, 4 + 4 * 12, 0)
  U <- Mirvola:::s2_stacked_cpp(c(coef(fit), dL1, dL2, dL1, dL2), none, numeric(), none,
                                g$event$Xsub, g$risk$X, g$event$shareAll, g$event$share1,
                                g$event$dNsub, g$event$resolved, g$event$eventPt,
                                g$event$switchPt, matrix(0, 0, 0), r$breaks, r$entry_risk,
                                r$exit_risk, r$entry_event, r$first_event, 1e-8, TRUE, TRUE)
  expect_lt(max(abs(U$total)), 1e-6 * max(abs(colSums(U$event))))
})

test_that("stacked sandwich: close to the bootstrap, in continuous and grouped time and shared parts", {
  s <- Mirvola:::s2_simulate(n = 1500L, nTime = 12L, dL1 = rep(0.04, 12), dL2 = c(0, rep(0.15, 11)),
                             seed = 5)
  cases <- list(list(data = s$data), list(data = s$data, same_beta = TRUE),
                list(data = s$data, same_base = TRUE), list(event = s$event, risk = s$risk))
  for (cs in cases) {
    args <- c(if (is.null(cs$data)) cs[c("event", "risk")] else list(event = cs$data),
              cs[setdiff(names(cs), c("data", "event", "risk"))])
    st <- suppressWarnings(do.call(s2_fit, c(args, variance = "stacked-sandwich")))
    bs <- suppressWarnings(do.call(s2_fit, c(args, B = 300, seed = 11)))
    expect_equal(coef(st), coef(bs))
    ratio <- sqrt(diag(vcov(st))) / sqrt(diag(vcov(bs)))
    expect_true(all(ratio > 0.85 & ratio < 1.15),
                label = paste(deparse(names(cs)), "stacked / bootstrap SE =", toString(round(ratio, 3))))
    # the event-part sandwich leaves out the estimated shares and split
    expect_gt(max(abs(sqrt(diag(vcov(st, type = "event-sandwich")) / diag(vcov(st))) - 1)), 0.1)
  }
  expect_output(print(summary(st)), "stacked estimating equations")
  expect_match(error_of(vcov(bs, type = "stacked-sandwich")), "'type' must be one of the variances of this fit, \"bootstrap\", \"event-sandwich\", not \"stacked-sandwich\"", fixed = TRUE)
  expect_match(error_of(s2_fit(s$event, s$risk, type = "time-varying", bandwidth = 2,
                               variance = "stacked-sandwich")),
               "'variance' \"stacked-sandwich\" of time-varying coefficients needs continuous-time records")
})

test_that("s2_fit and s2_data refuse bad input, naming the argument", {
  s <- s2_small()
  d <- s$data
  ev <- d$events
  cases <- list(
    list(quote(s2_fit(s$event, s$risk, B = 99)), "'B' must be at least 100"),
    list(quote(s2_fit(d, grid = seq(0, 5, by = 1))), "'grid' must cover the event times"),
    list(quote(s2_fit(d, grid = 1:6)), "'grid' must cover the event times"),
    list(quote(s2_fit(s$event, s$risk, grid = 0:6)), "'grid' needs continuous-time records"),
    list(quote(s2_fit(d, s$risk)), "'risk' must be left out"),
    list(quote(s2_fit(s$event, s$risk, variance = "sandwich")), "'variance' must be"),
    list(quote(s2_fit(s$event, s$risk, type = "time-varying", bandwidth = 2,
                      variance = "event-sandwich")), "'variance' \"event-sandwich\" needs constant"),
    list(quote(s2_data(d$subjects, replace(ev, "component", list(replace(ev$component, 1, 3))),
                       d$covariates, d$grid)), "'events\\$component' must be 1, 2 or NA"),
    list(quote(s2_data(d$subjects, rbind(ev, data.frame(id = ev$id[1], time = 5.9, component = 1)),
                       d$covariates, d$grid)), "more than one onset"),
    list(quote(s2_data(d$subjects, replace(ev, "time", list(replace(ev$time, 1, 7))),
                       d$covariates, d$grid)), "'events\\$time' lies outside \\(entry, exit\\]"),
    list(quote(s2_data(d$subjects, ev, "x3", d$grid)), "'subjects' lacks the column x3"),
    list(quote(s2_grid(d, c(0, 2, 1, 6))), "'grid' must be strictly increasing"))
  for (cs in cases) expect_match(error_of(eval(cs[[1]])), cs[[2]], info = deparse(cs[[1]]))
})

test_that("small calibration: bias and bootstrap SE against Monte Carlo", {
  # 40 cohorts of 1500 subjects in continuous time on the unit grid; the
  # full study is `make calibrate-s2`.
  truth <- c(0.6, -0.4, -0.5, 0.3)
  sim_one <- function(seed) Mirvola:::s2_simulate(n = 1500L, nTime = 12L, dL1 = rep(0.04, 12),
                                                 dL2 = c(0, rep(0.15, 11)), seed = seed)
  est <- t(sapply(1:40, function(r) coef(s2_fit(sim_one(r)$data, variance = "none"))))
  mcsd <- apply(est, 2, stats::sd)
  z <- (colMeans(est) - truth) / (mcsd / sqrt(nrow(est)))
  expect_true(all(abs(z) < 3.5), label = paste("bias / MC SE =", toString(round(z, 2))))
  fit <- s2_fit(sim_one(99)$data, B = 100, seed = 1)
  ratio <- sqrt(diag(vcov(fit))) / mcsd
  expect_true(all(ratio > 0.7 & ratio < 1.4), label = paste("bootstrap SE / MC SD =",
                                                            toString(round(ratio, 2))))
  st <- s2_fit(sim_one(99)$data, variance = "stacked-sandwich")
  ratio <- sqrt(diag(vcov(st))) / mcsd
  expect_true(all(ratio > 0.7 & ratio < 1.4), label = paste("stacked sandwich SE / MC SD =",
                                                            toString(round(ratio, 2))))
})

# ---- s2_fit: the cycles' stop rule, status as data, random numbers -----------

# The largest change of a coefficient relative to max(|b|, 1), the measure
# s2_fit's cycles hold to control$tol.
rel_change <- function(old, new) max(abs(new - old) / pmax(abs(old), 1))

test_that("s2_fit stops its cycles by the relative change of the coefficients against tol", {
  s <- s2_small()
  tol <- 1e-6
  ctl <- function(maxit) mirvola_control(maxit = maxit, tol = tol, s0shift = 1e-8)
  paths <- list(grouped = list(event = s$event, risk = s$risk, variance = "none"),
                continuous = list(event = s$data, variance = "none"),
                varying = list(event = s$event, risk = s$risk, type = "time-varying",
                               bandwidth = 3))
  for (nm in names(paths)) {
    fit_at <- function(maxit) suppressWarnings(do.call(s2_fit, c(paths[[nm]], control = list(ctl(maxit)))))
    full <- fit_at(200)
    n <- full$cycles
    expect_true(full$converged, label = nm)
    expect_gt(n, 4)
    # stopped by maxit: flagged, with a classed warning; converged on the
    # last allowed cycle: not flagged
    for (maxit in c(1, 2, 3, n - 1)) {
      w <- NULL
      fit <- withCallingHandlers(do.call(s2_fit, c(paths[[nm]], control = list(ctl(maxit)))),
                                 warning = function(c) {
                                   if (inherits(c, "mirvola_warning_convergence")) w <<- c
                                   invokeRestart("muffleWarning")
                                 })
      expect_s3_class(w, "mirvola_warning_convergence")
      expect_match(conditionMessage(w), sprintf("did not converge in maxit = %d cycles", maxit))
      expect_false(fit$converged, label = paste(nm, "maxit", maxit))
      expect_identical(fit$cycles, as.integer(maxit))
      expect_identical(glance(fit)$converged, FALSE)
    }
    last <- withCallingHandlers(do.call(s2_fit, c(paths[[nm]], control = list(ctl(n)))),
                                mirvola_warning_convergence = function(c) stop("flagged"),
                                warning = function(c) invokeRestart("muffleWarning"))
    expect_true(last$converged, label = nm)
    expect_identical(last$cycles, n)
    expect_identical(coef(last), coef(full))
    # Plain cycles (grouped time): the fits capped at n - 2, n - 1 and n
    # cycles are consecutive cycles; the last change is within tol, the one
    # before is not.
    if (nm != "continuous") {
      b <- lapply(n - 2:0, function(m) as.vector(coef(fit_at(m))))
      expect_gt(rel_change(b[[1]], b[[2]]), tol)
      expect_lte(rel_change(b[[2]], b[[3]]), tol)
    }
  }
})

test_that("s2_fit: onset rates at the fitted coefficients, as a plain-R transcription", {
  s <- s2_small()
  X <- s$risk$X
  for (tv in c(FALSE, TRUE)) {
    fit <- suppressWarnings(s2_fit(s$event, s$risk, variance = "none",
                                   type = if (tv) "time-varying" else "constant",
                                   bandwidth = if (tv) 3))
    B1 <- if (tv) t(fit$component1$coefficients) else fit$component1$coefficients
    B2 <- if (tv) t(fit$component2$coefficients) else fit$component2$coefficients
    dL1 <- diff(c(0, fit$component1$cumbase$cumhaz))
    dL2 <- diff(c(0, fit$component2$cumbase$cumhaz))
    Y1 <- ref_s2_split(s, B1, B2, dL1, dL2)$Y1
    w <- exp(X %*% matrix(B1, ncol(X), length(dL1)))   # nR x T
    r1 <- rowSums(Y1 * t(w))
    y1 <- rowSums(Y1)
    expect_equal(fit$onset_rate, ifelse(y1 > 0, dL1 * r1 / y1, 0), tolerance = 1e-10,
                 label = paste("time-varying", tv))
  }
})

test_that("s2_fit with a seed leaves the session's random numbers alone", {
  s <- s2_small()
  boot <- function(seed) suppressWarnings(s2_fit(s$event, s$risk, B = 100, seed = seed))
  set.seed(42)
  before <- .Random.seed
  a <- boot(7)
  expect_identical(.Random.seed, before)
  b <- boot(7)
  expect_identical(a$bootstrap$replicates, b$bootstrap$replicates)
  # none before: none after
  old <- .Random.seed
  rm(".Random.seed", envir = globalenv())
  on.exit(assign(".Random.seed", old, envir = globalenv()))
  boot(7)
  expect_false(exists(".Random.seed", envir = globalenv(), inherits = FALSE))
  # without a seed the draws come from the session's random numbers
  set.seed(42)
  boot(NULL)
  expect_false(identical(.Random.seed, before))
})

test_that("stacked sandwich from its parts, as a plain-R transcription; singular equations give NA", {
  set.seed(11)
  q <- 5; r <- 3; nE <- 6; nR <- 9
  E <- cbind(c(1, 0, 0, 0, 0), c(0, 1, 1, 0, 0), c(0, 0, 0, 1, 1))   # picks and adds columns
  ev <- matrix(rnorm(nE * q), nE, q)
  rk <- matrix(rnorm(nR * q), nR, q)
  A <- matrix(rnorm(r * r), r) + diag(3, r)
  Lb <- rbind(c(1, 0, 0), c(0, 0, 1))
  centred <- function(x) crossprod(sweep(x, 2L, colMeans(x))) * nrow(x) / (nrow(x) - 1)
  sandwich <- function(M) { Ai <- solve(A); V <- Lb %*% Ai %*% M %*% t(Ai) %*% t(Lb); (V + t(V)) / 2 }
  # independent samples: the two samples' meats add up
  got <- Mirvola:::s2_stacked_var_cpp(A, ev, rk, E, integer(0), Lb)
  expect_false(got$singular)
  expect_equal(got$var, sandwich(centred(ev %*% E) + centred(rk %*% E)), tolerance = 1e-12)
  # linked: each event-sample subject's terms join its risk-sample row
  link <- c(2L, 5L, 1L, 9L, 4L, 7L)
  joint <- rk %*% E
  joint[link, ] <- joint[link, ] + ev %*% E
  got <- Mirvola:::s2_stacked_var_cpp(A, ev, rk, E, link, Lb)
  expect_equal(got$var, sandwich(centred(joint)), tolerance = 1e-12)
  # singular A: flagged, all NA; bad links are refused
  A[, 3] <- A[, 1]
  got <- Mirvola:::s2_stacked_var_cpp(A, ev, rk, E, link, Lb)
  expect_true(got$singular)
  expect_true(all(is.na(got$var)))
  expect_error(Mirvola:::s2_stacked_var_cpp(A, ev, rk, E, c(link[-1], 10L), Lb), "link out of range")
})

test_that("time-varying fit in continuous time solves a plain-R transcription of its equations", {
  s <- s2_small_tv()
  grid <- seq(0, 6, by = 0.5)
  h <- 2
  fit <- s2_small_tv_fit()
  expect_identical(fit$time_scale, "continuous")
  expect_true(fit$converged)
  expect_equal(fit$curve_times, (grid[-1] + grid[-13]) / 2)
  B1 <- fit$component1$coefficients; B2 <- fit$component2$coefficients
  dL1 <- diff(c(0, fit$component1$cumbase$cumhaz)); dL2 <- diff(c(0, fit$component2$cumbase$cumhaz))
  g <- s2_grid(s$data, grid)
  ref <- ref_s2_exact_parts(g, grid, B1, B2, dL1, dL2)
  expect_equal(fit$Y1, ref$Y1, tolerance = 1e-7)
  expect_equal(fit$share1, ref$D1 / pmax(g$event$dNsub, 1e-300) * (g$event$dNsub > 0) +
                 fit$share1 * (g$event$dNsub == 0), tolerance = 1e-7)
  X <- g$risk$X; Xsub <- g$event$Xsub
  # Breslow increments at the fitted curves (the cycle's fixed point)
  expect_equal(dL1, colSums(ref$D1) / rowSums(ref$Y1 * t(exp(X %*% t(B1)))), tolerance = 1e-7)
  expect_equal(dL2[-1], (colSums(ref$D2) / rowSums(ref$Y2 * t(exp(X %*% t(B2)))))[-1], tolerance = 1e-7)
  # every fitted interval's local score vanishes; component 2 is fitted
  # from the second interval on and carries that fit before it
  fitted2 <- which(fit$times >= 1)
  U <- rbind(t(sapply(seq_len(12), function(t)
               ref_s2_local_score(Xsub, X, ref$Y1, ref$D1, B1[t, ], grid, t, h))),
             t(sapply(fitted2, function(t)
               ref_s2_local_score(Xsub, X, ref$Y2, ref$D2, B2[t, ], grid, t, h))))
  expect_lt(max(abs(U)), 1e-7 * sum(g$event$dNsub))
  expect_equal(B2[1, ], B2[2, ])
})

test_that("time-varying fit with a very wide kernel is the constant continuous-time fit", {
  s <- s2_small()
  grid <- seq(0, 6, by = 0.5)
  ctl <- mirvola_control(tol = 1e-10, s0shift = 1e-8, maxit = 500)
  const <- s2_fit(s$data, grid = grid, variance = "none", control = ctl)
  wide <- s2_fit(s$data, grid = grid, type = "time-varying", bandwidth = 1e6, variance = "none",
                 control = ctl)
  expect_equal(wide$component1$coefficients, matrix(const$component1$coefficients, 12, 2, byrow = TRUE,
                                                    dimnames = list(NULL, c("x1", "x2"))), tolerance = 1e-7)
  expect_equal(wide$component2$coefficients, matrix(const$component2$coefficients, 12, 2, byrow = TRUE,
                                                    dimnames = list(NULL, c("x1", "x2"))), tolerance = 1e-7)
  for (k in c("component1", "component2"))
    expect_equal(wide[[k]]$cumbase, const[[k]]$cumbase, tolerance = 1e-7)
  expect_equal(wide$share1, const$share1, tolerance = 1e-7)
})

test_that("time-varying fits: continuous records use time-unit kernels, grid samples the grouped path", {
  s <- s2_small()
  g <- s2_grid(s$data, seq(0, 6, by = 0.5))
  grouped <- suppressWarnings(s2_fit(g$event, g$risk, type = "time-varying", bandwidth = 2,
                                     variance = "none", times = g$times))
  expect_identical(grouped$time_scale, "grouped")
  expect_identical(grouped$kernel, "gridbox")
  cont <- s2_fit(s$data, grid = seq(0, 6, by = 0.5), type = "time-varying", bandwidth = 1.5,
                 variance = "none")
  expect_identical(cont$kernel, "epanechnikov")
  out <- capture.output(print(cont))
  expect_true(any(grepl("continuous time", out)))
  expect_true(any(grepl("Epanechnikov kernel, half-width 1.5", out)))
  # a half-width in time units need not be whole; it must be positive
  cases <- list(list(0, "must be positive"), list(c(1, 2), "length 1 or 12"),
                list("cv", "must be numeric"))
  for (cs in cases)
    expect_error(s2_fit(s$data, grid = seq(0, 6, by = 0.5), type = "time-varying",
                        bandwidth = cs[[1]], variance = "none"),
                 cs[[2]], class = "mirvola_error_argument")
})

test_that("time-varying bootstrap in continuous time: pointwise SEs, reproducible", {
  s <- s2_small_tv()
  grid <- seq(0, 6, by = 1)
  one <- function() s2_fit(s$data, grid = grid, type = "time-varying", bandwidth = 3,
                           variance = "bootstrap", B = 100, seed = 5)
  a <- one()
  expect_identical(a$time_scale, "continuous")
  expect_identical(a$bootstrap$replicates, one()$bootstrap$replicates)
  expect_equal(dim(a$bootstrap$se), c(6L, 4L))
  expect_true(all(a$bootstrap$se > 0))
  td <- tidy(a)
  expect_equal(td$std.error, as.vector(a$bootstrap$se))
  # the replicates' spread per column is the reported SE
  expect_equal(unname(a$bootstrap$se[, 1]), unname(apply(a$bootstrap$replicates[, 1:6], 2, sd)))
})

test_that("time-varying stacked equations: local score residuals per subject, as a plain-R transcription", {
  s <- s2_small_tv()
  grid <- seq(0, 6, by = 0.5)
  h <- 2
  fit <- s2_small_tv_fit()
  nT <- 12L; p <- 2L
  at <- s2_stacked_terms_at(fit, s$data, grid, h, 1:nT, 2:nT, FALSE)
  e <- at$event; X <- at$X; ref <- at$ref; u <- at$u
  B1 <- at$B1; B2 <- at$B2; dL1 <- at$dL1; dL2 <- at$dL2
  # the per-subject terms of each fitted interval's local score (component 1
  # at interval 5, component 2 at 9) and of the Breslow equations
  cols <- function(k, t) (k - 1) * p * nT + (t - 1) * p + 1:2
  for (cs in list(list(1, 5, ref$Y1, ref$D1, B1), list(2, 9, ref$Y2, ref$D2, B2))) {
    r <- ref_s2_local_resid(e$Xsub, X, cs[[3]], cs[[4]], cs[[5]][cs[[2]], ], grid, cs[[2]], h)
    expect_equal(u$event[, cols(cs[[1]], cs[[2]])], unname(r$event), tolerance = 1e-7)
    expect_equal(u$risk[, cols(cs[[1]], cs[[2]])], unname(r$risk), tolerance = 1e-7)
  }
  inc <- 2L * p * nT + 1:nT
  expect_equal(u$event[, inc], ref$D1, tolerance = 1e-7)
  expect_equal(u$risk[, inc], -t(ref$Y1 * t(exp(X %*% t(B1)))) %*% diag(dL1), tolerance = 1e-7)
  # component 2 is not fitted at interval 1: no equation there
  expect_equal(unname(u$event[, cols(2, 1)]), matrix(0, nrow(e$Xsub), 2))
  # the terms add up to the equations, which the fit solves
  s0 <- 1e-8 * c(rep(0, 2L * p * nT), dL1, dL2)
  expect_equal(colSums(u$event) + colSums(u$risk), drop(u$total) + s0, tolerance = 1e-9)
  expect_lt(max(abs(u$total)), 1e-7 * sum(e$dNsub))
})

test_that("time-varying stacked equations with one curve: the local score residuals it solves, as a plain-R transcription", {
  # separate baselines: the two components' local scores added up, each
  # over its own risk set; one baseline: the pooled local score
  s <- s2_small_tv()
  grid <- seq(0, 6, by = 0.5)
  h <- 2
  nT <- 12L; p <- 2L
  cols <- function(k, t) (k - 1) * p * nT + (t - 1) * p + 1:2
  for (same_base in c(FALSE, TRUE)) {
    lab <- paste("same_base =", same_base)
    # the union of the ranges (intervals 1 to 11) is fitted; interval 12 carries 11's fit
    fit <- s2_fit(s$data, grid = grid, type = "time-varying", bandwidth = h, same_beta = TRUE,
                  same_base = same_base, range1 = c(0.5, 4), range2 = c(2, 5.5), variance = "none",
                  control = mirvola_control(tol = 1e-10, s0shift = 1e-8, maxit = 500))
    expect_true(fit$converged, label = lab)
    B <- fit$component1$coefficients
    expect_identical(fit$component2$coefficients, B)
    expect_equal(B[12, ], B[11, ])
    at <- s2_stacked_terms_at(fit, s$data, grid, h, 1:8, 4:11, TRUE, same_base)
    e <- at$event; X <- at$X; ref <- at$ref; u <- at$u
    dL1 <- at$dL1; dL2 <- at$dL2
    # within component 1's range (3) and outside it, in component 2's (10)
    for (t in c(3, 10)) {
      if (same_base) {
        r <- ref_s2_local_resid(e$Xsub, X, ref$Y1 + ref$Y2, ref$D1 + ref$D2, B[t, ], grid, t, h)
        expect_equal(u$event[, cols(1, t)], unname(r$event), tolerance = 1e-7)
        expect_equal(u$risk[, cols(1, t)], unname(r$risk), tolerance = 1e-7)
      } else {
        r1 <- ref_s2_local_resid(e$Xsub, X, ref$Y1, ref$D1, B[t, ], grid, t, h)
        r2 <- ref_s2_local_resid(e$Xsub, X, ref$Y2, ref$D2, B[t, ], grid, t, h)
        expect_equal(u$event[, cols(1, t)], unname(r1$event), tolerance = 1e-7, label = lab)
        expect_equal(u$risk[, cols(1, t)], unname(r1$risk), tolerance = 1e-7, label = lab)
        expect_equal(u$event[, cols(2, t)], unname(r2$event), tolerance = 1e-7, label = lab)
        expect_equal(u$risk[, cols(2, t)], unname(r2$risk), tolerance = 1e-7, label = lab)
        # the fit solves the summed local score
        Ut <- ref_s2_local_score(e$Xsub, X, ref$Y1, ref$D1, B[t, ], grid, t, h) +
          ref_s2_local_score(e$Xsub, X, ref$Y2, ref$D2, B[t, ], grid, t, h)
        expect_lt(max(abs(Ut)), 1e-7 * sum(e$dNsub))
      }
    }
    # one equation per fitted interval: pooled in component 1's slots, else
    # in both components' slots over the union
    zero <- if (same_base) c(cols(1, 12), unlist(lapply(1:nT, function(t) cols(2, t))))
            else c(cols(1, 12), cols(2, 12))
    expect_true(all(u$event[, zero] == 0) && all(u$risk[, zero] == 0), label = lab)
    # both components' Breslow equations, at the one curve
    inc2 <- 2L * p * nT + nT + 1:nT
    expect_equal(u$event[, inc2], ref$D2, tolerance = 1e-7)
    expect_equal(u$risk[, inc2], -t(ref$Y2 * t(exp(X %*% t(B)))) %*% diag(dL2), tolerance = 1e-7)
    s0 <- 1e-8 * c(rep(0, 2L * p * nT), dL1, dL2)
    expect_lt(max(abs(colSums(u$event) + colSums(u$risk) - drop(u$total) - s0)), 1e-12 * sum(e$dNsub))
    # the fit solves them: the Breslow equations (with one baseline, their
    # sum), and the pooled local score
    breslow <- matrix(u$total[2L * p * nT + 1:(2L * nT)], nT)
    expect_lt(max(abs(if (same_base) rowSums(breslow) else breslow)), 1e-7 * sum(e$dNsub))
    if (same_base) expect_lt(max(abs(u$total[seq_len(2L * p * nT)])), 1e-7 * sum(e$dNsub))
  }
})

test_that("one coefficient vector with separate baselines in continuous time is coxph's with strata(component)", {
  # with the shares and the risk split held at the fitted values, the
  # component-expanded data: risk rows weighted by the split Y_k, event rows
  # by the share-weighted counts D_k times a tiny factor (so that they hardly
  # enter the risk sets), each grid interval one event time
  s <- s2_small()
  grid <- seq(0, 6, by = 0.5)
  nT <- 12L
  g <- s2_grid(s$data, grid)
  fit <- s2_fit(s$data, grid = grid, same_beta = TRUE, variance = "none",
                control = mirvola_control(tol = 1e-10, s0shift = 1e-10, maxit = 500))
  expect_true(fit$converged)
  b <- fit$component1$coefficients
  expect_identical(fit$component2$coefficients, b)
  B <- matrix(b, nT, 2, byrow = TRUE)
  ref <- ref_s2_exact_parts(g, grid, B, B, diff(c(0, fit$component1$cumbase$cumhaz)),
                            diff(c(0, fit$component2$cumbase$cumhaz)))
  rows <- function(W, Z, status, k) {  # W: subjects x intervals
    ix <- which(W > 0, arr.ind = TRUE)
    data.frame(start = ix[, 2] - 1, stop = ix[, 2], status = status, w = W[ix], comp = k,
               Z[ix[, 1], , drop = FALSE])
  }
  eps <- 1e-9
  d <- rbind(rows(t(ref$Y1), g$risk$X, 0, 1), rows(t(ref$Y2), g$risk$X, 0, 2),
             rows(eps * ref$D1, g$event$Xsub, 1, 1), rows(eps * ref$D2, g$event$Xsub, 1, 2))
  Surv <- survival::Surv
  strata <- survival::strata
  cf <- survival::coxph(Surv(start, stop, status) ~ x1 + x2 + strata(comp),
                        data = d, weights = w, ties = "breslow",
                        control = survival::coxph.control(eps = 1e-14, toler.chol = 1e-15, iter.max = 50))
  expect_equal(unname(b), unname(coef(cf)), tolerance = 1e-8)
  # each component keeps its own Breslow baseline at the common coefficients
  for (k in 1:2) {
    r <- drop((if (k == 1) ref$Y1 else ref$Y2) %*% exp(g$risk$X %*% b))
    dN <- colSums(if (k == 1) ref$D1 else ref$D2)
    expect_equal(fit[[paste0("component", k)]]$cumbase$cumhaz, cumsum(dN / (r + 1e-10)),
                 tolerance = 1e-7)
  }
})

test_that("one coefficient vector with separate baselines: the stratified fit finds the truth the pooled one misses", {
  # one cohort of 4,000 with beta2 = beta1 = (0.6, -0.4) and component 2's
  # baseline 4 to 7 times component 1's (tools/calibrate-s2.R with
  # S2CAL_TV_SAME=1 shows it over replicates)
  sim <- Mirvola:::s2_simulate(n = 4000L, nTime = 20L, late = 0.25, seed = 1L, beta2 = c(0.6, -0.4))
  grid <- seq(0, 20, by = 0.25)
  strat <- s2_fit(sim$data, grid = grid, same_beta = TRUE, variance = "stacked-sandwich")
  g <- s2_grid(sim$data, grid)
  pooled <- suppressWarnings(s2_fit(g$event, g$risk, same_beta = TRUE, variance = "none"))
  se <- sqrt(diag(strat$stacked_var))[1:2]
  z <- function(fit) (fit$component1$coefficients - c(0.6, -0.4)) / se
  expect_true(all(abs(z(strat)) < 3))
  expect_true(all(abs(z(pooled)) > 5))
})

test_that("one curve for both components: the cycles run until the baselines settle too", {
  # the shares and the split do not move the pooled coefficients: a refit
  # from the estimates must leave the cumulative baselines where they are
  s <- s2_small()
  grid <- seq(0, 6, by = 0.5)
  ctl <- mirvola_control(tol = 1e-10, s0shift = 1e-8, maxit = 500)
  paths <- list(constant = list(s$data, grid = grid),
                varying = list(s$data, grid = grid, type = "time-varying", bandwidth = 2),
                grouped = list(s$event, s$risk, type = "time-varying", bandwidth = 2))
  for (nm in names(paths)) {
    fit_from <- function(init) suppressWarnings(do.call(s2_fit, c(paths[[nm]], same_beta = TRUE,
                                                              variance = "none", control = list(ctl),
                                                              init = list(init))))
    a <- fit_from(list())
    b <- fit_from(list(beta1 = a$component1$coefficients, beta2 = a$component2$coefficients,
                       dL1 = diff(c(0, a$component1$cumbase$cumhaz)),
                       dL2 = diff(c(0, a$component2$cumbase$cumhaz))))
    for (k in c("component1", "component2"))
      expect_equal(b[[k]]$cumbase$cumhaz, a[[k]]$cumbase$cumhaz, tolerance = 1e-8, label = paste(nm, k))
  }
})

test_that("time-varying stacked sandwich: a very wide kernel gives the constant fit's", {
  s <- s2_small()
  grid <- seq(0, 6, by = 1)
  ctl <- mirvola_control(tol = 1e-10, s0shift = 1e-8, maxit = 500)
  for (same in c(FALSE, TRUE)) {
    const <- s2_fit(s$data, grid = grid, variance = "stacked-sandwich", same_beta = same, control = ctl)
    wide <- s2_fit(s$data, grid = grid, type = "time-varying", bandwidth = 1e6, same_beta = same,
                   variance = "stacked-sandwich", control = ctl)
    expect_equal(dim(wide$stacked_var), c(24L, 24L))
    # one curve's values at every interval share one estimate: their variances
    # and covariances are the constant fit's
    at1 <- c(1, 7, 13, 19)
    expect_equal(unname(wide$stacked_var[at1, at1]), unname(const$stacked_var), tolerance = 1e-5,
                 label = paste("same_beta =", same))
    expect_equal(unname(wide$stacked_var[at1 + 5, at1]), unname(const$stacked_var), tolerance = 1e-5,
                 label = paste("same_beta =", same))
  }
})

test_that("time-varying stacked sandwich: close to the bootstrap; labelled; refused where it does not apply", {
  s <- Mirvola:::s2_simulate(n = 1200L, nTime = 6L, seed = 11L,
                             beta1 = function(t) cbind(0.6 + 0.3 * sin(t / 4), -0.4))
  grid <- seq(0, 6, by = 1)
  fits <- lapply(c(separate = FALSE, same = TRUE), function(same) {
    st <- s2_fit(s$data, grid = grid, type = "time-varying", bandwidth = 2.5, same_beta = same,
                 variance = "stacked-sandwich")
    bs <- s2_fit(s$data, grid = grid, type = "time-varying", bandwidth = 2.5, same_beta = same,
                 variance = "bootstrap", B = 200, seed = 2,
                 control = mirvola_control(tol = 1e-5, s0shift = 1e-8))
    list(st = st, bs = bs)
  })
  # 200 refits: each bootstrap SE within about 10% (2 SE) of its target;
  # from the third interval on (over the first two, component 2 has a few
  # dozen events and its bootstrap distribution is far from normal)
  for (k in names(fits)) {
    ratio <- (matrix(sqrt(diag(fits[[k]]$st$stacked_var)), 6) / fits[[k]]$bs$bootstrap$se)[3:6, ]
    expect_true(all(ratio > 0.8 & ratio < 1.25),
                label = paste(k, "coefficients:", paste(format(range(ratio), digits = 3), collapse = " to ")))
    expect_gt(mean(ratio), 0.9)
    expect_lt(mean(ratio), 1.1)
  }
  # one curve: both components' rows are the curve's
  V <- fits$same$st$stacked_var
  expect_equal(V[13:24, 13:24], V[1:12, 1:12])
  expect_equal(V[13:24, 1:12], V[1:12, 1:12])
  st <- fits$separate$st
  td <- tidy(st, conf.int = TRUE)
  expect_identical(attr(td, "se_type"), "stacked-sandwich")
  expect_equal(td$std.error, sqrt(diag(st$stacked_var)))
  expect_equal(td$conf.high - td$estimate, qnorm(0.975) * td$std.error)
  out <- capture.output(print(st))
  expect_true(any(grepl("continuous time", out)))
  expect_true(any(grepl("Pointwise standard errors: sandwich of the stacked", out)))
  g <- s2_grid(s$data, grid)
  for (same in c(FALSE, TRUE))
    expect_error(s2_fit(g$event, g$risk, type = "time-varying", bandwidth = 2, same_beta = same,
                        variance = "stacked-sandwich"),
                 "continuous-time records", class = "mirvola_error_argument")
})
