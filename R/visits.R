#' Expand visit records into subject-by-age-period tables
#'
#' Turns birth dates, observation windows and visit records into tables
#' with one row per subject and one column per age period: the number of
#' visits in the period, whether the subject is under observation in it, and
#' whether it is under observation and not after the period of its first
#' visit.  Ages are counted in periods of 1/`peryear` year (a year is 365.25
#' days): a day d of a subject born on day b lies in period
#' `ceiling((d - b) / 365.25 * peryear)`, so period q holds ages in
#' ((q-1)/peryear, q/peryear] years, the rule of [getmoredata()] and
#' [getmoredataComb2()].  Birth dates known only to an interval are drawn
#' `draws` times (with the draws of [getmoredataComb2()]; `set.seed()`
#' fixes them) and the tables averaged over the draws; the draws report
#' their progress through the progressr package.
#'
#' Every subject is observed from its own first to its own last day: one
#' window for all (`window = c(first, last)`), or a window per subject (a
#' data frame of `id`, `entry` and `exit`), as when subjects enrol late or
#' leave early.  Only what was observed is counted: a visit counts when it
#' lies inside its subject's window (first and last day included) and in
#' one of the periods 1 to `nage`.  The records outside their subject's
#' window and the visits after the last period are counted and reported
#' (`n_outside`, `n_past`, and in the printout).  Exact duplicate records
#' (same subject, same date) are counted once unless `keep_duplicates =
#' TRUE`; a message says how many were dropped.
#'
#' The first visit of a subject is its first visit inside its window; a
#' subject is under observation until the first visit in the periods up to
#' and including that visit's period (all its observed periods when it has
#' no visit in the window).
#'
#' A period is under observation for a subject when at least one of its days
#' is.  The days of the periods cut by the window (the first and the last
#' observed period of a subject, and with first visits the period of the
#' first visit, observed up to the visit's day) are kept as well, so that
#' [visit_design()] can use fractions of periods as exposure and the printed
#' person-time is the exact time under observation.
#'
#' Dates are `Date` objects or whole day numbers (one kind for all of
#' `birth`, `window` and the visit dates; the window's `entry` and `exit`
#' may also be character dates in ISO form, yyyy-mm-dd).  The visits may
#' come in any order.  [visit_rows()] gives the same data as
#' counting-process rows in continuous age.
#'
#' @param birth birth dates, one per subject; or, for birth dates known only
#'   to an interval, a two-column matrix or data frame of the earliest
#'   possible date and the day after the latest (the drawn date is one of
#'   `low`, ..., `high - 1`; `low == high` gives `low`).
#' @param visits a data frame of visit records with columns `id` (subject)
#'   and `date`.
#' @param window the first and last day of observation: two dates for all
#'   subjects, or a data frame with one row per subject and columns `id`,
#'   `entry` and `exit`.
#' @param nage number of age periods.
#' @param peryear age periods per year (1: years, 12: months).
#' @param id subject ids in the order of `birth` (default: `names(birth)`,
#'   or 1, 2, ...).
#' @param draws number of draws of the birth dates, for birth intervals.
#' @param keep_duplicates logical: count every record of a subject on one
#'   day (by default such duplicates are counted once).
#' @return An object of class `mirvola_visits`, a list with the
#'   subject-by-period tables `visits`, `atrisk` and `atrisk1st` (row names
#'   the subject ids, column names the age periods; with drawn birth dates
#'   averages over the draws), and:
#'   \describe{
#'     \item{`first`}{the first visits: a data frame of `row` (subject's
#'       row), `period` and `visits` (1, or with drawn birth dates the share
#'       of draws in which the first visit falls in the period);}
#'     \item{`partial`, `partial1st`}{the periods only partly under
#'       observation (until the first visit, for `partial1st`): data frames
#'       of `row`, `period` and `missing`, the days of the period not
#'       observed (averaged over the draws);}
#'     \item{`period_days`}{the number of days in each period;}
#'     \item{`visit_period`}{age period of every visit record, in the order
#'       of `visits` (rounded average over the draws; `NA` for records
#'       outside the window and dropped duplicates);}
#'     \item{`n_records`, `n_outside`, `n_duplicates`, `n_past`}{visit
#'       records given, outside their subject's window, dropped as
#'       duplicates, and visits in the window after the last age period
#'       (averaged over the draws);}
#'   }
#'   and `ids`, `periods` (labels), `peryear`, `draws` and `own_windows`
#'   (whether the window was given per subject).
#' @seealso [as.data.frame.mirvola_visits()] for the long form,
#'   [visit_design()] to fit models to the tables, [visitcohort].
#' @examples
#' vc <- visitcohort
#' ev <- expand_visits(vc$subjects$birth, vc$visits, c(vc$start, vc$end),
#'                     nage = 24, peryear = 12, id = vc$subjects$id)
#' ev
#' ev$visits[1:3, 1:6]
#' # each subject followed from its own entry to its own exit
#' win <- data.frame(id = vc$subjects$id, entry = vc$start + 30 * (vc$subjects$id %% 24),
#'                   exit = vc$end - 60 * (vc$subjects$id %% 7))
#' expand_visits(vc$subjects$birth, vc$visits, win, nage = 24, peryear = 12,
#'               id = vc$subjects$id)
#' head(as.data.frame(ev))
#' # birth dates known to the month, 5 draws
#' set.seed(1)
#' em <- expand_visits(vc$subjects[, c("birthlow", "birthhigh")], vc$visits,
#'                     c(vc$start, vc$end), nage = 24, peryear = 12,
#'                     id = vc$subjects$id, draws = 5)
#' @export
expand_visits <- function(birth, visits, window, nage, peryear = 12, id = NULL, draws = NULL,
                          keep_duplicates = FALSE) {
  inp <- visit_input(birth, visits, window, id, draws)
  check_number(nage, "nage", lower = 1, upper = 1e6, whole = TRUE)
  check_number(peryear, "peryear", lower = 1, upper = 366, whole = TRUE)
  check_flag(keep_duplicates, "keep_duplicates")
  N <- inp$N
  nage <- as.integer(nage)
  peryear <- as.integer(peryear)
  nd <- as.integer(inp$draws %||% 0L)
  o <- order(inp$sub, inp$date)
  progress <- NULL
  if (nd > 1L) {
    p <- progressr::progressor(steps = nd)
    done <- 0L
    progress <- function() {
      done <<- done + 1L
      p(sprintf("birth-date draw %d of %d", done, nd))
    }
  }
  r <- compiled_call("expand_visits",
                     visit_tables_cpp(inp$low %||% inp$birth, inp$high %||% numeric(0), inp$entry,
                                      inp$exit, inp$date[o], inp$sub[o], nage, peryear, nd,
                                      keep_duplicates, progress),
                     sprintf("%d subjects, %d visits, %d age periods", N, length(o), nage))
  if (r$n_duplicates > 0)
    message(sprintf("expand_visits: %d duplicate visit record(s) (same subject and date) counted once; keep them with keep_duplicates = TRUE",
                    r$n_duplicates))
  if (r$n_early > 0)
    warning(warningCondition(
      sprintf("expand_visits: %d visit(s) fell on or before a drawn birth date and were not counted (summed over the %d draws)",
              as.integer(r$n_early), nd), class = "mirvola_visits_before_birth"))
  n <- max(nd, 1L)
  periods <- period_labels(nage, peryear)
  dn <- list(as.character(inp$id), periods)
  res <- list()
  for (m in c("visits", "atrisk", "atrisk1st")) {
    # taken out of the result before it is changed, so that it is not copied
    tab <- r[[m]]
    r[[m]] <- NULL
    if (n > 1L) tab <- tab / n
    dimnames(tab) <- dn
    res[[m]] <- tab
  }
  cells <- function(x, value) `names<-`(data.frame(row = x$row, period = x$period, v = x$value / n), c("row", "period", value))
  vp <- rep(NA_real_, inp$n_records)
  vp[o[r$kept]] <- round(r$visit_period[r$kept] / n)
  structure(c(res, list(first = cells(r$first, "visits"), partial = cells(r$partial, "missing"),
                        partial1st = cells(r$partial1st, "missing"), period_days = r$period_days,
                        visit_period = vp, n_records = inp$n_records, n_outside = r$n_outside,
                        n_duplicates = r$n_duplicates, n_past = r$n_past / n, ids = inp$id,
                        periods = periods, peryear = peryear, draws = inp$draws,
                        own_windows = inp$own_windows)),
            class = "mirvola_visits")
}

# Checked inputs of expand_visits() and visit_rows(): day numbers (birth or
# low/high, every subject's first and last day of observation, the visit
# dates), the subject row of every visit, the ids.
visit_input <- function(birth, visits, window, id, draws) {
  interval <- is.matrix(birth) || is.data.frame(birth)
  if (interval) {
    birth <- as.data.frame(birth)
    if (ncol(birth) != 2L) arg_stop("birth", "must be a vector of dates or two columns (low, high)")
  }
  if (!is.data.frame(visits) || !all(c("id", "date") %in% names(visits)))
    arg_stop("visits", "must be a data frame with columns 'id' and 'date'")
  own <- is.data.frame(window)
  if (own) {
    if (!all(c("id", "entry", "exit") %in% names(window)))
      arg_stop("window", "must have the columns 'id', 'entry' and 'exit', one row per subject")
    for (col in c("entry", "exit")) window[[col]] <- iso_dates(window[[col]], paste0("window$", col))
  }
  kinds <- list(birth = if (interval) birth[[1]] else birth,
                window = if (own) window$entry else window, `visits$date` = visits$date)
  if (own) kinds$`window$exit` <- window$exit
  for (a in names(kinds)) {
    x <- kinds[[a]]
    if (!inherits(x, "Date") && (!is.numeric(x) || is.object(x)))
      arg_stop(a, "must be Dates or day numbers, not ", class(x)[1])
  }
  is_date <- vapply(kinds, inherits, logical(1), "Date")
  if (any(is_date) && !all(is_date))
    arg_stop(names(kinds)[!is_date][1], "must be Dates like ", names(kinds)[is_date][1],
             " (or give all dates as day numbers)")
  N <- if (interval) nrow(birth) else length(birth)
  if (N < 1L) arg_stop("birth", "has no subjects")
  if (is.null(id)) id <- if (interval) seq_len(N) else names(birth) %||% seq_len(N)
  check_ids(id, "id", N)
  if (anyDuplicated(id)) arg_stop("id", "has duplicated subject ids (", id[anyDuplicated(id)], ")")
  # Day numbers; missing dates are named by subject.
  day <- function(x, arg, owner = id) {
    x <- as.numeric(x)
    if (anyNA(x)) subject_stop(sprintf("'%s' has missing dates", arg), owner[is.na(x)])
    if (any(is.infinite(x))) subject_stop(sprintf("'%s' has infinite dates", arg), owner[is.infinite(x)])
    x
  }
  out <- list(N = N, id = id, n_records = nrow(visits), own_windows = own)
  if (interval) {
    out$low <- day(birth[[1]], "birth")
    out$high <- day(birth[[2]], "birth")
    bad <- out$high < out$low
    if (any(bad)) subject_stop("'birth' intervals with low > high", id[bad])
    if (is.null(draws)) arg_stop("draws", "is needed when birth dates are intervals")
    check_number(draws, "draws", lower = 1, upper = 1e6, whole = TRUE)
    out$draws <- draws
  } else {
    if (!is.null(draws)) arg_stop("draws", "applies to birth-date intervals only")
    out$birth <- day(birth, "birth")
  }
  whole <- function(x, arg) {
    if (any(x != round(x)) || any(abs(x) > .Machine$integer.max)) arg_stop(arg, "must be whole day numbers")
    x
  }
  if (own) {
    row <- match(id, window$id)
    if (anyNA(row)) subject_stop("no row in 'window'", id[is.na(row)])
    if (anyNA(window$id) || anyDuplicated(window$id))
      arg_stop("window", "must have one row per subject (subject ", name_subjects(window$id[duplicated(window$id)]), ")")
    if (nrow(window) > N)
      arg_stop("window", "has subjects not in 'id': ", name_subjects(setdiff(window$id, id)))
    out$entry <- whole(day(window$entry[row], "window$entry"), "window$entry")
    out$exit <- whole(day(window$exit[row], "window$exit"), "window$exit")
    if (any(out$entry > out$exit)) subject_stop("'window' entry after exit", id[out$entry > out$exit])
  } else {
    w <- as.numeric(window)
    if (length(w) != 2L || anyNA(w))
      arg_stop("window", "must be two dates, the first and last day of observation, or a data frame of 'id', 'entry' and 'exit'")
    if (w[1] > w[2])
      arg_stop("window", "must start on or before its end, not ", format(kinds$window[1]),
               " to ", format(kinds$window[2]))
    whole(w, "window")
    out$entry <- rep(w[1], N)
    out$exit <- rep(w[2], N)
  }

  if (nrow(visits) < 1L) arg_stop("visits", "has no visits")
  if (anyNA(visits$id)) arg_stop("visits$id", "has missing values (row ", which(is.na(visits$id))[1], ")")
  sub <- match(visits$id, id)
  if (anyNA(sub)) arg_stop("visits$id", "has subjects not in 'id': ", name_subjects(visits$id[is.na(sub)]))
  out$sub <- sub
  out$date <- day(visits$date, "visits$date", visits$id)
  if (!interval && any(out$date <= out$birth[sub]))
    subject_stop("visits on or before the birth date", visits$id[out$date <= out$birth[sub]])
  out
}

# Dates of a window column: Dates, day numbers, or character dates in ISO
# form (yyyy-mm-dd).
iso_dates <- function(x, arg) {
  if (!is.character(x)) return(x)
  d <- as.Date(x, format = "%Y-%m-%d")
  bad <- !is.na(x) & is.na(d)
  if (any(bad)) arg_stop(arg, "must be dates in ISO form (yyyy-mm-dd), not '", x[bad][1], "'")
  d
}

# "0-1m", "1-2m", ... for months; years, weeks likewise; "period q" otherwise.
period_labels <- function(nage, peryear) {
  q <- seq_len(nage)
  unit <- c(`1` = "y", `12` = "m", `52` = "w")[as.character(peryear)]
  if (is.na(unit)) paste("period", q) else paste0(q - 1, "-", q, unit)
}

# Person-days under observation in each period: whole periods times their
# days, less the days missing from the partly observed ones.
person_days <- function(atrisk, partial, period_days) {
  nage <- length(period_days)
  period_days * colSums(atrisk) - tabulate_sum(partial$period, partial$missing, nage)
}

tabulate_sum <- function(index, value, n) {
  out <- numeric(n)
  if (length(index)) {
    s <- rowsum(value, index)
    out[as.integer(rownames(s))] <- s[, 1]
  }
  out
}

#' @export
print.mirvola_visits <- function(x, ...) {
  cat(sprintf("Visit tables: %d subjects x %d age periods (%d per year)%s\n", length(x$ids),
              length(x$periods), as.integer(x$peryear),
              if (is.null(x$draws)) "" else sprintf("; averages over %d birth-date draws", as.integer(x$draws))))
  cat(sprintf("%d visit records: %d outside %s, %d duplicate(s) counted once, %s past the last age period%s\n",
              as.integer(x$n_records), as.integer(x$n_outside),
              if (isTRUE(x$own_windows)) "their subject's window" else "the window",
              as.integer(x$n_duplicates), format(round(x$n_past %||% 0, 1)),
              if (is.null(x$draws)) "" else " (average over the draws)"))
  cat(sprintf("%.1f visits in periods under observation; %.1f person-years under observation\n",
              sum(x$visits), sum(person_days(x$atrisk, x$partial, x$period_days)) / 365.25))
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
#'   `atrisk`, `atrisk1st`, `first` (first visits), and `fraction` and
#'   `fraction1st`, the fractions of the period under observation (until
#'   the first visit).
#' @examples
#' vc <- visitcohort
#' ev <- expand_visits(vc$subjects$birth, vc$visits, c(vc$start, vc$end),
#'                     nage = 12, peryear = 12, id = vc$subjects$id)
#' head(as.data.frame(ev, observed = TRUE))
#' @export
as.data.frame.mirvola_visits <- function(x, row.names = NULL, optional = FALSE, observed = FALSE, ...) {
  N <- length(x$ids)
  nage <- length(x$periods)
  out <- data.frame(id = rep(x$ids, times = nage),
                    period = factor(rep(x$periods, each = N), levels = x$periods),
                    age = rep(seq_len(nage) / x$peryear, each = N))
  for (m in c("visits", "atrisk", "atrisk1st")) out[[m]] <- as.vector(x[[m]])
  out$first <- as.vector(first_visit_table(x))
  out$fraction <- as.vector(exposure_table(x$atrisk, x$partial, x$period_days))
  out$fraction1st <- as.vector(exposure_table(x$atrisk1st, x$partial1st, x$period_days))
  out <- out[order(match(out$id, x$ids), out$period), ]
  if (observed) out <- out[out$atrisk > 0, ]
  rownames(out) <- NULL
  out
}

# The first visits as a subject-by-period table.
first_visit_table <- function(x) {
  m <- matrix(0, length(x$ids), length(x$periods), dimnames = dimnames(x$visits))
  m[cbind(x$first$row, x$first$period)] <- x$first$visits
  m
}

# Fractions of the periods under observation: the at-risk table less the
# missing share of the partly observed periods.
exposure_table <- function(atrisk, partial, period_days) {
  cell <- cbind(partial$row, partial$period)
  atrisk[cell] <- atrisk[cell] - partial$missing / period_days[partial$period]
  atrisk
}

#' Fit-ready design from visit tables
#'
#' Turns the tables of [expand_visits()] and subject-level covariates into
#' the design that [ag_fit()] and [lc_fit()] take, with age as the time
#' scale: the grid is the age periods, a subject is at risk in the periods
#' in which it is under observation, and its events are its visits in
#' those periods.
#'
#' With `exposure = "whole"` a subject counts as fully at risk in every
#' period of which at least one day is under observation (with drawn birth
#' dates: the share of draws in which it is).  With `exposure = "fraction"`
#' its at-risk weight is the fraction of the period's days under
#' observation (averaged over the draws), and with `first_visit = TRUE` the
#' period of the first visit counts up to the visit's day.  In the
#' Andersen-Gill fit the weight multiplies the subject's share of the risk
#' set, so the fit equals a Poisson model with one rate per period and the
#' log of the weight as offset.  Whole periods are right when visits are
#' recorded for whole periods (a subject entering mid-period is as likely to
#' have its visits in that period as anyone else), and they keep the
#' weights the compiled routines were written for; fractions are right when
#' the visit rate is constant within a period and the window cuts periods,
#' as it does at the start and end of every subject's observation (the
#' difference is largest with long periods, e.g. years).  The printed
#' person-time is the exact time under observation either way.
#'
#' Periods in which nobody is at risk, or nobody has an event, are left out
#' of the grid with a message naming them: they add nothing to the partial
#' likelihood or to the baseline intensity, and a period without anybody
#' at risk would leave the risk-set averages undefined.
#'
#' @param x an `mirvola_visits` object.
#' @param formula one-sided formula of subject-level covariates, `~ sex +
#'   group`.
#' @param data a data frame with one row per subject, holding the
#'   covariates and the subject ids.
#' @param id name of the id column of `data`.
#' @param first_visit logical: model the first visit in the window only (at
#'   risk until the first visit, one event at most) instead of all visits.
#' @param periods age periods to use (positions); all by default.
#' @param exposure `"whole"` (default) or `"fraction"`: the at-risk weight of
#'   a partly observed period, see Details.
#' @return A `mirvola_design` (see [ag_design()]) whose grid `times` are
#'   the ages in years at the end of each period kept, with `periods` (the
#'   labels of the periods kept), `periods_left_out` (labels of the periods
#'   without anybody at risk and without events), `exposure` and
#'   `person_years` (exact time under observation in the periods asked for).
#' @examples
#' vc <- visitcohort
#' ev <- expand_visits(vc$subjects$birth, vc$visits, c(vc$start, vc$end),
#'                     nage = 36, peryear = 12, id = vc$subjects$id)
#' des <- visit_design(ev, ~ sex + group, data = vc$subjects)
#' ag_fit(des)
#' ag_fit(visit_design(ev, ~ sex + group, data = vc$subjects, exposure = "fraction"))
#' @export
visit_design <- function(x, formula, data, id = "id", first_visit = FALSE, periods = NULL,
                         exposure = c("whole", "fraction")) {
  build_visit_design(x, formula, data, id, first_visit, periods, match.arg(exposure))
}

# The design of visit_design(); `drop_empty = FALSE` keeps the periods
# without anyone at risk or without visits (a chunk of a cohort, whose
# periods must line up with the other chunks').
build_visit_design <- function(x, formula, data, id, first_visit, periods, exposure,
                               drop_empty = TRUE) {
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
  partial <- if (first_visit) x$partial1st else x$partial
  events <- if (first_visit) first_visit_table(x) else x$visits
  person_years <- sum(person_days(risk, partial, x$period_days)[periods]) / 365.25
  if (exposure == "fraction") risk <- exposure_table(risk, partial, x$period_days)
  no_risk <- periods[colSums(risk)[periods] <= 0]
  no_events <- setdiff(periods[colSums(events)[periods] <= 0], no_risk)
  left_out <- list(no_risk = x$periods[no_risk], no_events = x$periods[no_events])
  note <- NULL
  if (drop_empty && length(no_risk) + length(no_events)) {
    note <- paste0("left out age periods ",
                   paste(c(if (length(no_risk)) paste("with nobody at risk:", period_runs(x$periods, no_risk)),
                           if (length(no_events)) paste("without visits:", period_runs(x$periods, no_events))),
                         collapse = "; "))
    message("visit_design: ", note)
    periods <- setdiff(periods, c(no_risk, no_events))
  }
  if (!length(periods)) arg_stop("x", "has no visits in the periods under observation")
  Y <- t(if (length(periods) < nage) risk[, periods, drop = FALSE] else risk)
  dimnames(Y) <- NULL
  # the event table keeps its names: unnamed it would be a copy
  dN <- if (length(periods) < nage) events[, periods, drop = FALSE] else events
  Xsub <- unname(X)
  colnames(Xsub) <- colnames(X)
  structure(list(Xsub = Xsub, X = Xsub, Y = Y, dNsub = dN, times = periods / x$peryear,
                 ids = x$ids, terms = terms(mf), n_dropped = 0L, periods = x$periods[periods],
                 periods_left_out = left_out, note = note, exposure = exposure, first_visit = first_visit,
                 person_years = person_years),
            class = c("mirvola_visit_design", "mirvola_design"))
}

# Runs of consecutive period positions as "a" or "a to b" with their labels.
period_runs <- function(labels, q) {
  start <- c(TRUE, diff(q) != 1)
  from <- q[start]
  to <- q[c(start[-1], TRUE)]
  paste(ifelse(from == to, labels[from], paste(labels[from], "to", labels[to])), collapse = ", ")
}

#' @export
print.mirvola_visit_design <- function(x, ...) {
  NextMethod()
  cat(sprintf("Age periods: %s exposure%s; %.1f person-years under observation\n",
              if (x$exposure == "whole") "whole-period" else "fractional",
              if (x$first_visit) ", first visits only" else "", x$person_years))
  if (length(x$note)) cat(strwrap(paste0(toupper(substring(x$note, 1, 1)), substring(x$note, 2))), sep = "\n")
  invisible(x)
}
