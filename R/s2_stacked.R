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
# score with one score baseline over both risk sets.  same_base: one cycle
# baseline from the summed Breslow equations; with separate coefficients
# each score keeps its own g_k.  Only increments of grid intervals where
# someone is at risk are free (`at1`, `at2`; the fit holds the others at 0),
# and `fixed2` marks component 2's increments the cycle clears.
s2_stacked_maps <- function(p, nT, same_beta, same_base, at1, at2, fixed2) {
  ix <- s2_stacked_blocks(p, nT)
  q <- length(unlist(ix))
  unit <- function(rows) { v <- numeric(q); v[rows] <- 1; v }
  both <- at1 | at2
  beta <- if (same_beta) lapply(seq_len(p), function(j) unit(c(ix$b1[j], ix$b2[j])))
          else lapply(c(ix$b1, ix$b2), unit)
  tied <- same_beta == same_base  # the score baselines are the cycle's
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
# when A is singular.
s2_stacked_sandwich <- function(s, fit, set) {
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
                          fixed2 = !exact & seq_len(nT) == 1L)
  L <- maps$L
  E <- maps$E
  size <- abs(drop(crossprod(L, theta)) / colSums(L))
  base <- mean(c(dL1, dL2)[c(dL1, dL2) > 0])
  if (!is.finite(base)) base <- 1
  floor <- drop(crossprod(L, c(rep(0.1, 2L * p), rep(base, 4L * nT)))) / colSums(L)
  A <- stacked(L, 1e-6 * pmax(size, floor), E, per_unit = FALSE)$jacobian
  link <- if (!is.null(s$id_event) && !is.null(s$id_risk)) match(s$id_event, s$id_risk)
  if (is.null(link) || anyNA(link)) link <- integer(0)
  out <- s2_stacked_var_cpp(A, at$event, at$risk, E, as.integer(link),
                            L[c(ix$b1, ix$b2), , drop = FALSE])
  if (out$singular)
    warning("s2_fit: the stacked estimating equations are singular at the estimates; ",
            "no stacked sandwich", call. = FALSE)
  out$var
}
