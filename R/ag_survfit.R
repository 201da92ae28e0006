# Predicted cumulative intensity of a constant-coefficient fit for
# covariate profiles.

#' Predicted cumulative intensity for covariate profiles
#'
#' For each covariate profile (a row of `newdata`) and stratum, the
#' predicted cumulative intensity \eqn{\hat\Lambda_0(t)\exp(x'\hat\beta)} at
#' the event times of the stratum, its standard error and pointwise
#' confidence limits, and its survival form \eqn{\exp(-\hat\Lambda)} (the
#' probability of no event by t, for a first event).  The baseline
#' increments are Breslow's or Efron's as the fit's ties; the standard
#' error is the Aalen-type variance of the baseline plus the delta-method
#' term of the coefficients with the fit's variance, as
#' `survfit(coxph_fit, newdata)` computes it.
#'
#' Without `newdata` the profile is the fit's `means` (as for coxph).  In
#' a stratified fit, a profile whose data give the stratum gets that
#' stratum's curve; otherwise it gets a curve in every stratum.
#'
#' @param formula a `mirvola_ag` fit of counting-process rows.
#' @param newdata data frame of covariate profiles.
#' @param conf.int confidence level of the pointwise limits.
#' @param conf.type scale of the limits of the survival form, as in
#'   `survival::survfit`: `"log"` (limits for the cumulative intensity
#'   \eqn{\hat\Lambda \pm z\,se}), `"log-log"` or `"plain"`.
#' @param ... not used.
#' @return An object of class `mirvola_survfit`: a list with `curves` (a
#'   data frame with `curve`, `stratum`, `time`, `n.event`, `cumhaz`,
#'   `std.err` (of the cumulative intensity), `cumhaz.lower`,
#'   `cumhaz.upper`, `surv`, `lower`, `upper`), `profiles` (the covariate
#'   profile of each curve), `conf.int` and `conf.type`.  It has print,
#'   summary (`times =`), plot and autoplot methods.
#' @examples
#' fit <- ag_fit(Surv(tstart, tstop, status) ~ treat + age, data = survival::cgd, id = id)
#' sf <- survfit(fit, newdata = data.frame(treat = c("placebo", "rIFN-g"), age = 15))
#' sf
#' summary(sf, times = c(100, 200, 300))
#' plot(sf)
#' @export
survfit.mirvola_ag <- function(formula, newdata, conf.int = 0.95,
                               conf.type = c("log", "log-log", "plain"), ...) {
  fit <- formula
  conf.type <- match_choice(conf.type, "conf.type", c("log", "log-log", "plain"))
  check_number(conf.int, "conf.int", lower = 0, upper = 1, lower_open = TRUE)
  rows <- fit_rows(fit, "survfit()")
  rt <- fit_riskset(fit, rows)
  if (missing(newdata) || is.null(newdata)) {
    x <- matrix(fit_means(fit), 1L, dimnames = list(NULL, colnames(rows$x)))
    nd <- list(x = x, stratum = NULL, offset = 0)
    profiles <- as.data.frame(x)
  } else {
    nd <- newdata_rows(fit, newdata)
    profiles <- newdata
  }
  labels <- levels(rows$strata) %||% NA_character_
  S <- length(labels)
  m <- nrow(nd$x)
  pairs <- if (!is.null(nd$stratum)) data.frame(profile = seq_len(m), stratum = as.integer(nd$stratum))
           else expand.grid(profile = seq_len(m), stratum = seq_len(S))
  counts <- tabulate(rt$times$stratum, S)[pairs$stratum]
  first <- match(pairs$stratum, rt$times$stratum)
  curve <- rep(seq_len(nrow(pairs)), counts)
  g <- sequence(counts, from = ifelse(is.na(first), 1L, first))
  prof <- pairs$profile[curve]
  xc <- sweep(nd$x, 2L, rt$center)[prof, , drop = FALSE]
  r <- exp(drop(xc %*% fit$coefficients) + rep_len(nd$offset, m)[prof])
  ct <- cum_terms(rt, g)
  H <- ct$H * r
  se <- sqrt(cum_variance(ct, xc, r, fit$var))
  lim <- surv_limits(H, se, conf.int, conf.type)
  curves <- data.frame(curve = curve, stratum = labels[pairs$stratum[curve]],
                       time = rt$times$time[g], n.event = rt$baseline$n_event[g],
                       cumhaz = H, std.err = se, cumhaz.lower = -log(lim$upper),
                       cumhaz.upper = -log(lim$lower), surv = exp(-H), lower = lim$lower,
                       upper = lim$upper)
  structure(list(curves = curves, profiles = profiles[pairs$profile, , drop = FALSE],
                 strata = labels[pairs$stratum], conf.int = conf.int, conf.type = conf.type,
                 call = match.call()),
            class = "mirvola_survfit")
}

# Pointwise limits of S = exp(-H) given the standard error of H, on the
# scales of survival::survfit's conf.type.
surv_limits <- function(H, se, level, type) {
  z <- qnorm((1 + level) / 2)
  S <- exp(-H)
  lim <- switch(type,
    log = cbind(exp(-H - z * se), exp(-H + z * se)),
    `log-log` = cbind(exp(-H * exp(z * se / H)), exp(-H * exp(-z * se / H))),
    plain = cbind(S - z * S * se, S + z * S * se))
  lim[H == 0, ] <- 1
  list(lower = pmax(lim[, 1], 0), upper = pmin(lim[, 2], 1))
}

# A label per curve: the profile's values (and the stratum).
curve_labels <- function(x) {
  p <- x$profiles
  lab <- if (ncol(p)) do.call(paste, c(lapply(names(p), function(v) paste0(v, "=", as.character(p[[v]]))), sep = ", "))
         else rep("", nrow(p))
  if (!all(is.na(x$strata))) lab <- paste0(x$strata, ": ", lab)
  lab
}

#' @rdname survfit.mirvola_ag
#' @param x,object a `mirvola_survfit` object.
#' @param digits significant digits to print.
#' @export
print.mirvola_survfit <- function(x, digits = max(3L, getOption("digits") - 3L), ...) {
  cv <- x$curves
  last <- cv[!duplicated(cv$curve, fromLast = TRUE), ]
  tab <- data.frame(curve = curve_labels(x), events = as.vector(tapply(cv$n.event, cv$curve, sum)),
                    `last time` = last$time, cumhaz = last$cumhaz, std.err = last$std.err,
                    lower = last$cumhaz.lower, upper = last$cumhaz.upper, check.names = FALSE)
  cat("Predicted cumulative intensity (", format(100 * x$conf.int), "% limits, ", x$conf.type,
      " scale of exp(-H)) at the last event time\n", sep = "")
  print(format(tab, digits = digits), row.names = FALSE)
  invisible(x)
}

#' @rdname survfit.mirvola_ag
#' @param times times at which to report the curves (step functions: the
#'   value at the last event time not after each time, 0 before the first).
#' @export
summary.mirvola_survfit <- function(object, times = NULL, ...) {
  cv <- object$curves
  if (is.null(times)) times <- sort(unique(cv$time))
  check_numeric(times, "times")
  labs <- curve_labels(object)
  out <- lapply(unique(cv$curve), function(k) {
    ck <- cv[cv$curve == k, ]
    j <- findInterval(times, ck$time)
    pick <- function(v, before) c(before, v)[j + 1L]
    data.frame(curve = labs[k], time = times, cumhaz = pick(ck$cumhaz, 0),
               std.err = pick(ck$std.err, 0), cumhaz.lower = pick(ck$cumhaz.lower, 0),
               cumhaz.upper = pick(ck$cumhaz.upper, 0), surv = pick(ck$surv, 1),
               lower = pick(ck$lower, 1), upper = pick(ck$upper, 1))
  })
  structure(do.call(rbind, out), class = c("summary.mirvola_survfit", "data.frame"))
}

#' @export
print.summary.mirvola_survfit <- function(x, digits = max(3L, getOption("digits") - 3L), ...) {
  print(format(as.data.frame(unclass(x), stringsAsFactors = FALSE), digits = digits), row.names = FALSE)
  invisible(x)
}

#' @rdname survfit.mirvola_ag
#' @param fun `"cumhaz"` (the cumulative intensity) or `"surv"` (exp(-H)).
#' @param ci logical: draw the pointwise limits (dashed).
#' @param xlab,ylab axis labels.
#' @export
plot.mirvola_survfit <- function(x, fun = c("cumhaz", "surv"), ci = TRUE, xlab = "time",
                                 ylab = NULL, ...) {
  fun <- match_choice(fun, "fun", c("cumhaz", "surv"))
  d <- survfit_long(x, fun)
  ylab <- ylab %||% if (fun == "cumhaz") "cumulative intensity" else "exp(-cumulative intensity)"
  step_curves(d, ci, xlab, ylab, ...)
  invisible(x)
}

# Curves in long form for plotting: group, time, est, lower, upper.
survfit_long <- function(x, fun) {
  cv <- x$curves
  cols <- if (fun == "cumhaz") c("cumhaz", "cumhaz.lower", "cumhaz.upper") else c("surv", "lower", "upper")
  labs <- curve_labels(x)
  steps_from(factor(labs[cv$curve], levels = unique(labs)), cv$time, cv[[cols[1]]],
             cv[[cols[2]]], cv[[cols[3]]], if (fun == "cumhaz") 0 else 1)
}

# Step curves in long form (group a factor), each starting at time
# min(0, first time) from `value`, sorted by group and time.
steps_from <- function(group, time, est, lower = est, upper = est, value = 0) {
  d <- data.frame(group = group, time = time, est = est, lower = lower, upper = upper)
  start <- d[!duplicated(d$group), ]
  start$time <- pmin(0, start$time)
  start[c("est", "lower", "upper")] <- value
  d <- rbind(start, d)
  d$group <- droplevels(d$group)
  d[order(d$group, d$time), ]
}

# Base-graphics step curves of a long data frame (group, time, est, lower,
# upper), one colour per group, limits dashed.
step_curves <- function(d, ci, xlab, ylab, ...) {
  groups <- levels(d$group)
  cols <- seq_along(groups)
  yr <- range(d$est, if (ci) c(d$lower, d$upper), finite = TRUE)
  plot(range(d$time), yr, type = "n", xlab = xlab, ylab = ylab, ...)
  for (k in seq_along(groups)) {
    dk <- d[d$group == groups[k], ]
    lines(dk$time, dk$est, type = "s", col = cols[k], lwd = 2)
    if (ci) {
      lines(dk$time, dk$lower, type = "s", col = cols[k], lty = 2)
      lines(dk$time, dk$upper, type = "s", col = cols[k], lty = 2)
    }
  }
  if (length(groups) > 1L)
    graphics::legend("topleft", groups, col = cols, lwd = 2, bty = "n")
}
