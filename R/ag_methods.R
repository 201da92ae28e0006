# Methods of the constant-coefficient fit.

# Title, call, and the numbers of subjects, events and dropped rows.
fit_header <- function(x, title = NULL) {
  if (!is.null(title)) cat(title, "\n", sep = "")
  cat("Call:\n")
  print(x$call)
  cat("\n", x$n_subjects, " subjects, ", x$n_events, " events", sep = "")
  if (isTRUE(x$n_dropped > 0)) cat(" (", x$n_dropped, " rows dropped because of missing values)", sep = "")
  cat("\n\n")
}

# The line printed for a fit without coefficients (`~ 1`, `~ offset(o)`).
null_note <- function(x, digits) {
  cat("Null model (no coefficients): log partial likelihood", format(x$loglik[[2L]], digits = digits + 3L), "\n")
  invisible(x)
}

# A line naming the estimates that run off to infinity ("" when none).
infinite_note <- function(infinite) {
  if (!any(infinite %||% FALSE)) return("")
  sprintf("NOT converged: the estimate of %s runs off to infinity (monotone likelihood); no z or p\n",
          paste0("'", names(which(infinite)), "'", collapse = ", "))
}

ag_var <- function(object, type) fit_variance(object, type)

#' Methods for constant-coefficient fits
#'
#' Print, summarise and extract results from an [ag_fit()] fit.
#'
#' `summary()` gives a table with the estimate, its exponential, the
#' model-based (`se(coef)`) and Lin-Wei robust (`robust se`) standard
#' errors (and the event-part one, `event-part se`, when `se` names it), and
#' z and p from the variance named by `se` (by default the fit's own choice,
#' normally Lin-Wei); each column is labelled by the variance it comes from.
#' `nobs()` is the number of events, as for `survival::coxph`.
#'
#' `tidy()` and `glance()` follow broom's tidiers of a coxph fit with
#' clusters column for column: `std.error` is the model-based standard
#' error, `robust.se` the Lin-Wei one, and `statistic`, `p.value` and the
#' limits use the fit's variance (`type`).  `glance()` gives, as for coxph,
#' the likelihood-ratio, score, Wald (fit's variance) and robust score tests,
#' the R-squared, the concordance, `logLik`, `AIC`, `BIC` and the number of
#' rows (`n`, `nobs`), then the number of subjects, the Newton steps, the
#' convergence flag and the variance type.  `augment()` adds `.fitted` and
#' `.se.fit` ([predict.mirvola_ag()]) and, for the fit's own rows, `.resid`
#' ([residuals.mirvola_ag()]).
#'
#' @param object,x a `mirvola_ag` fit.
#' @param se,type which variance to use: `"linwei"` (cluster-robust),
#'   `"model"` (inverse information) or `"eventpart"` (the routine's
#'   event-part sandwich).  Defaults to the fit's `se_type`.
#' @param parm coefficients (names or positions); all by default.
#' @param level confidence level.
#' @param conf.int logical: add confidence limits to the `tidy()` table.
#' @param conf.level confidence level of `tidy()`.
#' @param digits significant digits to print.
#' @param ... not used.
#' @return `summary()`: an object of class `summary.mirvola_ag` with the
#'   coefficient table `coefficients` and the variance `se_type`;
#'   `vcov()`: a p x p matrix; `confint()`: a p x 2 matrix; `nobs()`: the
#'   number of events; `tidy()`: a tibble (a data frame when tibble is not
#'   installed) with `term`, `estimate`, `std.error`, `robust.se`,
#'   `statistic`, `p.value` (and `conf.low`, `conf.high`); `glance()`: a
#'   one-row tibble (or data frame); `augment()`: `data`
#'   (or `newdata`) with the added columns.
#' @examples
#' fit <- ag_fit(Surv(tstart, tstop, status) ~ treat + steroids,
#'               data = survival::cgd, id = id)
#' summary(fit)
#' summary(fit, se = "model")
#' vcov(fit, type = "eventpart")
#' tidy(fit, conf.int = TRUE)
#' glance(fit)
#' head(augment(fit))
#' @name ag_methods
NULL

#' @rdname ag_methods
#' @export
print.mirvola_ag <- function(x, digits = max(3L, getOption("digits") - 3L), ...) {
  fit_header(x)
  if (!length(x$coefficients)) {
    return(null_note(x, digits))
  }
  tab <- summary(x)$coefficients
  col <- variance_column(x, x$se_type)
  stats::printCoefmat(tab[, c("coef", "exp(coef)", col, "z", "Pr(>|z|)"), drop = FALSE],
                      digits = digits, P.values = TRUE, has.Pvalue = TRUE, cs.ind = 1:3,
                      tst.ind = 4L, signif.stars = FALSE)
  cat("\n", col, ": ", variance_label(x, x$se_type), "\n", sep = "")
  if (!x$converged) cat("Not converged in", x$iterations, "Newton steps\n")
  cat(infinite_note(x$infinite))
  invisible(x)
}

#' @rdname ag_methods
#' @export
summary.mirvola_ag <- function(object, se = object$se_type, ...) {
  se <- variance_type(object, se, "se")
  b <- object$coefficients
  shown <- union(c("model", "linwei"), se)
  columns <- vapply(shown, variance_column, "", fit = object)
  ses <- vapply(shown, function(t) sqrt(diag(fit_variance(object, t))), b)
  ses <- matrix(ses, length(b), length(shown), dimnames = list(names(b), unname(columns)))
  s <- sqrt(diag(fit_variance(object, se)))
  z <- b / s
  # no test for an estimate running off to infinity
  z[names(b) %in% names(which(object$infinite %||% logical()))] <- NA
  tab <- cbind(coef = b, `exp(coef)` = exp(b), ses, z = z, `Pr(>|z|)` = 2 * pnorm(-abs(z)))
  lr <- 2 * unname(diff(object$loglik))
  structure(list(call = object$call, coefficients = tab, se_type = se,
                 se_column = columns[[se]],
                 se_labels = stats::setNames(vapply(shown, variance_label, "", fit = object), columns),
                 n_subjects = object$n_subjects, n_events = object$n_events,
                 n_dropped = object$n_dropped, loglik = object$loglik,
                 lr_test = c(statistic = lr, df = sum(!is.na(b)),
                             p.value = stats::pchisq(lr, sum(!is.na(b)), lower.tail = FALSE)),
                 iterations = object$iterations, converged = object$converged,
                 infinite = object$infinite),
            class = "summary.mirvola_ag")
}

#' @rdname ag_methods
#' @export
print.summary.mirvola_ag <- function(x, digits = max(3L, getOption("digits") - 3L), ...) {
  fit_header(x, "Andersen-Gill fit with constant coefficients")
  k <- ncol(x$coefficients)
  if (!nrow(x$coefficients)) {
    return(null_note(x, digits))
  }
  stats::printCoefmat(x$coefficients, digits = digits, P.values = TRUE, has.Pvalue = TRUE,
                      cs.ind = 1:(k - 2L), tst.ind = k - 1L, signif.legend = FALSE)
  cat("\n")
  for (col in names(x$se_labels)) cat("'", col, "': ", x$se_labels[[col]], "\n", sep = "")
  cat("z and p use '", x$se_column, "'.\n", sep = "")
  ll <- unname(x$loglik)
  cat(sprintf("Log partial likelihood %.4f (null %.4f); likelihood ratio %.2f on %d df, p = %.3g\n",
              ll[2], ll[1], x$lr_test[["statistic"]],
              as.integer(x$lr_test[["df"]]), x$lr_test[["p.value"]]))
  if (any(x$infinite %||% FALSE)) cat(infinite_note(x$infinite))
  else cat(if (x$converged) "Converged in" else "NOT converged after", x$iterations, "Newton steps\n")
  invisible(x)
}

#' @rdname ag_methods
#' @export
vcov.mirvola_ag <- function(object, type = object$se_type, ...) fit_variance(object, type)

#' @rdname ag_methods
#' @export
confint.mirvola_ag <- function(object, parm, level = 0.95, type = object$se_type, ...) {
  b <- object$coefficients
  if (missing(parm)) parm <- names(b)
  else if (is.numeric(parm)) parm <- names(b)[parm]
  if (anyNA(parm) || !all(parm %in% names(b))) arg_stop("parm", "names unknown coefficients")
  check_number(level, "level", lower = 0, upper = 1, lower_open = TRUE)
  s <- sqrt(diag(fit_variance(object, type)))[match(parm, names(b))]
  q <- qnorm((1 + level) / 2)
  ci <- cbind(b[parm] - q * s, b[parm] + q * s)
  pct <- paste(format(100 * c((1 - level) / 2, (1 + level) / 2), trim = TRUE, scientific = FALSE,
                      digits = 3), "%")
  dimnames(ci) <- list(parm, pct)
  ci
}

#' @rdname ag_methods
#' @export
nobs.mirvola_ag <- function(object, ...) object$n_events

#' @rdname ag_methods
#' @param exponentiate logical: report exp(estimate) and exp(limits).
#' @method tidy mirvola_ag
#' @export
tidy.mirvola_ag <- function(x, exponentiate = FALSE, conf.int = FALSE, conf.level = 0.95,
                            type = x$se_type, ...) {
  b <- x$coefficients
  s <- sqrt(diag(fit_variance(x, type)))
  out <- data.frame(term = names(b), estimate = unname(b),
                    std.error = unname(sqrt(diag(fit_variance(x, "model")))),
                    robust.se = unname(sqrt(diag(fit_variance(x, "linwei")))),
                    statistic = unname(b / s), p.value = unname(2 * pnorm(-abs(b / s))),
                    stringsAsFactors = FALSE)
  tidy_coefs(out, if (conf.int) confint(x, level = conf.level, type = type), exponentiate)
}

#' @rdname ag_methods
#' @method glance mirvola_ag
#' @export
glance.mirvola_ag <- function(x, ...) {
  ll <- unname(x$loglik)
  p <- length(x$coefficients)
  n <- x$n %||% NA_integer_
  lr <- 2 * (ll[2] - ll[1])
  b <- x$coefficients
  # a null model (no coefficients) has no tests and no concordance
  rows <- p > 0 && !is.null(x[["y"]])
  wald <- if (p) drop(crossprod(b, solve(x$var, b))) else NA_real_
  tests <- if (rows) null_score_tests(x) else c(score = NA_real_, robust = NA_real_)
  conc <- if (rows) fit_concordance(x) else c(NA_real_, NA_real_)
  pval <- function(stat) stats::pchisq(stat, p, lower.tail = FALSE)
  tidy_table(data.frame(n = n, nevent = x$n_events,
             statistic.log = lr, p.value.log = pval(lr),
             statistic.sc = tests[["score"]], p.value.sc = pval(tests[["score"]]),
             statistic.wald = wald, p.value.wald = pval(wald),
             statistic.robust = tests[["robust"]], p.value.robust = pval(tests[["robust"]]),
             r.squared = 1 - exp(-lr / n), r.squared.max = 1 - exp(2 * ll[1] / n),
             concordance = conc[1], std.error.concordance = conc[2],
             logLik = ll[2], AIC = -2 * ll[2] + 2 * p, BIC = -2 * ll[2] + log(x$n_events) * p,
             nobs = n, n.subjects = x$n_subjects, iterations = x$iterations,
             converged = x$converged, se.type = x$se_type, row.names = NULL))
}

# Score tests of beta = 0 from the rows (rows_score_test_cpp): the
# model-based one and the robust one with the subjects as clusters (as
# coxph's).
null_score_tests <- function(fit) {
  rows <- fit_rows(fit)
  r <- rows_score_test_cpp(rows$engine, identical(fit$ties, "efron"))
  c(score = r$score, robust = r$robust)
}

# Concordance of the linear predictor with the event times, as coxph
# reports it: the estimate and its standard error (subjects as clusters),
# from rows_concordance_cpp.
fit_concordance <- function(fit) {
  rows <- fit_rows(fit)
  lp <- drop(rows$x %*% fit$coefficients) + (rows$offset %||% 0)
  r <- rows_concordance_cpp(rows$engine, as.double(lp))
  c(r$concordance, r$std_err)
}

#' @rdname ag_methods
#' @param data the data frame to add columns to (by default the model
#'   frame of the fit).
#' @param newdata a data frame of new rows (then no residuals).
#' @param type.predict,type.residuals types for [predict.mirvola_ag()] and
#'   [residuals.mirvola_ag()].
#' @method augment mirvola_ag
#' @export
augment.mirvola_ag <- function(x, data = NULL, newdata = NULL, type.predict = "lp",
                               type.residuals = "martingale", ...) {
  if (!is.null(newdata)) {
    p <- stats::predict(x, newdata, type = type.predict, se.fit = TRUE)
    return(cbind(newdata, .fitted = p$fit, .se.fit = p$se.fit))
  }
  if (is.null(data)) data <- stats::model.frame(x)
  p <- stats::predict(x, type = type.predict, se.fit = TRUE)
  if (nrow(data) != length(p$fit))
    arg_stop("data", "must have the ", length(p$fit), " rows of the fit, not ", nrow(data))
  cbind(data, .fitted = p$fit, .se.fit = p$se.fit,
        .resid = stats::residuals(x, type = type.residuals))
}

#' Plot the cumulative baseline intensity of a fit
#'
#' Draws the cumulative baseline intensity (Breslow estimate) of an
#' [ag_fit()] fit as a step function of time, one curve per stratum, with a
#' legend naming the strata.
#'
#' @param x a `mirvola_ag` fit.
#' @param time_unit unit of the time axis, as in "time (days)": by default
#'   the unit of difftime start and stop columns of the data ("years of
#'   age" for visit designs), otherwise "time units".
#' @param xlab,ylab,main axis labels and title (`xlab` by default from
#'   `time_unit`).
#' @param ... further arguments to [graphics::plot()].
#' @return `x`, invisibly.
#' @examples
#' fit <- ag_fit(Surv(tstart, tstop, status) ~ treat, data = survival::cgd, id = id)
#' plot(fit, time_unit = "days")
#' @export
plot.mirvola_ag <- function(x, time_unit = NULL, xlab = NULL, ylab = "cumulative baseline intensity",
                            main = NULL, ...) {
  parts <- ag_baseline_parts(x, time_unit)
  parts$xlab <- xlab %||% parts$xlab
  parts$ylab <- ylab
  parts$title <- main %||% parts$title
  draw_step_parts(parts, ...)
  invisible(x)
}

# The cumulative baseline(s) of an ag fit as step parts.
ag_baseline_parts <- function(x, time_unit) {
  step_parts(ag_baseline_long(x), time_label(time_unit_of(x, time_unit)),
             "cumulative baseline intensity", "Cumulative baseline intensity (Breslow)",
             group_title = "stratum")
}
