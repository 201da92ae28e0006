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
#'   estimation too; for time-varying fits in continuous time pointwise
#'   standard errors in `tidy()`;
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
#' @param conf.int logical: add confidence limits to the `tidy()` table.
#' @param conf.level confidence level of those limits.
#' @param digits significant digits to print.
#' @param xlab x-axis label (by default from `time_unit`).
#' @param ... not used, or further arguments to [graphics::plot()].
#' @return `coef()`: named vector (or matrix); `vcov()`: 2p x 2p matrix;
#'   `summary()`: object of class `summary.mirvola_s2` with the table
#'   `coefficients` and the standard-error type `se_type`; `tidy()`: a
#'   tibble (a data frame when tibble is not installed) with `component`,
#'   `term`, `estimate`, `std.error`, `statistic`, `p.value` (and `time`
#'   for time-varying fits, with standard errors when the fit has any;
#'   `conf.low`, `conf.high` with `conf.int = TRUE`) and the attributes
#'   `se_type` and `time_scale`;
#'   `glance()`: a one-row tibble (or data frame); `plot()`: `x`,
#'   invisibly.
#' @examples
#' fit <- s2_fit(s2sim$data, grid = seq(0, 20, by = 0.25), variance = "event-sandwich")
#' summary(fit)
#' tidy(fit, conf.int = TRUE)
#' plot(fit)
#' @name s2_methods
NULL

s2_components <- function(x) x[c("component1", "component2")]

# The pointwise variances (T x 2p, columns as coef()) of a time-varying fit
# from the 2pT x 2pT variance V of its curves (NULL for none).
s2_pointwise_var <- function(fit, V) {
  if (is.null(V)) return(NULL)
  b <- coef(fit)
  matrix(diag(V), nrow(b), ncol(b), dimnames = list(NULL, colnames(b)))
}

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
tidy.mirvola_s2 <- function(x, type = NULL, conf.int = FALSE, conf.level = 0.95, ...) {
  tidy_table(s2_tidy_frame(x, type, conf.int, conf.level))
}

# The coefficient table as a data frame: component, (time,) term, estimate,
# std.error, statistic, p.value (and limits); attribute se_type.
s2_tidy_frame <- function(x, type = NULL, conf.int = FALSE, conf.level = 0.95) {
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
    if (type != "none") {
      out$std.error <- sqrt(as.vector(fit_variance(x, type)))
      out$statistic <- out$estimate / out$std.error
      out$p.value <- 2 * pnorm(-abs(out$statistic))
    }
  }
  if (conf.int && !is.null(out$std.error)) {
    check_number(conf.level, "conf.level", lower = 0, upper = 1, lower_open = TRUE)
    q <- qnorm((1 + conf.level) / 2)
    out$conf.low <- out$estimate - q * out$std.error
    out$conf.high <- out$estimate + q * out$std.error
  }
  attr(out, "se_type") <- type
  attr(out, "time_scale") <- x$time_scale %||% "grouped"
  out
}

#' @rdname s2_methods
#' @method glance mirvola_s2
#' @export
glance.mirvola_s2 <- function(x, ...) {
  tidy_table(s2_glance_frame(x))
}

s2_glance_frame <- function(x) {
  data.frame(type = x$type, n.event.sample = x$n_event_sample, n.risk.sample = x$n_risk_sample,
             cycles = if (is.null(x$cycles)) NA_integer_ else x$cycles, converged = x$converged,
             time.scale = x$time_scale %||% "grouped",
             same.beta = x$same_beta, same.base = x$same_base, row.names = NULL)
}

#' @rdname s2_methods
#' @export
summary.mirvola_s2 <- function(object, type = NULL, ...) {
  type <- variance_type(object, type)
  structure(list(call = object$call, type = object$type, coefficients = s2_tidy_frame(object, type),
                 glance = s2_glance_frame(object), se_type = type, se_label = variance_label(object, type),
                 smoothing = s2_smoothing_label(object)),
            class = "summary.mirvola_s2")
}

# The time scale and the fit's own standard errors, in a few words.
s2_scale_note <- function(x) {
  type <- variance_type(x, NULL)
  se <- c(bootstrap = "bootstrap SE", `stacked-sandwich` = "stacked-sandwich SE",
          `event-sandwich` = "event-sandwich SE", none = "no SE")[[type]]
  paste0(if (identical(x$time_scale, "continuous")) "continuous time" else "grouped time", ", ", se)
}

# The kernel of a time-varying fit in words (NULL for constant coefficients).
s2_smoothing_label <- function(x) {
  if (x$type != "time-varying" || is.null(x$kernel)) return(NULL)
  h <- unique(x$bandwidth)
  h <- if (length(h) == 1L) format(h) else paste(format(range(h)), collapse = " to ")
  if (x$kernel == "gridbox") paste0("grid-point kernel, half-width ", h, " grid points")
  else paste0("Epanechnikov kernel, half-width ", h, " time units")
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
    if (!is.null(x$smoothing)) cat("\nLocal fits:", x$smoothing, "\n")
    cat("Pointwise standard errors:", x$se_label, "\n")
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
#' @param time_unit unit of the time axis, as in "time (days)"; by default
#'   "time units".
#' @export
plot.mirvola_s2 <- function(x, which = c("baseline", "coefficients"), time_unit = NULL,
                            xlab = NULL, ...) {
  which <- match_choice(which, "which", c("baseline", "coefficients"))
  if (which == "baseline") {
    parts <- s2_baseline_parts(x, time_unit)
    parts$xlab <- xlab %||% parts$xlab
    draw_step_parts(parts, ...)
    return(invisible(x))
  }
  if (x$type != "time-varying") arg_stop("which", "\"coefficients\" needs a time-varying fit")
  parts <- s2_coef_parts(x, time_unit)
  parts$xlab <- xlab %||% parts$xlab
  d <- parts$data
  draw_panels(levels(d$term), parts$title, parts$legend, function(term) {
    dk <- d[d$term == term, ]
    b <- cbind(dk$estimate[dk$component == "component 1"], dk$estimate[dk$component == "component 2"])
    graphics::matplot(x$times, b, type = "l", lty = 1:2, col = 1, lwd = 2, xlab = parts$xlab,
                      ylab = parts$ylab, main = term, ylim = range(b, 0, finite = TRUE), ...)
    abline(h = 0, lty = 3, col = "grey40")
  })
  invisible(x)
}

# The cumulative baselines of both components as step parts.
s2_baseline_parts <- function(x, time_unit) {
  comp <- s2_components(x)
  nT <- length(x$times)
  d <- baseline_long(rep(x$times, 2L), c(comp[[1]]$cumbase$cumhaz, comp[[2]]$cumbase$cumhaz),
                     rep(c("component 1", "component 2"), each = nT))
  step_parts(d, time_label(time_unit_of(x, time_unit)), "cumulative baseline intensity",
             "Cumulative baseline intensities of the two components", group_title = "component")
}
