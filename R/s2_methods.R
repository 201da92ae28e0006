# Methods of the two-component fit.

#' Methods for two-component fits
#'
#' `coef()` gives the coefficients of both components, named
#' `component1:x` and `component2:x` (for time-varying fits, a T x 2p
#' matrix); `vcov()` (constant coefficients only) the block-diagonal
#' matrix of the two components' share-weighted event-part sandwiches;
#' `summary()` and `tidy()` tables with standard errors, z and p from it.
#' `plot()` draws the cumulative baselines of both components (and, for
#' time-varying fits, a panel per covariate with both components' curves).
#'
#' @param object,x an `mirvola_s2` fit.
#' @param which `"baseline"` or `"coefficients"` (time-varying fits).
#' @param digits significant digits to print.
#' @param xlab x-axis label.
#' @param ... not used, or further arguments to [graphics::plot()].
#' @return `coef()`: named vector (or matrix); `vcov()`: 2p x 2p matrix;
#'   `summary()`: object of class `summary.mirvola_s2` with the table
#'   `coefficients`; `tidy()`: data frame with `component`, `term`,
#'   `estimate`, `std.error`, `statistic`, `p.value` (and `time` for
#'   time-varying fits, without standard errors); `glance()`: one-row data
#'   frame; `plot()`: `x`, invisibly.
#' @examples
#' fit <- s2_fit(s2sim$event, s2sim$risk)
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
vcov.mirvola_s2 <- function(object, ...) {
  if (object$type != "constant")
    stop("vcov: the time-varying two-component fit has no variance estimate", call. = FALSE)
  v1 <- object$component1$var
  v2 <- object$component2$var
  p <- nrow(v1)
  V <- matrix(0, 2 * p, 2 * p)
  V[seq_len(p), seq_len(p)] <- v1
  V[p + seq_len(p), p + seq_len(p)] <- v2
  nm <- names(coef(object))
  dimnames(V) <- list(nm, nm)
  V
}

#' @rdname s2_methods
#' @method tidy mirvola_s2
#' @export
tidy.mirvola_s2 <- function(x, ...) {
  comp <- s2_components(x)
  if (x$type == "constant") {
    rows <- lapply(1:2, function(k) {
      b <- comp[[k]]$coefficients
      s <- sqrt(diag(comp[[k]]$var))
      data.frame(component = k, term = names(b), estimate = unname(b), std.error = unname(s),
                 statistic = unname(b / s), p.value = unname(2 * pnorm(-abs(b / s))),
                 stringsAsFactors = FALSE)
    })
  } else {
    rows <- lapply(1:2, function(k) {
      b <- comp[[k]]$coefficients
      data.frame(component = k, time = rep(x$times, ncol(b)), term = rep(colnames(b), each = nrow(b)),
                 estimate = as.vector(b), stringsAsFactors = FALSE)
    })
  }
  do.call(rbind, rows)
}

#' @rdname s2_methods
#' @method glance mirvola_s2
#' @export
glance.mirvola_s2 <- function(x, ...) {
  data.frame(type = x$type, n.event.sample = x$n_event_sample, n.risk.sample = x$n_risk_sample,
             cycles = if (is.null(x$cycles)) NA_integer_ else x$cycles, converged = x$converged,
             same.beta = x$same_beta, same.base = x$same_base, row.names = NULL)
}

#' @rdname s2_methods
#' @export
summary.mirvola_s2 <- function(object, ...) {
  structure(list(call = object$call, type = object$type, coefficients = tidy(object),
                 glance = glance(object)), class = "summary.mirvola_s2")
}

#' @rdname s2_methods
#' @export
print.summary.mirvola_s2 <- function(x, digits = max(3L, getOption("digits") - 3L), ...) {
  cat("Two-component Andersen-Gill fit,", x$type, "coefficients\nCall:\n")
  print(x$call)
  g <- x$glance
  cat("\nEvent sample", g$n.event.sample, "subjects, risk sample", g$n.risk.sample, "subjects")
  if (!is.na(g$cycles)) cat(",", g$cycles, "cycles")
  cat(if (g$converged) "\n\n" else " (not converged)\n\n")
  if (x$type == "constant") {
    print(format(x$coefficients, digits = digits), row.names = FALSE)
    cat("\nStandard errors: share-weighted event-part sandwich of each component.\n")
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
  which <- match.arg(which)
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
