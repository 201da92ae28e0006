# Methods of the constant-coefficient fit.

se_labels <- c(linwei = "Lin-Wei cluster-robust variance (subjects as clusters)",
               model = "model-based variance (inverse information)",
               eventpart = "event-part sandwich (event part of the score only, no compensator)")

# Title, call, and the numbers of subjects, events and dropped rows.
fit_header <- function(x, title = NULL) {
  if (!is.null(title)) cat(title, "\n", sep = "")
  cat("Call:\n")
  print(x$call)
  cat("\n", x$n_subjects, " subjects, ", x$n_events, " events", sep = "")
  if (isTRUE(x$n_dropped > 0)) cat(" (", x$n_dropped, " rows dropped because of missing values)", sep = "")
  cat("\n\n")
}

# A line naming the estimates that run off to infinity ("" when none).
infinite_note <- function(infinite) {
  if (!any(infinite)) return("")
  sprintf("NOT converged: the estimate of %s runs off to infinity (monotone likelihood); no z or p\n",
          paste0("'", names(which(infinite)), "'", collapse = ", "))
}

ag_var <- function(object, type) {
  type <- match.arg(type, c("linwei", "model", "eventpart"))
  object[[paste0("var_", type)]]
}

#' Methods for constant-coefficient fits
#'
#' Print, summarise and extract results from an [ag_fit()] fit.
#'
#' `summary()` gives a table with the estimate, its exponential, the robust
#' and the model-based standard errors, and z and p from the variance named
#' by `se` (by default the fit's own choice, normally Lin-Wei); it says
#' which one it used.  `nobs()` is the number of events, as for
#' `survival::coxph`.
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
#'   number of events; `tidy()`: a data frame with `term`, `estimate`,
#'   `std.error`, `robust.se`, `model.se`, `statistic`, `p.value` (and
#'   `conf.low`, `conf.high`); `glance()`: a one-row data frame with the
#'   numbers of subjects and events, the log partial likelihood, the
#'   likelihood-ratio statistic, the Newton steps and the convergence flag.
#' @examples
#' fit <- ag_fit(Surv(tstart, tstop, status) ~ treat + steroids,
#'               data = survival::cgd, id = id)
#' summary(fit)
#' summary(fit, se = "model")
#' vcov(fit, type = "eventpart")
#' tidy(fit, conf.int = TRUE)
#' glance(fit)
#' @name ag_methods
NULL

#' @rdname ag_methods
#' @export
print.mirvola_ag <- function(x, digits = max(3L, getOption("digits") - 3L), ...) {
  fit_header(x)
  tab <- summary(x)$coefficients
  stats::printCoefmat(tab[, c("coef", "exp(coef)", "robust se", "z", "Pr(>|z|)"), drop = FALSE],
                      digits = digits, P.values = TRUE, has.Pvalue = TRUE, cs.ind = 1:3,
                      tst.ind = 4L, signif.stars = FALSE)
  cat("\nrobust se: ", se_labels[[x$se_type]], "\n", sep = "")
  if (!x$converged) cat("Not converged in", x$iterations, "Newton steps\n")
  cat(infinite_note(x$infinite))
  invisible(x)
}

#' @rdname ag_methods
#' @export
summary.mirvola_ag <- function(object, se = object$se_type, ...) {
  se <- match.arg(se, c("linwei", "model", "eventpart"))
  b <- object$coefficients
  robust_type <- if (se == "eventpart") "eventpart" else "linwei"
  s_rob <- sqrt(diag(ag_var(object, robust_type)))
  s_mod <- sqrt(diag(object$var_model))
  s <- sqrt(diag(ag_var(object, se)))
  z <- b / s
  # no test for an estimate running off to infinity
  z[names(b) %in% names(which(object$infinite))] <- NA
  tab <- cbind(coef = b, `exp(coef)` = exp(b), `robust se` = s_rob, `model se` = s_mod,
               z = z, `Pr(>|z|)` = 2 * pnorm(-abs(z)))
  lr <- 2 * unname(diff(object$loglik))
  structure(list(call = object$call, coefficients = tab, se_type = se,
                 robust_type = robust_type,
                 n_subjects = object$n_subjects, n_events = object$n_events,
                 n_dropped = object$n_dropped, loglik = object$loglik,
                 lr_test = c(statistic = lr, df = length(b),
                             p.value = stats::pchisq(lr, length(b), lower.tail = FALSE)),
                 iterations = object$iterations, converged = object$converged,
                 infinite = object$infinite),
            class = "summary.mirvola_ag")
}

#' @rdname ag_methods
#' @export
print.summary.mirvola_ag <- function(x, digits = max(3L, getOption("digits") - 3L), ...) {
  fit_header(x, "Andersen-Gill fit with constant coefficients")
  stats::printCoefmat(x$coefficients, digits = digits, P.values = TRUE, has.Pvalue = TRUE,
                      cs.ind = 1:4, tst.ind = 5L, signif.legend = FALSE)
  if (x$se_type == x$robust_type) {
    cat("\n'robust se', z and p use the ", se_labels[[x$se_type]], ".\n", sep = "")
  } else {
    cat("\nz and p use the ", se_labels[[x$se_type]], ".\n", sep = "")
    cat("'robust se' is the ", se_labels[[x$robust_type]], ".\n", sep = "")
  }
  cat(sprintf("Log partial likelihood %.4f (null %.4f); likelihood ratio %.2f on %d df, p = %.3g\n",
              x$loglik[["fit"]], x$loglik[["null"]], x$lr_test[["statistic"]],
              as.integer(x$lr_test[["df"]]), x$lr_test[["p.value"]]))
  if (any(x$infinite)) cat(infinite_note(x$infinite))
  else cat(if (x$converged) "Converged in" else "NOT converged after", x$iterations, "Newton steps\n")
  invisible(x)
}

#' @rdname ag_methods
#' @export
vcov.mirvola_ag <- function(object, type = object$se_type, ...) ag_var(object, type)

#' @rdname ag_methods
#' @export
confint.mirvola_ag <- function(object, parm, level = 0.95, type = object$se_type, ...) {
  b <- object$coefficients
  if (missing(parm)) parm <- names(b)
  else if (is.numeric(parm)) parm <- names(b)[parm]
  if (anyNA(parm) || !all(parm %in% names(b))) arg_stop("parm", "names unknown coefficients")
  check_number(level, "level", lower = 0, upper = 1, lower_open = TRUE)
  s <- sqrt(diag(ag_var(object, type)))[parm]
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
#' @method tidy mirvola_ag
#' @export
tidy.mirvola_ag <- function(x, conf.int = FALSE, conf.level = 0.95, type = x$se_type, ...) {
  b <- x$coefficients
  s <- sqrt(diag(ag_var(x, type)))
  out <- data.frame(term = names(b), estimate = unname(b), std.error = unname(s),
                    robust.se = unname(sqrt(diag(x$var_linwei))),
                    model.se = unname(sqrt(diag(x$var_model))),
                    statistic = unname(b / s), p.value = unname(2 * pnorm(-abs(b / s))),
                    stringsAsFactors = FALSE)
  if (conf.int) {
    ci <- confint(x, level = conf.level, type = type)
    out$conf.low <- unname(ci[, 1])
    out$conf.high <- unname(ci[, 2])
  }
  out
}

#' @rdname ag_methods
#' @method glance mirvola_ag
#' @export
glance.mirvola_ag <- function(x, ...) {
  lr <- 2 * unname(diff(x$loglik))
  data.frame(n.subjects = x$n_subjects, n.events = x$n_events, n.dropped = x$n_dropped,
             logLik = x$loglik[["fit"]], statistic.lr = lr,
             p.value.lr = stats::pchisq(lr, length(x$coefficients), lower.tail = FALSE),
             iterations = x$iterations, converged = x$converged, se.type = x$se_type,
             row.names = NULL)
}

#' Plot the cumulative baseline intensity of a fit
#'
#' Draws the cumulative baseline intensity of an [ag_fit()] fit as a step
#' function of time.
#'
#' @param x a `mirvola_ag` fit.
#' @param xlab,ylab,main axis labels and title.
#' @param ... further arguments to [graphics::plot()].
#' @return `x`, invisibly.
#' @examples
#' fit <- ag_fit(Surv(tstart, tstop, status) ~ treat, data = survival::cgd, id = id)
#' plot(fit)
#' @export
plot.mirvola_ag <- function(x, xlab = "time", ylab = "cumulative baseline intensity",
                            main = "Cumulative baseline", ...) {
  step_plot(x$cumbase$time, x$cumbase$cumhaz, xlab = xlab, ylab = ylab, main = main, ...)
  invisible(x)
}

# A right-continuous step curve starting at (0, 0) (or at the first time,
# when times are not positive).
step_plot <- function(time, cumhaz, ...) {
  t0 <- min(0, time[1L])
  plot(c(t0, time), c(0, cumhaz), type = "s", ...)
}
