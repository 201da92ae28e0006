# Fixtures of the R interface tests.

# A tiny counting-process data set: three subjects, one covariate.
#   subject a: (0, 2] event, (2, 5] event, (5, 6] censored
#   subject b: (0, 4] event
#   subject c: (1, 5] censored
tiny_rows <- function() {
  data.frame(id = c("a", "a", "a", "b", "c"), start = c(0, 2, 5, 0, 1),
             stop = c(2, 5, 6, 4, 5), event = c(1, 1, 0, 1, 0), x = c(1, 1, 1, 0, 2),
             g = c(0.5, 0.5, 0.5, -1, 2))
}

# The cgd fit through the interface and through coxph with clusters.
cgd_pair <- function() {
  fit <- ag_fit(cgd_formula, data = survival::cgd, id = id)
  cox <- survival::coxph(cgd_formula, data = survival::cgd, ties = "breslow", cluster = id)
  list(fit = fit, cox = cox)
}

# An error message of `expr`, or NA when there is none.
error_of <- function(expr) tryCatch({ expr; NA_character_ }, error = conditionMessage)

# Draws into a throw-away device.
on_null_device <- function(expr) {
  grDevices::pdf(NULL)
  on.exit(grDevices::dev.off())
  expr
}

# The strings a base-graphics plot writes (titles, axis labels, legend and
# margin text), recorded on a throw-away device.
drawn_text <- function(expr) {
  grDevices::pdf(NULL)
  on.exit(grDevices::dev.off())
  grDevices::dev.control("enable")
  expr
  strings <- function(x) if (is.character(x)) unname(x) else if (is.list(x)) unlist(lapply(x, strings))
  ops <- grDevices::recordPlot()[[1]]
  unique(unlist(lapply(ops, function(op) {
    if (op[[2]][[1]]$name %in% c("C_text", "C_title", "C_mtext")) strings(as.list(op[[2]])[-1])
  })))
}

# The rectangles a base-graphics plot draws, one row each (x0, y0, x1, y1).
drawn_rects <- function(expr) {
  grDevices::pdf(NULL)
  on.exit(grDevices::dev.off())
  grDevices::dev.control("enable")
  expr
  ops <- grDevices::recordPlot()[[1]]
  rects <- Filter(function(op) op[[2]][[1]]$name == "C_rect", ops)
  do.call(rbind, lapply(rects, function(op) unlist(as.list(op[[2]])[2:5])))
}

# Axis labels, title and legends (title and entries per legend) of a ggplot.
gg_legends <- function(p) {
  b <- ggplot2::ggplot_build(p)
  sc <- Filter(function(s) !any(s$aesthetics %in% c("x", "y", "xmin", "xmax", "ymin", "ymax")) &&
                 !identical(s$guide, "none"), b$plot$scales$scales)
  legends <- lapply(sc, function(s) {
    title <- if (inherits(s$name, "waiver")) p$labels[[s$aesthetics[1]]] else s$name
    list(title = title, labels = s$get_labels())
  })
  list(x = p$labels$x, y = p$labels$y, title = p$labels$title, legends = legends)
}
