# Fits over data in chunks (R/chunks.R): the main session runs the Newton
# iteration on sums that the workers form over the subjects of their chunks
# and that add up over the chunks.

# --- Dense designs (visit tables) ------------------------------------------
#
# The chunks' designs share the grid (the age periods), so that per grid
# time
#   S0 = Y w,  S1 = Y (w o X),  S2 = Y (w o X (x) X)   (T, T x p, T x p^2)
# add up over the chunks; the step of the dense routine (getAG1coh) is
# taken from the totals, with A = sum_t r(t) S2(t) = X' diag(w o Y'r) X.

# What the fit needs once of a chunk's design: subject count, mean and
# centred cross-products of the covariates (merged over chunks for the
# starting values and the checks), events per grid time, the covariate
# total at the events, the at-risk totals (S0 at beta = 0) and the ids.
dense_chunk_setup <- function(des, args) {
  X <- des$Xsub
  m <- colMeans(X)
  Xc <- sweep(X, 2L, m)
  list(n = nrow(X), mean = m, cross = crossprod(Xc), dN = colSums(des$dNsub),
       Xobs = colSums(X * rowSums(des$dNsub)), Ysum = rowSums(des$Y), ids = des$ids,
       times = des$times, names = colnames(X), terms = des$terms)
}

dense_chunk_sums <- function(des, beta) {
  X <- des$X
  p <- ncol(X)
  w <- exp(drop(X %*% beta))
  XX <- X[, rep(seq_len(p), p), drop = FALSE] * X[, rep(seq_len(p), each = p), drop = FALSE]
  list(S0 = drop(des$Y %*% w), S1 = des$Y %*% (X * w), S2 = des$Y %*% (XX * w))
}

# Cross-products of a chunk's score residuals at the fit (Lin-Wei, with
# compensator) and of their event parts, from the totals S0, S1.
dense_chunk_resid <- function(des, args) {
  Sbar <- args$S1 / (args$S0 + args$s0shift)
  R <- des$Xsub * rowSums(des$dNsub) - des$dNsub %*% Sbar
  L <- linwei_residuals(des, args$beta, args$S0, args$S1, args$s0shift, args$dN)
  list(LL = crossprod(L), RR = crossprod(R))
}

# Pooled n, mean and centred cross-products (Chan's update) of the chunks.
pool_moments <- function(parts) {
  n <- 0
  m <- 0
  C <- 0
  for (z in parts) {
    if (!z$n) next
    d <- z$mean - m
    tot <- n + z$n
    C <- C + z$cross + tcrossprod(d) * (n * z$n / tot)
    m <- m + d * z$n / tot
    n <- tot
  }
  list(n = n, mean = m, cross = C)
}

# Covariates must vary and not be collinear (with the intercept): the
# pooled centred cross-products must have full rank.
check_pooled_covariates <- function(C, nm) {
  flat <- diag(C) <= 0
  if (any(flat)) arg_stop("formula", "covariate ", paste0("'", nm[flat], "'", collapse = ", "),
                          " does not vary between subjects")
  s <- 1 / sqrt(diag(C))
  ev <- eigen(C * tcrossprod(s), symmetric = TRUE, only.values = TRUE)$values
  if (min(ev) < 1e-10 * max(ev))
    arg_stop("formula", "covariates are collinear (with the intercept)")
}

# Moore-Penrose inverse with singular values up to the absolute `tol` taken
# as zero, as the dense routine's pseudo-inverse.
pinv_abs <- function(H, tol) {
  s <- svd(H)
  keep <- s$d > tol
  if (!any(keep)) return(matrix(0, ncol(H), nrow(H)))
  s$v[, keep, drop = FALSE] %*% (t(s$u[, keep, drop = FALSE]) / s$d[keep])
}

# One Newton step of the dense routine at `beta` from the chunks' totals.
dense_step <- function(S, beta, dN, Xobs, s0shift) {
  p <- length(beta)
  den <- S$S0 + s0shift
  r <- dN / den
  U <- drop(Xobs - crossprod(S$S1, r))
  B <- crossprod(S$S1, S$S1 * (r / den))
  A <- matrix(colSums(S$S2 * r), p, p)
  P <- pinv_abs(B - A, 1e-8)
  list(beta = drop(beta - P %*% U), P = P, U = U, S0 = S$S0, S1 = S$S1)
}

# ag_fit() of a dense design in chunks; the same iteration, estimates,
# variances, baseline and log likelihoods as the in-memory fit.
chunk_dense_fit <- function(job, control, init, se, call) {
  p_step <- progressr::progressor(steps = control$maxit + 2L)
  st <- chunk_round(job, dense_chunk_setup, add = FALSE, what = "design")
  check_whole_subjects(lapply(st, `[[`, "ids"), job$src$labels)
  mo <- pool_moments(st)
  nm <- st[[1]]$names
  p <- length(nm)
  total <- function(f) Reduce(`+`, lapply(st, `[[`, f))
  dN <- total("dN")
  Xobs <- total("Xobs")
  if (mo$n < 2) arg_stop("formula", "the data must have at least two subjects")
  if (p < 1L) arg_stop("formula", "the model needs at least one covariate")
  if (sum(dN) <= 0) arg_stop("formula", "the data have no events")
  check_pooled_covariates(mo$cross, nm)
  beta <- if (is.null(init)) 0.01 / sqrt(diag(mo$cross) / (mo$n - 1)) else {
    check_numeric(init, "init", p)
    if (any(init == 0)) arg_stop("init", "must not have zeros: the convergence measure is relative ",
                                 "to the previous coefficients")
    as.numeric(init)
  }
  sums_at <- function(b, what) chunk_round(job, dense_chunk_sums, b, what = what)

  # the iteration of the dense routine: steps until the mean relative
  # change is at most tol, the estimate the mean of the last two iterates
  m <- 0L
  change <- 1000
  while (m < control$maxit && change > control$tol) {
    old <- beta
    beta <- dense_step(sums_at(old, sprintf("Newton step %d", m + 1L)), old, dN, Xobs,
                       control$s0shift)$beta
    change <- sum(abs((old - beta) / old)) / p
    m <- m + 1L
    p_step(message = sprintf("Newton step %d: change %.3g", m, change))
  }
  beta <- (beta + old) / 2
  if (any(!is.finite(beta)))
    stop("ag_fit: the fit gave non-finite coefficients; try other starting values (init) ",
         "or a positive s0shift", call. = FALSE)
  converged <- m < control$maxit
  if (!converged)
    warning(sprintf("ag_fit: Newton-Raphson did not converge in maxit = %d steps", control$maxit),
            call. = FALSE)
  at <- dense_step(sums_at(beta, "at the estimate"), beta, dN, Xobs, control$s0shift)
  rr <- chunk_round(job, dense_chunk_resid,
                    list(beta = beta, S0 = at$S0, S1 = at$S1, s0shift = control$s0shift, dN = dN),
                    what = "residuals")
  p_step(message = "variances")
  K <- mo$n
  name2 <- function(m) `dimnames<-`(m, list(nm, nm))
  V <- list(linwei = name2(at$P %*% rr$LL %*% at$P), model = name2(-at$P),
            eventpart = name2(at$P %*% ((K * rr$RR - tcrossprod(at$U)) / (K - 1)) %*% at$P))
  den <- at$S0 + control$s0shift
  Ysum <- total("Ysum")
  fit <- list(coefficients = stats::setNames(beta, nm),
              var = V[[se]], var_linwei = V$linwei, var_model = V$model,
              var_eventpart = V$eventpart, se_type = se,
              cumbase = data.frame(time = st[[1]]$times, cumhaz = cumsum(dN / den)),
              score = stats::setNames(at$U, nm), score_residuals = NULL,
              loglik = c(null = -sum(dN * log(Ysum + control$s0shift)),
                         fit = sum(Xobs * beta) - sum(dN * log(den))),
              iterations = m, converged = converged,
              n_subjects = K, n_events = sum(dN), n_dropped = 0L,
              terms = st[[1]]$terms, xlevels = NULL, control = control, call = call,
              n_chunks = length(job$src$items))
  class(fit) <- "mirvola_ag"
  fit
}
