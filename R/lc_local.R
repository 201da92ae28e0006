# The local fits of lc_fit() on counting-process rows: time kernels, the
# kernel-weighted Newton iterations with identification checks, and the
# pointwise variances.  Everything here works on internally standardised
# covariates z = (x - center) / scale; lc_fit() transforms back.
#
# At a time t0 with kernel weights K_k = K(t_k - t0) over the event times
# t_k, the local log partial likelihood is sum_k K_k l_k(g), l_k the log
# partial likelihood term of event time t_k (Breslow's or Efron's ties),
# with score and information weighted the same way, all from the rows
# engine's sweep.  The fits along
# the fitted times, their identification and variances run in compiled
# code (src/lc_rows.cpp: lc_path_cpp); lc_fits() is its R face.
#
# Per-window sums for fits over data in chunks (each chunk's sums add up to
# those of the whole data; the terms are formed from the added-up sums):
#   lc_window_sums(rows, lo, hi, beta, efron = FALSE)
#     rows: rows_data() of one stratum (a chunk: with event_times = and
#       center = of the whole data); lo, hi: integer vectors, 1-based
#       positions in rows_event_times(rows) of the first and last event
#       time of each fitted time's window; beta: n_fit x p coefficients;
#       efron: also the sums over the tied event rows.
#     -> list(fit, time (1-based fitted time and event position of each
#        row), n_event, n_tied, S0, E_eta (vectors), S1, E1 (N x p), S2
#        (N x p*p), and with efron ES0, ES1, ES2), the rows of fitted time
#        1's window first; natural scale, additive over chunks (add the
#        numeric elements).
#   lc_window_terms(sums, weight, n_fit, efron = FALSE)
#     sums: as above (added up); weight: kernel weight of each row.
#     -> list(loglik (n_fit), score (n_fit x p), information (p x p x
#        n_fit)).

# The data every local fit reads, prepared once: the engine rows of the
# standardised covariates Z (centre 0), the event times et (stratum, time)
# in the engine's order with their event counts d and grid index gi (grid:
# sorted distinct event times, or the given one), the cluster code of every
# row (codes 1..n_clusters when n_clusters is given, otherwise numbered
# here), and per row the range lo..hi of event times (positions in et) in
# (start, stop] and, for event rows, the position kev of its own event time;
# efron: the fits take Efron's ties (else Breslow's).
lc_state <- function(start, stop, event, Z, cluster, n_clusters = NULL, grid = NULL, efron = FALSE) {
  rows <- rows_data(start, stop, event, Z, cluster = cluster, center = numeric(ncol(Z)))
  et <- rows_event_times(rows)
  cl <- if (is.null(n_clusters)) match(cluster, unique(cluster)) else cluster
  ts <- et$time
  ev <- event != 0
  kev <- match(stop, ts)
  # events per event time, summed from the counts (never expanded)
  d <- numeric(nrow(et))
  if (any(ev)) {
    agg <- rowsum(event[ev], kev[ev])
    d[as.integer(rownames(agg))] <- agg[, 1L]
  }
  grid <- grid %||% ts
  list(rows = rows, start = start, stop = stop, Z = Z, event = event,
       cluster = cl, n_clusters = n_clusters %||% max(cl), et = et, d = d, grid = grid,
       gi = match(ts, grid), lo = findInterval(start, ts) + 1L, hi = findInterval(stop, ts),
       kev = kev, efron = efron)
}

# Kernel k(u) on |u| < 1 of the time kernels.
lc_kernel <- function(kernel, u) {
  switch(kernel,
         epanechnikov = 0.75 * (1 - u^2),
         uniform = rep(0.5, length(u)),
         biweight = 15 / 16 * (1 - u^2)^2)
}

# The windows of fitted times t0 (half-widths h, one each) over the event
# times of `st`: lo, hi (positions in st$et of the first and last event
# time of positive weight; NA for an empty window) and w, their weights
# one window after the other.  Time kernels: K(u) = k(u/h)/h on |u| < h.
# "gridbox": h counts grid points; the event times less than h grid points
# from the grid time t0 get 0.75/h, as in the compiled routine getLCcoh().
lc_window_weights <- function(kernel, t0, h, st) {
  n <- length(t0)
  nT <- nrow(st$et)
  if (kernel == "gridbox") {
    i <- match(t0, st$grid)
    a <- findInterval(i - h, st$gi) + 1L
    b <- findInterval(i + h - 1, st$gi)
  } else {
    # one position more on each side; the zero weights are trimmed below
    a <- pmax(findInterval(t0 - h, st$et$time), 1L)
    b <- pmin(findInterval(t0 + h, st$et$time) + 1L, nT)
  }
  len <- pmax(b - a + 1L, 0L)
  k <- sequence(len, from = pmin(a, nT + 1L))
  j <- rep.int(seq_len(n), len)
  w <- if (kernel == "gridbox") {
    ifelse(abs(st$gi[k] - i[j]) < h[j], 0.75 / h[j], 0)
  } else {
    u <- (st$et$time[k] - t0[j]) / h[j]
    ifelse(abs(u) < 1, lc_kernel(kernel, u) / h[j], 0)
  }
  keep <- w > 0
  lo <- hi <- rep(NA_integer_, n)
  lo[rev(j[keep])] <- rev(k[keep])
  hi[j[keep]] <- k[keep]
  list(lo = lo, hi = hi, w = w[keep])
}

# A covariate whose conditional information falls below this share of the
# kernel-weighted event count (its conditional variance among those at risk,
# in standardised units) is not identified at that time; neither is one
# whose standardised coefficient passes lc_runaway (an estimate running off
# to infinity).  Covariates are dropped one at a time, the least informed
# first; they are then frozen: they keep their value and leave the
# iterations.
lc_info_tol <- 1e-6
lc_runaway <- 20

lc_kernels <- c("epanechnikov", "uniform", "biweight", "gridbox")

# The local fits at the fitted times whose windows `win` (lo, hi, w as
# from lc_window_weights; near_lo, near_hi: the event positions whose
# baseline hazard each gives) lists, in order, the first from `start` (p),
# each next one from the previous estimate; the compiled Newton iteration
# (src/newton.cpp: step-halving, converged when a step changes the local log
# likelihood by at most control$tol relative to its value, within
# control$maxit steps) with the local identification rule.  Returns the list
# of lc_path_cpp: coefficients (standardised, frozen values kept),
# identified, converged, iterations, loglik, score, information (p x p x
# n_fit, at the estimates), robust, model, eventpart (pointwise
# variances when `variances`):
#   robust    A^-1 (sum_i L_i L_i') A^-1, L_i Lin-Wei residuals (compensator);
#   model     A^-1 B A^-1, B the information with weights K^2;
#   eventpart A^-1 (K sum_i E_i E_i' - U U') / (K - 1) A^-1 (event part only,
#             as getLCcoh),
# and hazard (the baseline increments at z = 0 of the near positions).
lc_fits <- function(st, win, start, control, variances = TRUE) {
  if (anyNA(win$lo)) mirvola_stop("internal: a local fit needs event times in its window", "numeric")
  lc_path_cpp(st$rows, st$cluster, st$n_clusters, win, as.double(start), control$maxit, control$tol,
              lc_info_tol, lc_runaway, variances, isTRUE(st$efron))
}

# One local fit with time weights tw (one per event time of st, zero
# outside the window) from `start`: list(coefficients, active, converged,
# iterations, terms (loglik, score, information at the last evaluation)).
lc_newton <- function(st, start, tw, control) {
  pos <- which(tw > 0)
  lo <- min(pos)
  hi <- max(pos)
  r <- lc_fits(st, list(lo = lo, hi = hi, w = tw[lo:hi]), start, control, variances = FALSE)
  list(coefficients = drop(r$coefficients), active = drop(r$identified), converged = r$converged,
       iterations = r$iterations,
       terms = list(loglik = r$loglik, score = drop(r$score), information = r$information[, , 1]))
}

# Per-window sums and their terms (see the top of this file).
lc_window_sums <- function(rows, lo, hi, beta, efron = FALSE) {
  check_rows(rows)
  beta <- as.matrix(beta)
  storage.mode(beta) <- "double"
  lc_window_sums_cpp(rows, as.integer(lo), as.integer(hi), beta, efron)
}

lc_window_terms <- function(sums, weight, n_fit, efron = FALSE) {
  lc_window_terms_cpp(sums, as.double(weight), as.integer(n_fit), efron)
}

# Local-polynomial fits of degree `degree` (1 or 2; lc_poly_cpp) at the
# fitted times t0 with half-widths h, windows `win` (lc_window_weights(),
# with near_lo and near_hi when present), each from `start` (p); with G
# (n_clusters x B) also the multiplier replicates of their estimates of
# beta(t0) (star, B x n_fit x p).  The fits run in chains of consecutive
# fitted times (lc_chains()), each fit started from the one before it, on
# rows_threads() threads, a chain on one thread: the chains, and so the
# results, do not depend on the number of threads.  One progress step per
# block's worth (lc_blocks()) of fits done.
lc_poly <- function(st, win, t0, h, start, degree, control, G = NULL) {
  G <- G %||% matrix(0, st$n_clusters, 0L)
  n <- length(t0)
  chains <- lc_chains(n)
  steps <- length(lc_blocks(n))
  size <- ceiling(n / steps)
  progress <- progressr::progressor(steps = steps)
  shown <- 0L
  tick <- function(done) {
    while (shown < steps && done >= min(n, (shown + 1L) * size)) {
      shown <<- shown + 1L
      progress(sprintf("local-polynomial fits: %d of %d fitted times", done, n))
    }
  }
  r <- lc_poly_cpp(st$rows, st$cluster, st$n_clusters, win, as.double(t0), as.double(h), as.double(start),
                   as.integer(degree), control$maxit, control$tol, lc_info_tol, lc_runaway,
                   isTRUE(st$efron), G, vapply(chains, `[`, 1L, 1L), rows_threads(), tick)
  tick(n)
  r
}

# The fitted times 1..n in chains of consecutive fits, at most 20 chains
# of at least 5 fits: enough chains to share among threads even at a few
# dozen fitted times, each long enough for its warm starts to pay.
lc_chains <- function(n) {
  size <- max(5L, ceiling(n / 20))
  j <- seq_len(n)
  unname(split(j, (j - 1L) %/% size))
}

# The robust bias-corrected fits at the fitted times: the local-quadratic
# fits at the same half-widths (lc_poly_cpp states why), and at the edges
# (lc_edge()) over edge_pilot times the half-width, in the layout of
# lc_path() (coefficients, identified, var, converged, iterations; star
# with G).
lc_edge_pilot <- 2
lc_corrected <- function(st, times, bandwidth, kernel, start, control, G = NULL, edge_pilot = lc_edge_pilot) {
  bandwidth <- rep_len(bandwidth, length(times))
  edge <- lc_edge(times, bandwidth, kernel, st$grid)
  bandwidth[edge] <- edge_pilot * bandwidth[edge]
  win <- lc_window_weights(kernel, times, bandwidth, st)
  r <- lc_poly(st, win, times, bandwidth, start, 2L, control, G)
  list(coefficients = r$coefficients, identified = r$identified,
       var = list(robust = r$robust, model = r$model, eventpart = r$eventpart),
       converged = r$converged, iterations = r$iterations, star = r$star)
}
