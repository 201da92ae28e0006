# ggplot2 versions of the plot methods (ggplot2 is suggested, not
# required): the same content as the base-graphics plots.

#' ggplot2 plots of fits and curves
#'
#' `autoplot()` methods drawing what the base-graphics `plot()` methods
#' draw, as ggplot objects: the cumulative baseline of an [ag_fit()] fit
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
autoplot.mirvola_ag <- function(object, ...) {
  need_ggplot2()
  gg_steps(ag_baseline_long(object), FALSE, "time", "cumulative baseline intensity") +
    ggplot2::ggtitle("Cumulative baseline")
}

#' @rdname autoplot_methods
#' @exportS3Method ggplot2::autoplot
autoplot.mirvola_lc <- function(object, which = c("coefficients", "baseline"), terms = NULL,
                                level = 0.95, ...) {
  need_ggplot2()
  which <- match_choice(which, "which", c("coefficients", "baseline"))
  if (which == "baseline")
    return(gg_steps(baseline_long(object$cumbase$time, object$cumbase$cumhaz,
                                  rep("baseline", nrow(object$cumbase))), FALSE, "time",
                    "cumulative baseline intensity") + ggplot2::ggtitle("Cumulative baseline"))
  d <- lc_long(object, terms, level)
  cst <- data.frame(term = factor(names(object$constant), levels = levels(d$term)),
                    constant = unname(object$constant))
  cst <- cst[!is.na(cst$term), ]
  ggplot2::ggplot(d, ggplot2::aes(x = time, y = estimate)) +
    ggplot2::geom_ribbon(ggplot2::aes(ymin = conf.low, ymax = conf.high),
                         fill = "steelblue", alpha = 0.3) +
    ggplot2::geom_line(colour = "steelblue4", linewidth = 0.9) +
    ggplot2::geom_hline(data = cst, ggplot2::aes(yintercept = constant), linetype = 2) +
    ggplot2::geom_hline(yintercept = 0, linetype = 3, colour = "grey40") +
    ggplot2::facet_wrap(~ term, scales = "free_y") +
    ggplot2::labs(x = "time", y = "coefficient")
}

# The lc curves and bands of the chosen terms over the fitted range.
lc_long <- function(x, terms, level) {
  nm <- colnames(x$coefficients)
  terms <- if (is.null(terms)) nm else if (is.numeric(terms)) nm[terms] else terms
  if (anyNA(terms) || !all(terms %in% nm)) arg_stop("terms", "names unknown covariates")
  d <- tidy(x, conf.int = TRUE, conf.level = level)
  d <- d[d$term %in% terms, ]
  d$term <- factor(d$term, levels = terms)
  d
}

#' @rdname autoplot_methods
#' @exportS3Method ggplot2::autoplot
autoplot.mirvola_s2 <- function(object, which = c("baseline", "coefficients"), ...) {
  need_ggplot2()
  which <- match_choice(which, "which", c("baseline", "coefficients"))
  comp <- s2_components(object)
  if (which == "baseline") {
    nT <- length(object$times)
    d <- baseline_long(rep(object$times, 2L), c(comp[[1]]$cumbase$cumhaz, comp[[2]]$cumbase$cumhaz),
                       rep(c("component 1", "component 2"), each = nT))
    return(gg_steps(d, FALSE, "time", "cumulative baseline intensity") +
             ggplot2::aes(linetype = group) + ggplot2::labs(linetype = NULL) +
             ggplot2::ggtitle("Cumulative baselines"))
  }
  if (object$type != "time-varying") arg_stop("which", "\"coefficients\" needs a time-varying fit")
  td <- tidy(object)
  td$component <- factor(paste("component", td$component))
  ggplot2::ggplot(td, ggplot2::aes(x = time, y = estimate, linetype = component)) +
    ggplot2::geom_line(linewidth = 0.9) +
    ggplot2::geom_hline(yintercept = 0, linetype = 3, colour = "grey40") +
    ggplot2::facet_wrap(~ term, scales = "free_y") +
    ggplot2::labs(x = "time", y = "coefficient", linetype = NULL)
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
autoplot.mirvola_mcf <- function(object, ci = TRUE, ...) {
  need_ggplot2()
  gg_steps(mcf_long(object), ci, "time", "mean cumulative number of events")
}

# Columns named inside ggplot2::aes().
utils::globalVariables(c("time", "est", "group", "lower", "upper", "estimate", "conf.low",
                         "conf.high", "constant", "component"))
