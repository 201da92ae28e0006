#' Dense design for the Andersen-Gill routines from counting-process rows
#'
#' `ag_design()` turns (start, stop] rows with an event count, a subject id
#' and a covariate matrix into the dense matrices the compiled routines take;
#' [counting_design()] does the same from a formula and a data frame.
#'
#' The grid is the sorted distinct times at which events happen; subject i
#' is at risk at grid time t when one of its rows has start < t <= stop, and
#' `dNsub[i, t]` counts the events of subject i at t.  Subjects are numbered
#' in the order of their first row.  The data are checked first, and an
#' error names the subjects at fault: intervals with `stop < start`
#' (reversed), events on an empty interval (`stop == start`, an event outside
#' follow-up), intervals of one subject that overlap, and covariates that
#' change between the rows of one subject (the model needs one covariate
#' vector per subject).
#'
#' @param start,stop numeric vectors, the interval of each row.
#' @param event number of events at `stop` per row (0/1, logical, or counts).
#' @param id subject identifier per row.
#' @param X numeric matrix (or vector, or data frame of numeric columns) of
#'   covariates, one row per input row.
#' @return An object of class `mirvola_design`, a list with `Xsub` (N x p,
#'   one row per subject), `X` (the same matrix: the rows entering the risk
#'   sets), `Y` (T x N at-risk matrix), `dNsub` (N x T event counts), `times`
#'   (the grid, length T) and `ids` (length N).
#' @seealso [counting_design()] for the formula interface, [ag_fit()].
#' @examples
#' d <- data.frame(id = c(1, 1, 2, 3), start = c(0, 5, 0, 0),
#'                 stop = c(5, 9, 7, 4), event = c(1, 1, 0, 1),
#'                 x = c(1, 1, 0, 2))
#' des <- ag_design(d$start, d$stop, d$event, d$id, d$x)
#' des$times
#' des$Y
#' @export
ag_design <- function(start, stop, event, id, X) {
  n <- length(start)
  check_numeric(start, "start")
  check_numeric(stop, "stop", n)
  if (is.logical(event)) event <- as.numeric(event)
  check_numeric(event, "event", n)
  check_ids(id, "id", n)
  X <- as_covariates(X, "X", n)
  build_design(as.numeric(start), as.numeric(stop), as.numeric(event), id, X)
}

# The dense design from checked rows (no missing values, equal lengths).
# Checks the follow-up of each subject and the constancy of its covariates,
# then builds Y and dNsub without a loop over rows:
#   grid index of the first event time after start: findInterval(start) + 1,
#   of the last event time not after stop:          findInterval(stop),
# and every (grid index, subject) cell in between is set at once.
build_design <- function(start, stop, event, id, X) {
  if (any(event < 0)) {
    subject_stop("negative event counts", id[event < 0])
  }
  ids <- unique(id)
  sub <- match(id, ids)
  N <- length(ids)
  start <- check_follow_up(start, stop, event, sub, ids)

  first <- match(seq_len(N), sub)
  Xsub <- X[first, , drop = FALSE]
  changed <- rowSums(X != Xsub[sub, , drop = FALSE]) > 0
  if (any(changed))
    subject_stop("covariates change between the rows of one subject (the model takes one covariate vector per subject)",
                 ids[sub[changed]])
  rownames(Xsub) <- NULL

  ev <- event != 0
  times <- sort(unique(stop[ev]))
  nT <- length(times)
  lo <- findInterval(start, times) + 1L
  hi <- findInterval(stop, times)
  len <- pmax(hi - lo + 1L, 0L)
  Y <- matrix(0, nT, N)
  if (sum(len) > 0) {
    keep <- len > 0
    Y[cbind(sequence(len[keep], from = lo[keep]), rep(sub[keep], len[keep]))] <- 1
  }
  dNsub <- matrix(0, N, nT)
  if (any(ev)) {
    cell <- sub[ev] + (match(stop[ev], times) - 1) * N
    agg <- rowsum(event[ev], cell)
    dNsub[as.numeric(rownames(agg))] <- agg[, 1]
  }
  structure(list(Xsub = Xsub, X = Xsub, Y = Y, dNsub = dNsub, times = times, ids = ids),
            class = "mirvola_design")
}

# Reversed intervals, events on empty intervals, and overlapping intervals
# of one subject (beyond the time tolerance), each reported with the
# subjects at fault.  Returns `start` with the overlaps within the tolerance
# closed.
check_follow_up <- function(start, stop, event, sub, ids) {
  reversed <- stop < start
  if (any(reversed)) subject_stop("reversed intervals (stop before start)", ids[sub[reversed]])
  empty_ev <- stop == start & event > 0
  if (any(empty_ev))
    subject_stop("events outside follow-up (an event on an empty interval, stop == start)",
                 ids[sub[empty_ev]])
  if (length(start) < 2L) return(start)
  o <- order(sub, start, stop)
  s <- sub[o]
  same <- s[-1] == s[-length(s)]
  met <- close_overlaps(start, stop, o, same, time_tolerance(start, stop))
  if (any(met$overlap))
    stop_classed(subject_stop("overlapping intervals", ids[s[-1][met$overlap]]),
                 "mirvola_overlap_error", argument = "formula", subject = ids[s[-1][met$overlap]])
  met$start
}

#' Dense design from a formula and counting-process data
#'
#' Builds the matrices that [ag_fit()] and [lc_fit()] fit (and that the
#' low-level routines such as [getAG1coh()] take) from data in
#' counting-process form: one row per interval of follow-up of a subject,
#' with the number of events at the end of the interval.
#'
#' The response is `Surv(start, stop, event)` (or `Surv(time, event)` for
#' follow-up from time 0).  The event column is a status: 0 (censored) or
#' 1 (an event at `stop`), or logical; a column made only of 1s and 2s is
#' read as survival's coding (1 censored, 2 event), as [survival::Surv()]
#' reads it.  Any other value is refused with an error naming its rows: a
#' column coding several kinds of events (0, 1, 2) is given as the kind to
#' count (`Surv(start, stop, status == 1)`), and numbers of events per row
#' are read as such with `counts = TRUE`.  Rows of one subject that
#' overlap by less than 1e-9 of the range of the times (rows built by
#' arithmetic such as `age - 1/12`) are taken to meet.
#' Covariates are coded by [stats::model.matrix()] without the intercept
#' and must be constant within a subject.
#'
#' Rows with missing values in the response, the covariates or `id` are
#' handled by `na.action` (by default `options("na.action")`, usually
#' [stats::na.omit()]): dropped rows are counted in the result's
#' `n_dropped` and reported by the print methods.  The remaining data are
#' checked as in [ag_design()]; errors name the subjects at fault.
#'
#' @param formula a formula `Surv(start, stop, event) ~ covariates`.
#' @param data a data frame holding the variables of `formula` and `id`.
#' @param id the subject identifier: a variable of `data` (unquoted or as
#'   a string) or a vector with one element per row.
#' @param subset optional expression selecting rows of `data`.
#' @param na.action function handling missing values, see
#'   [stats::model.frame()].
#' @param counts `FALSE` (default): the event column is a status (see
#'   Details); `TRUE`: it counts the events at `stop` of each row (whole
#'   numbers, 0 for none).
#' @return An object of class `mirvola_design` (see [ag_design()]) with, in
#'   addition, `terms`, `xlevels`, `contrasts`, `n_dropped` (rows dropped by
#'   `na.action`) and `na.action`.
#' @seealso [ag_fit()], [lc_fit()], [ag_design()].
#' @examples
#' des <- counting_design(Surv(tstart, tstop, status) ~ treat + age,
#'                        data = survival::cgd, id = id)
#' des
#' dim(des$Y)
#' @export
counting_design <- function(formula, data, id, subset, na.action, counts = FALSE) {
  cl <- match.call()
  check_flag(counts, "counts")
  mf <- match.call(expand.dots = FALSE)
  mf <- mf[c(1L, match(c("formula", "data", "id", "subset", "na.action"), names(mf), 0L))]
  if (!inherits(formula, "formula") || length(formula) != 3L)
    arg_stop("formula", "must be a formula with a response, Surv(start, stop, event) ~ covariates")
  if (missing(id)) arg_stop("id", "is missing: give the subject id of every row")
  if (!missing(data) && !is.data.frame(data)) arg_stop("data", "must be a data frame")
  check_model_terms(formula)
  mf$formula <- surv_formula(formula)
  # id = "name" of a column of data: the column
  if (is.character(mf$id) && length(mf$id) == 1L && !missing(data) && mf$id %in% names(data))
    mf$id <- as.name(mf$id)
  mf[[1L]] <- quote(stats::model.frame)
  mf <- eval_frame(mf, parent.frame(), if (missing(data)) NULL else data, "id")
  design_from_frame(mf, cl, counts)
}

# Evaluates the model.frame() call `mf` in `env`.  The variables `extras`
# of the call (id, weights) are first checked to have one element per row
# of `data` (of the response when `data` is NULL), so that a mismatch is
# refused as an error of that argument; what model.frame() itself refuses
# (a variable not found, formula variables of different lengths) is raised
# as an error of the formula, with model.frame()'s message.
eval_frame <- function(mf, env, data, extras) {
  fenv <- environment(mf$formula) %||% env
  value <- function(expr) tryCatch(eval(expr, data, fenv), error = function(e) NULL)
  n <- if (is.data.frame(data)) nrow(data) else NROW(value(mf$formula[[2L]]))
  for (a in intersect(extras, names(mf))) {
    v <- value(mf[[a]])
    if (n > 0L && !is.null(v) && NROW(v) != n) arg_stop(a, "must have one element per row of data")
  }
  tryCatch(eval(mf, env), error = function(e) {
    if (inherits(e, "mirvola_error")) stop(e)
    mirvola_stop(conditionMessage(e), "argument", argument = "formula", call = conditionCall(e),
                 parent = e)
  })
}

# The formula with a leading Surv() (or survival::Surv()) call rewritten to
# read its arguments without survival's own processing: Surv() turns
# intervals with stop <= start into missing values, which na.action would
# then drop without naming the subjects.
surv_formula <- function(formula) {
  lhs <- formula[[2L]]
  if (is.call(lhs) && (identical(lhs[[1L]], as.name("Surv")) ||
                       identical(lhs[[1L]], quote(survival::Surv)))) {
    lhs[[1L]] <- as.name(".mirvola_surv")
    formula[[2L]] <- lhs
    env <- new.env(parent = environment(formula) %||% parent.frame())
    env$.mirvola_surv <- surv_columns
    environment(formula) <- env
  }
  formula
}

`%||%` <- function(a, b) if (is.null(a)) b else a

# The arguments of Surv(start, stop, event) or Surv(time, event) as a
# three-column matrix (attribute "type": "right" for Surv(time, event),
# "counting" otherwise); missing values are kept for na.action.
surv_columns <- function(time, time2, event, ...) {
  if (length(list(...)))
    arg_stop("formula", "Surv() takes (start, stop, event) or (time, event) here")
  if (missing(time2)) arg_stop("formula", "Surv() needs an event column")
  type <- if (missing(event)) "right" else "counting"
  if (missing(event)) {
    event <- time2
    time2 <- time
    time <- rep(0, length(time2))
  }
  for (a in list(list(time, "start"), list(time2, "stop")))
    if (!inherits(a[[1]], "difftime") &&
        (!is.numeric(a[[1]]) || is.object(a[[1]]) && !inherits(a[[1]], "integer")))
      arg_stop("formula", "the ", a[[2]], " times of Surv() must be numeric or difftime")
  # difftime columns are read in the unit of the stop times
  unit <- if (inherits(time2, "difftime")) units(time2)
  num <- function(v) if (inherits(v, "difftime")) as.numeric(v, units = unit %||% units(v)) else as.numeric(v)
  time <- num(time)
  time2 <- num(time2)
  if (!is.numeric(event) && !is.logical(event))
    arg_stop("formula", "the event column of Surv() must be numeric or logical")
  if (length(time) != length(time2) || length(event) != length(time2))
    arg_stop("formula", "the columns of Surv() must have the same length")
  structure(cbind(start = as.numeric(time), stop = as.numeric(time2), event = as.numeric(event)),
            type = type)
}

# The response of a model frame as a (start, stop, event) matrix; with
# `timefix`, times equal up to rounding are made equal (close_times()).
response_columns <- function(mf, timefix = FALSE) {
  resp <- model.response(mf)
  if (inherits(resp, "Surv")) {
    type <- attr(resp, "type")
    if (type == "right") resp <- cbind(0, resp[, 1], resp[, 2])
    else if (type == "counting") resp <- unclass(resp)[, 1:3]
    else arg_stop("formula", "Surv() of type '", type, "' is not supported")
  }
  if (!is.matrix(resp) || ncol(resp) != 3L)
    arg_stop("formula", "the response must be Surv(start, stop, event)")
  # the frame's row names would follow every column taken out of it
  dimnames(resp) <- NULL
  if (timefix) close_times(resp) else resp
}

# Start and stop times of a (start, stop, event) matrix that differ by less
# than rounding error made equal, as coxph and survfit do with their
# default timefix = TRUE (survival::aeqSurv: relative tolerance
# sqrt(.Machine$double.eps)).  An interval that merging would make empty is
# an error.
close_times <- function(resp) {
  ok <- stats::complete.cases(resp)
  if (!any(ok)) return(resp)
  y <- structure(cbind(start = resp[ok, 1], stop = resp[ok, 2], status = 0),
                 type = "counting", class = "Surv")
  y <- tryCatch(survival::aeqSurv(y), error = function(e)
    arg_stop("timefix", "would merge the start and stop times of a row that differ only ",
             "by rounding; use timefix = FALSE or correct the times"))
  resp[ok, 1:2] <- unclass(y)[, 1:2]
  resp
}

# Checks the model frame's response and covariates and builds the design.
design_from_frame <- function(mf, call, counts = FALSE) {
  check_rows_left(nrow(mf), length(attr(mf, "na.action")))
  check_frame_columns(mf)
  resp <- response_columns(mf)
  id <- mf[["(id)"]]
  if (is.null(id)) arg_stop("id", "is missing: give the subject id of every row")
  if (!is.atomic(id) || is.matrix(id)) arg_stop("id", "must be a vector of subject ids")
  if (is.factor(id)) id <- as.character(id)
  start <- resp[, 1]
  stop <- resp[, 2]
  event <- status_events(resp[, 3], counts, id, attr(mf, "row.names"))
  if (any(is.infinite(c(start, stop))))
    subject_stop("infinite start or stop times", id[is.infinite(start) | is.infinite(stop)])
  if (any(event != round(event)))
    subject_stop("event counts that are not whole numbers", id[event != round(event)])

  tt <- terms(mf)
  X <- model.matrix(tt, mf)
  X <- X[, colnames(X) != "(Intercept)", drop = FALSE]
  check_covariate_sizes(X)
  if (any(!is.finite(X))) {
    bad <- rowSums(!is.finite(X)) > 0
    subject_stop("infinite covariate values", id[bad])
  }
  des <- build_design(start, stop, event, id, X)
  colnames(des$Xsub) <- colnames(des$X) <- colnames(X)
  na <- attr(mf, "na.action")
  des$terms <- tt
  des$xlevels <- stats::.getXlevels(tt, mf)
  des$contrasts <- attr(X, "contrasts")
  des$n_dropped <- length(na)
  des$na.action <- na
  des$call <- call
  des
}

#' @export
print.mirvola_design <- function(x, ...) {
  cat("Recurrent-event design:", length(x$ids), "subjects,", sum(x$dNsub), "events,",
      length(x$times), "grid times,", ncol(x$X), "covariates\n")
  if (ncol(x$X)) cat("Covariates:", paste(colnames(x$X) %||% seq_len(ncol(x$X)), collapse = ", "), "\n")
  if (length(x$times)) cat("Grid:", format(min(x$times)), "to", format(max(x$times)), "\n")
  if (isTRUE(x$n_dropped > 0))
    cat(x$n_dropped, "row(s) dropped because of missing values\n")
  invisible(x)
}

# The covariate matrix of a Cox model's terms `tt` (with the strata() and
# cluster() specials marked) on the model frame `mf`, coded as coxph codes
# it: without the intercept, the cluster() terms and the strata() main
# terms.  When a strata() variable enters an interaction (z:strata(s),
# strata(s) * z), the matrix is formed on all the terms, so that the
# interaction is coded against the strata's main term, and the strata's
# columns are dropped after: what the strata cannot identify (z in the
# first stratum, levels empty in a stratum) comes out aliased.  Returns the
# matrix with attribute "assign" numbering the terms without strata() and
# cluster() main terms, and "contrasts".
cox_model_matrix <- function(tt, mf, contrasts = NULL) {
  tt <- drop_specials(tt, "cluster")
  st <- if (!is.null(attr(tt, "specials")$strata)) survival::untangle.specials(tt, "strata")
  fac <- attr(tt, "factors")
  inter <- length(st$vars) &&
    any(attr(tt, "order")[colSums(fac[st$vars, , drop = FALSE] > 0) > 0] > 1L)
  if (!inter) {
    X <- stats::model.matrix(drop_specials(tt, "strata"), mf, contrasts.arg = contrasts)
    a <- attr(X, "assign")
  } else {
    X <- stats::model.matrix(tt, mf, contrasts.arg = contrasts)
    a <- attr(X, "assign")
    # the terms after a dropped strata term move down
    a <- ifelse(a %in% st$terms, 0L, a - findInterval(a, sort(st$terms)))
  }
  keep <- a > 0L
  structure(X[, keep, drop = FALSE], assign = a[keep], contrasts = attr(X, "contrasts"))
}
