# Sums of dense designs and the sandwiches formed from residual
# cross-products, against plain-R transcriptions written subject by
# subject and time by time.

test_that("dense risk-set sums, residuals and log likelihood match a transcription", {
  set.seed(5)
  n <- 5; nT <- 4; p <- 2
  Xsub <- matrix(rnorm(n * p), n, p)
  X <- Xsub + matrix(rnorm(n * p, sd = 0.3), n, p)  # at-risk covariates differ from the event ones
  Y <- matrix(c(1, 1, 0.5, 0, 1, 1, 1, 1, 0, 1, 1, 1, 1, 0.25, 1, 1, 1, 1, 1, 0), nT, n)
  dNsub <- t(Y > 0) * matrix(c(1, 0, 2, 0, 0, 1, 0, 1, 0, 0, 1, 0, 1, 0, 0, 1, 0, 0, 1, 0), n, nT)
  beta <- c(0.4, -0.7)
  s <- 0.1
  w <- exp(drop(X %*% beta))
  S0 <- numeric(nT); S1 <- matrix(0, nT, p); S2 <- array(0, c(nT, p, p))
  for (t in 1:nT) for (i in 1:n) {
    S0[t] <- S0[t] + Y[t, i] * w[i]
    S1[t, ] <- S1[t, ] + Y[t, i] * w[i] * X[i, ]
    S2[t, , ] <- S2[t, , ] + Y[t, i] * w[i] * tcrossprod(X[i, ])
  }
  got <- dense_sums_cpp(X, Y, beta)
  expect_equal(got$S0, S0, tolerance = 1e-12)
  expect_equal(got$S1, S1, tolerance = 1e-12)
  for (j in 1:p) for (l in 1:p) expect_equal(got$S2[, (j - 1) * p + l], S2[, l, j], tolerance = 1e-12)

  dN <- colSums(dNsub)
  ev <- dense_events_cpp(Xsub, dNsub)
  expect_equal(ev$dN, dN)
  expect_equal(ev$Xobs, colSums(Xsub * rowSums(dNsub)), tolerance = 1e-12)

  # residuals against totals over more subjects than the design's (a chunk)
  S0t <- S0 + c(2, 1, 1, 0.5)
  S1t <- S1 + 0.3
  dNt <- dN + c(1, 0, 1, 1)
  E <- L <- matrix(0, n, p)
  for (i in 1:n) for (t in 1:nT) {
    xbar <- S1t[t, ] / (S0t[t] + s)
    E[i, ] <- E[i, ] + dNsub[i, t] * (Xsub[i, ] - xbar)
    L[i, ] <- L[i, ] - Y[t, i] * w[i] * (X[i, ] - xbar) * dNt[t] / (S0t[t] + s)
  }
  L <- L + E
  r <- dense_residuals_cpp(X, Xsub, Y, dNsub, beta, S0t, S1t, dNt, s)
  expect_equal(r$event, E, tolerance = 1e-12)
  expect_equal(r$linwei, L, tolerance = 1e-12)

  ll <- sum(dNsub * drop(Xsub %*% beta)) - sum(dN * log(S0 + s))
  expect_equal(dense_loglik_cpp(ev$Xobs, beta, dN, S0, s), ll, tolerance = 1e-12)

  expect_error(dense_sums_cpp(X, Y[, -1], beta))
  expect_error(dense_sums_cpp(X, Y, beta[1]))
  expect_error(dense_residuals_cpp(X, Xsub, Y, dNsub, beta, S0t[-1], S1t, dNt, s))
  expect_error(dense_residuals_cpp(X, Xsub, Y, t(dNsub), beta, S0t, S1t, dNt, s))
})

test_that("the sandwiches from chunk-summed cross-products equal those from the clusters' residuals", {
  set.seed(8)
  K <- 9; p <- 3
  R <- matrix(rnorm(K * p), K, p)
  E <- R + matrix(rnorm(K * p, sd = 0.5), K, p)
  U <- colSums(E)
  A <- solve(crossprod(matrix(rnorm(20 * p), 20, p)))
  B <- crossprod(matrix(rnorm(12 * p), 12, p))
  parts <- split(seq_len(K), c(1, 1, 2, 3, 3, 3, 2, 1, 3))
  RR <- Reduce(`+`, lapply(parts, function(k) crossprod(R[k, , drop = FALSE])))
  EE <- Reduce(`+`, lapply(parts, function(k) crossprod(E[k, , drop = FALSE])))
  summed <- sandwich_cpp(A, RR, EE, U, K)
  whole <- rows_sandwich_cpp(A, R, E, U)
  expect_equal(summed, whole, tolerance = 1e-12)
  # identities: Lin-Wei A R'R A; the event part's meat is K / (K - 1) times
  # the cross-products of the centred contributions when U is their total
  expect_equal(summed$linwei, A %*% crossprod(R) %*% A, tolerance = 1e-12)
  Ec <- sweep(E, 2L, colMeans(E))
  expect_equal(summed$eventpart, A %*% (K / (K - 1) * crossprod(Ec)) %*% A, tolerance = 1e-12)
  expect_equal(summed$model, A)
  expect_equal(sandwich_cpp(A, RR, EE, U, K, B)$model, A %*% B %*% A, tolerance = 1e-12)
  expect_error(sandwich_cpp(A, RR[, -1], EE, U, K))
  expect_error(sandwich_cpp(A, RR, EE, U[-1], K))
  expect_error(sandwich_cpp(A, RR, EE, U, K, B[-1, ]))
})
