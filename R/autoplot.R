# ggplot2 versions of the plot methods (ggplot2 is suggested, not
# required): the same content as the base-graphics plots.

#' ggplot2 plots of fits and curves
#'
#' `autoplot()` methods drawing what the base-graphics `plot()` methods
#' draw, as ggplot objects, with the same axis labels, titles and legend
#' entries (edge regions of lc fits included): the cumulative baseline of an [ag_fit()] fit
#' (one curve per stratum), the coefficient curves with pointwise bands (or
#' the baseline) of an [lc_fit()] fit, the baselines (or coefficient curves)
#' of both components of an [s2_fit()] fit, the predicted cumulative
#' intensities of [survfit.mirvola_ag()] and the mean cumulative functions
#' of [mcf()].  They need the ggplot2 package.
#'
#' @param object a fit or curve object.
#' @param which as in the matching `plot()` method.
#' @param fun for predicted cumulative intensities, `"cumhaz"` or `"surv"`
#'   (default: `"cumhaz"` when some subject has more than one event).
#' @param ci logical: draw the pointwise limits.
#' @param terms for lc fits, covariates to draw.
#' @param level confidence level of the lc bands.
#' @param se,bands,B,seed for lc fits, the bands as in [plot.mirvola_lc()].
#' @param time_unit unit of the time axis, as in the `plot()` methods.
#' @param ... not used.
#' @return A ggplot object.
#' @examples
#' if (requireNamespace("ggplot2", quietly = TRUE)) {
#'   m <- mcf(Surv(tstart, tstop, status) ~ treat, data = survival::cgd, id = id)
#'   ggplot2::autoplot(m)
#' }
#' @name autoplot_methods
NULL

need_ggplot2 <- function() {
  if (!requireNamespace("ggplot2", quietly = TRUE))
    mirvola_stop("autoplot() needs the ggplot2 package", "argument")
}

# Step curves of a long data frame (group, time, est, lower, upper).
gg_steps <- function(d, ci, xlab, ylab) {
  p <- ggplot2::ggplot(d, ggplot2::aes(x = time, y = est, colour = group)) +
    ggplot2::geom_step(linewidth = 0.9)
  if (ci)
    p <- p + ggplot2::geom_step(ggplot2::aes(y = lower), linetype = 2) +
      ggplot2::geom_step(ggplot2::aes(y = upper), linetype = 2)
  p <- p + ggplot2::labs(x = xlab, y = ylab, colour = NULL)
  if (nlevels(factor(d$group)) < 2L) p <- p + ggplot2::theme(legend.position = "none")
  p
}

# Cumulative baseline(s) in long form: one group per stratum or component.
baseline_long <- function(time, cumhaz, group) {
  steps_from(factor(group, levels = unique(group)), time, cumhaz)
}

ag_baseline_long <- function(x) {
  cb <- x$cumbase
  baseline_long(cb$time, cb$cumhaz, if (is.null(cb$strata)) rep("baseline", nrow(cb)) else cb$strata)
}

#' @rdname autoplot_methods
#' @exportS3Method ggplot2::autoplot
autoplot.mirvola_ag <- function(object, time_unit = NULL, ...) {
  need_ggplot2()
  gg_step_parts(ag_baseline_parts(object, time_unit))
}

#' @rdname autoplot_methods
#' @exportS3Method ggplot2::autoplot
autoplot.mirvola_lc <- function(object, which = c("coefficients", "baseline", "cv"), terms = NULL,
                                level = 0.95, se = object$se_type,
                                bands = c("pointwise", "simultaneous"), B = 1000L, seed = 1L,
                                time_unit = NULL, ...) {
  need_ggplot2()
  which <- match_choice(which, "which", c("coefficients", "baseline", "cv"))
  if (which == "baseline") return(gg_step_parts(lc_baseline_parts(object, time_unit)))
  if (which == "cv") {
    parts <- lc_cv_parts(object, time_unit)
    lt <- stats::setNames(parts$legend$lty, parts$legend$label)
    return(ggplot2::ggplot(parts$data, ggplot2::aes(x = bandwidth, y = cv_loglik)) +
             ggplot2::geom_line(ggplot2::aes(linetype = names(lt)[1])) + ggplot2::geom_point() +
             ggplot2::geom_vline(ggplot2::aes(xintercept = parts$chosen, linetype = names(lt)[2]),
                                 key_glyph = "path") +
             ggplot2::scale_linetype_manual(name = "line", values = lt, breaks = names(lt)) +
             ggplot2::labs(x = parts$xlab, y = parts$ylab, title = parts$title) + gg_theme())
  }
  gg_lc_parts(lc_plot_parts(object, terms, level, se, bands, B, seed, time_unit))
}

#' @rdname autoplot_methods
#' @exportS3Method ggplot2::autoplot
autoplot.mirvola_s2 <- function(object, which = c("baseline", "coefficients"), time_unit = NULL, ...) {
  need_ggplot2()
  which <- match_choice(which, "which", c("baseline", "coefficients"))
  if (which == "baseline") {
    return(gg_step_parts(s2_baseline_parts(object, time_unit)))
  }
  if (object$type != "time-varying") arg_stop("which", "\"coefficients\" needs a time-varying fit")
  parts <- s2_coef_parts(object, time_unit)
  lg <- parts$legend
  ggplot2::ggplot(parts$data, ggplot2::aes(x = time, y = estimate)) +
    ggplot2::geom_line(ggplot2::aes(linetype = component, colour = component), linewidth = 0.9) +
    ggplot2::geom_hline(data = data.frame(zero = 0),
                        ggplot2::aes(yintercept = zero, linetype = lg$label[3], colour = lg$label[3])) +
    ggplot2::facet_wrap(~ term, scales = "free_y") +
    ggplot2::scale_linetype_manual(name = "line", values = stats::setNames(lg$lty, lg$label),
                                   breaks = lg$label) +
    ggplot2::scale_colour_manual(name = "line", values = stats::setNames(lg$colour, lg$label),
                                 breaks = lg$label) +
    ggplot2::labs(x = parts$xlab, y = parts$ylab, title = parts$title) + gg_theme()
}

#' @rdname autoplot_methods
#' @exportS3Method ggplot2::autoplot
autoplot.mirvola_survfit <- function(object, fun = NULL, ci = TRUE, ...) {
  need_ggplot2()
  fun <- survfit_fun(object, fun)
  gg_steps(survfit_long(object, fun), ci, "time", survfit_ylab(fun))
}

#' @rdname autoplot_methods
#' @exportS3Method ggplot2::autoplot
autoplot.mirvola_mcf <- function(object, ci = TRUE, time_unit = NULL, ...) {
  need_ggplot2()
  gg_step_parts(mcf_parts(object, ci, time_unit))
}

# Columns named inside ggplot2::aes().
utils::globalVariables(c("time", "est", "group", "lower", "upper", "estimate", "conf.low",
                         "conf.high", "constant", "component"))
