# Fixtures of the two-component design.

# A tiny hand-made design: 4 event-sample subjects, 5 risk-sample subjects,
# 3 time points, 2 covariates.  Subject 1 is resolved (1.0), subject 2 is
# marked (event at point 2, switch at point 1), subject 3 is marked (event at
# point 3, switch at point 2), subject 4 is resolved by NaN.
s2_tiny <- function() {
  list(event = list(
         Xsub = cbind(c(0.5, -1, 1, 0.2), c(1, 0, -0.5, 0.3)),
         dNsub = rbind(c(1, 0, 1), c(0, 1, 0), c(0, 0, 2), c(0, 1, 1)),
         shareAll = matrix(1, 4, 3),
         share1 = rbind(c(1, 0, 0), c(0, 1, 0), c(0, 0, 0.5), c(0, 0.4, 0.4)),
         resolved = c(1, 0, 0, NaN), eventPt = c(0, 2, 3, 0), switchPt = c(0, 1, 2, 0)),
       risk = list(X = cbind(c(0.5, -1, 1, 0, 0.7), c(1, 0, -0.5, 0.4, -1)),
                   Y = rbind(c(1, 1, 1, 1, 1), c(1, 1, 1, 0, 1), c(0, 1, 1, 1, 1))))
}

# getAG1cohS2 on a data set of the s2_simulate() shape, with named arguments
# and defaults for the ones a test rarely changes.
fit_ag_s2 <- function(s, beta1 = c(0.1, 0.1), beta2 = c(0.1, 0.1),
                      dL1 = rep(0.05, nT), dL2 = rep(0.1, nT), s0shift = 1e-8,
                      maxit = 50L, tol = 1e-6, robust = 1L, nClus = nrow(e$Xsub),
                      sameBeta = 0L, sameBase = 0L, nT = ncol(s$event$dNsub)) {
  e <- s$event
  getAG1cohS2(beta1, beta2, dL1, dL2, e$Xsub, s$risk$X, e$shareAll, e$share1, s$risk$Y,
              s0shift, maxit, tol, nT, e$dNsub, e$resolved, e$eventPt, e$switchPt,
              robust, nClus, sameBeta, sameBase)
}

# Plain-R shares, risk split and event totals of one cycle.  b1, b2: the
# coefficients in force, a p-vector (constant over time) or a p x T matrix
# (column t for point t).
ref_s2_split <- function(s, b1, b2, dL1, dL2) {
  e <- s$event; X <- s$risk$X; Y <- s$risk$Y; nT <- length(dL1)
  lin <- function(Z, b, dL) exp(Z %*% matrix(b, ncol(Z), nT)) * rep(dL, each = nrow(Z))
  lam1 <- lin(e$Xsub, b1, dL1); lam2 <- lin(e$Xsub, b2, dL2); lamR <- lin(X, b1, dL1)
  W1 <- e$share1
  for (i in which(e$resolved %in% 0)) {
    ev <- e$eventPt[i]; j <- seq_len(ev) - 1; k <- ev
    a <- sum(lam1[i, j + 1])
    b <- sum(lam1[i, j[j < e$switchPt[i]] + 1])
    c <- sum(lam2[i, j[j >= e$switchPt[i]] + 1])
    f1 <- lam1[i, k] * exp(-a)
    W1[i, ] <- W1[i, ] * f1 / (f1 + (1 - exp(-b)) * lam2[i, k] * exp(-c))
  }
  W2 <- e$shareAll - W1
  P1 <- cbind(1, exp(-t(apply(lamR, 1, cumsum))))[, seq_len(nT), drop = FALSE]
  list(W1 = W1, W2 = W2, Y1 = t(P1) * Y, Y2 = t(1 - P1) * Y,
       dN1 = colSums(e$dNsub * W1), dN2 = colSums(e$dNsub * W2))
}

# Plain-R recomputation of one cycle of the constant-coefficient design
# with a single Newton step per fit (maxit = 1), and of the final pass:
# shares, risk split, event totals, fits, baselines, scores at the fitted
# coefficients and the score residuals.
ref_ag_s2_one_cycle <- function(s, b1, b2, dL1, dL2, s0shift, sameBeta = 0, sameBase = 0) {
  e <- s$event; X <- s$risk$X; Y <- s$risk$Y; nT <- length(dL1)
  sp <- ref_s2_split(s, b1, b2, dL1, dL2)
  W1 <- sp$W1; W2 <- sp$W2; Y1 <- sp$Y1; Y2 <- sp$Y2; dN1 <- sp$dN1; dN2 <- sp$dN2
  Xobs1 <- t(e$Xsub) %*% rowSums(e$dNsub * W1); Xobs2 <- t(e$Xsub) %*% rowSums(e$dNsub * W2)
  at <- function(b, Yk, dN, Xobs) {  # S0, S1, score and Hessian at b
    w <- drop(exp(X %*% b)); S0 <- drop(Yk %*% w); S1 <- Yk %*% (X * w)
    d <- S0 + s0shift
    H <- crossprod(S1 * sqrt(dN) / d) -
      Reduce(`+`, lapply(seq_len(nT), function(t)
        dN[t] / d[t] * crossprod(X * sqrt(Yk[t, ] * w))))
    list(S0 = S0, S1 = S1, U = drop(Xobs - t(S1) %*% (dN / d)), H = H)
  }
  step <- function(b, ...) { q <- at(b, ...); (b + (b - solve(q$H, q$U))) / 2 }
  if (sameBeta == 0) {
    f1 <- step(b1, Y1, dN1, Xobs1); f2 <- step(b2, Y2, dN2, Xobs2)
  } else {
    f1 <- f2 <- step(b1, Y1 + Y2, dN1 + dN2, Xobs1 + Xobs2)
  }
  r1 <- drop(Y1 %*% exp(X %*% f1)); r2 <- drop(Y2 %*% exp(X %*% f2))
  if (sameBase == 0) {
    nL1 <- dN1 / (r1 + s0shift); nL2 <- dN2 / (r2 + s0shift); nL2[1] <- 0
  } else {
    nL1 <- nL2 <- (dN1 + dN2) / (r1 + r2 + s0shift)
  }
  fin <- if (sameBeta == 0) list(at(f1, Y1, dN1, Xobs1), at(f2, Y2, dN2, Xobs2))
         else rep(list(at(f1, Y1 + Y2, dN1 + dN2, Xobs1 + Xobs2)), 2)
  Wk <- if (sameBeta == 0) list(W1, W2) else rep(list(W1 + W2), 2)
  res <- lapply(1:2, function(k) {  # score residuals, positive counts only
    D <- pmax(e$dNsub, 0) * Wk[[k]]
    Ebar <- fin[[k]]$S1 / (fin[[k]]$S0 + s0shift)
    e$Xsub * rowSums(D) - D %*% Ebar
  })
  list(beta1 = f1, beta2 = f2, cum1 = cumsum(nL1), cum2 = cumsum(nL2),
       W1 = W1, W2 = W2, dN1 = dN1, dN2 = dN2, U1 = fin[[1]]$U, U2 = fin[[2]]$U,
       Hinv1 = solve(fin[[1]]$H), Hinv2 = solve(fin[[2]]$H),
       S01 = fin[[1]]$S0, S02 = fin[[2]]$S0, R1 = res[[1]], R2 = res[[2]])
}

# A small simulated cohort (cached per session).
s2_small <- local({
  cache <- NULL
  function() {
    if (is.null(cache)) cache <<- Mirvola:::s2_simulate(n = 400L, nTime = 6L, seed = 3L)
    cache
  }
})

# getLCcohS2 with named arguments; starting coefficients constant over time.
fit_lc_s2 <- function(s, beta1 = c(0.1, 0.1), beta2 = c(0.1, 0.1),
                      dL1 = rep(0.05, nT), dL2 = rep(0.1, nT), s0shift = 1e-8,
                      maxit = 20L, tol = 1e-6, bandwidth = rep(2, nT), startPt1 = 1L,
                      endPt1 = nT, startPt2 = 2L, endPt2 = nT, sameBeta = 0L,
                      sameBase = 0L, nT = ncol(s$event$dNsub)) {
  e <- s$event
  getLCcohS2(matrix(beta1, nT, length(beta1), byrow = TRUE),
             matrix(beta2, nT, length(beta2), byrow = TRUE), dL1, dL2, e$Xsub,
             s$risk$X, e$shareAll, e$share1, s$risk$Y, s0shift, maxit, tol, nT, e$dNsub,
             e$resolved, e$eventPt, e$switchPt, bandwidth, startPt1, endPt1, startPt2,
             endPt2, sameBeta, sameBase)
}

# Plain-R getLCcohS2 with tol = 0 (every fit takes maxit Newton steps and
# the run maxit cycles): per cycle the shares and risk split, the event
# covariate totals smoothed over each window, plain_AGcoha at every point of
# each window (or of their union when sameBeta), the fills outside the
# windows, the risk sums at the new coefficients and the baselines.
ref_lc_s2 <- function(s, b1, b2, dL1, dL2, s0shift, maxit, bandwidth, startPt1, endPt1,
                      startPt2, endPt2, sameBeta = 0, sameBase = 0) {
  e <- s$event; X <- s$risk$X; nT <- length(dL1); p <- ncol(X)
  B1 <- matrix(b1, p, nT); B2 <- matrix(b2, p, nT)
  smooth <- function(XdN, st, en) {
    Xobs <- matrix(0, nT, p)
    for (i in (st - 1):(en - 1)) {
      h <- trunc(bandwidth[i + 1])
      for (k in plain_window(i, h, nT))
        Xobs[i + 1, ] <- Xobs[i + 1, ] + plain_kernel(k, i, h) * XdN[, k + 1]
    }
    Xobs
  }
  fit_window <- function(B, st, en, Yk, dN, Xobs) {
    for (i in (st - 1):(en - 1))
      B[, i + 1] <- plain_AGcoha(B[, i + 1], X, Yk, dN, Xobs, s0shift, maxit, 0, nT, i,
                                 trunc(bandwidth[i + 1]), p)$beta
    if (st > 1) B[, seq_len(st - 1)] <- B[, st]
    if (en < nT) B[, (en + 1):nT] <- B[, en]
    B
  }
  for (m in seq_len(maxit)) {
    sp <- ref_s2_split(s, B1, B2, dL1, dL2)
    Xobs1 <- smooth(t(e$Xsub) %*% (e$dNsub * sp$W1), startPt1, endPt1)
    Xobs2 <- smooth(t(e$Xsub) %*% (e$dNsub * sp$W2), startPt2, endPt2)
    if (sameBeta == 0) {
      B1 <- fit_window(B1, startPt1, endPt1, sp$Y1, sp$dN1, Xobs1)
      B2 <- fit_window(B2, startPt2, endPt2, sp$Y2, sp$dN2, Xobs2)
    } else {
      B1 <- B2 <- fit_window(B1, min(startPt1, startPt2), max(endPt1, endPt2),
                             sp$Y1 + sp$Y2, sp$dN1 + sp$dN2, Xobs1 + Xobs2)
    }
    r1 <- rowSums(sp$Y1 * t(exp(X %*% B1))); r2 <- rowSums(sp$Y2 * t(exp(X %*% B2)))
    if (sameBase == 0) {
      dL1 <- sp$dN1 / (r1 + s0shift); dL2 <- sp$dN2 / (r2 + s0shift); dL2[1] <- 0
    } else {
      dL1 <- dL2 <- (sp$dN1 + sp$dN2) / (r1 + r2 + s0shift)
    }
  }
  list(t(B1), t(B2), matrix(cumsum(dL1)), matrix(cumsum(dL2)), sp$W1, sp$W2, sp$Y1, sp$Y2,
       matrix(r1), matrix(r2))
}

# A small cohort with time-varying coefficients (cached per session):
# beta1(t) = (0.6 + 0.3 sin(t / 4), -0.4), beta2 = (-0.5, 0.3).
s2_small_tv <- local({
  cache <- NULL
  function() {
    if (is.null(cache))
      cache <<- Mirvola:::s2_simulate(n = 400L, nTime = 6L, seed = 3L,
                                      beta1 = function(t) cbind(0.6 + 0.3 * sin(t / 4), -0.4))
    cache
  }
})

# Its time-varying fit in continuous time on a grid of step 0.5, half-width
# 2, component 2 fitted from time 1 on, cycles run to 1e-10 (cached).
s2_small_tv_fit <- local({
  cache <- NULL
  function() {
    if (is.null(cache))
      cache <<- s2_fit(s2_small_tv()$data, grid = seq(0, 6, by = 0.5), type = "time-varying",
                       bandwidth = 2, variance = "none", range2 = c(1, 6),
                       control = mirvola_control(tol = 1e-10, s0shift = 1e-8, maxit = 500))
    cache
  }
})

# Plain-R equations of a continuous-time two-component fit with
# coefficients constant within each grid interval (B1, B2: T x p; dL1, dL2:
# increments; grid: breakpoints; g: s2_grid() of the records):
#   Y1 by numerical integration of exp(-Lambda1_i(s)) over the observed
#   part of each interval, Y2 = Y - Y1; the shares of the unknown first
#   events from their exact times; event totals per interval.
ref_s2_exact_parts <- function(g, grid, B1, B2, dL1, dL2) {
  e <- g$event; rec <- g$records; X <- g$risk$X; len <- diff(grid)
  # Lambda of a subject with per-interval rates w (T) at times t
  Lam <- function(w, dL, t) stats::approx(grid, c(0, cumsum(w * dL)), xout = t)$y
  rate <- function(w, dL, t) { k <- findInterval(t, grid, left.open = TRUE); w[k] * dL[k] / len[k] }
  ex <- function(Z, B) exp(Z %*% t(B))  # n x T
  wr <- ex(X, B1)
  Y1 <- sapply(seq_len(nrow(X)), function(i) sapply(seq_along(len), function(t) {
    u <- max(grid[t], rec$entry_risk[i]); v <- min(grid[t + 1], rec$exit_risk[i])
    if (v <= u) return(0)
    stats::integrate(function(x) exp(-Lam(wr[i, ], dL1, x)), u, v, rel.tol = 1e-11)$value / len[t]
  }))
  w1 <- ex(e$Xsub, B1); w2 <- ex(e$Xsub, B2)
  W1 <- e$share1
  for (i in which(e$resolved == 0)) {
    s <- rec$first_event[i]; e0 <- rec$entry_event[i]
    f1 <- rate(w1[i, ], dL1, s) * exp(-Lam(w1[i, ], dL1, s))
    f2 <- (1 - exp(-Lam(w1[i, ], dL1, e0))) * rate(w2[i, ], dL2, s) *
      exp(-(Lam(w2[i, ], dL2, s) - Lam(w2[i, ], dL2, e0)))
    W1[i, ] <- W1[i, ] * f1 / (f1 + f2)
  }
  W2 <- e$shareAll - W1
  list(Y1 = Y1, Y2 = g$risk$Y - Y1, D1 = e$dNsub * W1, D2 = e$dNsub * W2)
}

# Plain-R kernel-weighted local score (Breslow) of one component at the
# coefficients b (p) of the fit centred on interval t: Epanechnikov weights
# K_k = 0.75 (1 - u^2) / h, u = (m_k - m_t) / h over the interval midpoints m,
#   U = sum_k K_k [ sum_j D(j, k) xsub_j - dN_k S1_k(b) / S0_k(b) ].
ref_s2_local_score <- function(Xsub, X, Yk, D, b, grid, t, h) {
  m <- (grid[-1] + grid[-length(grid)]) / 2
  u <- (m - m[t]) / h
  K <- ifelse(abs(u) < 1, 0.75 * (1 - u^2) / h, 0)
  w <- drop(exp(X %*% b))
  S0 <- drop(Yk %*% w); S1 <- Yk %*% (X * w)
  dN <- colSums(D)
  drop(t(Xsub) %*% D %*% K - t(S1 / S0) %*% (K * dN))
}

# Plain-R per-subject terms of that local score with its Breslow increments
# profiled out (the local score residuals): event subject i
#   sum_k K_k D(i, k) (xsub_i - xbar_k),
# risk subject j
#   -sum_k K_k dN_k / S0_k Yk(k, j) exp(x_j'b) (x_j - xbar_k),
# xbar_k = S1_k / S0_k at b; nE x p and nR x p.
ref_s2_local_resid <- function(Xsub, X, Yk, D, b, grid, t, h) {
  m <- (grid[-1] + grid[-length(grid)]) / 2
  u <- (m - m[t]) / h
  K <- ifelse(abs(u) < 1, 0.75 * (1 - u^2) / h, 0)
  w <- drop(exp(X %*% b))
  S0 <- drop(Yk %*% w); xbar <- (Yk %*% (X * w)) / S0
  dN <- colSums(D)
  event <- matrix(0, nrow(Xsub), ncol(X)); risk <- matrix(0, nrow(X), ncol(X))
  for (k in which(K > 0)) {
    event <- event + K[k] * D[, k] * sweep(Xsub, 2, xbar[k, ])
    risk <- risk - K[k] * dN[k] / S0[k] * Yk[k, ] * w * sweep(X, 2, xbar[k, ])
  }
  list(event = event, risk = risk)
}

# The stacked equations of the continuous-time time-varying fit `fit` of
# `data` on `grid` (half-width h, fitted intervals fit1, fit2, same_beta,
# same_base) at its estimates, with the plain-R parts (ref_s2_exact_parts) at the same
# estimates: list(u, ref, event, X, B1, B2, dL1, dL2).
s2_stacked_terms_at <- function(fit, data, grid, h, fit1, fit2, same_beta, same_base = FALSE) {
  B1 <- fit$component1$coefficients; B2 <- fit$component2$coefficients
  dL1 <- diff(c(0, fit$component1$cumbase$cumhaz)); dL2 <- diff(c(0, fit$component2$cumbase$cumhaz))
  g <- s2_grid(data, grid)
  e <- g$event; X <- g$risk$X; rec <- g$records
  nT <- length(grid) - 1L
  none <- matrix(0, 2L * ncol(X) * nT + 2L * nT, 0)
  u <- Mirvola:::s2_stacked_varying_cpp(c(as.vector(t(B1)), as.vector(t(B2)), dL1, dL2), none,
                                        numeric(), none, e$Xsub, X, e$shareAll, e$share1, e$dNsub,
                                        e$resolved, e$eventPt, grid, rec$entry_risk, rec$exit_risk,
                                        rec$entry_event, rec$first_event,
                                        Mirvola:::s2_kernel_weights(grid, rep(h, nT)), fit1, fit2,
                                        1e-8, same_beta, same_base, TRUE)
  list(u = u, ref = ref_s2_exact_parts(g, grid, B1, B2, dL1, dL2), event = e, X = X,
       B1 = B1, B2 = B2, dL1 = dL1, dL2 = dL2)
}
