# Methods of the time-varying-coefficient fit.

# Pointwise standard errors of type `se` (T x p).
lc_se <- function(object, se) sqrt(fit_variance(object, se, "se"))

lc_kernel_text <- function(x) {
  bw <- unique(x$bandwidth[x$fitted])
  bw <- if (length(bw) == 1L) format(bw) else paste(format(range(bw)), collapse = " to ")
  if (x$kernel == "gridbox") paste0("grid-point box kernel, half-width ", bw, " grid points")
  else paste0(x$kernel, " kernel, half-width ", bw, " (time units)",
              if (!is.null(x$cv)) " chosen by cross-validation" else "")
}

#' Methods for time-varying-coefficient fits
#'
#' Print, summarise and extract the coefficient curves of an [lc_fit()]
#' fit.  `coef()` is the T x p matrix of curves (one row per fitted time,
#' `NA` where the window does not identify a coefficient); `vcov()` the
#' T x p matrix of pointwise variances; `confint()` gives pointwise limits as
#' a T x p x 2 array; `tidy()` the curves in long form; `summary()` the
#' curves at a few fitted times (estimate, pointwise standard error, z and
#' p) beside the constant-coefficient estimate.  Every one of them takes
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
#'   x 2 array; `tidy()`: data frame with `time`, `term`, `estimate`,
#'   `std.error` (and `conf.low`, `conf.high`), `edge`, with attribute
#'   `se_type`; `glance()`: one-row data frame with numbers of subjects,
#'   events and fitted times, the bandwidth range, the kernel, the standard
#'   errors, and the numbers of fitted times that did not converge.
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
  lc_print_status(x)
  invisible(x)
}

lc_print_status <- function(x) {
  if (x$not_converged > 0) cat("Not converged at", x$not_converged, "fitted times\n")
  if (any(x$edge[x$fitted]))
    cat(sum(x$edge[x$fitted]), "fitted times lie within a half-width of the first or last",
        "event time (one-sided windows)\n")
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
  td <- tidy(object, se = se)
  td <- td[td$time %in% times, ]
  td$z <- td$estimate / td$std.error
  td$p.value <- 2 * pnorm(-abs(td$z))
  structure(list(call = object$call, coefficients = td, constant = object$constant,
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
  b <- x$coefficients[x$fitted, , drop = FALSE]
  s <- lc_se(x, se)[x$fitted, , drop = FALSE]
  out <- data.frame(time = rep(x$times[x$fitted], ncol(b)),
                    term = rep(colnames(b), each = nrow(b)),
                    estimate = as.vector(b), std.error = as.vector(s),
                    edge = rep(x$edge[x$fitted], ncol(b)), stringsAsFactors = FALSE)
  if (conf.int) {
    q <- qnorm((1 + conf.level) / 2)
    out$conf.low <- out$estimate - q * out$std.error
    out$conf.high <- out$estimate + q * out$std.error
  }
  structure(out, se_type = variance_type(x, se, "se"))
}

#' @rdname lc_methods
#' @method glance mirvola_lc
#' @export
glance.mirvola_lc <- function(x, ...) {
  bw <- x$bandwidth[x$fitted]
  data.frame(n.subjects = x$n_subjects, n.events = x$n_events, n.dropped = x$n_dropped,
             n.times = sum(x$fitted), kernel = x$kernel, bandwidth.min = min(bw),
             bandwidth.max = max(bw), se.type = x$se_type, not.converged = x$not_converged,
             row.names = NULL)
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
#' One panel per covariate: the coefficient curve over the fitted range with
#' its confidence band (shaded), the constant-coefficient estimate (dashed)
#' and zero (dotted).  The edge regions (fitted times within one half-width
#' of the first or last event time, with one-sided windows) are shaded grey.
#' `bands = "simultaneous"` draws simultaneous bands over the interior from
#' the multiplier bootstrap of [constancy_test()]; `"pointwise"` uses the
#' standard errors named by `se`.  The subtitle names the band.  With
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
#' @param xlab x-axis label.
#' @param ... further arguments to [graphics::plot()].
#' @return `x`, invisibly.
#' @examples
#' fit <- lc_fit(Surv(tstart, tstop, status) ~ treat + inherit,
#'               data = survival::cgd, id = id, bandwidth = 80)
#' plot(fit)
#' plot(fit, bands = "simultaneous", B = 200)
#' plot(fit, which = "baseline")
#' @export
plot.mirvola_lc <- function(x, which = c("coefficients", "baseline", "cv"), terms = NULL,
                            level = 0.95, se = x$se_type, bands = c("pointwise", "simultaneous"),
                            B = 1000L, seed = 1L, xlab = "time", ...) {
  which <- match_choice(which, "which", c("coefficients", "baseline", "cv"))
  bands <- match_choice(bands, "bands", c("pointwise", "simultaneous"))
  if (which == "baseline") {
    step_plot(x$cumbase$time, x$cumbase$cumhaz, xlab = xlab,
              ylab = "cumulative baseline intensity", main = "Cumulative baseline", ...)
    return(invisible(x))
  }
  if (which == "cv") {
    if (is.null(x$cv)) arg_stop("which", "\"cv\" needs a fit with bandwidth = \"cv\"")
    plot(x$cv$bandwidth, x$cv$cv_loglik, type = "b", xlab = "half-width",
         ylab = "cross-validated log partial likelihood", main = "Bandwidth choice", ...)
    abline(v = x$bandwidth[1], lty = 2)
    return(invisible(x))
  }
  nm <- colnames(x$coefficients)
  terms <- if (is.null(terms)) nm else if (is.numeric(terms)) nm[terms] else terms
  if (anyNA(terms) || !all(terms %in% nm)) arg_stop("terms", "names unknown covariates")
  t <- x$times[x$fitted]
  if (bands == "pointwise") {
    ci <- confint(x, level = level, se = se)[x$fitted, , , drop = FALSE]
    sub <- paste0("pointwise ", format(100 * level), "% limits, ", variance_label(x, variance_type(x, se, "se")))
  } else {
    sb <- simultaneous_bands(x, level = level, B = B, seed = seed)
    ci <- sb$limits[x$fitted, , , drop = FALSE]
    sub <- paste0("simultaneous ", format(100 * level), "% band over the interior (multiplier bootstrap, B = ", B, ")")
  }
  edge <- x$edge[x$fitted]
  op <- par(mfrow = grDevices::n2mfrow(length(terms)))
  on.exit(par(op))
  for (term in terms) {
    b <- x$coefficients[x$fitted, term]
    lo <- ci[, term, 1L]
    hi <- ci[, term, 2L]
    plot(t, b, type = "n", ylim = range(lo, hi, b, 0, x$constant[[term]], finite = TRUE),
         xlab = xlab, ylab = "coefficient", main = term, sub = sub, ...)
    if (any(edge)) {
      usr <- par("usr")
      for (side in list(t[edge & t <= stats::median(t)], t[edge & t > stats::median(t)]))
        if (length(side)) rect(min(side), usr[3], max(side), usr[4], col = "grey92", border = NA)
    }
    ok <- !is.na(lo) & !is.na(hi)
    for (run in split(which(ok), cumsum(!ok)[ok]))
      polygon(c(t[run], rev(t[run])), c(lo[run], rev(hi[run])),
              col = grDevices::adjustcolor("steelblue", 0.3), border = NA)
    lines(t, b, lwd = 2, col = "steelblue4")
    abline(h = x$constant[[term]], lty = 2)
    abline(h = 0, lty = 3, col = "grey40")
  }
  invisible(x)
}
