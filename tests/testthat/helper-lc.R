# Fixtures for the time-varying-coefficient fit.

# getLCcoh with named arguments; defaults fit every grid point of `des`
# with a common bandwidth, robust variances and every subject a cluster.
fit_lc <- function(des, bandwidth = 2, betaInit = NULL, s0shift = 0, maxit = 50L,
                   tol = 1e-9, nTime = nrow(des$Y), startPt = 1L, endPt = nTime,
                   robust = 1L, nClus = nrow(des$Xsub), Xaux = matrix(0)) {
  if (is.null(betaInit)) betaInit <- matrix(0.01, max(nTime, 0), ncol(des$X))
  if (length(bandwidth) == 1) bandwidth <- rep(bandwidth, max(nTime, endPt, 0))
  getLCcoh(betaInit, des$Xsub, des$X, Xaux, des$Y, s0shift, maxit, tol, nTime,
           bandwidth, startPt, endPt, robust, nClus, des$dNsub)
}

# A simulated cohort with many events at every grid point, so that a local
# fit on a few points is well determined: n subjects, T points, 2
# covariates, at-risk indicators with some gaps, Poisson event counts.
lc_design <- function(n = 60, T = 8, seed = 1) {
  set.seed(seed)
  X <- cbind(rbinom(n, 1, 0.5), round(rnorm(n), 2))
  Y <- matrix(rbinom(T * n, 1, 0.85), T, n)
  rate <- exp(drop(X %*% c(0.5, -0.4)))
  dNsub <- t(Y) * matrix(rpois(n * T, 0.4 * rate), n, T)
  list(Xsub = X, X = X, Y = Y, dNsub = dNsub)
}

# The same design restricted to grid points `keep` (1-based).
restrict_design <- function(des, keep) {
  list(Xsub = des$Xsub, X = des$X, Y = des$Y[keep, , drop = FALSE],
       dNsub = des$dNsub[, keep, drop = FALSE])
}

# ---- plain transcription of the estimator, element by element ------------

# Time kernel with truncating integer divisions (the arguments are small
# whole numbers, so trunc of the double quotient is the integer quotient).
plain_kernel <- function(c, t0, h) {
  q <- trunc(trunc((c - t0)^2 / h) / h)
  (0.75 / h) * (1 - q)
}

# Grid points (0-based) of the window of t0 inside 0 .. nTime-1.
plain_window <- function(t0, h, nTime) {
  cs <- seq_len(max(nTime, 0)) - 1
  cs[cs >= t0 - h & cs <= t0 + h]
}

# Moore-Penrose inverse dropping singular values up to `tol`.
plain_pinv <- function(H, tol) {
  s <- svd(H)
  keep <- s$d > tol
  s$v[, keep, drop = FALSE] %*% (t(s$u[, keep, drop = FALSE]) / s$d[keep])
}

# The notice's number as the C++ stream writes it (%g, six digits).
plain_num <- function(x) {
  if (is.nan(x)) return("nan")
  if (is.infinite(x)) return(if (x > 0) "inf" else "-inf")
  sprintf("%g", x)
}

# The local Newton estimator, one loop per sum: t0 0-based.
plain_AGcoha <- function(beta0, X, Y, dN, Xobs, s0shift, maxit, tol, nTime, t0, h, p) {
  beta <- beta0
  m <- 0
  change <- 1000
  n <- nrow(X)
  win <- plain_window(t0, h, nTime)
  while (m < maxit && change > tol) {
    betaold <- beta
    w <- exp(drop(X %*% betaold))
    S0 <- drop(Y %*% w)
    S1 <- Y %*% (X * w)
    E <- numeric(p)
    for (k in seq_len(p)) for (c in win)
      E[k] <- E[k] + ((plain_kernel(c, t0, h) * S1[c + 1, k]) / (S0[c + 1] + s0shift)) * dN[c + 1]
    U <- Xobs[t0 + 1, ] - E
    B <- A <- matrix(0, p, p)
    for (k in seq_len(p)) for (l in seq_len(p)) for (c in win) {
      kw <- plain_kernel(c, t0, h)
      den <- S0[c + 1] + s0shift
      B[k, l] <- B[k, l] + (((S1[c + 1, k] * kw) * S1[c + 1, l]) / (den * den)) * dN[c + 1]
      S2 <- 0
      for (i in seq_len(n)) S2 <- S2 + ((Y[c + 1, i] * X[i, k]) * X[i, l]) * w[i]
      A[k, l] <- A[k, l] + ((kw * S2) / den) * dN[c + 1]
    }
    P <- plain_pinv(B - A, 1e-4)
    beta <- betaold - drop(P %*% U)
    change <- sum(abs((betaold - beta) / betaold)) / p
    m <- m + 1
  }
  if (m >= maxit && m > 2)
    cat("getting AG beta does not converge at betaDiff=", plain_num(change), ", m=", m, "\n",
        sep = "")
  list(Hinv = P, S1 = S1, beta = (beta + betaold) / 2, U = U, S0 = S0)
}

# The routine, step by step: smoothing, two estimator calls per point,
# pointwise sandwich variance, fill, cumulative baseline.
plain_getLCcoh <- function(betaInit, Xsub, X, Y, s0shift, maxit, tol, nTime, bandwidth,
                           startPt, endPt, robust, nClus, dNsub) {
  p <- ncol(X)
  n <- nrow(Xsub)
  betaLC <- varLC <- matrix(0, p, nTime)
  Xobs <- matrix(0, nTime, p)
  dN <- colSums(dNsub)
  XdN <- t(Xsub) %*% dNsub
  pts <- if (startPt - 1 < endPt) (startPt - 1):(endPt - 1) else integer(0)
  for (i in pts) {
    h <- trunc(bandwidth[i + 1])
    for (k in plain_window(i, h, nTime))
      Xobs[i + 1, ] <- Xobs[i + 1, ] + plain_kernel(k, i, h) * XdN[, k + 1]
  }
  for (i in pts) {
    h <- trunc(bandwidth[i + 1])
    b <- plain_AGcoha(betaInit[i + 1, ], X, Y, dN, Xobs, s0shift, maxit, tol, nTime, i, h,
                      p)$beta
    fit <- plain_AGcoha(b, X, Y, dN, Xobs, s0shift, 1, tol, nTime, i, h, p)
    if (robust == 1) {
      scoreRes <- matrix(0, n, p)
      for (j in seq_len(n)) for (k in plain_window(i, h, nTime)) {
        d <- dNsub[j, k + 1]
        if (d > 0)
          scoreRes[j, ] <- scoreRes[j, ] +
            ((Xsub[j, ] - fit$S1[k + 1, ] / (fit$S0[k + 1] + s0shift)) *
               plain_kernel(k, i, h)) * d
      }
      C <- (nClus * crossprod(scoreRes) - tcrossprod(fit$U)) / (nClus - 1)
      varLC[, i + 1] <- diag((fit$Hinv %*% C) %*% fit$Hinv)
    }
    betaLC[, i + 1] <- b
  }
  betaLC <- t(betaLC)
  varLC <- t(varLC)
  if (p > 0) {
    if (startPt - 1 > 0) for (r in seq_len(startPt - 1)) betaLC[r, ] <- betaLC[startPt, ]
    if (endPt < nTime) for (r in (endPt + 1):nTime) betaLC[r, ] <- betaLC[endPt, ]
  }
  s0 <- rowSums(Y * exp(betaLC %*% t(X)))
  list(betaLC, varLC, matrix(cumsum(dN / (s0 + s0shift))))
}

# A small random problem for the differential test: risk rows differ from
# the event subjects, event counts include zeros and a negative entry,
# bandwidths mix whole, fractional, negative and wider-than-grid values.
random_lc_problem <- function(seed) {
  set.seed(seed)
  n <- 12; m <- 15; T <- 6; p <- 2
  Xsub <- matrix(round(rnorm(n * p), 2), n, p)
  dNsub <- matrix(rpois(n * T, 1.2), n, T)
  dNsub[sample(length(dNsub), 1)] <- -1
  list(betaInit = matrix(runif(T * p, 0.05, 0.3), T, p), Xsub = Xsub,
       X = rbind(Xsub, matrix(round(rnorm((m - n) * p), 2), m - n, p)),
       Y = matrix(rbinom(T * m, 1, 0.8), T, m), s0shift = 0.5,
       maxit = sample(c(3L, 4L, 30L), 1), tol = 1e-8, nTime = T,
       bandwidth = sample(c(1, 2, 2.9, 3, -1, 10), T, replace = TRUE),
       startPt = sample(1:2, 1), endPt = sample(5:6, 1), robust = 1L, nClus = n,
       dNsub = dNsub)
}

# ---- local-linear partial likelihood, plain ---------------------------------

# The kernel-weighted local-linear log partial likelihood (Breslow ties) at
# theta = (b, c) for fitted time t0 and half-width h, one loop per event
# time: the covariates of the rows at risk at t_k are (z, z u_k), u_k =
# (t_k - t0) / h, and K_k = kern((t_k - t0) / h) / h.
plain_ll_loglik <- function(theta, start, stop, event, Z, t0, h, kern) {
  p <- ncol(Z)
  b <- theta[seq_len(p)]
  cc <- theta[p + seq_len(p)]
  total <- 0
  for (t in sort(unique(stop[event > 0]))) {
    u <- (t - t0) / h
    if (abs(u) >= 1) next
    K <- kern(u) / h
    eta <- drop(Z %*% (b + u * cc))
    risk <- start < t & stop >= t
    ev <- stop == t & event > 0
    total <- total + K * (sum(event[ev] * eta[ev]) - sum(event[ev]) * log(sum(exp(eta[risk]))))
  }
  total
}
