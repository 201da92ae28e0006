# Nonparametric mean cumulative function of recurrent events.

#' Mean cumulative function of recurrent events
#'
#' The nonparametric mean cumulative function (MCF, the expected number of
#' events per subject by time t) of each group: the Nelson-Aalen-type
#' estimate \eqn{\hat\mu(t) = \sum_{s \le t} dN(s) / Y(s)}, with dN(s) the
#' events at s and Y(s) the subjects at risk, and its robust
#' (subject-clustered) variance of Lawless and Nadeau (1995),
#' \deqn{\hat V(t) = \sum_i \Big[\sum_{s \le t} \frac{Y_i(s)}{Y(s)}
#'   \{dN_i(s) - d\hat\mu(s)\}\Big]^2,}
#' which makes no assumption on how the events of one subject depend on
#' each other.  With two or more groups, the groups' event rates are
#' compared by two log-rank-type pseudo-score tests with robust variances,
#' chi-squared with (groups - 1) degrees of freedom.  Both use the score
#' of the group indicators Z at zero, \eqn{U = \sum_s \sum_i \{Z_i -
#' \bar Z(s)\} dN_i(s)}, and the variance \eqn{\sum_i U_i U_i'} of
#' per-subject residuals \eqn{U_i = \sum_s \{Z_i - \bar Z(s)\}\{dN_i(s) -
#' Y_i(s) d\hat\mu(s)\}}; they differ in the MCF of the residuals:
#' \describe{
#'   \item{`cook_lawless_nadeau`}{each subject's own group's MCF, the test
#'   of Cook, Lawless and Nadeau (1996) (with two groups, the
#'   constant-weight `Chisq` of reda's `mcfDiff.test`);}
#'   \item{`robust_score`}{the pooled MCF \eqn{\hat\mu_0}, the robust
#'   score test of the group effect at zero in an Andersen-Gill model
#'   (Lin, Wei, Yang and Ying, 2000), as `coxph(..., cluster = id)` reports
#'   it (`rscore`).}
#' }
#' Under equal rates both have the same limit.  A group none of whose subjects is at
#' risk at an event time carries no information on the rates: it is left
#' out of the tests, with a warning of class `mirvola_mcf_idle_group`.
#'
#' The variance is formed from running sums over the rows sorted once, in
#' O(rows) after the sort, without a subjects x times matrix.
#'
#' @param formula `Surv(start, stop, event) ~ group` (or `~ 1`; several
#'   variables on the right give their combinations as groups); `event`
#'   counts events at `stop`.
#' @param data a data frame, or data in chunks of whole subjects: a list of
#'   data frames, a character vector of `.rds`, `.csv` or `.parquet` files,
#'   or a database table ([db_source()]).  The chunks are read and worked on
#'   by the workers of the current [future::plan()], which return sums over
#'   their subjects: per event time of each group, those at risk, the events
#'   and the running terms of the variance, and for the tests the
#'   subjects' residual cross-products.  The result equals that of the
#'   chunks bound together; the main session never holds the rows.  With
#'   chunks, `id` names a column, the right side of `formula` names
#'   columns only, `subset`, `na.action` (the default, [na.omit()], applies)
#'   and `death` are not used, and `na.action` of the result is NULL (the
#'   rows dropped are counted in `n_dropped`).  A subject in two chunks, a
#'   chunk without a column of the model or with a column of another type
#'   than the first chunk's are refused with the chunk (file, slice) and the
#'   subject or column named.
#' @param id the subject identifier: a variable of `data` (unquoted or as a
#'   string) or a vector with one element per row.  Rows with a missing id
#'   are handled by `na.action` like other missing values.
#' @param subset optional expression selecting rows of `data`.
#' @param na.action function handling missing values (by default
#'   `options("na.action")`); the rows it drops are counted in the result's
#'   `n_dropped` and reported by `print()`.  Infinite times are refused
#'   with an error naming their rows.
#' @param conf.int confidence level of the pointwise limits.
#' @param counts `FALSE` (default): the event column is a status, 0/1 or
#'   survival's 1/2 coding (other values are refused); `TRUE`: it counts
#'   the events at `stop` of each row.  See [counting_design()].
#' @param conf.type `"log"` (limits \eqn{\hat\mu \exp(\pm z\,se/\hat\mu)},
#'   positive) or `"plain"` (\eqn{\hat\mu \pm z\,se}, the lower limit
#'   truncated at 0 where reda's `mcf` leaves it negative).
#' @param timefix merge start and stop times that differ only by rounding
#'   error, as `survfit(timefix = TRUE)` does (see [ag_fit()]).
#' @return An object of class `mirvola_mcf`: a list with `curves` (data
#'   frame with `group`, `time`, `n.risk`, `n.event`, `mcf`, `std.err`,
#'   `lower`, `upper` at each event time of each group), `groups` (a data
#'   frame of subjects and events per group), `test` (a data frame with
#'   `statistic`, `df` and `p.value` of the tests of equal groups, rows
#'   `cook_lawless_nadeau` and `robust_score`; NULL with one group), `conf.int`,
#'   `conf.type`, `n_dropped` and `na.action`.  It has print, plot and autoplot methods.
#' @references Lawless, J. F. and Nadeau, C. (1995). Some simple robust
#'   methods for the analysis of recurrent events. Technometrics 37,
#'   158-168.
#'
#'   Cook, R. J., Lawless, J. F. and Nadeau, C. (1996). Robust tests for
#'   treatment comparisons based on recurrent event responses. Biometrics
#'   52, 557-571.
#' @examples
#' m <- mcf(Surv(tstart, tstop, status) ~ treat, data = survival::cgd, id = id)
#' m
#' plot(m)
#' @export
mcf <- function(formula, data, id, subset, na.action, conf.int = 0.95,
                conf.type = c("log", "plain"), counts = FALSE, timefix = TRUE, death) {
  cl <- match.call()
  check_flag(timefix, "timefix")
  conf.type <- match_choice(conf.type, "conf.type", c("log", "plain"))
  check_number(conf.int, "conf.int", lower = 0, upper = 1, lower_open = TRUE)
  check_flag(counts, "counts")
  if (!inherits(formula, "formula") || length(formula) != 3L)
    arg_stop("formula", "must be a formula Surv(start, stop, event) ~ group")
  if (missing(id)) arg_stop("id", "is missing: give the subject id of every row")
  if (!missing(data) && is_chunked(data))
    return(chunk_mcf(chunk_source(data), formula, cl, counts, timefix, conf.int, conf.type))
  if (!missing(data) && !is.data.frame(data)) arg_stop("data", "must be a data frame")
  check_model_terms(formula)
  mf <- cl[c(1L, match(c("formula", "data", "id", "subset", "na.action", "death"), names(cl), 0L))]
  mf$formula <- surv_formula(formula)
  # id = "name" of a column of data: the column
  if (is.character(mf$id) && length(mf$id) == 1L && !missing(data) && mf$id %in% names(data))
    mf$id <- as.name(mf$id)
  mf[[1L]] <- quote(stats::model.frame)
  mf <- eval_frame(mf, parent.frame(), if (missing(data)) NULL else data, "id")
  r <- mcf_rows(mf, counts, timefix)
  check_some_events(sum(r$y[, 3]))
  y <- r$y
  sub <- r$sub
  group <- if (length(r$rhs)) interaction(r$rhs, drop = TRUE, sep = ", ", lex.order = TRUE)
           else factor(rep("all", nrow(mf)))
  if (!missing(death)) return(mcf_death(y, r$idv, mf, group, conf.int, conf.type, cl))
  curves <- lapply(levels(group), function(g) {
    k <- group == g
    mcf_curve(y[k, , drop = FALSE], sub[k])
  })
  groups <- data.frame(group = levels(group),
                       subjects = as.vector(tapply(sub, group, function(s) length(unique(s)))),
                       events = as.vector(tapply(y[, 3], group, sum)))
  test <- if (nlevels(group) > 1L) mcf_test(y, group, sub)
  mcf_result(curves, groups, test, conf.int, conf.type, length(r$na), r$na,
             if (length(r$rhs)) paste(names(r$rhs), collapse = ", "),
             surv_time_unit(formula, if (!missing(data)) data, parent.frame()), cl)
}

# The rows of an mcf() model frame: the response y (n x 3, events as
# counts, times merged with `timefix`, starts checked per subject), the
# subject ids (idv) and their codes (sub, into ids), the grouping columns
# (rhs) and the rows dropped for missing values (na).
mcf_rows <- function(mf, counts, timefix) {
  na <- attr(mf, "na.action")
  check_rows_left(nrow(mf), length(na))
  y <- model.response(mf)
  idv <- mf[["(id)"]]
  if (is.null(idv)) arg_stop("id", "is missing: give the subject id of every row")
  if (!is.atomic(idv) || is.matrix(idv)) arg_stop("id", "must be a vector of subject ids")
  if (anyNA(y)) arg_stop("formula", "the response has missing values")
  labels <- attr(mf, "row.names")
  for (k in 1:2) if (any(bad <- is.infinite(y[, k])))
    stop_classed(rows_stop(c("start", "stop")[k], "has infinite values", bad, as.character(idv), labels),
                 "mirvola_time_error", argument = c("start", "stop")[k], row = labels[bad],
                 subject = unique(idv[bad]))
  y[, 3] <- status_events(y[, 3], counts, idv, labels)
  if (timefix) y <- close_times(y)
  ids <- unique(idv)
  sub <- match(idv, ids)
  y[, 1] <- check_follow_up(y[, 1], y[, 2], y[, 3], sub, ids)
  if (any(y[, 3] < 0 | y[, 3] != round(y[, 3])))
    subject_stop("event counts that are not whole non-negative numbers", idv[y[, 3] < 0 | y[, 3] != round(y[, 3])])
  rhs <- mf[-c(1L, match(c("(id)", "(death)"), names(mf), 0L))]
  list(y = y, idv = idv, ids = ids, sub = sub, rhs = rhs, na = na)
}

check_some_events <- function(n_events) {
  if (!(n_events > 0))
    stop_classed(arg_stop("formula", "the data have no events (every row is censored): ",
                          "the mean cumulative function is 0 throughout"),
                 "mirvola_no_events_error", argument = "formula")
}

# The mcf object from the groups' curves (a list of mcf_curve() frames in
# the order of groups$group), the table of subjects and events per group
# and the tests (or NULL).
mcf_result <- function(curves, groups, test, conf.int, conf.type, n_dropped, na, group_title, time_unit, cl) {
  lev <- groups$group
  curves <- do.call(rbind, lapply(seq_along(lev), function(k) {
    out <- curves[[k]]
    if (nrow(out)) out$group <- lev[k]
    out
  }))
  z <- qnorm((1 + conf.int) / 2)
  curves$group <- factor(curves$group, levels = lev)
  if (conf.type == "log") {
    f <- exp(z * curves$std.err / curves$mcf)
    curves$lower <- curves$mcf / f
    curves$upper <- curves$mcf * f
  } else {
    curves$lower <- pmax(curves$mcf - z * curves$std.err, 0)
    curves$upper <- curves$mcf + z * curves$std.err
  }
  curves <- curves[c("group", "time", "n.risk", "n.event", "mcf", "std.err", "lower", "upper")]
  rownames(curves) <- NULL
  structure(list(curves = curves, groups = groups, test = test, conf.int = conf.int,
                 conf.type = conf.type, n_dropped = n_dropped, na.action = na,
                 group_title = group_title, time_unit = time_unit, call = cl),
            class = "mirvola_mcf")
}

# MCF and its Lawless-Nadeau variance for the rows of one group (y n x 3,
# subject code per row), from the engine (mcf_curve_cpp).
mcf_curve <- function(y, sub) {
  rows <- rows_data(y[, 1], y[, 2], y[, 3], matrix(y[, 3]), cluster = sub, center = 0)
  mcf_curve_frame(mcf_curve_cpp(rows))
}

mcf_curve_frame <- function(r) {
  data.frame(time = r$time, n.risk = r$n_risk, n.event = r$n_event, mcf = r$mcf, std.err = r$std_err)
}

# Tests of equal event rates between groups, one row each: the
# Cook-Lawless-Nadeau pseudo-score test (residuals around each group's own
# MCF) and the robust score test at zero of an Andersen-Gill model with
# group indicators (Breslow), subjects as clusters (residuals around the
# pooled MCF), from mcf_test.cpp's stages.  Groups with no row at risk at
# any event time carry no information on the rates; they are left out of
# the tests, with a warning.
mcf_test <- function(y, group, sub) {
  tt <- sort(unique(y[y[, 3] > 0, 2]))
  cnt <- mcf_group_counts_cpp(y[, 1], y[, 2], y[, 3], as.integer(group), nlevels(group), tt)
  act <- mcf_active_groups(cnt$Y, levels(group))
  if (length(act) < 2L) return(NULL)
  v <- mcf_group_resid_cpp(y[, 1], y[, 2], y[, 3], match(as.integer(group), act, nomatch = 0L),
                           length(act), sub, max(sub), tt, cnt$Y[, act, drop = FALSE],
                           cnt$dN[, act, drop = FALSE])
  mcf_test_table(cnt, act, v)
}

# The groups (indices) at risk at some event time (Y: T x groups); the
# others are reported in a warning.
mcf_active_groups <- function(Y, lev) {
  active <- which(colSums(Y) > 0)
  idle <- lev[-active]
  if (!length(active)) idle <- lev
  if (length(idle))
    mirvola_warning(
      sprintf("mcf: group%s %s %s no subject at risk at an event time; the test compares the other groups",
              if (length(idle) > 1L) "s" else "", paste0("'", idle, "'", collapse = ", "),
              if (length(idle) > 1L) "have" else "has"),
      "data", class = "mirvola_mcf_idle_group", groups = idle)
  active
}

# The tests' table from the counts (mcf_group_counts_cpp), the active
# groups and the variances (mcf_group_resid_cpp).
mcf_test_table <- function(cnt, act, v) {
  r <- mcf_group_test_cpp(cnt$Y[, act, drop = FALSE], cnt$dN[, act, drop = FALSE], v$own, v$pooled)
  q <- length(act) - 1L
  data.frame(statistic = r$statistic, df = q, p.value = stats::pchisq(r$statistic, q, lower.tail = FALSE),
             row.names = c("cook_lawless_nadeau", "robust_score"))
}

#' @rdname mcf
#' @param x a `mirvola_mcf` object.
#' @param digits significant digits to print.
#' @param ... not used, or further arguments to [graphics::plot()].
#' @export
print.mirvola_mcf <- function(x, digits = max(3L, getOption("digits") - 3L), ...) {
  cv <- x$curves
  last <- cv[!duplicated(cv$group, fromLast = TRUE), ]
  tab <- merge(x$groups, data.frame(group = as.character(last$group), `last time` = last$time,
                                    mcf = last$mcf, std.err = last$std.err, lower = last$lower,
                                    upper = last$upper, check.names = FALSE),
               by = "group", all.x = TRUE, sort = FALSE)
  cat("Mean cumulative function (", format(100 * x$conf.int), "% limits, ", x$conf.type,
      " scale; robust standard errors) at the last event time\n", sep = "")
  print(format(tab, digits = digits), row.names = FALSE)
  if (!is.null(x$test))
    cat("\nTests of equal groups (log-rank-type pseudo-score, robust variance):\n",
        sprintf("  %s: chi-squared %.3f on %d df, p = %.3g\n",
                c("Cook-Lawless-Nadeau (each group's MCF)", "robust score (pooled MCF)"),
                x$test$statistic, as.integer(x$test$df), x$test$p.value), sep = "")
  if (isTRUE(x$n_dropped > 0))
    cat(x$n_dropped, "row(s) dropped because of missing values\n")
  invisible(x)
}

#' @rdname mcf
#' @param ci logical: draw the pointwise limits (dashed).
#' @param time_unit unit of the time axis, as in "time (days)": by default
#'   the unit of difftime start and stop columns of the data, otherwise
#'   "time units".
#' @param xlab,ylab,main axis labels and title (`xlab` by default from
#'   `time_unit`).
#' @export
plot.mirvola_mcf <- function(x, ci = TRUE, time_unit = NULL, xlab = NULL,
                             ylab = "mean cumulative number of events", main = NULL, ...) {
  parts <- mcf_parts(x, ci, time_unit)
  parts$xlab <- xlab %||% parts$xlab
  parts$ylab <- ylab
  parts$title <- main %||% parts$title
  draw_step_parts(parts, ...)
  invisible(x)
}

# The curves of an mcf object as step parts.
mcf_parts <- function(x, ci, time_unit) {
  check_flag(ci, "ci")
  step_parts(mcf_long(x), time_label(time_unit_of(x, time_unit)),
             "mean cumulative number of events", "Mean cumulative function",
             group_title = x$group_title %||% "group",
             ci_label = if (ci) paste0("pointwise ", format(100 * x$conf.int), "% limits (",
                                       x$conf.type, " scale)"))
}

# Curves in long form (group, time, est, lower, upper) from (0, 0).
mcf_long <- function(x) {
  cv <- x$curves
  steps_from(cv$group, cv$time, cv$mcf, cv$lower, cv$upper)
}
