# What the plots show, apart from how they are drawn: axis labels with the
# time unit, titles, legend entries and the curves in long form.  The
# base-graphics plot() methods and the ggplot2 autoplot() methods draw the
# same parts, so both say the same thing.

# The unit of the fit's time axis: the one asked for, the one recorded when
# the fit read its data, or "time units".
time_unit_of <- function(x, time_unit = NULL) {
  u <- time_unit %||% x$time_unit %||% "time units"
  if (!is.character(u) || length(u) != 1L || is.na(u) || !nzchar(u))
    arg_stop("time_unit", "must be a single non-empty string, not ",
             if (is.character(u)) paste0("\"", paste(u, collapse = "\", \""), "\"") else class(u)[1])
  u
}

time_label <- function(unit, what = "time") paste0(what, " (", unit, ")")

# The unit of the stop times of `Surv(...)` on the left of `formula` when
# they are a difftime column of `data` (or of the formula's environment);
# NULL otherwise or when they cannot be evaluated.
surv_time_unit <- function(formula, data, env) {
  if (!inherits(formula, "formula") || length(formula) != 3L) return(NULL)
  lhs <- formula[[2L]]
  if (!is.call(lhs) || !(identical(lhs[[1L]], as.name("Surv")) ||
                         identical(lhs[[1L]], quote(survival::Surv)))) return(NULL)
  args <- tryCatch(as.list(match.call(function(time, time2, event, ...) NULL, lhs))[-1L],
                   error = function(e) NULL)
  stop_time <- if (!is.null(args$event)) args$time2 else args$time
  if (is.null(stop_time)) return(NULL)
  v <- tryCatch(eval(stop_time, if (is.data.frame(data)) data, environment(formula) %||% env),
                error = function(e) NULL)
  if (inherits(v, "difftime")) units(v)
}

# The unit of a dense design's times: the design's own, or years of age for
# the age-period tables of visit records.
design_time_unit <- function(des) {
  des$time_unit %||% if (inherits(des, "mirvola_visit_design")) "years of age"
}

# A tidier's table as broom returns it: a tibble when tibble is installed,
# the data frame otherwise; attributes other than the frame's own are kept.
tidy_table <- function(df) {
  if (!requireNamespace("tibble", quietly = TRUE)) return(df)
  keep <- attributes(df)[setdiff(names(attributes(df)), c("names", "row.names", "class"))]
  out <- tibble::as_tibble(df)
  for (a in names(keep)) attr(out, a) <- keep[[a]]
  out
}

# A tidier's coefficient table with the limits `ci` (a confint() matrix,
# or NULL for none) as conf.low and conf.high, and with `exponentiate` the
# estimate and the limits exponentiated; returned by tidy_table().
tidy_coefs <- function(out, ci, exponentiate) {
  if (!is.null(ci)) {
    out$conf.low <- unname(ci[, 1])
    out$conf.high <- unname(ci[, 2])
  }
  if (exponentiate) {
    cols <- intersect(c("estimate", "conf.low", "conf.high"), names(out))
    out[cols] <- exp(out[cols])
  }
  tidy_table(out)
}

# Legend entries: label, kind ("line" or "area"), colour, line type.
legend_entries <- function(label, kind, colour, lty = "blank") {
  data.frame(label = label, kind = kind, colour = colour, lty = lty, stringsAsFactors = FALSE)
}

# Step curves in long form (group, time, est, lower, upper) and what they
# show.  `group_title` names the groups in the legend (none for one group),
# `ci_label` the dashed limits (none when NULL).
step_parts <- function(d, xlab, ylab, title, group_title = NULL, ci_label = NULL) {
  groups <- levels(d$group)
  k <- length(groups)
  entries <- legend_entries(character(), character(), character(), character())
  if (k > 1L) entries <- legend_entries(groups, "line", as.character(seq_len(k)), "solid")
  if (!is.null(ci_label))
    entries <- rbind(entries, legend_entries(c("estimate", ci_label), "line", "1",
                                             c("solid", "dashed")))
  list(data = d, ci = !is.null(ci_label), xlab = xlab, ylab = ylab, title = title,
       group_title = group_title, legend = entries)
}

# Base-graphics drawing of step parts: one colour per group, limits dashed,
# the legend inside the top-left corner.
draw_step_parts <- function(parts, ...) {
  d <- parts$data
  groups <- levels(d$group)
  yr <- range(0, d$est, if (parts$ci) c(d$lower, d$upper), finite = TRUE)
  plot(range(d$time), yr, type = "n", xlab = parts$xlab, ylab = parts$ylab,
       main = parts$title, ...)
  for (k in seq_along(groups)) {
    dk <- d[d$group == groups[k], ]
    lines(dk$time, dk$est, type = "s", col = k, lwd = 2)
    if (parts$ci) {
      lines(dk$time, dk$lower, type = "s", col = k, lty = 2)
      lines(dk$time, dk$upper, type = "s", col = k, lty = 2)
    }
  }
  lg <- parts$legend
  if (nrow(lg)) {
    title <- if (length(groups) > 1L) parts$group_title
    graphics::legend("topleft", lg$label, col = as.integer(lg$colour), lty = lg$lty,
                     lwd = ifelse(lg$lty == "solid", 2, 1), bty = "n", title = title,
                     title.adj = 0)
  }
}

# ggplot of step parts: the estimate as the first layer, colours by group,
# the limits dashed; legends titled.
gg_step_parts <- function(parts) {
  d <- parts$data
  multi <- nlevels(d$group) > 1L
  est_lab <- "estimate"
  ci_lab <- if (parts$ci) parts$legend$label[parts$legend$lty == "dashed"]
  p <- ggplot2::ggplot(d, ggplot2::aes(x = time, y = est, group = group)) +
    ggplot2::geom_step(ggplot2::aes(linetype = est_lab), linewidth = 0.9)
  if (parts$ci)
    p <- p + ggplot2::geom_step(ggplot2::aes(y = lower, linetype = ci_lab)) +
      ggplot2::geom_step(ggplot2::aes(y = upper, linetype = ci_lab))
  if (multi)
    p <- p + ggplot2::aes(colour = group) +
      ggplot2::scale_colour_manual(values = grDevices::palette()[seq_len(nlevels(d$group))],
                                   name = parts$group_title)
  lt <- stats::setNames(c("solid", "dashed")[seq_len(1L + parts$ci)], c(est_lab, ci_lab))
  p <- p + ggplot2::scale_linetype_manual(values = lt, breaks = names(lt), name = "line",
                                          guide = if (parts$ci) "legend" else "none")
  p + ggplot2::labs(x = parts$xlab, y = parts$ylab, title = parts$title) + gg_theme()
}

# The theme of the autoplot() methods: white panels (the grey edge regions
# must show), legends below the plot.
gg_theme <- function() {
  ggplot2::theme_bw() +
    ggplot2::theme(legend.position = "bottom", legend.box = "vertical",
                   legend.justification = "left")
}

# Panels of curves against time, one per term, with an outer title and one
# legend below them all.  `panel(term)` draws one panel.
draw_panels <- function(terms, title, entries, panel) {
  n <- length(terms)
  nl <- ceiling(nrow(entries) / 2)
  op <- par(mfrow = grDevices::n2mfrow(n), oma = c(nl * 1.3 + 1, 0, 2.2, 0),
            mar = c(4, 4, 2, 1))
  on.exit(par(op))
  for (term in terms) panel(term)
  graphics::mtext(title, side = 3, outer = TRUE, line = 0.6, font = 2, cex = 1.05)
  par(fig = c(0, 1, 0, 1), oma = c(0, 0, 0, 0), mar = c(0, 0, 0, 0), new = TRUE)
  plot(0, 0, type = "n", axes = FALSE, xlab = "", ylab = "")
  area <- entries$kind == "area"
  graphics::legend("bottom", entries$label, ncol = 2L, bty = "n", cex = 0.95,
                   col = entries$colour, lty = ifelse(area, "blank", entries$lty),
                   lwd = ifelse(area, NA, 2), pch = ifelse(area, 15, NA), pt.cex = 2.2,
                   xpd = NA, inset = c(0, 0.005))
}

# Short names of the lc pointwise standard errors, for legends.
lc_se_short <- c(robust = "robust SE", model = "model-based SE", eventpart = "event-part SE")

# The coefficient curves of an lc fit and what a plot of them shows: the
# curves and limits of `terms` (long form), the constant-coefficient
# estimates, the edge regions (fitted times within a half-width of the first
# or last event time, one per side), the labels and the legend.
lc_plot_parts <- function(x, terms, level, se, bands, B, seed, time_unit) {
  bands <- match_choice(bands, "bands", c("pointwise", "simultaneous"))
  nm <- colnames(x$coefficients)
  terms <- if (is.null(terms)) nm else if (is.numeric(terms)) nm[terms] else terms
  if (!length(terms) || anyNA(terms) || !all(terms %in% nm)) arg_stop("terms", "names unknown covariates")
  unit <- time_unit_of(x, time_unit)
  t <- x$times[x$fitted]
  if (bands == "pointwise") {
    se <- variance_type(x, se, "se")
    ci <- confint(x, level = level, se = se)[x$fitted, , , drop = FALSE]
    band <- paste0("pointwise ", format(100 * level), "% limits (", lc_se_short[[se]],
                   if (identical(x$interval, "bias-corrected")) ", bias-corrected", ")")
  } else {
    ci <- simultaneous_bands(x, level = level, B = B, seed = seed)$limits[x$fitted, , , drop = FALSE]
    band <- paste0("simultaneous ", format(100 * level),
                   "% band over the interior (multiplier bootstrap, B = ", B,
                   if (identical(x$interval, "bias-corrected")) ", bias-corrected", ")")
  }
  nt <- length(t)
  d <- data.frame(term = factor(rep(terms, each = nt), levels = terms), time = rep(t, length(terms)),
                  estimate = as.vector(x$coefficients[x$fitted, terms]),
                  lower = as.vector(ci[, terms, 1L]), upper = as.vector(ci[, terms, 2L]))
  edge <- x$edge[x$fitted]
  mid <- stats::median(t)
  sides <- Filter(length, list(t[edge & t <= mid], t[edge & t > mid]))
  edges <- data.frame(xmin = vapply(sides, min, 0), xmax = vapply(sides, max, 0))
  edge_label <- "edge: one-sided windows (within a half-width of the first or last event time)"
  entries <- legend_entries(c("estimate", band, "constant-coefficient estimate", "zero (no effect)"),
                            c("line", "area", "line", "line"),
                            c("steelblue4", grDevices::adjustcolor("steelblue", 0.3), "black", "grey40"),
                            c("solid", "blank", "dashed", "dotted"))
  if (nrow(edges)) entries <- rbind(entries, legend_entries(edge_label, "area", "grey88"))
  list(data = d, constant = data.frame(term = factor(terms, levels = terms),
                                       constant = unname(x$constant[terms])),
       edges = edges, band = band, edge_label = edge_label, legend = entries,
       xlab = time_label(unit), ylab = "log rate ratio (coefficient)",
       title = paste0("Time-varying coefficients; ", lc_kernel_text(x, unit)))
}

# Base-graphics panels of lc coefficient parts.
draw_lc_parts <- function(parts, ...) {
  d <- parts$data
  draw_panels(levels(d$term), parts$title, parts$legend, function(term) {
    dk <- d[d$term == term, ]
    cst <- parts$constant$constant[parts$constant$term == term]
    plot(dk$time, dk$estimate, type = "n", main = term, xlab = parts$xlab, ylab = parts$ylab,
         ylim = range(dk$lower, dk$upper, dk$estimate, 0, cst, finite = TRUE), ...)
    usr <- par("usr")
    for (i in seq_len(nrow(parts$edges)))
      rect(parts$edges$xmin[i], usr[3], parts$edges$xmax[i], usr[4], col = "grey88", border = NA)
    ok <- !is.na(dk$lower) & !is.na(dk$upper)
    for (run in split(which(ok), cumsum(!ok)[ok]))
      polygon(c(dk$time[run], rev(dk$time[run])), c(dk$lower[run], rev(dk$upper[run])),
              col = grDevices::adjustcolor("steelblue", 0.3), border = NA)
    lines(dk$time, dk$estimate, lwd = 2, col = "steelblue4")
    abline(h = cst, lty = 2)
    abline(h = 0, lty = 3, col = "grey40")
  })
}

# ggplot of lc coefficient parts: edge regions, band, curve, constant and
# zero, with the legends "line" and "shaded area".
gg_lc_parts <- function(parts) {
  lg <- parts$legend
  lines_lg <- lg[lg$kind == "line", ]
  area_lg <- lg[lg$kind == "area", ]
  fills <- stats::setNames(area_lg$colour, area_lg$label)
  p <- ggplot2::ggplot(parts$data, ggplot2::aes(x = time, y = estimate))
  if (nrow(parts$edges))
    p <- p + ggplot2::geom_rect(data = cbind(parts$edges, what = parts$edge_label),
                                ggplot2::aes(xmin = xmin, xmax = xmax, fill = what),
                                ymin = -Inf, ymax = Inf, inherit.aes = FALSE)
  p + ggplot2::geom_ribbon(ggplot2::aes(ymin = lower, ymax = upper, fill = parts$band)) +
    ggplot2::geom_line(ggplot2::aes(colour = "estimate", linetype = "estimate"), linewidth = 0.9) +
    ggplot2::geom_hline(data = parts$constant,
                        ggplot2::aes(yintercept = constant, colour = "constant-coefficient estimate",
                                     linetype = "constant-coefficient estimate")) +
    ggplot2::geom_hline(data = data.frame(zero = 0),
                        ggplot2::aes(yintercept = zero, colour = "zero (no effect)",
                                     linetype = "zero (no effect)")) +
    ggplot2::facet_wrap(~ term, scales = "free_y") +
    ggplot2::scale_colour_manual(name = "line", values = stats::setNames(lines_lg$colour, lines_lg$label),
                                 breaks = lines_lg$label) +
    ggplot2::scale_linetype_manual(name = "line", values = stats::setNames(lines_lg$lty, lines_lg$label),
                                   breaks = lines_lg$label) +
    ggplot2::scale_fill_manual(name = "shaded area", values = fills, breaks = names(fills)) +
    ggplot2::labs(x = parts$xlab, y = parts$ylab, title = parts$title) +
    gg_theme() + ggplot2::theme(legend.direction = "vertical")
}

# The cross-validation curve of an lc fit with bandwidth = "cv".
lc_cv_parts <- function(x, time_unit) {
  if (is.null(x$cv)) arg_stop("which", "\"cv\" needs a fit with bandwidth = \"cv\"")
  unit <- time_unit_of(x, time_unit)
  list(data = x$cv, chosen = x$bandwidth[1], xlab = time_label(unit, "kernel half-width"),
       ylab = "cross-validated log partial likelihood",
       title = paste0("Bandwidth choice (", x$kernel, " kernel)"),
       legend = legend_entries(c("cross-validated log partial likelihood", "chosen half-width"),
                               "line", "black", c("solid", "dashed")))
}

# Panels of the time-varying coefficients of both components of an s2 fit.
s2_coef_parts <- function(x, time_unit) {
  comp <- s2_components(x)
  nm <- colnames(comp[[1]]$coefficients)
  nt <- length(x$times)
  d <- data.frame(term = factor(rep(rep(nm, each = nt), 2L), levels = nm),
                  time = rep(x$times, 2L * length(nm)),
                  estimate = c(as.vector(comp[[1]]$coefficients), as.vector(comp[[2]]$coefficients)),
                  component = rep(c("component 1", "component 2"), each = nt * length(nm)))
  list(data = d, xlab = time_label(time_unit_of(x, time_unit)), ylab = "log rate ratio (coefficient)",
       title = paste0("Time-varying coefficients of the two components (", s2_scale_note(x), ")"),
       legend = legend_entries(c("component 1", "component 2", "zero (no effect)"), "line",
                               c("black", "black", "grey40"), c("solid", "dashed", "dotted")))
}

utils::globalVariables(c("xmin", "xmax", "what", "zero", "bandwidth", "cv_loglik"))
