# Methods of the time-varying-coefficient fit.

# Pointwise standard errors of type `se` (T x p).
lc_se <- function(object, se) sqrt(fit_variance(object, se, "se"))

lc_kernel_text <- function(x, unit = time_unit_of(x)) {
  bw <- unique(x$bandwidth[x$fitted])
  bw <- if (length(bw) == 1L) format(bw) else paste(format(range(bw)), collapse = " to ")
  if (x$kernel == "gridbox") paste0("grid-point box kernel, half-width ", bw, " grid points")
  else paste0(x$kernel, " kernel, half-width ", bw, " (", unit, ")",
              if (!is.null(x$cv)) " chosen by cross-validation" else "")
}

# What the curves and limits of a fit are, for print, summary and plots;
# plain ones of a fit that could have had the corrected ones say so.
lc_interval_text <- function(x) {
  if (identical(x$interval, "bias-corrected"))
    return("robust bias-corrected (local-quadratic fits at the same half-width, twice it at the edges)")
  correctable <- !is.null(x$state) && x$kernel != "gridbox"
  paste0("plain (no allowance for smoothing bias",
         if (correctable) "; interval = \"bias-corrected\" allows for it", ")")
}

#' Methods for time-varying-coefficient fits
#'
#' Print, summarise and extract the coefficient curves of an [lc_fit()]
#' fit.  `coef()` is the T x p matrix of curves (one row per fitted time,
#' `NA` where the window does not identify a coefficient); `vcov()` the
#' T x p matrix of pointwise variances; `confint()` gives pointwise limits as
#' a T x p x 2 array; `tidy()` the curves in long form; `summary()` the
#' curves at a few fitted times (estimate, pointwise standard error, z and
#' p) beside the constant-coefficient estimate.  With `interval =
#' "bias-corrected"` (see [lc_fit()]) curves, standard errors and limits are
#' those of the bias-corrected fits.  Every one of them takes
#' `se` to choose the pointwise standard errors (see [lc_fit()]) and says
#' which it used.  `nobs()` is the number of events.
#'
#' @param object,x an `mirvola_lc` fit.
#' @param parm covariates (names or positions) whose limits to return; all
#'   by default.
#' @param times times to show in `summary()`: each is replaced by the
#'   nearest grid time of the fitted range, with a message saying so; by
#'   default up to eight grid times spread over the fitted range.
#' @param se `"robust"`, `"model"` or `"eventpart"`; by default the fit's
#'   own choice.
#' @param level,conf.level confidence level of the pointwise limits.
#' @param conf.int logical: add pointwise limits to the `tidy()` table.
#' @param digits significant digits to print.
#' @param ... not used.
#' @return `summary()`: an object of class `summary.mirvola_lc` whose
#'   `coefficients` is a data frame (time, term, estimate, std.error, z,
#'   p.value, edge); `coef()`, `vcov()`: T x p matrices; `confint()`: T x p
#'   x 2 array; `tidy()`: a tibble (a data frame when tibble is not
#'   installed) with `term`, `time`, `estimate`, pointwise `std.error`,
#'   `statistic` and `p.value` (and `conf.low`, `conf.high`), `edge`, with
#'   attributes `se_type` and `interval`; `glance()`: a one-row tibble with
#'   numbers of subjects, events and fitted times, the bandwidth range, the
#'   kernel, the standard errors, the intervals, and the numbers of fitted
#'   times that did not converge.
#' @examples
#' fit <- lc_fit(Surv(tstart, tstop, status) ~ treat, data = survival::cgd,
#'               id = id, bandwidth = 80)
#' summary(fit)
#' summary(fit, se = "model")
#' head(tidy(fit, conf.int = TRUE))
#' glance(fit)
#' @name lc_methods
NULL

#' @rdname lc_methods
#' @export
print.mirvola_lc <- function(x, digits = max(3L, getOption("digits") - 3L), ...) {
  fit_header(x)
  cat("Time-varying coefficients at ", sum(x$fitted), " times from ", format(x$range[1]),
      " to ", format(x$range[2]), "; ", lc_kernel_text(x), "\n", sep = "")
  cur <- x$coefficients[x$fitted, , drop = FALSE]
  q <- function(f) apply(cur, 2L, function(v) if (all(is.na(v))) NA else f(v, na.rm = TRUE))
  tab <- cbind(min = q(min), median = q(stats::median), max = q(max), constant = x$constant,
               `NA at` = colSums(is.na(cur)))
  print(signif(tab, digits))
  cat("Pointwise standard errors: ", variance_label(x, x$se_type), "\n", sep = "")
  cat("Curves and intervals: ", lc_interval_text(x), "\n", sep = "")
  lc_print_status(x)
  invisible(x)
}

lc_print_status <- function(x) {
  if (x$not_converged > 0) cat("Not converged at", x$not_converged, "fitted times\n")
  if (any(x$edge[x$fitted]))
    cat(sum(x$edge[x$fitted]), " fitted times lie within a half-width of the first or last ",
        "event time (one-sided windows)",
        if (any(x$local_linear) && !identical(x$interval, "bias-corrected")) "; fitted local-linearly", "\n",
        sep = "")
}

#' @rdname lc_methods
#' @export
summary.mirvola_lc <- function(object, times = NULL, se = object$se_type, ...) {
  ft <- object$times[object$fitted]
  if (is.null(times)) {
    times <- ft[unique(round(seq(1, length(ft), length.out = min(8L, length(ft)))))]
  } else {
    check_numeric(times, "times")
    times <- nearest_grid_times(times, ft)
  }
  td <- lc_tidy_frame(object, se)
  td <- td[td$time %in% times, ]
  td$z <- td$estimate / td$std.error
  td$p.value <- 2 * pnorm(-abs(td$z))
  structure(list(call = object$call, coefficients = td, constant = object$constant,
                 interval = lc_interval_text(object),
                 se_type = attr(td, "se_type"), se_label = variance_label(object, attr(td, "se_type")),
                 kernel = lc_kernel_text(object),
                 n_subjects = object$n_subjects, n_events = object$n_events,
                 n_dropped = object$n_dropped, not_converged = object$not_converged,
                 edge = object$edge, fitted = object$fitted),
            class = "summary.mirvola_lc")
}

#' @rdname lc_methods
#' @export
print.summary.mirvola_lc <- function(x, digits = max(3L, getOption("digits") - 3L), ...) {
  fit_header(x, "Andersen-Gill fit with time-varying coefficients")
  cat(x$kernel, "\n", sep = "")
  for (term in names(x$constant)) {
    cat("\n", term, " (constant-coefficient estimate ", signif(x$constant[[term]], digits), ")\n", sep = "")
    tab <- x$coefficients[x$coefficients$term == term, c("time", "estimate", "std.error", "z", "p.value")]
    tab$edge <- ifelse(x$coefficients$edge[x$coefficients$term == term], "edge", "")
    print(format(tab, digits = digits), row.names = FALSE)
  }
  cat("\nPointwise standard errors: ", x$se_label, "\n", sep = "")
  if (!is.null(x$interval)) cat("Curves and intervals: ", x$interval, "\n", sep = "")
  lc_print_status(x)
  invisible(x)
}

#' @rdname lc_methods
#' @export
vcov.mirvola_lc <- function(object, se = object$se_type, ...) {
  structure(fit_variance(object, se, "se"), se_type = variance_type(object, se, "se"))
}

#' @rdname lc_methods
#' @export
confint.mirvola_lc <- function(object, parm, level = 0.95, se = object$se_type, ...) {
  check_number(level, "level", lower = 0, upper = 1, lower_open = TRUE)
  s <- lc_se(object, se)
  b <- object$coefficients
  if (missing(parm)) parm <- colnames(b)
  else if (is.numeric(parm)) parm <- colnames(b)[parm]
  if (anyNA(parm) || !all(parm %in% colnames(b))) arg_stop("parm", "names unknown coefficients")
  q <- qnorm((1 + level) / 2)
  out <- array(c(b - q * s, b + q * s), c(dim(b), 2L),
               list(format(object$times), colnames(b), c("lower", "upper")))
  structure(out[, parm, , drop = FALSE], se_type = variance_type(object, se, "se"))
}

#' @rdname lc_methods
#' @export
nobs.mirvola_lc <- function(object, ...) object$n_events

#' @rdname lc_methods
#' @method tidy mirvola_lc
#' @export
tidy.mirvola_lc <- function(x, conf.int = FALSE, conf.level = 0.95, se = x$se_type, ...) {
  tidy_table(lc_tidy_frame(x, se, conf.int, conf.level))
}

# The curves in long form as a data frame: term, time, estimate, pointwise
# std.error, statistic and p.value (and limits), edge; attribute se_type.
lc_tidy_frame <- function(x, se = x$se_type, conf.int = FALSE, conf.level = 0.95) {
  b <- x$coefficients[x$fitted, , drop = FALSE]
  s <- lc_se(x, se)[x$fitted, , drop = FALSE]
  out <- data.frame(term = rep(colnames(b), each = nrow(b)),
                    time = rep(x$times[x$fitted], ncol(b)),
                    estimate = as.vector(b), std.error = as.vector(s), stringsAsFactors = FALSE)
  out$statistic <- out$estimate / out$std.error
  out$p.value <- 2 * pnorm(-abs(out$statistic))
  if (conf.int) {
    check_number(conf.level, "conf.level", lower = 0, upper = 1, lower_open = TRUE)
    q <- qnorm((1 + conf.level) / 2)
    out$conf.low <- out$estimate - q * out$std.error
    out$conf.high <- out$estimate + q * out$std.error
  }
  out$edge <- rep(x$edge[x$fitted], ncol(b))
  structure(out, se_type = variance_type(x, se, "se"), interval = x$interval %||% "plain")
}

#' @rdname lc_methods
#' @method glance mirvola_lc
#' @export
glance.mirvola_lc <- function(x, ...) {
  bw <- x$bandwidth[x$fitted]
  tidy_table(data.frame(n.subjects = x$n_subjects, n.events = x$n_events, n.dropped = x$n_dropped,
                        n.times = sum(x$fitted), kernel = x$kernel, bandwidth.min = min(bw),
                        bandwidth.max = max(bw), se.type = x$se_type,
                        interval = x$interval %||% "plain",
                        not.converged = x$not_converged, row.names = NULL))
}

# The grid times nearest to `times` (ties to the earlier), with a message
# listing those that moved.
nearest_grid_times <- function(times, grid) {
  j <- findInterval(times, grid, all.inside = length(grid) > 1L)
  j <- pmax(j, 1L)
  nxt <- pmin(j + 1L, length(grid))
  near <- ifelse(abs(grid[nxt] - times) < abs(times - grid[j]), grid[nxt], grid[j])
  moved <- near != times
  if (any(moved))
    message("summary: times ", paste(vapply(times[moved], format, ""), collapse = ", "),
            " are not grid times of the fitted range; shown at the nearest grid times ",
            paste(vapply(near[moved], format, ""), collapse = ", "))
  unique(near)
}

#' Plot time-varying coefficient curves
#'
#' One panel per covariate: the coefficient (the log rate ratio) over the
#' fitted range with its confidence band (shaded blue), the
#' constant-coefficient estimate (dashed) and zero (dotted).  The edge
#' regions (fitted times within one half-width of the first or last event
#' time, with one-sided windows) are shaded grey.  `bands = "simultaneous"`
#' draws simultaneous bands over the interior from the multiplier bootstrap
#' of [constancy_test()]; `"pointwise"` uses the standard errors named by
#' `se`.  One title above the panels names the kernel and half-width, and
#' one legend below them says what every line and shaded area is.  With
#' `which = "baseline"` the cumulative baseline is drawn as a step curve;
#' with `which = "cv"` the cross-validation curve of `bandwidth = "cv"`.
#'
#' @param x an `mirvola_lc` fit.
#' @param which `"coefficients"`, `"baseline"` or `"cv"`.
#' @param terms covariates to draw (names or positions); all by default.
#' @param level confidence level of the bands.
#' @param se pointwise standard errors of the pointwise bands (see
#'   [lc_fit()]).
#' @param bands `"pointwise"` or `"simultaneous"`.
#' @param B,seed multiplier replicates and seed of the simultaneous bands.
#' @param time_unit unit of the time axis, as in "time (days)": by default
#'   the unit of difftime start and stop columns of the data, otherwise
#'   "time units".
#' @param xlab x-axis label (by default from `time_unit`).
#' @param ... further arguments to [graphics::plot()].
#' @return `x`, invisibly.
#' @examples
#' fit <- lc_fit(Surv(tstart, tstop, status) ~ treat + inherit,
#'               data = survival::cgd, id = id, bandwidth = 80, range = c(40, 300))
#' plot(fit, time_unit = "days")
#' plot(fit, bands = "simultaneous", B = 200)
#' plot(fit, which = "baseline")
#' @export
plot.mirvola_lc <- function(x, which = c("coefficients", "baseline", "cv"), terms = NULL,
                            level = 0.95, se = x$se_type, bands = c("pointwise", "simultaneous"),
                            B = 1000L, seed = 1L, time_unit = NULL, xlab = NULL, ...) {
  which <- match_choice(which, "which", c("coefficients", "baseline", "cv"))
  if (which == "baseline") {
    parts <- lc_baseline_parts(x, time_unit)
    if (!is.null(xlab)) parts$xlab <- xlab
    draw_step_parts(parts, ...)
    return(invisible(x))
  }
  if (which == "cv") {
    parts <- lc_cv_parts(x, time_unit)
    plot(parts$data$bandwidth, parts$data$cv_loglik, type = "b", xlab = xlab %||% parts$xlab,
         ylab = parts$ylab, main = parts$title, ...)
    abline(v = parts$chosen, lty = 2)
    graphics::legend("bottomright", parts$legend$label, lty = parts$legend$lty, pch = c(1, NA),
                     bty = "n")
    return(invisible(x))
  }
  parts <- lc_plot_parts(x, terms, level, se, bands, B, seed, time_unit)
  if (!is.null(xlab)) parts$xlab <- xlab
  draw_lc_parts(parts, ...)
  invisible(x)
}

# The cumulative baseline of an lc fit as step parts.
lc_baseline_parts <- function(x, time_unit) {
  cb <- x$cumbase
  step_parts(steps_from(factor(rep("baseline", nrow(cb))), cb$time, cb$cumhaz),
             time_label(time_unit_of(x, time_unit)), "cumulative baseline intensity",
             "Cumulative baseline intensity (with the time-varying coefficients)")
}
