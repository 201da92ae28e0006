# Bandwidth choice by cross-validated local partial likelihood.
#
# Subjects are split into folds; for each fold and candidate half-width the
# local fits on the other folds are evaluated at the fold's event times,
# and the fold's own log partial likelihood term at each event time t_k,
#   sum_{events at t_k} z'g(t_k) - d_k log S0_k(g(t_k))   (its own risk set),
# is added up.  Returns data.frame(bandwidth, cv_loglik); NA where a
# candidate leaves fewer than two event times in some window.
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
  for (f in seq_len(folds)) {
    train <- lc_substate(st, fold != f)
    test <- lc_substate(st, fold == f)
    if (is.null(test) || is.null(train)) next
    total <- total + vapply(cands, function(h) lc_cv_fold(train, test, h, kernel, control), 0)
  }
  data.frame(bandwidth = cands, cv_loglik = total)
}

# lc_state of the rows `keep`, or NULL when they hold no event.
lc_substate <- function(st, keep) {
  if (!any(st$event[keep] != 0)) return(NULL)
  lc_state(st$start[keep], st$stop[keep], st$event[keep], st$Z[keep, , drop = FALSE],
           st$cluster[keep])
}

# The held-out log partial likelihood of `test` under the local fits of
# `train` with half-width h at test's event times; NA when a window holds
# fewer than two event times of train.
lc_cv_fold <- function(train, test, h, kernel, control) {
  g <- lc_newton(train, numeric(ncol(train$Z)), rep(1, nrow(train$et)), control)$coefficients
  out <- 0
  for (k in seq_len(nrow(test$et))) {
    t0 <- test$et$time[k]
    tw <- lc_weights(kernel, t0, h, train)
    if (length(unique(train$gi[tw > 0])) < 2L) return(NA_real_)
    lf <- lc_newton(train, g, tw, control)
    g <- lf$coefficients
    one <- numeric(nrow(test$et))
    one[k] <- 1
    out <- out + rows_newton_terms(test$rows, g, time_weight = one, window = c(t0, t0))$loglik
  }
  out
}
