#' Expand visit records into subject-by-age-period tables
#'
#' Turns birth dates, an observation window and visit records into tables
#' with one row per subject and one column per age period: the number of
#' visits in the period, whether the subject is under observation in it,
#' and whether it is under observation and not after the period of the
#' subject's first visit.  Ages are counted in periods of 1/`peryear` year
#' (a year is 365.25 days); period q holds ages in ((q-1)/peryear, q/peryear]
#' years.  The work is done by [getmoredata()] (exact birth dates) or
#' [getmoredataComb2()] (birth dates known to an interval, averaged over
#' `draws` random birth dates; `set.seed()` fixes the draws).
#'
#' Visits may come in any order; they are grouped by subject and sorted by
#' date here.  Dates are `Date` objects or whole day numbers (one kind for
#' all of `birth`, `window` and the visit dates).  A subject without visits
#' is under observation until its first visit for its whole observed
#' follow-up.  Visits after the last period are not counted with exact birth
#' dates; with drawn birth dates the routine counts them in the last period.
#'
#' @param birth birth dates, one per subject; or, for birth dates known only
#'   to an interval, a two-column matrix or data frame of the earliest
#'   possible date and the day after the latest (the drawn date is one of
#'   `low`, ..., `high - 1`).
#' @param visits a data frame of visit records with columns `id` (subject)
#'   and `date`.
#' @param window the first and last day of the observation window.
#' @param nage number of age periods.
#' @param peryear age periods per year (1: years, 12: months).
#' @param id subject ids in the order of `birth` (default: `names(birth)`,
#'   or 1, 2, ...).
#' @param draws number of draws of the birth dates, for birth intervals.
#' @return An object of class `mirvola_visits`, a list with the
#'   subject-by-period tables `visits`, `atrisk` and `atrisk1st` (row names
#'   the subject ids, column names the age periods); with drawn birth dates
#'   they are averages over the draws, and `visits_atrisk` and
#'   `visits_atrisk1st` (visits counted only in periods under observation,
#'   and under observation until the first visit) are added.  Also
#'   `visit_period` (age period of every visit, in the order of `visits`),
#'   `ids`, `periods` (labels), `peryear` and `draws`.
#' @seealso [as.data.frame.mirvola_visits()] for the long form,
#'   [visit_design()] to fit models to the tables, [visitcohort].
#' @examples
#' vc <- visitcohort
#' ev <- expand_visits(vc$subjects$birth, vc$visits, c(vc$start, vc$end),
#'                     nage = 24, peryear = 12, id = vc$subjects$id)
#' ev
#' ev$visits[1:3, 1:6]
#' head(as.data.frame(ev))
#' # birth dates known to the month, 5 draws
#' set.seed(1)
#' em <- expand_visits(vc$subjects[, c("birthlow", "birthhigh")], vc$visits,
#'                     c(vc$start, vc$end), nage = 24, peryear = 12,
#'                     id = vc$subjects$id, draws = 5)
#' @export
expand_visits <- function(birth, visits, window, nage, peryear = 12, id = NULL, draws = NULL) {
  interval <- is.matrix(birth) || is.data.frame(birth)
  if (interval) {
    birth <- as.data.frame(birth)
    if (ncol(birth) != 2L) arg_stop("birth", "must be a vector of dates or two columns (low, high)")
  }
  kinds <- list(birth = if (interval) birth[[1]] else birth, window = window)
  if (!is.data.frame(visits) || !all(c("id", "date") %in% names(visits)))
    arg_stop("visits", "must be a data frame with columns 'id' and 'date'")
  kinds$`visits$date` <- visits$date
  is_date <- vapply(kinds, inherits, logical(1), "Date")
  if (any(is_date) && !all(is_date))
    arg_stop(names(kinds)[!is_date][1], "must be Dates like ", names(kinds)[is_date][1],
             " (or give all dates as day numbers)")
  day <- function(x, arg) {
    x <- if (inherits(x, "Date")) as.numeric(x) else x
    check_numeric(x, arg)
    as.numeric(x)
  }
  if (interval) {
    low <- day(birth[[1]], "birth")
    high <- day(birth[[2]], "birth")
    if (any(high < low)) arg_stop("birth", "intervals must have high >= low (subject ",
                                  which(high < low)[1], ")")
    if (is.null(draws)) arg_stop("draws", "is needed when birth dates are intervals")
    check_number(draws, "draws", lower = 1, upper = 1e6, whole = TRUE)
    N <- length(low)
  } else {
    if (!is.null(draws)) arg_stop("draws", "applies to birth-date intervals only")
    b <- day(birth, "birth")
    N <- length(b)
  }
  if (N < 1L) arg_stop("birth", "has no subjects")
  if (is.null(id)) id <- names(birth) %||% seq_len(N)
  check_ids(id, "id", N)
  if (anyDuplicated(id)) arg_stop("id", "has duplicated subject ids (", id[anyDuplicated(id)], ")")
  window <- day(window, "window")
  if (length(window) != 2L || window[1] > window[2])
    arg_stop("window", "must be two dates, first and last day of observation, in order")
  if (any(window != round(window)) || any(abs(window) > .Machine$integer.max))
    arg_stop("window", "must be whole day numbers")
  check_number(nage, "nage", lower = 1, upper = 1e6, whole = TRUE)
  check_number(peryear, "peryear", lower = 1, upper = 366, whole = TRUE)

  vdate <- day(visits$date, "visits$date")
  if (anyNA(visits$id)) arg_stop("visits$id", "has missing values (row ", which(is.na(visits$id))[1], ")")
  sub <- match(visits$id, id)
  if (anyNA(sub)) arg_stop("visits$id", "has subjects not in 'id': ", name_subjects(visits$id[is.na(sub)]))
  nv <- length(vdate)
  if (nv < 1L) arg_stop("visits", "has no visits")
  if (!interval && any(vdate <= b[sub]))
    subject_stop("visits on or before the birth date", visits$id[vdate <= b[sub]])

  # group the visits by subject, in date order
  o <- order(sub, vdate)
  nvt <- tabulate(sub, N)
  p1stvt <- cumsum(c(1, utils::head(nvt, -1)))
  # a subject without visits: any valid position (its first-visit table is
  # replaced below)
  p1stvt[nvt == 0] <- 1
  out <- utils::capture.output(r <- compiled_call("expand_visits", if (interval) {
    getmoredataComb2(low, high, window[1], window[2], vdate[o], p1stvt, draws, N, nv,
                     nage, nvt, peryear)
  } else {
    getmoredata(b, window[1], window[2], vdate[o], p1stvt, N, nv, nage, nvt, peryear)
  }, sprintf("%d subjects, %d visits, %d age periods", N, nv, nage)))
  early <- sum(grepl("^TMPvisitage", out))
  if (early > 0)
    warning(sprintf("expand_visits: %d visit(s) fell on or before a drawn birth date and were not counted",
                    early), call. = FALSE)
  periods <- period_labels(nage, peryear)
  tab <- function(m) `dimnames<-`(m, list(as.character(id), periods))
  res <- list(visits = tab(r[[1]]), atrisk = tab(r[[2]]), atrisk1st = tab(r[[4]]))
  res$atrisk1st[nvt == 0, ] <- res$atrisk[nvt == 0, ]
  if (interval) {
    res$visits_atrisk <- tab(r[[5]])
    res$visits_atrisk1st <- tab(r[[6]])
  }
  vp <- numeric(nv)
  vp[o] <- drop(r[[3]])
  structure(c(res, list(visit_period = vp, ids = id, periods = periods, peryear = peryear,
                        draws = if (interval) draws else NULL)),
            class = "mirvola_visits")
}

# "0-1m", "1-2m", ... for months; years, weeks likewise; "period q" otherwise.
period_labels <- function(nage, peryear) {
  q <- seq_len(nage)
  unit <- c(`1` = "y", `12` = "m", `52` = "w")[as.character(peryear)]
  if (is.na(unit)) paste("period", q) else paste0(q - 1, "-", q, unit)
}

#' @export
print.mirvola_visits <- function(x, ...) {
  cat(sprintf("Visit tables: %d subjects x %d age periods (%d per year)%s\n", length(x$ids),
              length(x$periods), as.integer(x$peryear),
              if (is.null(x$draws)) "" else sprintf("; averages over %d birth-date draws", as.integer(x$draws))))
  observed <- if (is.null(x$draws)) sum(x$visits * x$atrisk) else sum(x$visits_atrisk)
  cat(sprintf("%.1f visits in the tables, %.1f in periods under observation; %.1f person-years under observation\n",
              sum(x$visits), observed, sum(x$atrisk) / x$peryear))
  invisible(x)
}

#' Visit tables in long form
#'
#' One row per subject and age period, with the tables of
#' [expand_visits()] as columns.
#'
#' @param x an `mirvola_visits` object.
#' @param row.names,optional not used.
#' @param observed logical: keep only the periods in which the subject is
#'   (in some draw) under observation.
#' @param ... not used.
#' @return A data frame with columns `id`, `period` (label, a factor in age
#'   order), `age` (age in years at the end of the period), `visits`,
#'   `atrisk`, `atrisk1st` and, with drawn birth dates, `visits_atrisk` and
#'   `visits_atrisk1st`.
#' @examples
#' vc <- visitcohort
#' ev <- expand_visits(vc$subjects$birth, vc$visits, c(vc$start, vc$end),
#'                     nage = 12, peryear = 12, id = vc$subjects$id)
#' head(as.data.frame(ev, observed = TRUE))
#' @export
as.data.frame.mirvola_visits <- function(x, row.names = NULL, optional = FALSE, observed = FALSE, ...) {
  N <- length(x$ids)
  nage <- length(x$periods)
  cols <- intersect(c("visits", "atrisk", "atrisk1st", "visits_atrisk", "visits_atrisk1st"), names(x))
  out <- data.frame(id = rep(x$ids, times = nage),
                    period = factor(rep(x$periods, each = N), levels = x$periods),
                    age = rep(seq_len(nage) / x$peryear, each = N))
  for (m in cols) out[[m]] <- as.vector(x[[m]])
  out <- out[order(match(out$id, x$ids), out$period), ]
  if (observed) out <- out[out$atrisk > 0, ]
  rownames(out) <- NULL
  out
}

#' Fit-ready design from visit tables
#'
#' Turns the tables of [expand_visits()] and subject-level covariates into
#' the design that [ag_fit()] and [lc_fit()] take, with age as the time
#' scale: the grid is the age periods, a subject is at risk in the periods
#' in which it is under observation (weights between 0 and 1 with drawn
#' birth dates), and its events are its visits in those periods.
#'
#' @param x an `mirvola_visits` object.
#' @param formula one-sided formula of subject-level covariates, `~ sex +
#'   group`.
#' @param data a data frame with one row per subject, holding the
#'   covariates and the subject ids.
#' @param id name of the id column of `data`.
#' @param first_visit logical: model the first visit only (at risk until the
#'   first visit) instead of all visits.
#' @param periods age periods to use (positions); all by default.
#' @return A `mirvola_design` (see [ag_design()]) whose grid `times` are
#'   the ages in years at the end of each period.
#' @examples
#' vc <- visitcohort
#' ev <- expand_visits(vc$subjects$birth, vc$visits, c(vc$start, vc$end),
#'                     nage = 36, peryear = 12, id = vc$subjects$id)
#' des <- visit_design(ev, ~ sex + group, data = vc$subjects)
#' ag_fit(des)
#' @export
visit_design <- function(x, formula, data, id = "id", first_visit = FALSE, periods = NULL) {
  if (!inherits(x, "mirvola_visits")) arg_stop("x", "must come from expand_visits()")
  if (!inherits(formula, "formula") || length(formula) != 2L)
    arg_stop("formula", "must be a one-sided formula of covariates, ~ x1 + x2")
  if (!is.data.frame(data)) arg_stop("data", "must be a data frame with one row per subject")
  if (!is.character(id) || length(id) != 1L || !id %in% names(data))
    arg_stop("id", "must name a column of 'data'")
  check_flag(first_visit, "first_visit")
  nage <- length(x$periods)
  if (is.null(periods)) periods <- seq_len(nage)
  check_numeric(periods, "periods")
  if (any(periods < 1 | periods > nage | periods != round(periods)) || is.unsorted(periods, strictly = TRUE))
    arg_stop("periods", "must be increasing positions from 1 to ", nage)
  row <- match(as.character(x$ids), as.character(data[[id]]))
  if (anyNA(row)) subject_stop("no covariates in 'data'", x$ids[is.na(row)])
  if (anyDuplicated(data[[id]][row])) arg_stop("data", "has more than one row for a subject")
  mf <- model.frame(formula, data[row, , drop = FALSE], na.action = na.pass)
  X <- model.matrix(terms(mf), mf)
  X <- X[, colnames(X) != "(Intercept)", drop = FALSE]
  if (anyNA(X)) subject_stop("missing covariate values", x$ids[rowSums(is.na(X)) > 0])
  risk <- if (first_visit) x$atrisk1st else x$atrisk
  events <- if (!is.null(x$draws)) {
    if (first_visit) x$visits_atrisk1st else x$visits_atrisk
  } else {
    x$visits * (risk > 0)
  }
  Xsub <- unname(X)
  colnames(Xsub) <- colnames(X)
  structure(list(Xsub = Xsub, X = Xsub, Y = t(unname(risk[, periods, drop = FALSE])),
                 dNsub = unname(events[, periods, drop = FALSE]), times = periods / x$peryear,
                 ids = x$ids, terms = terms(mf), n_dropped = 0L),
            class = "mirvola_design")
}
