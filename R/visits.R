#' Expand visit records into subject-by-age-period tables
#'
#' Turns birth dates, an observation window and visit records into tables
#' with one row per subject and one column per age period: the number of
#' visits in the period, whether the subject is under observation in it, and
#' whether it is under observation and not after the period of its first
#' visit.  Ages are counted in periods of 1/`peryear` year (a year is 365.25
#' days): a day d of a subject born on day b lies in period
#' `ceiling((d - b) / 365.25 * peryear)`, so period q holds ages in
#' ((q-1)/peryear, q/peryear] years.  The work is done by [getmoredata()]
#' (exact birth dates) or [getmoredataComb2()] (birth dates known to an
#' interval, averaged over `draws` random birth dates; `set.seed()` fixes
#' the draws).
#'
#' Only what was observed is counted: a visit counts when it lies inside the
#' window (first and last day included) and in one of the periods 1 to
#' `nage`.  Visits outside the window are left out before the expansion;
#' with drawn birth dates the expansion runs over one extra period, which
#' takes the visits after the last period and is then dropped.  Exact
#' duplicate records (same subject, same date) are counted once unless
#' `keep_duplicates = TRUE`; a message says how many were dropped.
#'
#' The first visit of a subject is its first visit inside the window; a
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
#' `birth`, `window` and the visit dates).  The visits may come in any
#' order.
#'
#' @param birth birth dates, one per subject; or, for birth dates known only
#'   to an interval, a two-column matrix or data frame of the earliest
#'   possible date and the day after the latest (the drawn date is one of
#'   `low`, ..., `high - 1`; `low == high` gives `low`).
#' @param visits a data frame of visit records with columns `id` (subject)
#'   and `date`.
#' @param window the first and last day of the observation window.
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
#'     \item{`n_records`, `n_outside`, `n_duplicates`}{visit records given,
#'       outside the window, and dropped as duplicates;}
#'   }
#'   and `ids`, `periods` (labels), `peryear` and `draws`.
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
expand_visits <- function(birth, visits, window, nage, peryear = 12, id = NULL, draws = NULL,
                          keep_duplicates = FALSE) {
  inp <- visit_input(birth, visits, window, nage, peryear, id, draws)
  check_flag(keep_duplicates, "keep_duplicates")
  lay <- visit_layout(inp, keep_duplicates)
  if (lay$n_duplicates > 0)
    message(sprintf("expand_visits: %d duplicate visit record(s) (same subject and date) counted once; keep them with keep_duplicates = TRUE",
                    lay$n_duplicates))
  N <- inp$N
  nage <- as.integer(nage)
  peryear <- as.integer(peryear)
  ends <- period_ends(nage, peryear)
  vd <- lay$date
  tables_size <- sprintf("%d subjects, %d visits, %d age periods", N, length(vd), nage)
  first_date <- rep(NA_real_, N)
  first_date[lay$nvt > 0] <- vd[lay$p1stvt[lay$nvt > 0]]
  # A cohort without visits in the window: one visit owned by no subject,
  # so that the first-visit positions are valid (the rows are replaced below).
  nv <- length(vd)
  if (nv == 0L) vd <- inp$window[1]

  check_table_cells("expand_visits", N, nage + !is.null(inp$draws), tables_size)
  if (is.null(inp$draws)) {
    r <- compiled_call("expand_visits",
                       getmoredata(inp$birth, inp$window[1], inp$window[2], vd, lay$p1stvt, N,
                                   max(nv, 1L), nage, lay$nvt, peryear), tables_size)
    births <- matrix(inp$birth)
    early <- 0
  } else {
    seed <- rng_seed()
    # Run over nage + 1 periods: visits after period nage collect in the
    # extra period (the routine counts them in its last one), dropped here.
    # The routine's console lines about visits on or before a drawn birth
    # date are not shown; they are counted from the draws below.
    r <- quiet_routines(compiled_call("expand_visits", getmoredataComb2(
      inp$low, inp$high, inp$window[1], inp$window[2], vd, lay$p1stvt, inp$draws, N,
      max(nv, 1L), nage + 1L, lay$nvt, peryear), tables_size))
    keep <- seq_len(nage)
    r[c(1, 2, 4)] <- lapply(r[c(1, 2, 4)], function(m) m[, keep, drop = FALSE])
    births <- birth_draws(inp$low, inp$high, inp$draws, seed)
    maybe <- which(lay$date < inp$high[lay$sub])
    early <- sum(lay$date[maybe] <= births[lay$sub[maybe], , drop = FALSE])
  }
  if (early > 0)
    mirvola_warning(sprintf("expand_visits: %d visit(s) fell on or before a drawn birth date and were not counted (summed over the %d draws)",
                    early, inp$draws), "data")
  periods <- period_labels(nage, peryear)
  dn <- list(as.character(inp$id), periods)
  vp <- rep(NA_real_, inp$n_records)
  vp[lay$record] <- r[[3]][seq_len(nv)]
  # Each table taken out of the result list before it is named, so that it
  # is named in place rather than copied.
  visits <- r[[1]]
  atrisk <- r[[2]]
  atrisk1st <- r[[4]]
  r[c(1, 2, 4)] <- list(NULL)
  dimnames(visits) <- dimnames(atrisk) <- dimnames(atrisk1st) <- dn
  none <- lay$nvt == 0
  if (any(none)) atrisk1st[none, ] <- atrisk[none, ]
  res <- list(visits = visits, atrisk = atrisk, atrisk1st = atrisk1st)
  obs <- observation_cells(births, inp$window, first_date, ends, peryear)
  structure(c(res, obs, list(period_days = diff(ends), visit_period = vp,
                             n_records = inp$n_records, n_outside = lay$n_outside,
                             n_duplicates = lay$n_duplicates, ids = inp$id, periods = periods,
                             peryear = peryear, draws = inp$draws)),
            class = "mirvola_visits")
}

# Checked inputs of expand_visits(): day numbers (birth or low/high, the
# window, the visit dates), the subject row of every visit, the ids.
visit_input <- function(birth, visits, window, nage, peryear, id, draws) {
  interval <- is.matrix(birth) || is.data.frame(birth)
  if (interval) {
    birth <- as.data.frame(birth)
    if (ncol(birth) != 2L) arg_stop("birth", "must be a vector of dates or two columns (low, high)")
  }
  if (!is.data.frame(visits) || !all(c("id", "date") %in% names(visits)))
    arg_stop("visits", "must be a data frame with columns 'id' and 'date'")
  kinds <- list(birth = if (interval) birth[[1]] else birth, window = window,
                `visits$date` = visits$date)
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
  out <- list(N = N, id = id, n_records = nrow(visits))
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
  window <- as.numeric(window)
  if (length(window) != 2L || anyNA(window))
    arg_stop("window", "must be two dates, the first and last day of observation")
  if (window[1] > window[2])
    arg_stop("window", "must start on or before its end, not ", format(kinds$window[1]),
             " to ", format(kinds$window[2]))
  if (any(window != round(window)) || any(abs(window) > .Machine$integer.max))
    arg_stop("window", "must be whole day numbers")
  out$window <- window
  check_number(nage, "nage", lower = 1, upper = 1e6, whole = TRUE)
  check_number(peryear, "peryear", lower = 1, upper = 366, whole = TRUE)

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

# The visits passed to the expansion: inside the window, duplicates (same
# subject, same day) dropped unless kept, grouped by subject in date order.
# Returns their dates, subject rows and record numbers, the layout (first
# position and count per subject) and the numbers left out.
visit_layout <- function(inp, keep_duplicates) {
  o <- order(inp$sub, inp$date)
  s <- inp$sub[o]
  d <- inp$date[o]
  dup <- if (keep_duplicates) logical(length(o)) else c(FALSE, s[-1] == s[-length(s)] & d[-1] == d[-length(d)])
  inside <- d >= inp$window[1] & d <= inp$window[2]
  keep <- inside & !dup
  s <- s[keep]
  nvt <- tabulate(s, inp$N)
  p1 <- cumsum(c(1, utils::head(nvt, -1)))
  # a subject without visits: any valid position (its rows are replaced)
  p1[nvt == 0] <- 1
  list(date = d[keep], sub = s, record = o[keep], nvt = nvt, p1stvt = p1,
       n_outside = sum(!inside), n_duplicates = sum(dup & inside))
}

# R's random-number state, created when there is none yet.
rng_seed <- function() {
  if (!exists(".Random.seed", envir = globalenv(), inherits = FALSE)) stats::runif(1)
  get(".Random.seed", envir = globalenv(), inherits = FALSE)
}

# The birth dates drawn by getmoredataComb2() from the state `seed`, as an
# N x draws matrix: draw m of subject i is uniform number (m - 1) N + i of
# R's stream, turned into floor((u / 1.00001) * (high - low) + low).  The
# stream is left where the routine left it.
birth_draws <- function(low, high, draws, seed) {
  assign(".Random.seed", seed, envir = globalenv())
  u <- matrix(stats::runif(length(low) * draws), length(low))
  floor((u / 1.00001) * (high - low) + low)
}

# Last day (counted from the birth day, 0) of each period q = 0 .. nage under
# the period rule ceiling(days / 365.25 * peryear).
period_ends <- function(nage, peryear) {
  q <- 0:nage
  base <- floor(q * 365.25 / peryear)
  e <- base - 2
  for (k in -1:2) {
    cand <- base + k
    e <- ifelse(ceiling(cand / 365.25 * peryear) <= q, cand, e)
  }
  e
}

# The periods partly under observation and the first visits, for the birth
# dates `births` (N x draws; one column for exact dates).  A subject is
# observed on the day offsets from birth a = max(start - b, 1) to
# z = min(end - b, last day of period nage), and until its first visit up to
# z1 = min(z, first visit - b).  Of the first and the last observed period
# the days before a and after z (z1) are missing; the sums over the draws
# are divided by their number.
observation_cells <- function(births, window, first_date, ends, peryear) {
  N <- nrow(births)
  nd <- ncol(births)
  row <- rep.int(seq_len(N), nd)
  b <- as.vector(births)
  per <- function(x) ceiling(x / 365.25 * peryear)
  nage <- length(ends) - 1L
  a <- pmax(window[1] - b, 1)
  z <- pmin(window[2] - b, ends[nage + 1L])
  fd <- rep.int(first_date, nd) - b
  z1 <- pmin(z, fd, na.rm = TRUE)
  cells <- function(z) {
    ok <- a <= z
    pa <- per(a[ok])
    pz <- per(z[ok])
    missing <- c(a[ok] - ends[pa] - 1, ends[pz + 1L] - z[ok])
    sum_cells(c(row[ok], row[ok]), c(pa, pz), missing / nd, N)
  }
  ok <- !is.na(fd) & fd >= 1 & fd <= ends[nage + 1L]
  first <- sum_cells(row[ok], per(fd[ok]), rep(1 / nd, sum(ok)), N)
  names(first)[3] <- "visits"
  list(first = first, partial = cells(z), partial1st = cells(z1))
}

# Sums of `value` by cell (row, period), zeros left out, ordered by period
# and row.
sum_cells <- function(row, period, value, N) {
  key <- row + N * (period - 1)
  keep <- value != 0
  s <- rowsum(value[keep], key[keep])
  k <- as.numeric(rownames(s))
  data.frame(row = as.integer((k - 1) %% N + 1), period = as.integer((k - 1) %/% N + 1),
             missing = unname(s[, 1]))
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
  cat(sprintf("%d visit records: %d outside the window, %d duplicate(s) counted once\n",
              as.integer(x$n_records), as.integer(x$n_outside), as.integer(x$n_duplicates)))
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
  build_visit_design(x, formula, data, id, first_visit, periods,
                     match_choice(exposure, "exposure", c("whole", "fraction")))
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
