# Methods of the time-varying-coefficient fit.

#' Methods for time-varying-coefficient fits
#'
#' Print, summarise and extract the coefficient curves of an [lc_fit()]
#' fit.  `coef()` is the T x p matrix of curves (one row per grid time);
#' `confint()` gives pointwise limits as a T x p x 2 array; `tidy()` the
#' curves in long form; `summary()` the curves at a few grid times of the
#' fitted range (estimate, pointwise standard error, z and p) beside the
#' constant-coefficient estimate.  `nobs()` is the number of events.
#'
#' @param object,x an `mirvola_lc` fit.
#' @param parm covariates (names or positions) whose limits to return; all
#'   by default.
#' @param times times to show in `summary()`: each is replaced by the
#'   nearest grid time of the fitted range, with a message saying so; by
#'   default up to eight grid times spread over the fitted range.
#' @param level,conf.level confidence level of the pointwise limits.
#' @param conf.int logical: add pointwise limits to the `tidy()` table.
#' @param digits significant digits to print.
#' @param ... not used.
#' @return `summary()`: an object of class `summary.mirvola_lc` whose
#'   `coefficients` is a data frame (time, term, estimate, std.error, z,
#'   p.value); `coef()`: T x p matrix; `confint()`: T x p x 2 array;
#'   `tidy()`: data frame with `time`, `term`, `estimate`, `std.error` (and
#'   `conf.low`, `conf.high`) over the fitted range; `glance()`: one-row data
#'   frame with numbers of subjects, events and fitted grid times, the
#'   bandwidth range and the number of grid points that did not converge.
#' @examples
#' fit <- lc_fit(Surv(tstart, tstop, status) ~ treat, data = survival::cgd,
#'               id = id, bandwidth = 25)
#' summary(fit)
#' head(tidy(fit, conf.int = TRUE))
#' glance(fit)
#' @name lc_methods
NULL

#' @rdname lc_methods
#' @export
print.mirvola_lc <- function(x, digits = max(3L, getOption("digits") - 3L), ...) {
  fit_header(x)
  bw <- unique(x$bandwidth[x$fitted])
  cat("Time-varying coefficients at ", sum(x$fitted), " grid times from ", format(x$range[1]),
      " to ", format(x$range[2]), "; kernel half-width ",
      if (length(bw) == 1L) bw else paste(range(bw), collapse = " to "), " grid points\n", sep = "")
  cur <- x$coefficients[x$fitted, , drop = FALSE]
  tab <- cbind(min = apply(cur, 2L, min), median = apply(cur, 2L, stats::median),
               max = apply(cur, 2L, max), constant = x$constant)
  print(signif(tab, digits))
  if (x$not_converged > 0) cat("Not converged at", x$not_converged, "grid points\n")
  invisible(x)
}

#' @rdname lc_methods
#' @export
summary.mirvola_lc <- function(object, times = NULL, ...) {
  ft <- object$times[object$fitted]
  if (is.null(times)) {
    times <- ft[unique(round(seq(1, length(ft), length.out = min(8L, length(ft)))))]
  } else {
    check_numeric(times, "times")
    times <- nearest_grid_times(times, ft)
  }
  rows <- match(times, object$times)
  td <- tidy(object)
  td <- td[td$time %in% times, ]
  td$z <- td$estimate / td$std.error
  td$p.value <- 2 * pnorm(-abs(td$z))
  structure(list(call = object$call, coefficients = td, constant = object$constant,
                 bandwidth = object$bandwidth[rows], n_subjects = object$n_subjects,
                 n_events = object$n_events, n_dropped = object$n_dropped, not_converged = object$not_converged),
            class = "summary.mirvola_lc")
}

#' @rdname lc_methods
#' @export
print.summary.mirvola_lc <- function(x, digits = max(3L, getOption("digits") - 3L), ...) {
  fit_header(x, "Andersen-Gill fit with time-varying coefficients")
  for (term in names(x$constant)) {
    cat("\n", term, " (constant-coefficient estimate ", signif(x$constant[[term]], digits), ")\n", sep = "")
    tab <- x$coefficients[x$coefficients$term == term, c("time", "estimate", "std.error", "z", "p.value")]
    print(format(tab, digits = digits), row.names = FALSE)
  }
  cat("\nPointwise standard errors: sandwich of the kernel-weighted score (event part).\n")
  if (x$not_converged > 0) cat("Not converged at", x$not_converged, "grid points\n")
  invisible(x)
}

#' @rdname lc_methods
#' @export
confint.mirvola_lc <- function(object, parm, level = 0.95, ...) {
  check_number(level, "level", lower = 0, upper = 1, lower_open = TRUE)
  b <- object$coefficients
  if (missing(parm)) parm <- colnames(b)
  else if (is.numeric(parm)) parm <- colnames(b)[parm]
  if (anyNA(parm) || !all(parm %in% colnames(b))) arg_stop("parm", "names unknown coefficients")
  q <- qnorm((1 + level) / 2)
  out <- array(c(b - q * object$se, b + q * object$se), c(dim(b), 2L),
               list(format(object$times), colnames(b), c("lower", "upper")))
  out[, parm, , drop = FALSE]
}

#' @rdname lc_methods
#' @export
nobs.mirvola_lc <- function(object, ...) object$n_events

#' @rdname lc_methods
#' @method tidy mirvola_lc
#' @export
tidy.mirvola_lc <- function(x, conf.int = FALSE, conf.level = 0.95, ...) {
  b <- x$coefficients[x$fitted, , drop = FALSE]
  s <- x$se[x$fitted, , drop = FALSE]
  out <- data.frame(time = rep(x$times[x$fitted], ncol(b)),
                    term = rep(colnames(b), each = nrow(b)),
                    estimate = as.vector(b), std.error = as.vector(s), stringsAsFactors = FALSE)
  if (conf.int) {
    q <- qnorm((1 + conf.level) / 2)
    out$conf.low <- out$estimate - q * out$std.error
    out$conf.high <- out$estimate + q * out$std.error
  }
  out
}

#' @rdname lc_methods
#' @method glance mirvola_lc
#' @export
glance.mirvola_lc <- function(x, ...) {
  bw <- x$bandwidth[x$fitted]
  data.frame(n.subjects = x$n_subjects, n.events = x$n_events, n.dropped = x$n_dropped,
             n.times = sum(x$fitted), bandwidth.min = min(bw), bandwidth.max = max(bw),
             not.converged = x$not_converged, row.names = NULL)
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
#' its pointwise confidence band (shaded), the constant-coefficient estimate
#' (dashed) and zero (dotted).  With `which = "baseline"` the cumulative
#' baseline is drawn as a step curve instead.
#'
#' @param x an `mirvola_lc` fit.
#' @param which `"coefficients"` or `"baseline"`.
#' @param terms covariates to draw (names or positions); all by default.
#' @param level confidence level of the bands.
#' @param xlab x-axis label.
#' @param ... further arguments to [graphics::plot()].
#' @return `x`, invisibly.
#' @examples
#' fit <- lc_fit(Surv(tstart, tstop, status) ~ treat + inherit,
#'               data = survival::cgd, id = id, bandwidth = 25)
#' plot(fit)
#' plot(fit, which = "baseline")
#' @export
plot.mirvola_lc <- function(x, which = c("coefficients", "baseline"), terms = NULL,
                            level = 0.95, xlab = "time", ...) {
  which <- match.arg(which)
  if (which == "baseline") {
    step_plot(x$cumbase$time, x$cumbase$cumhaz, xlab = xlab,
              ylab = "cumulative baseline intensity", main = "Cumulative baseline", ...)
    return(invisible(x))
  }
  nm <- colnames(x$coefficients)
  terms <- if (is.null(terms)) nm else if (is.numeric(terms)) nm[terms] else terms
  if (anyNA(terms) || !all(terms %in% nm)) arg_stop("terms", "names unknown covariates")
  ci <- confint(x, level = level)
  t <- x$times[x$fitted]
  op <- par(mfrow = grDevices::n2mfrow(length(terms)))
  on.exit(par(op))
  for (term in terms) {
    b <- x$coefficients[x$fitted, term]
    lo <- ci[x$fitted, term, 1L]
    hi <- ci[x$fitted, term, 2L]
    plot(t, b, type = "n", ylim = range(lo, hi, 0, x$constant[[term]], finite = TRUE),
         xlab = xlab, ylab = "coefficient", main = term, ...)
    polygon(c(t, rev(t)), c(lo, rev(hi)), col = grDevices::adjustcolor("steelblue", 0.3), border = NA)
    lines(t, b, lwd = 2, col = "steelblue4")
    abline(h = x$constant[[term]], lty = 2)
    abline(h = 0, lty = 3, col = "grey40")
  }
  invisible(x)
}
