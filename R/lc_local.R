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
# distinct event times), the cluster code of every row, and per row the
# range lo..hi of event times (positions in et) in (start, stop] of its
# stratum and, for event rows, the position kev of its own event time.
lc_state <- function(start, stop, event, Z, cluster) {
  rows <- rows_data(start, stop, event, Z, cluster = cluster)
  et <- rows_event_times(rows)
  grid <- sort(unique(et$time))
  cl <- match(cluster, unique(cluster))
  strata <- rep(1L, length(start))
  off <- match(strata, et$stratum) - 1L
  times_of <- split(et$time, et$stratum)
  lo <- hi <- kev <- integer(length(start))
  for (s in unique(strata)) {
    r <- strata == s
    ts <- times_of[[as.character(s)]]
    lo[r] <- off[r] + findInterval(start[r], ts) + 1L
    hi[r] <- off[r] + findInterval(stop[r], ts)
    kev[r] <- off[r] + match(stop[r], ts)
  }
  ev <- event != 0
  d <- as.numeric(tapply(event[ev], factor(kev[ev], levels = seq_len(nrow(et))), sum))
  d[is.na(d)] <- 0
  list(rows = rows, start = start, stop = stop, Z = Z, event = event, ev = which(ev), cluster = cl, n_clusters = max(cl),
       et = et, d = d, grid = grid, gi = match(et$time, grid), lo = lo, hi = hi, kev = kev)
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
#                       K_k w_r (z_r - zbar_k) dL_k,     w_r = exp(z_r'g),
# the second from cumulative sums of K dL and K dL zbar over the event
# times.  Returns list(event = E (n_clusters x p), linwei = E - C, hazard).
lc_residuals <- function(st, g, tw, hazard = rows_hazard(st$rows, g)) {
  zbar <- attr(hazard, "xbar") %||% hazard$xbar
  a0 <- tw * hazard$hazard
  cs0 <- c(0, cumsum(a0))
  cs1 <- rbind(0, apply(zbar * a0, 2L, cumsum))
  C0 <- cs0[st$hi + 1L] - cs0[st$lo]
  C1 <- cs1[st$hi + 1L, , drop = FALSE] - cs1[st$lo, , drop = FALSE]
  w <- exp(drop(st$Z %*% g))
  comp <- w * (st$Z * C0 - C1)
  ev <- st$ev
  k <- st$kev[ev]
  evpart <- matrix(0, nrow(st$Z), ncol(st$Z))
  evpart[ev, ] <- (tw[k] * st$event[ev]) * (st$Z[ev, , drop = FALSE] - zbar[k, , drop = FALSE])
  E <- rowsum(evpart, st$cluster, reorder = TRUE)
  list(event = E, linwei = E - rowsum(comp, st$cluster, reorder = TRUE), hazard = hazard)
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
