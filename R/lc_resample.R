# Multiplier bootstrap of the kernel-weighted score process: the test of
# constancy and the simultaneous bands of lc_fit().
#
# At a fitted time t, b(t) - beta(t) ~ A(t)^-1 sum_i L_i(t), L_i the
# subject's Lin-Wei residual of the kernel-weighted score (with
# compensator); for the constant fit b - beta ~ A^-1 sum_i L_i.  With
# multipliers G_i ~ N(0, 1), the same for a subject at every t,
#   b*(t) = A(t)^-1 sum_i G_i L_i(t),   b* = A^-1 sum_i G_i L_i
# reproduce the joint law of these processes over t (Lin, Fleming & Wei
# 1994; Tian, Zucker & Wei 2005; Martinussen & Scheike 2006, ch. 6).

#' Test whether time-varying coefficients are constant
#'
#' For each covariate, tests H0: \eqn{\beta(t)} is constant, with the
#' statistic \eqn{\sup_t |\hat\beta(t) - \hat\beta| / \mathrm{se}(t)} over
#' the interior fitted times of an [lc_fit()] fit (the edge regions, with
#' one-sided windows, are left out), where \eqn{\hat\beta} is the
#' constant-coefficient estimate and se the robust pointwise standard
#' error (of the bias-corrected fits when the fit's intervals are, see
#' [lc_fit()]).  Its null distribution comes from a multiplier bootstrap of the
#' score process: every subject's kernel-weighted Lin-Wei score residuals
#' at all fitted times and its residual in the constant fit are multiplied
#' by one standard normal draw, which reproduces the joint law of
#' \eqn{\hat\beta(t) - \hat\beta} over t under H0 (Tian, Zucker and Wei
#' 2005; Martinussen and Scheike 2006).  The p-value is (1 + #{T* >= T}) /
#' (B + 1).
#'
#' A covariate that the local fits do not identify (too few events or too
#' little spread of the covariate in the window) at more than
#' `max_unidentified` of the fitted times gets no test: its statistic and
#' p-value are NA, with a warning of class `mirvola_unidentified_covariate`
#' (fields `terms` and `share`, the share of fitted times where each is not
#' identified).  The supremum over the remaining times would describe a
#' part of follow-up only, and its resampled law is unreliable there.
#'
#' @param fit an [lc_fit()] fit of a formula (not of a dense design).
#' @param B number of multiplier replicates, at least 100.
#' @param seed seed of the multipliers (the global random number stream is
#'   left as it was); `NULL` draws from the current stream.  With a seed,
#'   the replicates are kept with the fit, and the simultaneous bands
#'   (`plot(fit, bands = "simultaneous")`, `simultaneous_bands()`) with the
#'   same `B` and `seed` reuse them.  Progress is reported through
#'   \pkg{progressr}.
#' @param max_unidentified the largest share of the fitted times at which a
#'   covariate may be unidentified and still be tested (between 0 and 1).
#' @return A data frame with one row per covariate: `term`, `statistic`,
#'   `p.value`, `n.times` (interior times used), `unidentified` (share of
#'   the fitted times where the covariate is not identified) and `method`.
#' @seealso [lc_fit()], [plot.mirvola_lc()] for the simultaneous bands from
#'   the same resampling.
#' @examples
#' fit <- lc_fit(Surv(tstart, tstop, status) ~ treat + inherit,
#'               data = survival::cgd, id = id, bandwidth = 80)
#' constancy_test(fit, B = 200, seed = 1)
#' @export
constancy_test <- function(fit, B = 1000L, seed = NULL, max_unidentified = 0.1) {
  check_number(max_unidentified, "max_unidentified", lower = 0, upper = 1)
  mb <- lc_multipliers(fit, B, seed)
  b <- fit$coefficients
  se <- fit$se_all$robust
  share <- colMeans(!fit$identified)
  untested <- share > max_unidentified
  if (any(untested))
    mirvola_warning(
      sprintf("constancy_test: no test of %s, not identified at %s of the fitted times (more than %s%%)",
              paste0("'", colnames(b)[untested], "'", collapse = ", "),
              paste0(format(100 * share[untested], digits = 2), "%", collapse = ", "),
              format(100 * max_unidentified)),
      "identifiability", class = "mirvola_unidentified_covariate", terms = colnames(b)[untested],
      share = share[untested])
  out <- lapply(seq_len(ncol(b)), function(j) {
    ok <- !fit$edge & !is.na(b[, j]) & !is.na(se[, j])
    if (untested[j]) return(data.frame(statistic = NA_real_, p.value = NA_real_, n.times = sum(ok)))
    if (!any(ok)) return(data.frame(statistic = NA_real_, p.value = NA_real_, n.times = 0L))
    stat <- max(abs(b[ok, j] - fit$constant[[j]]) / se[ok, j])
    dev <- abs(mb$star[, ok, j, drop = FALSE][, , 1L] - mb$constant[, j]) /
      rep(se[ok, j], each = B)
    star <- apply(matrix(dev, B), 1L, max)
    data.frame(statistic = stat, p.value = (1 + sum(star >= stat)) / (B + 1), n.times = sum(ok))
  })
  out <- cbind(term = colnames(b), do.call(rbind, out), stringsAsFactors = FALSE)
  out$unidentified <- unname(share)
  out$method <- sprintf("sup |b(t) - b| / se(t), multiplier bootstrap of the score process (B = %d)",
                        as.integer(B))
  out
}

# Simultaneous limits over the interior fitted times: b(t) +- c se(t), c
# the `level` quantile of sup_t |b*(t)| / se(t) (robust se).  Returns
# list(limits = T x p x 2 array (NA off the interior), critical = p).
simultaneous_bands <- function(fit, level = 0.95, B = 1000L, seed = 1L) {
  check_number(level, "level", lower = 0, upper = 1, lower_open = TRUE)
  mb <- lc_multipliers(fit, B, seed)
  b <- fit$coefficients
  se <- fit$se_all$robust
  lim <- array(NA_real_, c(dim(b), 2L), list(format(fit$times), colnames(b), c("lower", "upper")))
  crit <- stats::setNames(rep(NA_real_, ncol(b)), colnames(b))
  for (j in seq_len(ncol(b))) {
    ok <- !fit$edge & !is.na(b[, j]) & !is.na(se[, j])
    if (!any(ok)) next
    dev <- abs(matrix(mb$star[, ok, j], B)) / rep(se[ok, j], each = B)
    crit[j] <- stats::quantile(apply(dev, 1L, max), level, names = FALSE)
    lim[ok, j, ] <- b[ok, j] + outer(se[ok, j] * crit[j], c(-1, 1))
  }
  list(limits = lim, critical = crit)
}

# Multiplier replicates on the original scale: star (B x T x p; NA where a
# coefficient is not identified; of the bias-corrected fits when the fit's
# intervals are) and constant (B x p), formed over the
# fitted times in blocks (lc_blocks()), with progress after each.  Drawn
# with a seed, they are kept in the fit's cache (the last B and seed), so
# that constancy_test() and the simultaneous bands with the same B and seed
# share them.
lc_multipliers <- function(fit, B, seed) {
  if (inherits(fit, "mirvola_lc") && !is.null(fit$n_chunks))
    arg_stop("fit", "is a fit of data in chunks, which keeps no per-subject score residuals: ",
             "fit the data in memory for the multiplier bootstrap")
  if (!inherits(fit, "mirvola_lc") || is.null(fit$state))
    arg_stop("fit", "must be an lc_fit() fit of a formula (fits of dense designs have no score process)")
  check_number(B, "B", lower = 100, upper = 1e6, whole = TRUE)
  if (!is.null(seed)) check_number(seed, "seed", whole = TRUE)
  cache <- fit$cache
  key <- if (!is.null(seed)) paste(B, seed)
  if (is.environment(cache) && !is.null(key) && identical(cache$multiplier_key, key))
    return(cache$multipliers)
  s <- fit$state
  st <- s$data
  nt <- length(fit$times)
  p <- ncol(st$Z)
  G <- with_seed(seed, matrix(stats::rnorm(st$n_clusters * B), st$n_clusters, B))
  win <- lc_window_weights(fit$kernel, fit$times, fit$bandwidth, st)
  blocks <- lc_blocks(nt)
  progress <- progressr::progressor(steps = length(blocks) + 1L)
  star <- array(NA_real_, c(B, nt, p))
  corrected <- identical(fit$interval, "bias-corrected")
  for (k in blocks) {
    star[, k, ] <- if (corrected) {
      lc_corrected(st, fit$times[k], fit$bandwidth[k], fit$kernel, s$start, fit$control, G)$star
    } else {
      lc_multipliers_cpp(st$rows, st$cluster, st$n_clusters, lc_window_subset(win, k),
                         s$coefficients[k, , drop = FALSE], s$active[k, , drop = FALSE], G,
                         isTRUE(st$efron))
    }
    progress(sprintf("multiplier bootstrap: %d of %d fitted times", k[length(k)], nt))
  }
  # the constant fit: one window of weight 1 over all event times
  nT <- nrow(st$et)
  const <- lc_multipliers_cpp(st$rows, st$cluster, st$n_clusters, list(lo = 1L, hi = nT, w = rep(1, nT)),
                              matrix(s$constant$coefficients, 1L), matrix(TRUE, 1L, p), G,
                              isTRUE(st$efron))
  const <- matrix(const, B, p)
  progress("multiplier bootstrap: constant fit")
  out <- list(star = star / rep(s$scale, each = B * nt), constant = const / rep(s$scale, each = B))
  if (is.environment(cache) && !is.null(key)) {
    cache$multiplier_key <- key
    cache$multipliers <- out
  }
  out
}

# The value of `expr` drawn with the random number stream set to `seed`;
# the global stream is restored afterwards.  seed = NULL: the current stream.
with_seed <- function(seed, expr) {
  if (is.null(seed)) return(expr)
  keeping_random_seed({
    set.seed(seed)
    expr
  })
}
