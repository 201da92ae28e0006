# lc_fit() of counting-process rows in chunks (R/chunks.R).
#
# A local fit's score is not linear in the risk-set sums, so the sums are
# made global before every step: in a round, each worker returns for every
# running fitted time j the per-event-time sums of its chunk over j's range
# of event times at j's own coefficients; the main session adds them over
# the chunks, forms the kernel-weighted log likelihood, score and
# information of each fitted time and steps all fitted times at once (the
# per-window sums and their terms: lc_window_sums(), lc_window_terms()).  One round per Newton step (or step-halving) of all the
# fitted times together.  Every fitted time starts from the
# constant-coefficient estimate, itself fitted the same way with weight 1
# at every event time.
#
# The robust variance's middle sum_i L_i L_i' adds up over the chunks: each
# chunk forms its clusters' kernel-weighted residuals from the global hazard
# and risk-set means (lc_residuals_cpp) and returns their p x p
# cross-products, and those of the event parts; the model variance needs
# only the K^2-weighted information from the added-up sums.
#
# Covariates are standardised by their mean and standard deviation over all
# rows (from the chunks' pooled moments), as in the in-memory fit.

# Builds a chunk's rows of standardised covariates on the event times of
# all chunks (one stratum; the sums are of z, centre 0), the positions the
# residuals need (first and last event time in (start, stop], own event
# time), and the chunk's cluster codes; drops the frame it came from.
chunk_lc_build <- function(env, args) {
  r <- env$fr$rows
  Z <- sweep(sweep(r$X, 2L, args$center), 2L, args$scale, "/")
  ts <- args$event_times$time
  id <- env$fr$id
  env$rows <- rows_data(r$start, r$stop, r$event, Z, cluster = id, center = numeric(ncol(Z)),
                        event_times = args$event_times)
  kev <- match(r$stop, ts)
  kev[is.na(kev) | r$event <= 0] <- 0L
  cluster <- match(id, unique(id))
  env$resid <- list(Z = Z, lo = findInterval(r$start, ts) + 1L, hi = findInterval(r$stop, ts),
                    kev = kev, event = r$event, cluster = cluster, K = max(cluster))
  rm("fr", envir = env)
  list(n = 1)
}

# Worker side of a round: the chunk's sums of each fitted time j (row j of
# args$beta) over its event times args$a[j]..args$b[j], one fitted time
# after the other (the positions, the same in every chunk, are dropped so
# that the sums add up).
chunk_lc_sums <- function(env, args) {
  s <- lc_window_sums(env$rows, args$a, args$b, args$beta)
  s[setdiff(names(s), c("fit", "time"))]
}

# Worker side of the variance round: for each fitted time j, the
# cross-products of the chunk's clusters' kernel-weighted Lin-Wei residuals
# (LL) and of their event parts (EE), p x p x J, from the global hazard
# increments and risk-set means over j's event times (args$hazard,
# args$zbar, args$tw stacked as in chunk_lc_sums).
chunk_lc_resid <- function(env, args) {
  s <- env$resid
  T <- length(env$rows$times)
  p <- ncol(s$Z)
  J <- nrow(args$beta)
  LL <- EE <- array(0, c(p, p, J))
  at <- 0L
  for (j in seq_len(J)) {
    k <- args$a[j]:args$b[j]
    i <- at + seq_along(k)
    at <- at + length(k)
    tw <- hz <- numeric(T)
    zbar <- matrix(0, T, p)
    tw[k] <- args$tw[i]
    hz[k] <- args$hazard[i]
    zbar[k, ] <- args$zbar[i, , drop = FALSE]
    r <- lc_residuals_cpp(s$Z, args$beta[j, ], tw, hz, zbar, s$lo, s$hi, s$kev, s$event,
                          s$cluster, s$K)
    LL[, , j] <- crossprod(r$linwei)
    EE[, , j] <- crossprod(r$event)
  }
  list(LL = LL, EE = EE)
}

# One round of sums: the fits `idx` at the coefficients G[idx, ] over
# their ranges; the added-up sums, stacked (fit idx[1]'s range first).
chunk_lc_eval <- function(job, fits, idx, G, what) {
  a <- vapply(fits[idx], `[[`, integer(1), "a")
  b <- vapply(fits[idx], `[[`, integer(1), "b")
  chunk_round(job, chunk_lc_sums, list(beta = G[idx, , drop = FALSE], a = a, b = b), what = what)
}

# Matrix j of a p x p x J array.
slice3 <- function(A, j) matrix(A[, , j], dim(A)[1L], dim(A)[2L])

# Kernel-weighted log likelihood, score and information of the fits
# `fits` from their stacked sums, with the weights w of each fit (squared
# for the model variance's middle term): list(loglik (J), score (J x p),
# information (p x p x J)).
fits_terms <- function(S, fits, square = FALSE) {
  len <- vapply(fits, function(f) f$b - f$a + 1L, integer(1))
  w <- unlist(lapply(fits, `[[`, "w"), use.names = FALSE)
  S$fit <- rep.int(seq_along(fits), len)
  lc_window_terms(S, if (square) w^2 else w, length(fits))
}

# The local fits `fits` (each list(a, b, w, kd): event-time positions a..b,
# the kernel weights over them and the kernel-weighted event count) from
# the rows of `start`: each runs the compiled iteration of the in-memory
# local fits (newton_start_cpp with the local identification rule), and
# each round evaluates the terms of all running fits from the sums of the
# chunks at the coefficients their iterations ask for.  Returns
# list(coefficients (J x p), active, converged, iterations, rounds).
chunk_lc_newton <- function(job, fits, start, control, label, progress) {
  J <- length(fits)
  nw <- lapply(seq_len(J), function(j)
    newton_start_cpp(start[j, ], control$maxit, control$tol, fits[[j]]$kd, lc_info_tol, lc_runaway))
  G <- start
  round <- 0L
  nx <- lapply(nw, newton_next_cpp)
  while (length(idx <- which(!vapply(nx, is.null, logical(1))))) {
    round <- round + 1L
    for (j in idx) G[j, ] <- nx[[j]]
    S <- chunk_lc_eval(job, fits, idx, G, sprintf("%s, round %d", label, round))
    tms <- fits_terms(S, fits[idx])
    for (k in seq_along(idx))
      newton_feed_terms_cpp(nw[[idx[k]]], tms$loglik[k], tms$score[k, ], slice3(tms$information, k))
    nx <- lapply(nw, newton_next_cpp)
    progress(message = sprintf("%s, round %d: %d of %d fits running", label, round,
                               sum(!vapply(nx, is.null, logical(1))), J))
  }
  res <- lapply(nw, newton_result_cpp)
  pick <- function(f) do.call(rbind, lapply(res, `[[`, f))
  list(coefficients = pick("coefficients"), active = pick("active"),
       converged = vapply(res, `[[`, logical(1), "converged"),
       iterations = vapply(res, `[[`, integer(1), "iterations"), rounds = round)
}

# The starts of the in-memory path (lc_path()): each fitted time starts
# from the estimates of the one before, a coefficient that one does not
# identify from where it began.
chain_starts <- function(G, active, start) {
  S <- G
  g <- start
  for (j in seq_len(nrow(G))) {
    S[j, ] <- g
    g <- ifelse(active[j, ], G[j, ], g)
  }
  S
}

# The local fits, all started from `start`; then the fits with a
# coefficient they do not identify (frozen where it began) are fitted again
# from the start the in-memory path gives them (chain_starts()), until
# those starts no longer change: the frozen values are then those of the
# in-memory fit.  The estimates of the identified coefficients do not
# depend on where they start.
chunk_lc_path <- function(job, fits, start, control, progress) {
  J <- length(fits)
  used <- matrix(start, J, length(start), byrow = TRUE)
  path <- chunk_lc_newton(job, fits, used, control, "local fits", progress)
  for (pass in 2:6) {
    S <- chain_starts(path$coefficients, path$active, start)
    redo <- which(vapply(seq_len(J), function(j) {
      f <- !path$active[j, ]
      any(f) && any(S[j, f] != used[j, f])
    }, logical(1)))
    if (!length(redo)) break
    used[redo, ] <- S[redo, ]
    again <- chunk_lc_newton(job, fits[redo], S[redo, , drop = FALSE], control,
                             sprintf("local fits, pass %d", pass), progress)
    for (f in c("coefficients", "active")) path[[f]][redo, ] <- again[[f]]
    for (f in c("converged", "iterations")) path[[f]][redo] <- again[[f]]
    path$rounds <- path$rounds + again$rounds
  }
  path
}

# The fits of a chunked local fit at `times`: per fitted time its kernel
# weights over the event times where they are positive (a..b), and kd =
# sum_k K_k d_k.
chunk_lc_windows <- function(kernel, times, bandwidth, ax, d) {
  win <- lc_window_weights(kernel, times, bandwidth, ax)
  end <- cumsum(win$hi - win$lo + 1L)
  lapply(seq_along(times), function(j) {
    w <- win$w[(end[j] - (win$hi[j] - win$lo[j])):end[j]]
    list(a = win$lo[j], b = win$hi[j], w = w, kd = sum(w * d[win$lo[j]:win$hi[j]]))
  })
}

# A fit's range widened to the event times `near` (whose baseline hazard
# it gives), with weight 0 there.
widen <- function(f, near) {
  if (!length(near)) return(f)
  a <- min(f$a, near)
  b <- max(f$b, near)
  w <- numeric(b - a + 1L)
  w[(f$a:f$b) - a + 1L] <- f$w
  list(a = a, b = b, w = w, kd = f$kd)
}

# Pointwise variances (standardised scale) of the active coefficients of
# the local fits, from the added-up sums at the estimates and the chunks'
# residual cross-products (see lc_variances()): J x p matrices robust,
# model, eventpart.
chunk_lc_variances <- function(S, fits, active, rr, K) {
  J <- length(fits)
  p <- ncol(active)
  out <- lapply(c(robust = 1, model = 2, eventpart = 3), function(i) matrix(NA_real_, J, p))
  tm <- fits_terms(S, fits)
  B <- fits_terms(S, fits, square = TRUE)$information
  for (j in seq_len(J)) {
    a <- which(active[j, ])
    if (!length(a)) next
    sub <- function(M) slice3(M, j)[a, a, drop = FALSE]
    sw <- sandwich_cpp(solve(sub(tm$information)), sub(rr$LL), sub(rr$EE), tm$score[j, a], K, sub(B))
    out$robust[j, a] <- diag(sw$linwei)
    out$model[j, a] <- diag(sw$model)
    out$eventpart[j, a] <- diag(sw$eventpart)
  }
  out
}

# lc_fit() of data in chunks (see lc_fit()); `cl` is the call, whose `id`
# names a column of the chunks.
chunk_lc_fit <- function(src, formula, cl, bandwidth, kernel, se, range, at, control, init) {
  job <- chunk_job(src)
  on.exit(chunk_cleanup(job), add = TRUE)
  if (identical(bandwidth, "cv"))
    arg_stop("bandwidth", "\"cv\" is not available with data in chunks: give the half-width")
  if (control$s0shift != 0)
    arg_stop("control", "s0shift must be 0 for formula fits (it applies to dense designs only)")
  fr <- chunk_rows_frames(job, formula, cl)
  job <- fr$job
  has <- Reduce(`|`, lapply(fr$st, `[[`, "has"))
  if (has[["strata"]]) arg_stop("formula", "lc_fit does not take strata() yet")
  if (has[["offset"]]) arg_stop("formula", "lc_fit does not take offset() yet")
  if (has[["weights"]]) arg_stop("weights", "lc_fit does not take case weights yet")
  if (has[["cluster"]]) arg_stop("cluster", "lc_fit does not take clusters other than the subjects (id) yet")
  nm <- fr$names
  p <- length(nm)
  mo <- fr$moments
  check_pooled_covariates(mo$cross, nm)
  center <- mo$mean
  scale <- sqrt(diag(mo$cross) / (mo$n - 1))
  et <- fr$event_times
  grid <- et$time
  if (length(grid) < 2L) arg_stop("formula", "the data need at least two distinct event times")
  chunk_round(job, chunk_lc_build, list(center = center, scale = scale, event_times = et),
              what = "rows")
  T <- length(grid)
  ax <- list(grid = grid, gi = seq_len(T), et = data.frame(time = grid))
  times <- lc_fit_times(at, range, grid, kernel)
  bandwidth <- lc_check_bandwidth(bandwidth, kernel, times, ax)
  if (!is.null(init)) check_numeric(init, "init", p)
  progress <- progressr::progressor(steps = 2L * control$maxit + 3L)

  # the constant-coefficient fit: weight 1 at every event time
  d <- chunk_lc_eval(job, list(list(a = 1L, b = T)), 1L, matrix(0, 1L, p), "event counts")$n_event
  whole <- list(list(a = 1L, b = T, w = rep(1, T), kd = sum(d)))
  constant <- chunk_lc_newton(job, whole, matrix(0, 1L, p), control, "constant fit", progress)
  start <- if (is.null(init)) constant$coefficients[1L, ] else as.numeric(init) * scale

  fits <- chunk_lc_windows(kernel, times, bandwidth, ax, d)
  path <- chunk_lc_path(job, fits, start, control, progress)
  G <- path$coefficients

  # at the estimates: the sums over each window and over the event times
  # nearest to its fitted time (their baseline hazard)
  near <- lc_nearest(grid, times)
  fits <- lapply(seq_along(fits), function(j) widen(fits[[j]], which(near == j)))
  stk <- chunk_lc_eval(job, fits, seq_along(fits), G, "at the estimates")
  haz <- stk$n_event / stk$S0
  rr <- chunk_round(job, chunk_lc_resid,
                    list(beta = G, a = vapply(fits, `[[`, integer(1), "a"),
                         b = vapply(fits, `[[`, integer(1), "b"),
                         tw = unlist(lapply(fits, `[[`, "w")), hazard = ifelse(stk$S0 > 0, haz, 0),
                         zbar = stk$S1 / ifelse(stk$S0 > 0, stk$S0, 1)),
                    what = "residuals")
  progress(message = "variances")
  var <- chunk_lc_variances(stk, fits, path$active, rr, fr$K)
  # each event time's hazard at the fit of its nearest fitted time
  off <- c(0L, cumsum(vapply(fits, function(f) f$b - f$a + 1L, integer(1))))
  hazard <- haz[off[near] + seq_len(T) - vapply(fits, `[[`, integer(1), "a")[near] + 1L]

  unstd <- function(m) `dimnames<-`(sweep(m, 2L, scale, "/"), list(NULL, nm))
  beta <- unstd(G)
  beta[!path$active] <- NA
  se_all <- lapply(var, function(v) unstd(sqrt(v)))
  lc_warn_unidentified(path$active, times, nm)
  nc <- lc_warn_not_converged(path$converged, control)
  fit <- list(times = times, coefficients = beta, se = se_all[[se]], se_all = se_all,
              se_type = se, identified = path$active, converged = path$converged,
              not_converged = nc, iterations = path$iterations,
              edge = lc_edge(times, bandwidth, kernel, grid), fitted = rep(TRUE, length(times)),
              kernel = kernel, bandwidth = bandwidth, cv = NULL,
              range = base::range(times), cumbase = lc_cumbase(ax, hazard, times, G, center / scale),
              constant = stats::setNames(constant$coefficients[1L, ] / scale, nm),
              n_subjects = fr$K, n_events = sum(d),
              n_dropped = sum(vapply(fr$st, `[[`, numeric(1), "n_dropped")),
              control = control, call = cl, state = NULL, n_chunks = length(src$items),
              rounds = c(constant = constant$rounds, local = path$rounds))
  class(fit) <- "mirvola_lc"
  fit
}
