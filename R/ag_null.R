# The null model of ag_fit(): `~ 1` or `~ offset(o)` (with strata() and
# cluster() as usual), no coefficients to estimate.  As coxph, the log
# partial likelihood at the offset alone is both the null and the fitted
# one, and the baseline, residuals and predictions are those of the
# offset.

# A fit with no coefficients from the rows frame `fr` (rows with a 0-column
# X): the engine's log likelihood and hazard at beta of length 0.
ag_fit_null <- function(fr, cl, ties, control, se) {
  rows <- fr$rows
  if (!any(rows$event > 0)) arg_stop("formula", "the data have no events")
  if (control$s0shift != 0) arg_stop("control", "s0shift applies to fits of dense designs only")
  beta <- stats::setNames(numeric(0), character(0))
  ll <- rows_newton_terms(rows, beta, ties)$loglik
  hz <- rows_hazard(rows, beta, ties)
  nsub <- length(unique(fr$id))
  ncl <- length(rows$cluster_labels)
  V <- matrix(0, 0L, 0L)
  off <- fr$offset
  lp <- if (is.null(off)) rep(0, length(rows$stop)) else off - mean(off)
  y <- structure(cbind(start = rows$start, stop = rows$stop, status = rows$event),
                 type = "counting", class = "Surv")
  fit <- list(coefficients = beta, var = V, var_linwei = V, var_model = V, var_eventpart = V,
              se_type = se, loglik = c(null = ll, fit = ll), score = beta,
              iterations = 0L, halvings = 0L, converged = TRUE, infinite = logical(0),
              n = length(rows$stop), n_events = sum(rows$event), n_subjects = nsub,
              n_clusters = ncl,
              n_dropped = length(fr$na.action), ties = ties, means = numeric(0),
              linear.predictors = lp,
              cumbase = data.frame(strata = hz$stratum, time = hz$time, hazard = hz$hazard,
                                   cumhaz = hz$cumhaz),
              y = y, strata = fr$strata,
              weights = fr$weights, offset = off, id = fr$id, cluster = fr$cluster, terms = fr$terms,
              formula = fr$formula, call = cl, xlevels = fr$xlevels, predvars = fr$predvars,
              contrasts = fr$contrasts, assign = integer(0), na.action = fr$na.action,
              control = control, timefix = fr$timefix, frame_env = fr$env)
  class(fit) <- "mirvola_ag"
  fit
}
