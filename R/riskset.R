# Risk-set quantities of a counting-process fit, computed from its rows in
# R without a loop over rows or event times: what residuals, predictions and
# predicted cumulative intensities need.
#
# Rows i = 1..n with (start_i, stop_i], event count e_i, case weight w_i,
# stratum s_i and risk r_i = exp(x_i'b + offset_i).  The distinct event
# times of all strata are numbered g = 1..G (stratum, then time); the event
# times at which row i is at risk form the contiguous range lo_i..hi_i
# (first event time of its stratum after start_i, last one not after
# stop_i).  A risk-set sum sum_{i: lo_i <= g <= hi_i} v_i is then the
# cumulative sum of a difference array (+v_i at lo_i, -v_i at hi_i + 1),
# and a sum over the event times of one row a difference of cumulative
# sums: O(n + G) per column after one sort.

# Distinct event times per stratum and each row's range lo..hi of them.
# `strata` an integer code per row (1..S); rows keep their order.
riskset_index <- function(y, strata) {
  ev <- y[, 3] > 0
  key <- unique(data.frame(stratum = strata[ev], time = y[ev, 2]))
  key <- key[order(key$stratum, key$time), , drop = FALSE]
  rownames(key) <- NULL
  n <- nrow(y)
  lo <- hi <- integer(n)
  first <- match(seq_len(max(strata)), key$stratum)
  for (s in unique(strata)) {
    rows <- which(strata == s)
    tt <- key$time[key$stratum == s]
    off <- if (is.na(first[s])) 0L else first[s] - 1L
    lo[rows] <- findInterval(y[rows, 1], tt) + 1L + off
    hi[rows] <- findInterval(y[rows, 2], tt) + off
  }
  list(times = key, lo = lo, hi = hi, event = ev)
}

# Risk-set sums over the G event times of the columns of V (n x q):
# G x q matrix.
riskset_sums <- function(V, lo, hi, G) {
  keep <- lo <= hi
  D <- matrix(0, G + 1L, ncol(V))
  add <- rowsum(V[keep, , drop = FALSE], lo[keep], reorder = TRUE)
  sub <- rowsum(V[keep, , drop = FALSE], hi[keep] + 1L, reorder = TRUE)
  D[as.integer(rownames(add)), ] <- add
  D[as.integer(rownames(sub)), ] <- D[as.integer(rownames(sub)), , drop = FALSE] - sub
  apply(D[seq_len(G), , drop = FALSE], 2L, cumsum)
}

# Sums of the columns of V over the event rows of each event time: G x q.
event_sums <- function(V, g, G) {
  out <- matrix(0, G, ncol(V))
  s <- rowsum(V, g, reorder = TRUE)
  out[as.integer(rownames(s)), ] <- s
  out
}

# Sums over each row's event times lo..hi of the columns of A (G x q),
# through cumulative sums: n x q (zero where the range is empty).
row_range_sums <- function(A, lo, hi) {
  C <- rbind(0, apply(A, 2L, cumsum))
  keep <- lo <= hi
  out <- matrix(0, length(lo), ncol(A))
  out[keep, ] <- C[hi[keep] + 1L, , drop = FALSE] - C[lo[keep], , drop = FALSE]
  out
}

# Per event time: the hazard increment and the pieces of residuals and
# variances, for Breslow or Efron ties.  With d tied event rows (count),
# weighted event count dw, and for k = 0..d-1 (Efron; k = 0 only for
# Breslow)
#   D_k = S0 - (k/d) ES0,   M_k = (S1 - (k/d) ES1) / D_k,   a = dw / d,
#   haz  = sum_k a / D_k               (rows at risk without the event)
#   ehaz = sum_k a (1 - k/d) / D_k     (the event rows)
#   xhaz = sum_k a M_k / D_k,  exhaz = sum_k a (1 - k/d) M_k / D_k,
#   mbar = (1/d) sum_k M_k             (mean subtracted at an event)
#   varhaz = sum_k a / D_k^2           (Aalen-type variance of haz)
# Under Breslow's rule d is taken as 1.
time_terms <- function(S0, S1, ES0, ES1, d, dw, ties) {
  G <- length(S0)
  dd <- if (ties == "efron") d else rep(1, G)
  gk <- rep(seq_len(G), dd)
  fk <- (sequence(dd) - 1) / dd[gk]
  Dk <- S0[gk] - fk * ES0[gk]
  Mk <- (S1[gk, , drop = FALSE] - fk * ES1[gk, , drop = FALSE]) / Dk
  a <- (dw / dd)[gk]
  sum_g <- function(v) {
    v <- as.matrix(v)
    out <- matrix(0, G, ncol(v))
    out[] <- rowsum(v, gk, reorder = TRUE)
    out
  }
  list(haz = drop(sum_g(a / Dk)), ehaz = drop(sum_g(a * (1 - fk) / Dk)),
       xhaz = sum_g(a * Mk / Dk), exhaz = sum_g(a * (1 - fk) * Mk / Dk),
       mbar = sum_g(Mk / dd[gk]), varhaz = drop(sum_g(a / Dk^2)))
}

# All risk-set quantities of a fit at coefficients `beta` from its rows:
#   y (n x 3: start, stop, event), x (n x p), strata (factor or NULL),
#   weights, offset (NULL = 1, 0), ties.
# x is centred at `center` to keep exp() in range; the baseline returned is
# at x = 0, offset 0.  Result: the index (times, lo, hi, event), the row
# risks r (centred), per event time the terms of time_terms() (centred) and
# the cumulative baseline at x = 0.
riskset_terms <- function(y, x, strata, weights, offset, beta, ties,
                          center = colMeans(x)) {
  n <- nrow(y)
  scode <- if (is.null(strata)) rep(1L, n) else as.integer(strata)
  idx <- riskset_index(y, scode)
  G <- nrow(idx$times)
  w <- weights %||% rep(1, n)
  xc <- sweep(x, 2L, center)
  r <- exp(drop(xc %*% beta) + (offset %||% 0))
  S <- riskset_sums(cbind(w * r, w * r * xc), idx$lo, idx$hi, G)
  ev <- idx$event
  g <- idx$hi[ev]
  E <- event_sums(cbind(1, w * y[, 3], w * r, w * r * xc)[ev, , drop = FALSE], g, G)
  p <- ncol(x)
  tt <- time_terms(S[, 1L], S[, -1L, drop = FALSE], E[, 3L], E[, -(1:3), drop = FALSE],
                   E[, 1L], E[, 2L], ties)
  shift <- exp(-sum(center * beta))
  base <- idx$times
  base$n_event <- E[, 2L]
  base$hazard <- tt$haz * shift
  base$cumhaz <- stats::ave(base$hazard, base$stratum, FUN = cumsum)
  sums <- list(S0 = S[, 1L], S1 = S[, -1L, drop = FALSE], ES0 = E[, 3L],
               ES1 = E[, -(1:3), drop = FALSE], d = E[, 1L], dw = E[, 2L])
  c(idx, list(r = r, xc = xc, center = center, w = w, shift = shift, baseline = base,
              sums = sums), tt)
}

# Observed information of the log partial likelihood at the coefficients of
# riskset_terms() `rt`:
#   I = sum_g sum_k a [ (S2 - (k/d) ES2) / D_k - M_k M_k' ]   (k = 0 for Breslow),
# with S2, ES2 the risk-set and event-row sums of w r x x'.
riskset_information <- function(rt, ties) {
  p <- ncol(rt$xc)
  G <- nrow(rt$times)
  xx <- rt$xc[, rep(seq_len(p), p), drop = FALSE] * rt$xc[, rep(seq_len(p), each = p), drop = FALSE]
  wr <- rt$w * rt$r
  S2 <- riskset_sums(wr * xx, rt$lo, rt$hi, G)
  ES2 <- event_sums((wr * xx)[rt$event, , drop = FALSE], rt$hi[rt$event], G)
  s <- rt$sums
  dd <- if (ties == "efron") s$d else rep(1, G)
  gk <- rep(seq_len(G), dd)
  fk <- (sequence(dd) - 1) / dd[gk]
  Dk <- s$S0[gk] - fk * s$ES0[gk]
  Mk <- (s$S1[gk, , drop = FALSE] - fk * s$ES1[gk, , drop = FALSE]) / Dk
  a <- (s$dw / dd)[gk]
  A <- (S2[gk, , drop = FALSE] - fk * ES2[gk, , drop = FALSE]) / Dk
  B <- Mk[, rep(seq_len(p), p), drop = FALSE] * Mk[, rep(seq_len(p), each = p), drop = FALSE]
  matrix(colSums(a * (A - B)), p, p)
}

# Martingale and score residuals per row from riskset_terms() `rt`:
#   martingale_i = e_i - r_i sum_{g in lo..hi} haz_g  (ehaz at the row's own
#     event time),
#   score_i = e_i (x_i - mbar_{g_i}) - r_i (x_i sum haz - sum xhaz)
#     (ehaz, exhaz at the row's own event time),
# both unweighted, as coxph reports them.
riskset_residuals <- function(rt, y) {
  A <- row_range_sums(cbind(rt$haz, rt$xhaz), rt$lo, rt$hi)
  H <- A[, 1L]
  XH <- A[, -1L, drop = FALSE]
  ev <- rt$event
  g <- rt$hi[ev]
  H[ev] <- H[ev] - rt$haz[g] + rt$ehaz[g]
  XH[ev, ] <- XH[ev, , drop = FALSE] - rt$xhaz[g, , drop = FALSE] + rt$exhaz[g, , drop = FALSE]
  e <- y[, 3]
  score <- -rt$r * (rt$xc * H - XH)
  score[ev, ] <- score[ev, , drop = FALSE] +
    e[ev] * (rt$xc[ev, , drop = FALSE] - rt$mbar[g, , drop = FALSE])
  list(martingale = e - rt$r * H, score = score)
}
