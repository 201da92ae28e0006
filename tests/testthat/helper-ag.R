# Plain R transcription of the constant-coefficient estimator and routine,
# written step by step (S2 term summed time point by time point), as the
# reference for the compiled fast path.
ref_AGcoh <- function(beta0, X, Y, dN, Xobs, s0shift, maxit, tol, nTime) {
  p <- ncol(X)
  beta <- beta0
  m <- 0L
  change <- 1000
  notice <- character()
  while (m < maxit && change > tol) {
    betaold <- beta
    w <- drop(exp(X %*% betaold))
    S0 <- drop(Y %*% w)
    S1 <- Y %*% (X * w)
    r <- dN / (S0 + s0shift)
    U <- drop(Xobs - t(S1) %*% r)
    B <- t(S1) %*% (S1 * (r / (S0 + s0shift)))
    A <- matrix(0, p, p)
    for (j in seq_len(nTime)) {
      v <- Y[j, ] * w
      A <- A + r[j] * (t(X) %*% (X * v))
    }
    P <- MASS_free_pinv(B - A, 1e-8)
    beta <- drop(betaold - P %*% U)
    change <- sum(abs((betaold - beta) / betaold)) / p
    m <- m + 1L
  }
  if (m >= maxit && m > 2)
    notice <- sprintf("getting AG beta does not converge at betaDiff=%s, m=%d",
                      sprintf("%g", change), m)
  list(Hinv = P, S1 = S1, beta = (beta + betaold) / 2, U = U, S0 = S0, m = m,
       notice = notice)
}

# Moore-Penrose pseudo-inverse: singular values up to tol * largest * max(dim)
# count as zero, as the matrix library does with an explicit tolerance
# (there the tolerance is absolute).
MASS_free_pinv <- function(H, tol) {
  s <- svd(H)
  keep <- s$d > tol
  if (!any(keep)) return(matrix(0, ncol(H), nrow(H)))
  s$v[, keep, drop = FALSE] %*% (t(s$u[, keep, drop = FALSE]) / s$d[keep])
}

ref_getAG1coh <- function(beta0, Xsub, X, Xaux, Y, s0shift, maxit, tol, nTime,
                          robust, nClus, dNsub) {
  dN <- colSums(dNsub)
  XsubW <- Xsub * rowSums(dNsub)
  Xobs <- matrix(colSums(XsubW), ncol = 1)
  f1 <- ref_AGcoh(beta0, X, Y, dN, Xobs, s0shift, maxit, tol, nTime)
  f2 <- ref_AGcoh(f1$beta, X, Y, dN, Xobs, s0shift, 1L, tol, nTime)
  p <- ncol(X)
  V <- matrix(0, p, p)
  if (robust == 1) {
    Sbar <- f2$S1 / (f2$S0 + s0shift)
    R <- XsubW - dNsub %*% Sbar
    M <- (nClus * crossprod(R) - tcrossprod(f2$U)) / (nClus - 1)
    V <- f2$Hinv %*% M %*% f2$Hinv
  }
  S0 <- drop(Y %*% exp(X %*% f1$beta))
  list(beta = f1$beta, V = V, cumBase = cumsum(dN / (S0 + s0shift)), S0 = S0,
       S1 = f2$S1, Hinv = f2$Hinv, m = f1$m, U = f2$U, notice = f1$notice)
}

# A random small design: n subjects, T time points, p covariates, at-risk
# intervals and a few events.
random_design <- function(n, nT, p, seed) {
  set.seed(seed)
  X <- matrix(rnorm(n * p), n, p)
  entry <- sample.int(nT, n, replace = TRUE) - sample.int(3, n, replace = TRUE)
  exit <- pmin(nT, entry + sample.int(nT, n, replace = TRUE))
  Y <- outer(seq_len(nT), seq_len(n), function(t, i) as.numeric(t >= entry[i] & t <= exit[i]))
  dNsub <- t(Y) * matrix(rpois(n * nT, 0.3), n, nT)
  list(Xsub = X, X = X, Y = Y, dNsub = dNsub)
}

# Largest difference between two numeric objects relative to `scale`
# (element by element relative when scale is NULL).  A score near zero
# needs the scale of the covariate totals it is a difference of.
max_rel <- function(a, b, scale = NULL) {
  a <- as.numeric(a); b <- as.numeric(b)
  if (is.null(scale)) return(max(c(0, abs(a - b) / pmax(abs(b), 1e-300))))
  max(c(0, abs(a - b))) / scale
}
