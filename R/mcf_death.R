# The marginal mean number of recurrent events when death ends follow-up:
# mcf(..., death = ) lands here.  The curves, their variance and the test
# come from the compiled marginal_mean_cpp (src/marginal.cpp).

# mcf() with a death column, from mcf()'s checked response y, subject ids,
# model frame mf (with the column "(death)") and groups; `cl` is mcf()'s
# call.
mcf_death <- function(y, idv, mf, group, conf.int, conf.type, cl) {
  sub <- match(idv, unique(idv))
  death <- check_death(mf[["(death)"]], y[, 1], y[, 2], idv, rownames(mf))
  r <- marginal_mean_cpp(as.numeric(y[, 1]), as.numeric(y[, 2]), as.numeric(y[, 3]), death,
                         sub, as.integer(group))
  curves <- data.frame(group = factor(levels(group)[r$group], levels = levels(group)),
                       time = r$time, n.risk = r$n_risk, n.event = r$n_event,
                       n.death = r$n_death, surv = r$surv, mcf = r$mcf, std.err = r$std_err)
  curves <- cbind(curves, marginal_limits(curves$mcf, curves$std.err, conf.int, conf.type))
  groups <- data.frame(group = levels(group),
                       subjects = as.vector(tapply(sub, group, function(s) length(unique(s)))),
                       events = as.vector(tapply(y[, 3], group, sum)),
                       deaths = as.vector(tapply(death, group, sum)))
  test <- if (nlevels(group) > 1L)
    data.frame(statistic = r$statistic, df = r$df,
               p.value = if (r$df > 0) stats::pchisq(r$statistic, r$df, lower.tail = FALSE) else NA_real_,
               tau = r$tau, row.names = "ghosh_lin")
  na <- attr(mf, "na.action")
  structure(list(curves = curves, groups = groups, test = test,
                 integral = stats::setNames(r$integral, levels(group)), conf.int = conf.int,
                 conf.type = conf.type, n_dropped = length(na), na.action = na, call = cl),
            class = c("mirvola_mcf_death", "mirvola_mcf"))
}

# Pointwise limits: "log" mu exp(+-z se / mu) (the point itself where mu is
# 0), "plain" mu +- z se (lower limit at least 0).
marginal_limits <- function(est, se, conf.int, conf.type) {
  z <- stats::qnorm((1 + conf.int) / 2)
  if (conf.type == "log") {
    f <- ifelse(est > 0, exp(z * se / est), 1)
    data.frame(lower = est / f, upper = est * f)
  } else {
    data.frame(lower = pmax(est - z * se, 0), upper = est + z * se)
  }
}

# An error in the data of one subject: class mirvola_error_data, with the
# argument, the subject, the row (the data's row name) and what is wrong
# (`reason`) as fields.
data_stop <- function(arg, what, subject, row, reason) {
  stop(errorCondition(sprintf("`%s` %s (subject %s, row %s)", arg, what, subject[1], row[1]),
                      class = c("mirvola_error_data", "mirvola_error"), argument = arg,
                      subject = subject, row = row, reason = reason, call = NULL))
}

# The death indicator as numbers 0/1, refused (classed error naming the
# first offending subject and row) when it is not 0/1, when a subject has
# more than one death, or when a subject has a row after its death (a
# death not on its last row) or a death on an empty interval.
check_death <- function(death, start, stop, idv, rows) {
  if (is.logical(death)) death <- as.numeric(death)
  if (!is.numeric(death))
    arg_stop("death", "must be a 0/1 column, not ", class(death)[1])
  bad <- which(!death %in% c(0, 1))
  if (length(bad))
    data_stop("death", sprintf("must be 0 or 1, not %s", format(death[bad[1]])), idv[bad],
              rows[bad], "not_binary")
  dead <- which(death == 1)
  twice <- dead[duplicated(idv[dead])]
  if (length(twice))
    data_stop("death", "must mark at most one row per subject, not two or more", idv[twice],
              rows[twice], "several_deaths")
  empty <- dead[start[dead] >= stop[dead]]
  if (length(empty))
    data_stop("death", "must be on a row of positive length (start < stop)", idv[empty],
              rows[empty], "empty_row")
  # a later row of the subject: one that ends after the death
  at <- match(idv, idv[dead])
  after <- which(!is.na(at) & stop > stop[dead][at])
  if (length(after))
    data_stop("death", "must be on the subject's last row, not followed by other rows",
              idv[after], rows[after], "rows_after_death")
  as.numeric(death)
}

#' @export
print.mirvola_mcf_death <- function(x, digits = max(3L, getOption("digits") - 3L), ...) {
  cols <- c("time", "mcf", "std.err", "lower", "upper")
  last <- x$curves[!duplicated(x$curves$group, fromLast = TRUE), ]
  tab <- cbind(x$groups, last[match(x$groups$group, last$group), cols])
  names(tab)[names(tab) == "time"] <- "last time"
  cat("Marginal mean number of events with death as a terminal event (",
      format(100 * x$conf.int), "% limits, ", x$conf.type,
      " scale; robust standard errors) at the last time\n", sep = "")
  print(format(tab, digits = digits), row.names = FALSE)
  if (!is.null(x$test))
    cat(sprintf(paste0("\nTest of equal marginal means (integrated difference over [0, %s]): ",
                       "chi-squared %.3f on %d df, p = %.3g\n"),
                format(x$test$tau, digits = digits), x$test$statistic, as.integer(x$test$df),
                x$test$p.value))
  invisible(x)
}

#' @rdname mcf
#' @param death optional: the death indicator (a variable of `data`), 1 on
#'   the row that ends in the subject's death and 0 otherwise (at most one
#'   death per subject, on its last row).  The event column then counts the
#'   recurrent events only.
#' @section Death as a terminal event:
#' Without `death`, a death is a censoring: the MCF estimates the mean
#' number of events in a world where nobody dies.  With `death`, mcf()
#' estimates instead the marginal mean number of events by time t of
#' Ghosh and Lin (2000), \eqn{\mu(t) = E\{N(t \wedge D)\}} (D the time of
#' death; the dead have no further events),
#' \deqn{\hat\mu(t) = \sum_{s \le t} \hat S(s-)\, dN(s) / Y(s),}
#' with \eqn{\hat S} the Kaplan-Meier estimate of survival (death the event)
#' and \eqn{dN(s)/Y(s)} the rate of events among the subjects alive and
#' under observation, in each group.  Its standard error comes from the
#' subjects' influence functions
#' \deqn{\phi_i(t) = \sum_{s \le t} \hat S(s-) \frac{dM^N_i(s)}{Y(s)} -
#'   \sum_{s \le t} \{\hat\mu(t) - \hat\mu(s)\} \frac{dM^D_i(s)}{Y(s)},}
#' \eqn{\hat V(t) = \sum_i \phi_i(t)^2}, with \eqn{dM^N_i, dM^D_i} the
#' subject's events and deaths minus their Nelson-Aalen compensators (the
#' robust variance of mets::recurrentMarginal).  `curves` then has
#' `n.death` and `surv` (\eqn{\hat S(t-)}) as well, `groups` the deaths.
#' The groups are compared by the test of Ghosh and Lin (2000): the
#' integrated differences \eqn{\int_0^\tau W(t)\{\hat\mu_g(t) -
#' \hat\mu_1(t)\}dt} of each group g with the first, with the weight
#' \eqn{W(t) = 1} on \eqn{[0, \tau]}, \eqn{\tau} the earliest of the
#' groups' last follow-up times (so the area between the curves over the
#' time all groups are observed), and their variance from the integrated
#' influence functions (the groups independent); chi-squared with (groups -
#' 1) degrees of freedom: `test` is then a data frame with the row
#' `ghosh_lin` (`statistic`, `df`, `p.value`, `tau`), and `integral` holds
#' each group's integral of its curve over \eqn{[0, \tau]}.  The result has class `mirvola_mcf_death` (and
#' `mirvola_mcf`); its plots are labelled as the marginal mean with death.
#' The data are refused (error of class `mirvola_error_data`, with fields
#' `argument`, `subject`, `row` and `reason`) when the death column is not
#' 0/1, when a subject dies twice, or when a death is not on the subject's
#' last row.
#'
#' Ghosh, D. and Lin, D. Y. (2000). Nonparametric analysis of recurrent
#' events and death. Biometrics 56, 554-562.
#' @export
plot.mirvola_mcf_death <- function(x, ci = TRUE, xlab = "time",
                                   ylab = "marginal mean number of events (with death)", ...) {
  step_curves(mcf_long(x), ci, xlab, ylab, ...)
  invisible(x)
}

#' @exportS3Method ggplot2::autoplot
autoplot.mirvola_mcf_death <- function(object, ci = TRUE, ...) {
  need_ggplot2()
  gg_steps(mcf_long(object), ci, "time", "marginal mean number of events (with death)")
}
