# Every plot method draws, and its autoplot() builds a ggplot of the same
# curves.

test_that("autoplot methods build the curves the base plots draw", {
  skip_if_not_installed("ggplot2")
  d <- survival::cgd
  fit <- ag_fit(Surv(tstart, tstop, status) ~ treat + age, data = d, id = id)
  lc <- lc_fit(Surv(tstart, tstop, status) ~ treat + age, data = d, id = id, bandwidth = 60,
               range = c(10, 350))
  s2 <- s2_fit(s2sim$data, grid = seq(0, 20, by = 0.25), variance = "event-sandwich")
  m <- mcf(Surv(tstart, tstop, status) ~ treat, data = d, id = id)
  pr <- fit_pair(Surv(tstart, tstop, status) ~ treat + age, d, "breslow")
  sf <- survfit(pr$fit, newdata = data.frame(treat = c("placebo", "rIFN-g"), age = 20))
  layer_data <- function(p, k = 1) ggplot2::layer_data(p, k)
  # the first layer holds the estimate of each curve, from (0, 0)
  g <- layer_data(ggplot2::autoplot(m))
  expect_equal(sort(g$y), sort(c(0, 0, m$curves$mcf)))
  g <- layer_data(ggplot2::autoplot(sf))
  expect_equal(sort(g$y), sort(c(0, 0, sf$curves$cumhaz)))
  g <- layer_data(ggplot2::autoplot(sf, fun = "surv"))
  expect_equal(sort(g$y), sort(c(1, 1, sf$curves$surv)))
  g <- layer_data(ggplot2::autoplot(fit))
  expect_equal(g$y, c(0, fit$cumbase$cumhaz))
  p <- ggplot2::autoplot(lc)
  line <- which(vapply(p$layers, function(l) inherits(l$geom, "GeomLine"), NA))
  g <- layer_data(p, line)
  expect_equal(g$y, as.vector(coef(lc)[lc$fitted, ]))
  g <- layer_data(ggplot2::autoplot(lc, which = "baseline"))
  expect_equal(g$y, c(0, lc$cumbase$cumhaz))
  g <- layer_data(ggplot2::autoplot(s2))
  expect_equal(sort(g$y), sort(c(0, 0, s2$component1$cumbase$cumhaz, s2$component2$cumbase$cumhaz)))
  expect_s3_class(ggplot2::autoplot(lc, terms = "age"), "ggplot")
  expect_match(error_of(ggplot2::autoplot(s2, which = "coefficients")), "'which'")
  on_null_device({
    expect_identical(plot(sf), sf)
    expect_identical(plot(m, ci = FALSE), m)
  })
})

# The cgd rows with start and stop as difftime columns in days.
cgd_days <- function() {
  d <- survival::cgd
  d$tstart <- as.difftime(d$tstart, units = "days")
  d$tstop <- as.difftime(d$tstop, units = "days")
  d
}

test_that("every plot and its autoplot name the axes, the time unit and every line and area", {
  skip_if_not_installed("ggplot2")
  d <- cgd_days()
  f <- Surv(tstart, tstop, status) ~ treat + age
  ag <- ag_fit(Surv(tstart, tstop, status) ~ treat + strata(sex), data = d, id = id)
  lc <- lc_fit(f, data = d, id = id, bandwidth = 60, range = c(10, 350))
  cvf <- suppressWarnings(lc_fit(f, data = d, id = id, bandwidth = "cv", kernel = "uniform",
                                 cv = list(bandwidths = c(60, 240), folds = 3)))
  s2 <- suppressWarnings(s2_fit(s2sim$event, s2sim$risk, variance = "event-sandwich"))
  tv <- suppressWarnings(s2_fit(s2sim$event, s2sim$risk, type = "time-varying", bandwidth = 3,
                                variance = "none"))
  m <- mcf(Surv(tstart, tstop, status) ~ treat, data = d, id = id)
  lc_lines <- c("estimate", "constant-coefficient estimate", "zero (no effect)")
  edge <- "edge: one-sided windows (within a half-width of the first or last event time)"
  cases <- list(
    list(fit = ag, args = list(), x = "time (days)", y = "cumulative baseline intensity",
         title = "Cumulative baseline intensity (Breslow)",
         legends = list(stratum = c("male", "female"))),
    list(fit = lc, args = list(), x = "time (days)", y = "log rate ratio (coefficient)",
         title = "Time-varying coefficients; epanechnikov kernel, half-width 60 (days)",
         legends = list(line = lc_lines, `shaded area` = c("pointwise 95% limits (robust SE)", edge))),
    list(fit = lc, args = list(bands = "simultaneous", B = 100, level = 0.9, terms = "age"),
         x = "time (days)", y = "log rate ratio (coefficient)",
         title = "Time-varying coefficients; epanechnikov kernel, half-width 60 (days)",
         legends = list(line = lc_lines, `shaded area` = c(
           "simultaneous 90% band over the interior (multiplier bootstrap, B = 100)", edge))),
    list(fit = lc, args = list(which = "baseline", time_unit = "d"), x = "time (d)",
         y = "cumulative baseline intensity",
         title = "Cumulative baseline intensity (with the time-varying coefficients)", legends = list()),
    list(fit = cvf, args = list(which = "cv"), x = "kernel half-width (days)",
         y = "cross-validated log partial likelihood", title = "Bandwidth choice (uniform kernel)",
         legends = list(line = c("cross-validated log partial likelihood", "chosen half-width"))),
    list(fit = s2, args = list(), x = "time (time units)", y = "cumulative baseline intensity",
         title = "Cumulative baseline intensities of the two components",
         legends = list(component = c("component 1", "component 2"))),
    list(fit = tv, args = list(which = "coefficients", time_unit = "years"), x = "time (years)",
         y = "log rate ratio (coefficient)",
         title = "Time-varying coefficients of the two components (grouped time, no SE)",
         legends = list(line = c("component 1", "component 2", "zero (no effect)"))),
    list(fit = m, args = list(), x = "time (days)", y = "mean cumulative number of events",
         title = "Mean cumulative function",
         legends = list(treat = c("placebo", "rIFN-g"),
                        line = c("estimate", "pointwise 95% limits (log scale)"))))
  for (cs in cases) {
    info <- cs$title
    drawn <- drawn_text(do.call(plot, c(list(cs$fit), cs$args)))
    expect_true(all(c(cs$x, cs$y, cs$title, unlist(cs$legends)) %in% drawn), info = info)
    gl <- gg_legends(do.call(ggplot2::autoplot, c(list(cs$fit), cs$args)))
    expect_identical(gl[c("x", "y", "title")], cs[c("x", "y", "title")], info = info)
    # one titled legend per kind of entry, no untitled legend
    titles <- vapply(gl$legends, function(l) l$title %||% "", "")
    expect_true(all(nzchar(titles)), info = info)
    for (nm in names(cs$legends))
      expect_setequal(unique(unlist(lapply(gl$legends[titles == nm], `[[`, "labels"))), cs$legends[[nm]])
    expect_setequal(unique(titles), names(cs$legends) %||% character())
  }
  # several panels: the title once above them, no per-panel subtitle
  drawn <- drawn_text(plot(lc))
  expect_identical(sum(grepl("limits|band", drawn)), 1L)
  expect_error(plot(lc, time_unit = c("a", "b")), "'time_unit' must be a single non-empty string")
  expect_error(plot(m, time_unit = ""), "'time_unit'")
})

test_that("the edge regions of a coefficient plot are the fitted times within a half-width of the ends", {
  skip_if_not_installed("ggplot2")
  lc <- lc_fit(Surv(tstart, tstop, status) ~ treat + age, data = survival::cgd, id = id,
               bandwidth = 60, range = c(10, 350))
  t <- lc$times
  first <- min(lc$state$data$grid)
  last <- max(lc$state$data$grid)
  lower_edge <- t[t - first < 60]
  upper_edge <- t[last - t < 60]
  expect_true(length(lower_edge) > 0 && length(upper_edge) > 0)
  expected <- rbind(range(lower_edge), range(upper_edge))
  p <- ggplot2::autoplot(lc)
  k <- which(vapply(p$layers, function(l) inherits(l$geom, "GeomRect"), NA))
  g <- ggplot2::layer_data(p, k)
  expect_equal(unique(cbind(g$xmin, g$xmax)), expected, ignore_attr = TRUE)
  # the band is the pointwise limits of the fit
  r <- ggplot2::layer_data(p, which(vapply(p$layers, function(l) inherits(l$geom, "GeomRibbon"), NA)))
  ci <- confint(lc)
  expect_equal(sort(r$ymin), sort(as.vector(ci[, , 1])))
  # the base plot shades the same regions in each of its two panels
  rects <- drawn_rects(plot(lc))
  expect_equal(unique(rects[, c(1, 3)]), expected, ignore_attr = TRUE)
  expect_identical(nrow(rects), 4L)
})

test_that("difftime start and stop columns fit as numbers in the stop times' unit and name the axis", {
  d <- cgd_days()
  num <- ag_fit(Surv(tstart, tstop, status) ~ treat + age, data = survival::cgd, id = id)
  fit <- ag_fit(Surv(tstart, tstop, status) ~ treat + age, data = d, id = id)
  expect_equal(coef(fit), coef(num))
  expect_identical(fit$time_unit, "days")
  expect_null(num$time_unit)
  # weeks: the times divided by 7, the same coefficients
  w <- d
  w$tstart <- as.difftime(as.numeric(d$tstart) / 7, units = "weeks")
  w$tstop <- as.difftime(as.numeric(d$tstop) / 7, units = "weeks")
  wk <- ag_fit(Surv(tstart, tstop, status) ~ treat + age, data = w, id = id)
  expect_equal(coef(wk), coef(num))
  expect_equal(wk$cumbase$time, num$cumbase$time / 7)
  expect_identical(wk$time_unit, "weeks")
  # start times in another unit are read in the stop times' unit
  h <- d
  h$tstart <- as.difftime(as.numeric(d$tstart) * 24, units = "hours")
  expect_equal(coef(ag_fit(Surv(tstart, tstop, status) ~ treat + age, data = h, id = id)), coef(num))
  lc <- lc_fit(Surv(tstart, tstop, status) ~ treat, data = d, id = id, bandwidth = 80)
  expect_identical(lc$time_unit, "days")
  expect_output(print(lc), "half-width 80 \\(days\\)")
  expect_identical(mcf(Surv(tstart, tstop, status) ~ 1, data = d, id = id)$time_unit, "days")
  # age-period tables of visit records are in years of age
  vc <- visitcohort
  ev <- expand_visits(vc$subjects$birth, vc$visits, c(vc$start, vc$end), nage = 24, peryear = 12,
                      id = vc$subjects$id)
  vfit <- ag_fit(visit_design(ev, ~ sex, data = vc$subjects))
  expect_true("time (years of age)" %in% drawn_text(plot(vfit)))
  expect_error(ag_fit(Surv(as.Date(tstart, origin = "2000-01-01"), tstop, status) ~ treat, data = survival::cgd, id = id),
               "start times of Surv\\(\\) must be numeric or difftime")
})

test_that("tidy() and glance() return tibbles with broom's columns for every fit", {
  skip_if_not_installed("tibble")
  d <- survival::cgd
  ag <- ag_fit(Surv(tstart, tstop, status) ~ treat + age, data = d, id = id)
  lc <- lc_fit(Surv(tstart, tstop, status) ~ treat + age, data = d, id = id, bandwidth = 60,
               range = c(10, 350))
  s2 <- suppressWarnings(s2_fit(s2sim$event, s2sim$risk, variance = "event-sandwich"))
  tv <- suppressWarnings(s2_fit(s2sim$event, s2sim$risk, type = "time-varying", bandwidth = 3,
                                variance = "none"))
  broom_cols <- c("estimate", "std.error", "statistic", "p.value", "conf.low", "conf.high")
  cases <- list(
    list(fit = ag, cols = c("term", "estimate", "std.error", "robust.se", "statistic", "p.value",
                            "conf.low", "conf.high")),
    list(fit = lc, cols = c("term", "time", broom_cols, "edge"), se_type = "robust"),
    list(fit = s2, cols = c("component", "term", broom_cols), se_type = "event-sandwich"),
    list(fit = tv, cols = c("component", "time", "term", "estimate"), se_type = "none"))
  for (cs in cases) {
    td <- tidy(cs$fit, conf.int = TRUE)
    expect_s3_class(td, "tbl_df")
    expect_identical(names(td), cs$cols)
    expect_identical(attr(td, "se_type"), cs$se_type)
    gl <- glance(cs$fit)
    expect_s3_class(gl, "tbl_df")
    expect_identical(nrow(gl), 1L)
  }
  # pointwise z and p of the curves; the limits of the two-component table
  td <- tidy(lc, conf.int = TRUE, conf.level = 0.9)
  b <- coef(lc)[, "age"]
  s <- lc$se[, "age"]
  expect_equal(td$p.value[td$term == "age"], 2 * pnorm(-abs(b / s)))
  expect_equal(td$conf.high[td$term == "age"], b + qnorm(0.95) * s)
  td <- tidy(s2, conf.int = TRUE)
  expect_equal(td$conf.low, unname(coef(s2) - qnorm(0.975) * sqrt(diag(vcov(s2)))))
  # summaries keep printing plain tables
  expect_s3_class(summary(lc)$coefficients, "data.frame")
  expect_false(inherits(summary(s2)$coefficients, "tbl_df"))
})
