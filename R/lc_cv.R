# Bandwidth choice by cross-validated local partial likelihood.
#
# Subjects are split into folds; for each fold and candidate half-width the
# local fits on the other folds are evaluated at the fold's event times,
# and the fold's own log partial likelihood term at each event time t_k
# (its own risk set, Breslow's or Efron's ties as the fit) at the local
# estimate g(t_k) is added up.  Returns data.frame(bandwidth, cv_loglik); NA where a
# candidate leaves fewer than two event times in some window.  Progress:
# one step per fold and candidate.
lc_cv <- function(st, kernel, cv, control) {
  if (kernel == "gridbox")
    arg_stop("bandwidth", "\"cv\" needs a kernel in time units, not \"gridbox\"")
  if (!is.list(cv) || length(setdiff(names(cv), c("bandwidths", "folds"))))
    arg_stop("cv", "must be a list with elements bandwidths and folds")
  span <- diff(range(st$grid))
  cands <- cv$bandwidths %||% exp(seq(log(span / 20), log(span / 2), length.out = 8L))
  check_numeric(cands, "cv$bandwidths")
  if (any(cands <= 0)) arg_stop("cv$bandwidths", "must be positive")
  folds <- cv$folds %||% 5L
  check_number(folds, "cv$folds", lower = 2, upper = st$n_clusters, whole = TRUE)
  fold <- (st$cluster - 1L) %% folds + 1L
  total <- numeric(length(cands))
  progress <- progressr::progressor(steps = folds * length(cands))
  for (f in seq_len(folds)) {
    train <- lc_substate(st, fold != f)
    test <- lc_substate(st, fold == f)
    total <- total + vapply(seq_along(cands), function(i) {
      v <- if (is.null(test) || is.null(train)) 0 else lc_cv_fold(train, test, cands[i], kernel, control)
      progress(sprintf("bandwidth cross-validation: fold %d of %d, half-width %d of %d",
                       f, folds, i, length(cands)))
      v
    }, 0)
  }
  data.frame(bandwidth = cands, cv_loglik = total)
}

# lc_state of the rows `keep`, or NULL when they hold no event.
lc_substate <- function(st, keep) {
  if (!any(st$event[keep] != 0)) return(NULL)
  lc_state(st$start[keep], st$stop[keep], st$event[keep], st$Z[keep, , drop = FALSE],
           st$cluster[keep], efron = isTRUE(st$efron))
}

# The held-out log partial likelihood of `test` under the local fits of
# `train` with half-width h at test's event times (fitted along them in
# order, from train's constant fit), from test's own window sums at each
# of its event times, each with weight 1.  NA when a window holds
# fewer than two event times of train.
lc_cv_fold <- function(train, test, h, kernel, control) {
  g <- lc_newton(train, numeric(ncol(train$Z)), rep(1, nrow(train$et)), control)$coefficients
  t0 <- test$et$time
  win <- lc_window_weights(kernel, t0, rep(h, length(t0)), train)
  if (anyNA(win$lo) || any(win$hi - win$lo < 1L)) return(NA_real_)
  fits <- lc_fits(train, win, g, control, variances = FALSE)
  k <- seq_along(t0)
  efron <- isTRUE(test$efron)
  s <- lc_window_sums(test$rows, k, k, fits$coefficients, efron)
  sum(lc_window_terms(s, rep(1, length(k)), length(k), efron)$loglik)
}
