# Proportional means regression of recurrent events with death as a
# terminal event: mean_fit() and its methods.  The fit, its variances and
# the baseline mean come from the compiled mean_fit_cpp (src/meanfit.cpp);
# predictions from mean_predict_cpp.

#' Proportional means regression with a terminal event
#'
#' Fits the model of Ghosh and Lin (2002) for the marginal mean number of
#' recurrent events when death stops them,
#' \deqn{E\{N(t \wedge D) \mid x\} = \mu_0(t) \exp(x'\beta),}
#' N the recurrent events and D the time of death, by inverse probability
#' of censoring weighting.  A subject who died at \eqn{D_j} stays in the
#' risk sets after death with the weight \eqn{\hat G(t-)/\hat G(D_j-)} and
#' no further events, \eqn{\hat G} the Kaplan-Meier estimate of the
#' censoring distribution (from the rows at risk; a censoring tied with an
#' event or a death follows it); alive subjects under observation have
#' weight 1.  The estimating equation is the score of the weighted Cox
#' partial likelihood (Breslow ties),
#' \deqn{U(\beta) = \sum_i \int w_i(t)\{x_i - \bar x(\beta, t)\} dN_i(t),}
#' and \eqn{\hat\mu_0(t) = \sum_{s \le t} dN(s) / S_0(\hat\beta, s)} is the
#' baseline mean at covariates zero.
#'
#' The robust variance is the sandwich of the subjects' influence terms,
#' including the term from estimating \eqn{\hat G} (the censoring
#' martingales), as mets::recreg computes it: `var`.  `var_naive` leaves
#' that term out.  The baseline mean's standard errors (at `se_times`)
#' come from the same influence terms (with the coefficients' and the
#' censoring weights' terms).  Without deaths the weights are all 1 and the
#' fit is the Lin, Wei, Yang and Ying (2000) proportional means fit, the
#' Andersen-Gill coefficients with their robust variance.
#'
#' @param formula `Surv(start, stop, event) ~ covariates`, the event column
#'   counting recurrent events only (a status 0/1, or counts with `counts =
#'   TRUE`).  No `strata()` terms.
#' @param data a data frame, or data in chunks (a list of data frames, or
#'   paths of .rds or .csv files, each chunk holding whole subjects) fitted
#'   on the workers of the current future plan as [ag_fit()] does; `id`,
#'   `death` and `cens_strata` then name columns of the chunks.  The fit is
#'   that of the data put together, without `score_residuals`; predict()
#'   then gives the baseline's `se_times` only.
#' @param id the subject identifier (a variable of `data`, unquoted or as a
#'   string, or a vector).
#' @param death the death indicator, a variable of `data`: 1 on the row that
#'   ends in the subject's death, 0 otherwise.  Missing: nobody dies.  Refused
#'   (class `mirvola_error_data`, fields `argument`, `subject`, `row`,
#'   `reason`) when not 0/1, when a subject dies twice, or when a death is
#'   not on the subject's last row.
#' @param cens_strata optional variable of `data`: the censoring
#'   distribution is estimated by Kaplan-Meier within its levels (as
#'   mets::recreg's `cens.model = ~strata(...)`); a row is at risk of
#'   censoring in its own level, a subject is censored in the level of its
#'   last row and a death is weighted by the censoring distribution of the
#'   level of its row.
#' @param subset,na.action as in [ag_fit()].
#' @param control [mirvola_control()] settings of the Newton iteration.
#' @param init starting values of the coefficients (default 0).
#' @param counts `TRUE`: the event column counts events (see [ag_fit()]).
#' @param timefix merge times equal up to rounding (see [ag_fit()]).
#' @param se_times times at which the baseline mean's standard error is
#'   computed (default: the event times, or 100 of them spread by their
#'   quantiles when there are more).
#' @param conf.int level of the baseline mean's limits (log scale).
#' @return An object of class `mirvola_mean`: `coefficients`, `var`
#'   (robust), `var_naive`, `information`, `baseline` (data frame `time`,
#'   `mean` at every event time), `baseline_se` (data frame `time`, `mean`,
#'   `std.err`, `lower`, `upper` at `se_times`), `score_residuals` (the
#'   subjects' influence terms before the inverse information), counts
#'   (`n`, `n_subjects`, `n_events`, `n_deaths`, `n_censored`),
#'   `iterations`, `converged` and what predict() needs.  Methods: coef,
#'   vcov (`type = "robust"` or `"naive"`), print, summary, confint, tidy,
#'   glance, predict, plot.
#' @references Ghosh, D. and Lin, D. Y. (2002). Marginal regression models
#'   for recurrent and terminal events. Statistica Sinica 12, 663-688.
#'
#'   Lin, D. Y., Wei, L. J., Yang, I. and Ying, Z. (2000). Semiparametric
#'   regression for the mean and rate functions of recurrent events.
#'   JRSS B 62, 711-730.
#' @examples
#' d <- sim_recurrent(300, beta = 0.5, theta = 1, death_rate = 0.2, censor_rate = 0.1, seed = 1)
#' fit <- mean_fit(Surv(start, stop, event) ~ x1, data = d, id = id, death = death)
#' fit
#' predict(fit, data.frame(x1 = c(0, 1)), times = c(1, 2))
#' @export
mean_fit <- function(formula, data, id, death, cens_strata, subset, na.action,
                     control = mirvola_control(), init = NULL, counts = FALSE, timefix = TRUE,
                     se_times = NULL, conf.int = 0.95) {
  cl <- match.call()
  check_flag(timefix, "timefix")
  check_flag(counts, "counts")
  check_number(conf.int, "conf.int", lower = 0, upper = 1, lower_open = TRUE)
  control <- as_control(control)
  cl$counts <- if (counts) TRUE
  cl$timefix <- if (!timefix) FALSE
  if (!is.null(se_times)) {
    check_numeric(se_times, "se_times")
    se_times <- sort(unique(as.double(se_times)))
  }
  if (!missing(data) && is_chunked(data)) {
    if (missing(id)) arg_stop("id", "is missing: name the subject column of the chunks")
    r <- chunk_mean_fit(chunk_source(data), formula, cl, control, init, se_times)
    return(mean_result(r, cl, conf.int, control))
  }
  if (missing(id)) arg_stop("id", "is missing: give the subject id of every row")
  if (inherits(formula, "formula") &&
      length(attr(terms(formula, specials = "tt", data = if (!missing(data)) data), "specials")$tt))
    arg_stop("formula", "has tt() terms, which mean_fit does not support")
  fr <- rows_frame(formula, cl, parent.frame(), timefix)
  rows <- fr$rows
  if (!is.null(fr$strata)) arg_stop("formula", "has strata(), which mean_fit does not support")
  if (!is.null(fr$cluster))
    arg_stop("formula", "has cluster() naming other units than the subjects; mean_fit's ",
             "robust variance is over the subjects given by id")
  if (!is.null(fr$offset)) arg_stop("formula", "has an offset, which mean_fit does not support")
  n <- length(rows$stop)
  if (!any(rows$event > 0))
    stop_classed(arg_stop("formula", "the data have no events (every row is censored)"),
                 "mirvola_no_events_error", argument = "formula")
  idv <- as.character(fr$id)
  death <- if (is.null(fr$death)) numeric(n)
           else check_death(fr$death, rows$start, rows$stop, idv, fr$row_labels)
  cstrat <- rep(1L, n)
  cens_levels <- NULL
  if (!is.null(fr$cens_strata)) {
    cs <- fr$cens_strata
    if (is.data.frame(cs) || is.matrix(cs)) arg_stop("cens_strata", "must be one variable")
    g <- group_codes(if (is.factor(cs)) droplevels(cs) else cs)
    cstrat <- g$code
    cens_levels <- g$labels
  }
  p <- ncol(rows$X)
  nm <- colnames(rows$X)
  if (p == 0L) arg_stop("formula", "has no covariates: use mcf(death = ) for the marginal mean alone")
  init <- if (is.null(init)) numeric(p) else {
    check_numeric(init, "init", len = p)
    as.double(init)
  }
  times <- rows$times
  if (is.null(se_times))
    se_times <- if (length(times) <= 100L) times
                else unique(stats::quantile(times, seq(0, 1, length.out = 100L), type = 1, names = FALSE))
  r <- mean_fit_cpp(rows, death, cstrat, init, control$maxit, control$tol, TRUE, se_times)
  r$newton <- newton_named(r$newton, nm)
  dimnames(r$psi) <- list(rows$cluster_labels, nm)
  mean_result(c(r, list(n = n, n_subjects = length(rows$cluster_labels), cens_levels = cens_levels,
                        n_dropped = length(fr$na.action), x_terms = fr$x_terms, xlevels = fr$xlevels,
                        contrasts = fr$contrasts, rows = list(rows), death = list(death),
                        cstrat = list(cstrat), na.action = list(fr$na.action),
                        time_unit = list(fr$time_unit))),
              cl, conf.int, control)
}

# The mean_fit() object from the compiled fit's pieces `r` (mean_fit_cpp()
# or chunk_mean_fit(), with the counts and terms of the data; the rows,
# death flags and censoring strata of data in memory, wrapped in lists).
mean_result <- function(r, cl, conf.int, control) {
  f <- r$newton
  nm <- names(f$coefficients)
  newton_warnings(f, "mean_fit", control)
  name2 <- function(m) `dimnames<-`(m, list(nm, nm))
  se <- data.frame(time = r$se_times, mean = r$se_mean, std.err = r$se)
  se <- cbind(se, marginal_limits(se$mean, se$std.err, conf.int, "log"))
  cov_beta <- r$cov_beta
  colnames(cov_beta) <- nm
  one <- function(x) if (is.null(x)) NULL else x[[1L]]
  structure(list(coefficients = stats::setNames(r$coefficients, nm),
                 var = name2(r$var), var_naive = name2(r$var_naive),
                 information = name2(r$information),
                 baseline = data.frame(time = r$time, mean = r$mean),
                 baseline_se = se, cov_beta = cov_beta, score_residuals = r$psi,
                 n = r$n, n_subjects = r$n_subjects, n_events = r$n_events,
                 n_deaths = r$n_deaths, n_censored = r$n_censored,
                 cens_strata = if (!is.null(r$cens_levels)) as.character(r$cens_levels),
                 iterations = f$iterations, converged = f$converged, conf.int = conf.int,
                 x_terms = r$x_terms, xlevels = r$xlevels, contrasts = r$contrasts,
                 rows = one(r$rows), death = one(r$death), cstrat = one(r$cstrat),
                 n_dropped = r$n_dropped, na.action = one(r$na.action),
                 time_unit = one(r$time_unit), n_chunks = r$n_chunks, call = cl),
            class = "mirvola_mean")
}

#' Methods for proportional means fits
#'
#' @param object,x a [mean_fit()] result.
#' @param type `"robust"` (with the censoring weights' term) or `"naive"`
#'   (without it).
#' @param newdata a data frame with the covariates of the formula (NULL:
#'   the baseline, covariates zero).
#' @param times times at which to predict (default: the baseline's
#'   `se_times`).
#' @param conf.int,conf.level level of the limits.
#' @param exponentiate report exp(coefficient) (rate ratios) in tidy().
#' @param ci draw the limits (plot(), autoplot(): the curves of the rows of
#'   `newdata`, or the baseline, at `times`).
#' @param digits digits to print.
#' @param ... unused.
#' @return predict(): a data frame with `row` (of newdata), `time`, `mean`
#'   (the expected number of events by `time`, \eqn{\hat\mu_0(t)
#'   \exp(x'\hat\beta)}), `std.err` (delta method from the robust
#'   influence terms) and log-scale limits `lower`, `upper`.
#' @name mean_methods
NULL

#' @rdname mean_methods
#' @export
vcov.mirvola_mean <- function(object, type = c("robust", "naive"), ...) {
  type <- match_choice(type, "type", c("robust", "naive"))
  if (type == "robust") object$var else object$var_naive
}

# The coefficient table: estimate, exp, robust SE, naive SE, z, p.
mean_coef_table <- function(x) {
  b <- x$coefficients
  s <- sqrt(diag(x$var))
  cbind(coef = b, `exp(coef)` = exp(b), `robust se` = s, `naive se` = sqrt(diag(x$var_naive)),
        z = b / s, p = 2 * stats::pnorm(-abs(b / s)))
}

#' @rdname mean_methods
#' @export
print.mirvola_mean <- function(x, digits = max(3L, getOption("digits") - 3L), ...) {
  cat("Proportional means model with death as a terminal event (censoring weights)\n")
  cat("Call: ", deparse1(x$call), "\n\n", sep = "")
  stats::printCoefmat(mean_coef_table(x), digits = digits, P.values = TRUE, has.Pvalue = TRUE)
  cat(sprintf("\n%d subjects, %s events, %d deaths, %d censored%s\n", x$n_subjects,
              format(x$n_events), x$n_deaths, x$n_censored,
              if (x$n_dropped) sprintf(" (%d rows dropped for missing values)", x$n_dropped) else ""))
  invisible(x)
}

#' @rdname mean_methods
#' @export
summary.mirvola_mean <- function(object, conf.int = 0.95, ...) {
  ci <- stats::confint(object, level = conf.int)
  structure(list(call = object$call, coefficients = mean_coef_table(object),
                 conf.int = cbind(`exp(coef)` = exp(object$coefficients),
                                  lower = exp(ci[, 1]), upper = exp(ci[, 2])),
                 level = conf.int, n_subjects = object$n_subjects, n_events = object$n_events,
                 n_deaths = object$n_deaths, n_censored = object$n_censored,
                 converged = object$converged, iterations = object$iterations),
            class = "summary.mirvola_mean")
}

#' @export
print.summary.mirvola_mean <- function(x, digits = max(3L, getOption("digits") - 3L), ...) {
  cat("Proportional means model with death as a terminal event (censoring weights)\n")
  cat("Call: ", deparse1(x$call), "\n\n", sep = "")
  stats::printCoefmat(x$coefficients, digits = digits, P.values = TRUE, has.Pvalue = TRUE)
  cat(sprintf("\nRate ratios with %g%% limits (robust):\n", 100 * x$level))
  print(signif(x$conf.int, digits))
  cat(sprintf("\n%d subjects, %s events, %d deaths, %d censored; %s in %d iterations\n",
              x$n_subjects, format(x$n_events), x$n_deaths, x$n_censored,
              if (x$converged) "converged" else "not converged", x$iterations))
  invisible(x)
}

#' @rdname mean_methods
#' @method tidy mirvola_mean
#' @export
tidy.mirvola_mean <- function(x, exponentiate = FALSE, conf.int = FALSE, conf.level = 0.95, ...) {
  b <- x$coefficients
  s <- sqrt(diag(x$var))
  out <- data.frame(term = names(b), estimate = unname(b), std.error = unname(s),
                    naive.se = unname(sqrt(diag(x$var_naive))), statistic = unname(b / s),
                    p.value = unname(2 * stats::pnorm(-abs(b / s))), stringsAsFactors = FALSE)
  tidy_coefs(out, if (conf.int) stats::confint(x, level = conf.level), exponentiate)
}

#' @rdname mean_methods
#' @method glance mirvola_mean
#' @export
glance.mirvola_mean <- function(x, ...) {
  b <- x$coefficients
  wald <- drop(crossprod(b, solve(x$var, b)))
  tidy_table(data.frame(n = x$n, nevent = x$n_events, n.subjects = x$n_subjects,
                        n.deaths = x$n_deaths, n.censored = x$n_censored,
                        statistic.wald = wald,
                        p.value.wald = stats::pchisq(wald, length(b), lower.tail = FALSE),
                        nobs = x$n, iterations = x$iterations, converged = x$converged,
                        row.names = NULL))
}

# The covariate matrix of newdata as in the fit (NULL: one row of zeros).
mean_newx <- function(fit, newdata) {
  p <- length(fit$coefficients)
  if (is.null(newdata)) return(matrix(0, 1L, p, dimnames = list(NULL, names(fit$coefficients))))
  if (!is.data.frame(newdata)) arg_stop("newdata", "must be a data frame")
  tt <- stats::delete.response(fit$x_terms)
  mf <- tryCatch(stats::model.frame(tt, newdata, xlev = fit$xlevels, na.action = stats::na.pass),
                 error = function(e) arg_stop("newdata", "lacks covariates of the fit: ", conditionMessage(e)))
  X <- stats::model.matrix(tt, mf, contrasts.arg = fit$contrasts)
  X <- X[, colnames(X) != "(Intercept)", drop = FALSE]
  if (!identical(colnames(X), names(fit$coefficients)))
    arg_stop("newdata", "does not give the fit's covariates")
  if (anyNA(X)) arg_stop("newdata", "has missing covariate values")
  X
}

#' @rdname mean_methods
#' @export
predict.mirvola_mean <- function(object, newdata = NULL, times = NULL, conf.int = object$conf.int, ...) {
  check_number(conf.int, "conf.int", lower = 0, upper = 1, lower_open = TRUE)
  X <- mean_newx(object, newdata)
  if (is.null(times)) {
    bs <- object$baseline_se
    cb <- object$cov_beta
  } else {
    check_numeric(times, "times")
    if (is.null(object$rows))
      mirvola_stop(paste0("'times' other than the fit's se_times need the rows of the fit, which a fit of ",
                          "data in chunks does not keep; refit with se_times = the times wanted"),
                   "argument", argument = "times", class = "mirvola_error_chunked_unsupported")
    times <- sort(unique(as.double(times)))
    r <- mean_fit_cpp(object$rows, object$death, object$cstrat, unname(object$coefficients), 1L, 1e-9,
                      FALSE, times)
    bs <- data.frame(time = times, mean = r$se_mean, std.err = r$se)
    cb <- r$cov_beta
  }
  pr <- mean_predict_cpp(bs$mean, bs$std.err, cb, object$var, unname(object$coefficients), X)
  q <- nrow(X)
  out <- data.frame(row = rep(seq_len(q), times = length(bs$time)),
                    time = rep(bs$time, each = q), mean = as.vector(pr$mean),
                    std.err = as.vector(pr$std_err))
  out <- out[order(out$row, out$time), ]
  rownames(out) <- NULL
  cbind(out, marginal_limits(out$mean, out$std.err, conf.int, "log"))
}

#' @rdname mean_methods
#' @export
plot.mirvola_mean <- function(x, newdata = NULL, times = NULL, ci = TRUE, ...) {
  draw_step_parts(mean_curve_parts(x, newdata, times, ci), ...)
  invisible(x)
}

#' @rdname mean_methods
#' @exportS3Method ggplot2::autoplot
autoplot.mirvola_mean <- function(object, newdata = NULL, times = NULL, ci = TRUE, ...) {
  need_ggplot2()
  gg_step_parts(mean_curve_parts(object, newdata, times, ci))
}

# The expected number of events by time for the rows of newdata (the
# baseline without), with their limits, as step parts.
mean_curve_parts <- function(x, newdata, times, ci) {
  check_flag(ci, "ci")
  pr <- stats::predict(x, newdata, times)
  d <- steps_from(factor(pr$row), pr$time, pr$mean, pr$lower, pr$upper)
  title <- if (is.null(newdata)) "Baseline mean number of events (covariates 0)"
           else "Expected number of events by time"
  step_parts(d, time_label(time_unit_of(x)), "expected number of events", title,
             group_title = "row of newdata",
             ci_label = if (ci) sprintf("%g%% limits", 100 * x$conf.int))
}
