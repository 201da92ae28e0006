# Sandwich variance of the stacked estimating equations of the
# constant-coefficient two-component fit.
#
# The shares and the risk split are functions of the cycle's coefficients
# and baselines theta = (beta1, beta2, dL1, dL2); each component's refit
# solves its share-weighted Cox score, which profiles in Breslow increments
# g1, g2 of its own.  At the fixed point of the cycles the estimates solve
# all these equations together, U(theta, g) = 0, where U adds up one term
# per subject of each sample (s2_stacked_cpp).  Then
#   V = A^-1 M A^-T,  A = dU / d(theta, g),  M = sum of the outer products
#   of the per-subject terms,
# the M-estimation sandwich (Stefanski and Boos 2002), which carries the
# estimation of the shares and of the split through A.

# Blocks of the full parameter (and equation) vector (beta1, beta2, dL1,
# dL2, g1, g2) for p covariates and T grid intervals.
s2_stacked_blocks <- function(p, nT) {
  len <- c(p, p, nT, nT, nT, nT)
  at <- cumsum(c(0, len))
  stats::setNames(lapply(1:6, function(k) at[k] + seq_len(len[k])),
                  c("b1", "b2", "dL1", "dL2", "g1", "g2"))
}

# The free parameters and the equations that determine them, as columns of
# two maps from the full vectors: the full parameter is L theta_free, the
# equations E' U.  Separate components: the score increments g_k are the
# cycle's dL_k.  same_beta: one coefficient vector, fitted by the summed
# score: `stratified` (continuous time, separate baselines) the two
# components' scores, each with its own g_k = dL_k; otherwise the pooled
# score with one score baseline over both risk sets.  same_base: one cycle
# baseline from the summed Breslow equations; with separate coefficients
# each score keeps its own g_k.  Only increments of grid intervals where
# someone is at risk are free (`at1`, `at2`; the fit holds the others at 0),
# and `fixed2` marks component 2's increments the cycle clears.
s2_stacked_maps <- function(p, nT, same_beta, same_base, at1, at2, fixed2, stratified = FALSE) {
  ix <- s2_stacked_blocks(p, nT)
  q <- length(unlist(ix))
  unit <- function(rows) { v <- numeric(q); v[rows] <- 1; v }
  both <- at1 | at2
  beta <- if (same_beta) lapply(seq_len(p), function(j) unit(c(ix$b1[j], ix$b2[j])))
          else lapply(c(ix$b1, ix$b2), unit)
  tied <- same_beta == same_base || stratified  # the score baselines are the cycle's
  cycle <- function(extra) {
    if (same_base) return(lapply(which(both), function(t) unit(c(ix$dL1[t], ix$dL2[t],
                                                                 if (extra) c(ix$g1[t], ix$g2[t])))))
    c(lapply(which(at1), function(t) unit(c(ix$dL1[t], if (extra) ix$g1[t]))),
      lapply(which(at2 & !fixed2), function(t) unit(c(ix$dL2[t], if (extra) ix$g2[t]))))
  }
  score <- if (tied) list()
           else if (same_beta) lapply(which(both), function(t) unit(c(ix$g1[t], ix$g2[t])))
           else c(lapply(which(at1), function(t) unit(ix$g1[t])),
                  lapply(which(at2), function(t) unit(ix$g2[t])))
  list(L = do.call(cbind, c(beta, cycle(tied), score)),
       E = do.call(cbind, c(beta, cycle(FALSE), score)))
}

# The stacked sandwich of a constant-coefficient fit `fit` on samples `s`
# with settings `set`, at the fit's coefficients, cycle baselines and score
# baselines (fit$score_base).  A comes from forward differences of E'U
# along each column of L (step 1e-6 of the parameter's size); the sandwich
# itself (s2_stacked_var_cpp) from A and the per-subject terms at the
# estimates: one term per subject of the cohort when the event sample's ids
# are among the risk sample's (its event and risk terms added up, as the
# bootstrap draws them together), else each sample's terms on their own.
# Returns the 2p x 2p variance of the coefficients, all NA (with a warning)
# when A is singular.  Time-varying fits: s2_stacked_varying().
s2_stacked_sandwich <- function(s, fit, set) {
  if (set$tv) return(s2_stacked_varying(s, fit, set))
  p <- s$p
  nT <- s$nT
  exact <- s2_continuous(s, set)
  s0 <- set$control$s0shift
  ix <- s2_stacked_blocks(p, nT)
  dL1 <- diff(c(0, fit$component1$cumbase$cumhaz))
  dL2 <- diff(c(0, fit$component2$cumbase$cumhaz))
  g <- fit$score_base
  theta <- c(fit$component1$coefficients, fit$component2$coefficients, dL1, dL2, g[[1]], g[[2]])
  tm <- s$records
  none <- numeric(0)
  stacked <- function(L, h, E, per_unit) {
    s2_stacked_cpp(theta, L, h, E, s$Xsub, s$X, s$shareAll, s$share1, s$dNsub, s$resolved,
                   s$eventPt, s$switchPt, if (exact) matrix(0, 0, 0) else s$Y,
                   tm$breaks %||% none, tm$entry_risk %||% none, tm$exit_risk %||% none,
                   tm$entry_event %||% none, tm$first_event %||% none, s0, exact, per_unit)
  }
  q <- length(theta)
  at <- stacked(matrix(0, q, 0), none, matrix(0, q, 0), per_unit = TRUE)
  maps <- s2_stacked_maps(p, nT, set$same_beta, set$same_base, drop(at$r1) > 0, drop(at$r2) > 0,
                          fixed2 = !exact & seq_len(nT) == 1L, stratified = s2_stratified(s, set))
  L <- maps$L
  E <- maps$E
  h <- s2_stacked_steps(theta, L, 2L * p, c(dL1, dL2))
  A <- stacked(L, h, E, per_unit = FALSE)$jacobian
  s2_stacked_finish(s, A, at, E, L[c(ix$b1, ix$b2), , drop = FALSE])
}

# Forward-difference steps along the columns of the parameter map L: 1e-6
# of the parameter's size, at least 1e-6 of 0.1 for the first `n_beta`
# entries of theta (coefficients) and of the mean positive increment `dL`
# for the rest.
s2_stacked_steps <- function(theta, L, n_beta, dL) {
  size <- abs(drop(crossprod(L, theta)) / colSums(L))
  base <- mean(dL[dL > 0])
  if (!is.finite(base)) base <- 1
  floor <- drop(crossprod(L, c(rep(0.1, n_beta), rep(base, length(theta) - n_beta)))) / colSums(L)
  1e-6 * pmax(size, floor)
}

# The sandwich from the reduced Jacobian A, the per-subject terms `at`
# (event, risk) and the equation map E, with the subjects paired through
# the samples' ids as the bootstrap pairs its draws (s2_stacked_var_cpp);
# Lb maps the free parameters to the coefficients.  All NA, with a warning,
# when A is singular.
s2_stacked_finish <- function(s, A, at, E, Lb) {
  link <- if (!is.null(s$id_event) && !is.null(s$id_risk)) match(s$id_event, s$id_risk)
  if (is.null(link) || anyNA(link)) link <- integer(0)
  out <- s2_stacked_var_cpp(A, at$event, at$risk, E, as.integer(link), Lb)
  if (out$singular)
    mirvola_warning(paste0("s2_fit: the stacked estimating equations are singular at the estimates; ",
                           "no stacked sandwich"), "identifiability")
  out$var
}

# The stacked sandwich of a time-varying fit `fit` in continuous time on
# samples `s` with settings `set`: the local score of each component at each
# fitted interval and the cycle's Breslow equations, with the shares and the
# risk split as functions of all the coefficients and increments
# (s2_stacked_varying_cpp, which also profiles out the local scores' own
# Breslow increments).  The free parameters are the coefficients of the
# fitted intervals (the intervals outside a component's range carry the
# nearest fitted interval's) and the increments of the intervals where
# someone is at risk (one shared increment per interval with same_base).
# same_beta: one curve for both components, fitted at the union of the
# ranges, by the sum of the components' local scores (separate baselines)
# or by the pooled local score (same_base); each free coefficient then
# moves both components' values.  Returns the 2pT x 2pT variance of the curves in the
# order of as.vector(coef(fit)) (component 1's covariates, then component
# 2's, each over the T intervals).
s2_stacked_varying <- function(s, fit, set) {
  p <- s$p
  nT <- s$nT
  tm <- s$records
  B <- lapply(s2_components(fit), function(x) t(unname(x$coefficients)))  # p x T
  dL <- lapply(s2_components(fit), function(x) diff(c(0, x$cumbase$cumhaz)))
  theta <- c(as.vector(B[[1]]), as.vector(B[[2]]), dL[[1]], dL[[2]])
  q <- length(theta)
  ranges <- list(seq(set$p1[1], set$p1[2]), seq(set$p2[1], set$p2[2]))
  stacked <- function(L, h, E, per_unit) {
    s2_stacked_varying_cpp(theta, L, h, E, s$Xsub, s$X, s$shareAll, s$share1, s$dNsub,
                           s$resolved, s$eventPt, tm$breaks, tm$entry_risk, tm$exit_risk,
                           tm$entry_event, tm$first_event, set$kernel, ranges[[1]], ranges[[2]],
                           set$control$s0shift, set$same_beta, set$same_base, per_unit)
  }
  none <- matrix(0, q, 0)
  at <- stacked(none, numeric(0), none, per_unit = TRUE)
  unit <- function(rows) { v <- numeric(q); v[rows] <- 1; v }
  # theta positions of coefficient j of components k at intervals t
  pos <- function(k, j, t) outer((k - 1L) * p * nT, (t - 1L) * p + j, `+`)
  # the local fits: per component, or one of both at the union of the ranges
  fits <- if (set$same_beta) list(list(k = 1:2, at = sort(union(ranges[[1]], ranges[[2]]))))
          else list(list(k = 1L, at = ranges[[1]]), list(k = 2L, at = ranges[[2]]))
  beta_L <- beta_E <- list()
  for (f in fits) {
    owner <- s2_interval_owner(f$at, nT)
    for (t in f$at) for (j in seq_len(p)) {
      beta_L[[length(beta_L) + 1L]] <- unit(pos(f$k, j, which(owner == t)))
      beta_E[[length(beta_E) + 1L]] <- unit(pos(if (set$same_base) f$k[1] else f$k, j, t))
    }
  }
  inc <- function(k, t) 2L * p * nT + (k - 1L) * nT + t
  at1 <- drop(at$r1) > 0
  at2 <- drop(at$r2) > 0
  base <- if (set$same_base) lapply(which(at1 | at2), function(t) unit(c(inc(1, t), inc(2, t))))
          else c(lapply(which(at1), function(t) unit(inc(1, t))),
                 lapply(which(at2), function(t) unit(inc(2, t))))
  L <- do.call(cbind, c(beta_L, base))
  E <- do.call(cbind, c(beta_E, base))
  A <- stacked(L, s2_stacked_steps(theta, L, 2L * p * nT, unlist(dL)), E, per_unit = FALSE)$jacobian
  order <- unlist(lapply(1:2, function(k) lapply(seq_len(p), function(j) pos(k, j, seq_len(nT)))))
  s2_stacked_finish(s, A, at, E, L[order, , drop = FALSE])
}

# Per grid interval 1..nT, the fitted interval (of the increasing `fitted`)
# whose coefficients it carries: itself when fitted, the first fitted one
# before them and the last after them; NA in a gap between fitted intervals
# (the cycle leaves those at their starting values).
s2_interval_owner <- function(fitted, nT) {
  t <- seq_len(nT)
  owner <- ifelse(t %in% fitted, t, NA_integer_)
  owner[t < min(fitted)] <- min(fitted)
  owner[t > max(fitted)] <- max(fitted)
  owner
}
