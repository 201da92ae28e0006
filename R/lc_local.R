# The local fits of lc_fit() on counting-process rows: time kernels, the
# kernel-weighted Newton iterations with identification checks, and the
# pointwise variances.  Everything here works on internally standardised
# covariates z = (x - center) / scale; lc_fit() transforms back.
#
# At a time t0 with kernel weights K_k = K(t_k - t0) over the event times
# t_k, the local log partial likelihood (Breslow) is
#   l(g; t0) = sum_k K_k [ sum_{events at t_k} z'g - d_k log S0_k(g) ],
# with score U = sum_k K_k (E1_k - d_k zbar_k) and information
# A = sum_k K_k d_k V_k, all from the rows engine's sweep
# (rows_newton_terms with time_weight = K).

# A covariate whose conditional information falls below this share of the
# kernel-weighted event count (its conditional variance among those at risk,
# in standardised units) is not identified at that time; neither is one
# whose standardised coefficient passes lc_runaway (an estimate running off
# to infinity).
lc_info_tol <- 1e-6
lc_runaway <- 20

lc_kernels <- c("epanechnikov", "uniform", "biweight", "gridbox")

# The data every local fit reads, prepared once: the engine rows of the
# standardised covariates Z, the event times et (stratum, time) in the
# engine's order with their event counts d and grid index gi (grid: sorted
# distinct event times, or the given one), the cluster code of every row
# (codes 1..n_clusters when n_clusters is given, otherwise numbered here),
# and per row the range lo..hi of event times (positions in et) in
# (start, stop] and, for event rows, the position kev of its own event time.
lc_state <- function(start, stop, event, Z, cluster, n_clusters = NULL, grid = NULL) {
  rows <- rows_data(start, stop, event, Z, cluster = cluster)
  et <- rows_event_times(rows)
  cl <- if (is.null(n_clusters)) match(cluster, unique(cluster)) else cluster
  ts <- et$time
  ev <- event != 0
  kev <- match(stop, ts)
  d <- as.numeric(tabulate(rep(kev[ev], event[ev]), nrow(et)))
  grid <- grid %||% ts
  list(rows = rows, start = start, stop = stop, Z = Z, event = event,
       cluster = cl, n_clusters = n_clusters %||% max(cl), et = et, d = d, grid = grid,
       gi = match(ts, grid), lo = findInterval(start, ts) + 1L, hi = findInterval(stop, ts),
       kev = kev)
}

# The state of the rows whose follow-up meets the window [lo, hi] (every
# row at risk at an event time in it), on the time axis and cluster codes
# of `st`: the local fits with weights inside the window need only these.
lc_window_state <- function(st, lo, hi) {
  k <- st$stop >= lo & st$start < hi
  lc_state(st$start[k], st$stop[k], st$event[k], st$Z[k, , drop = FALSE], st$cluster[k],
           n_clusters = st$n_clusters, grid = st$grid)
}

# Kernel weights over the event times of `st` for the fit at t0 with
# half-width h.  Time kernels: K(u) = k(u/h)/h on |u| < h.  "gridbox": h
# counts grid points; the event times less than h grid points from the grid
# time t0 get 0.75/h, the others 0, as in the compiled routine getLCcoh().
lc_weights <- function(kernel, t0, h, st) {
  if (kernel == "gridbox") {
    i <- match(t0, st$grid)
    return(ifelse(abs(st$gi - i) < h, 0.75 / h, 0))
  }
  u <- (st$et$time - t0) / h
  k <- switch(kernel,
              epanechnikov = 0.75 * (1 - u^2),
              uniform = rep(0.5, length(u)),
              biweight = 15 / 16 * (1 - u^2)^2)
  ifelse(abs(u) < 1, k / h, 0)
}

# The window c(lo, hi) on the time axis spanned by the event times of
# positive weight.
lc_window <- function(tw, st) range(st$et$time[tw > 0])

# Which of the `active` covariates the information A identifies: diagonal
# and conditional information (1 / [A^-1]_jj) at least lc_info_tol times
# kd = sum_k K_k d_k, and |g_j| within lc_runaway.  Covariates are dropped
# one at a time, the least informed first.
lc_identified <- function(A, kd, g, active) {
  active <- active & abs(g) <= lc_runaway
  repeat {
    a <- which(active)
    if (!length(a)) return(active)
    Aa <- A[a, a, drop = FALSE]
    cond <- diag(Aa)
    if (all(cond >= lc_info_tol * kd)) {
      inv <- tryCatch(solve(Aa), error = function(e) NULL)
      cond <- if (is.null(inv)) rep(0, length(a)) else 1 / diag(inv)
      if (is.null(inv)) cond[which.min(diag(Aa))] <- -1
    }
    if (all(cond >= lc_info_tol * kd)) return(active)
    active[a[which.min(cond)]] <- FALSE
  }
}

# Newton-Raphson with step-halving on the local log partial likelihood from
# `start` (p), time weights tw (zero outside the window).  Unidentified
# covariates (lc_identified) are frozen: they keep their value and leave the
# iterations.  Converged when a step is below control$tol relative to
# 1 + |g| in every coefficient, within control$maxit steps.
# Returns list(coefficients, active (logical p), converged, iterations,
# terms (rows_newton_terms at the estimate), kd).
lc_newton <- function(st, start, tw, control) {
  window <- lc_window(tw, st)
  kd <- sum(tw * st$d)
  g <- start
  active <- rep(TRUE, length(g))
  tm <- rows_newton_terms(st$rows, g, time_weight = tw, window = window)
  converged <- FALSE
  it <- 0L
  repeat {
    active <- lc_identified(tm$information, kd, g, active)
    if (!any(active)) { converged <- TRUE; break }
    a <- which(active)
    step <- numeric(length(g))
    step[a] <- solve(tm$information[a, a, drop = FALSE], tm$score[a])
    if (it >= control$maxit) break
    it <- it + 1L
    if (all(abs(step) < control$tol * (1 + abs(g)))) {
      g <- g + step
      converged <- TRUE
      break
    }
    for (half in 0:30) {
      new <- rows_newton_terms(st$rows, g + step, time_weight = tw, window = window)
      if (is.finite(new$loglik) && new$loglik >= tm$loglik - 1e-12 * abs(tm$loglik)) break
      step <- step / 2
    }
    g <- g + step
    tm <- new
  }
  list(coefficients = g, active = active, converged = converged, iterations = it,
       terms = tm, kd = kd, window = window)
}

# Per-cluster kernel-weighted score residuals at g, from the engine's
# hazard increments dL_k and risk-set means zbar_k (rows_hazard at g):
#   event part  E_i = sum_{event rows r of i} K_k(r) e_r (z_r - zbar_k(r)),
#   compensator C_i = sum_{rows r of i} sum_{t_k in (start_r, stop_r]}
#                       K_k w_r (z_r - zbar_k) dL_k,     w_r = exp(z_r'g)
# (src/lc_rows.cpp).  Returns list(event = E (n_clusters x p), linwei =
# E - C, hazard).
lc_residuals <- function(st, g, tw, hazard = rows_hazard(st$rows, g)) {
  zbar <- attr(hazard, "xbar")
  kev <- st$kev
  kev[is.na(kev)] <- 0L
  r <- lc_residuals_cpp(st$Z, g, tw, hazard$hazard, zbar, st$lo, st$hi, kev, st$event,
                        st$cluster, st$n_clusters)
  c(r, list(hazard = hazard))
}

# Pointwise variances (standardised scale) of the active coefficients of a
# local fit `lf` with weights tw, and the residuals they use:
#   robust    A^-1 (sum_i L_i L_i') A^-1, L_i Lin-Wei residuals (compensator);
#   model     A^-1 B A^-1, B the information with weights K^2;
#   eventpart A^-1 (K sum_i E_i E_i' - U U') / (K - 1) A^-1 (event part only,
#             as getLCcoh).
# Returns list(var = list(robust, model, eventpart) of p-vectors (NA for
# frozen coefficients), res (lc_residuals)).
lc_variances <- function(st, lf, tw) {
  p <- length(lf$coefficients)
  a <- which(lf$active)
  out <- lapply(c(robust = 1, model = 2, eventpart = 3), function(i) rep(NA_real_, p))
  res <- lc_residuals(st, lf$coefficients, tw)
  if (!length(a)) return(list(var = out, res = res))
  Ai <- solve(lf$terms$information[a, a, drop = FALSE])
  sandwich <- function(M) diag(Ai %*% M %*% Ai)
  B <- rows_newton_terms(st$rows, lf$coefficients, time_weight = tw^2,
                         window = lf$window)$information[a, a, drop = FALSE]
  K <- st$n_clusters
  E <- res$event[, a, drop = FALSE]
  U <- lf$terms$score[a]
  out$robust[a] <- sandwich(crossprod(res$linwei[, a, drop = FALSE]))
  out$model[a] <- sandwich(B)
  out$eventpart[a] <- sandwich((K * crossprod(E) - tcrossprod(U)) / (K - 1))
  list(var = out, res = res, Ai = Ai)
}
