# Methods of the two-component fit.

#' Methods for two-component fits
#'
#' `coef()` gives the coefficients of both components, named
#' `component1:x` and `component2:x` (for time-varying fits, a T x 2p
#' matrix); `vcov()` (constant coefficients only) their variance matrix of
#' the chosen type; `summary()` and `tidy()` tables with standard errors, z
#' and p from it.  The types are
#' - `"bootstrap"`: the covariance of the subject-level bootstrap refits
#'   (see [s2_fit()]), which accounts for the estimated shares and risk
#'   split; for time-varying fits pointwise standard errors in `tidy()`;
#' - `"stacked-sandwich"`: the sandwich of the stacked estimating equations
#'   of the coefficients and both baselines, with the shares and the risk
#'   split as functions of them (see [s2_fit()]), which accounts for their
#'   estimation too;
#' - `"event-sandwich"`: the block-diagonal matrix of the two components'
#'   share-weighted sandwiches of the event part alone, which holds the
#'   shares and the risk split fixed and is too small when they are
#'   estimated.
#'
#' `plot()` draws the cumulative baselines of both components (and, for
#' time-varying fits, a panel per covariate with both components' curves).
#'
#' @param object,x an `mirvola_s2` fit.
#' @param type standard-error type, `"bootstrap"`, `"stacked-sandwich"` or
#'   `"event-sandwich"`;
#'   default the fit's own (`x$variance`).
#' @param which `"baseline"` or `"coefficients"` (time-varying fits).
#' @param digits significant digits to print.
#' @param xlab x-axis label.
#' @param ... not used, or further arguments to [graphics::plot()].
#' @return `coef()`: named vector (or matrix); `vcov()`: 2p x 2p matrix;
#'   `summary()`: object of class `summary.mirvola_s2` with the table
#'   `coefficients` and the standard-error type `se_type`; `tidy()`: data
#'   frame with `component`, `term`, `estimate`, `std.error`, `statistic`,
#'   `p.value` (and `time` for time-varying fits, with bootstrap standard
#'   errors only) and the attribute `se_type`; `glance()`: one-row data
#'   frame; `plot()`: `x`, invisibly.
#' @examples
#' fit <- s2_fit(s2sim$event, s2sim$risk, variance = "event-sandwich")
#' summary(fit)
#' tidy(fit)
#' plot(fit)
#' @name s2_methods
NULL

s2_components <- function(x) x[c("component1", "component2")]

#' @rdname s2_methods
#' @export
coef.mirvola_s2 <- function(object, ...) {
  b <- lapply(s2_components(object), `[[`, "coefficients")
  if (object$type == "constant") {
    return(c(stats::setNames(b[[1]], paste0("component1:", names(b[[1]]))),
             stats::setNames(b[[2]], paste0("component2:", names(b[[2]])))))
  }
  out <- cbind(b[[1]], b[[2]])
  colnames(out) <- c(paste0("component1:", colnames(b[[1]])), paste0("component2:", colnames(b[[2]])))
  out
}

#' @rdname s2_methods
#' @export
vcov.mirvola_s2 <- function(object, type = NULL, ...) {
  if (object$type != "constant")
    mirvola_stop("vcov: the time-varying two-component fit has no variance matrix", "argument",
                 argument = "object")
  fit_variance(object, type)
}

#' @rdname s2_methods
#' @method tidy mirvola_s2
#' @export
tidy.mirvola_s2 <- function(x, type = NULL, ...) {
  comp <- s2_components(x)
  type <- variance_type(x, type)
  if (x$type == "constant") {
    se <- if (type == "none") rep(NA_real_, 2L * length(comp[[1]]$coefficients))
          else sqrt(diag(vcov(x, type = type)))
    b <- coef(x)
    p <- length(b) / 2
    out <- data.frame(component = rep(1:2, each = p), term = rep(names(comp[[1]]$coefficients), 2),
                      estimate = unname(b), std.error = unname(se), statistic = unname(b / se),
                      p.value = unname(2 * pnorm(-abs(b / se))), stringsAsFactors = FALSE)
  } else {
    rows <- lapply(1:2, function(k) {
      b <- comp[[k]]$coefficients
      data.frame(component = k, time = rep(x$times, ncol(b)), term = rep(colnames(b), each = nrow(b)),
                 estimate = as.vector(b), stringsAsFactors = FALSE)
    })
    out <- do.call(rbind, rows)
    if (type == "bootstrap") {
      out$std.error <- sqrt(as.vector(fit_variance(x, type)))
      out$statistic <- out$estimate / out$std.error
      out$p.value <- 2 * pnorm(-abs(out$statistic))
    }
  }
  attr(out, "se_type") <- type
  out
}

#' @rdname s2_methods
#' @method glance mirvola_s2
#' @export
glance.mirvola_s2 <- function(x, ...) {
  data.frame(type = x$type, n.event.sample = x$n_event_sample, n.risk.sample = x$n_risk_sample,
             cycles = if (is.null(x$cycles)) NA_integer_ else x$cycles, converged = x$converged,
             time.scale = x$time_scale %||% "grouped",
             same.beta = x$same_beta, same.base = x$same_base, row.names = NULL)
}

#' @rdname s2_methods
#' @export
summary.mirvola_s2 <- function(object, type = NULL, ...) {
  type <- variance_type(object, type)
  structure(list(call = object$call, type = object$type, coefficients = tidy(object, type = type),
                 glance = glance(object), se_type = type, se_label = variance_label(object, type)),
            class = "summary.mirvola_s2")
}

#' @rdname s2_methods
#' @export
print.summary.mirvola_s2 <- function(x, digits = max(3L, getOption("digits") - 3L), ...) {
  cat("Two-component Andersen-Gill fit,", x$type, "coefficients\nCall:\n")
  print(x$call)
  g <- x$glance
  cat("\nEvent sample", g$n.event.sample, "subjects, risk sample", g$n.risk.sample, "subjects")
  if (!is.na(g$cycles)) cat(",", g$cycles, "cycles")
  cat(if (g$converged) "" else " (not converged)")
  cat(if (g$time.scale == "continuous") "; shares and risk split in continuous time\n\n"
      else "; grouped time\n\n")
  if (x$type == "constant") {
    print(format(x$coefficients, digits = digits), row.names = FALSE)
    cat("\nStandard errors:", x$se_label, "\n")
  } else {
    tab <- stats::aggregate(estimate ~ component + term, x$coefficients,
                            function(v) c(min = min(v), median = stats::median(v), max = max(v)))
    print(format(do.call(data.frame, tab), digits = digits), row.names = FALSE)
  }
  invisible(x)
}

#' @rdname s2_methods
#' @export
print.mirvola_s2 <- function(x, digits = max(3L, getOption("digits") - 3L), ...) {
  print(summary(x), digits = digits)
  invisible(x)
}

#' @rdname s2_methods
#' @export
plot.mirvola_s2 <- function(x, which = c("baseline", "coefficients"), xlab = "time", ...) {
  which <- match_choice(which, "which", c("baseline", "coefficients"))
  comp <- s2_components(x)
  if (which == "baseline") {
    h <- cbind(comp[[1]]$cumbase$cumhaz, comp[[2]]$cumbase$cumhaz)
    plot(x$times, h[, 1], type = "n", ylim = range(0, h), xlab = xlab,
         ylab = "cumulative baseline intensity", main = "Cumulative baselines", ...)
    for (k in 1:2) lines(c(min(0, x$times[1]), x$times), c(0, h[, k]), type = "s", lty = k, lwd = 2)
    graphics::legend("topleft", c("component 1", "component 2"), lty = 1:2, lwd = 2, bty = "n")
    return(invisible(x))
  }
  if (x$type != "time-varying") arg_stop("which", "\"coefficients\" needs a time-varying fit")
  nm <- colnames(comp[[1]]$coefficients)
  op <- par(mfrow = grDevices::n2mfrow(length(nm)))
  on.exit(par(op))
  for (term in nm) {
    b <- cbind(comp[[1]]$coefficients[, term], comp[[2]]$coefficients[, term])
    graphics::matplot(x$times, b, type = "l", lty = 1:2, col = 1, lwd = 2, xlab = xlab,
                      ylab = "coefficient", main = term, ...)
    abline(h = 0, lty = 3, col = "grey40")
  }
  invisible(x)
}
