#' Two-component records in continuous time, and their samples on a grid
#'
#' `s2_data()` checks and bundles the records of a two-component cohort in
#' continuous time: one row per subject with its observation window, and one
#' row per observed event with its component.  `s2_grid()` maps them to a
#' grid of time intervals, the form [s2_fit()] and the compiled routines
#' work on; [s2_fit()] calls it itself when given an `s2_data` object, so
#' the same records can be fitted on a coarser or finer grid.
#'
#' On the grid with breakpoints \eqn{g_0 < g_1 < \dots < g_T}, grid point
#' \eqn{t} is the interval \eqn{(g_{t-1}, g_t]}:
#' - an event at time \eqn{s} counts at the point whose interval holds
#'   \eqn{s};
#' - a subject's at-risk weight `Y[t, i]` is the part of the interval it is
#'   under observation (between 0 and 1), so that the baseline increment of
#'   a point is the integrated intensity over its interval;
#' - the component-1 share of a point holding the onset (or the unknown
#'   first event) and \eqn{n} events in all is \eqn{1/n}: one of the
#'   \eqn{n} events can be the onset, the others are component-2 events;
#' - a subject with an event of unknown component is unresolved, with
#'   `eventPt` that event's point and `switchPt` the number of grid points
#'   whose midpoint lies before its entry (those count towards an onset
#'   before entry when the fit splits the event's share).
#'
#' @param subjects data frame with one row per subject: `id`, `entry`,
#'   `exit` (observed on `(entry, exit]`) and the covariate columns.
#' @param events data frame with one row per observed event: `id`, `time`
#'   and `component` (1 the onset, 2 an event after it, `NA` unknown; only a
#'   subject's first event may be unknown, and only when the subject entered
#'   after the time origin `grid[1]`).
#' @param covariates names of the covariate columns of `subjects`.
#' @param grid breakpoints of the grid, strictly increasing; `grid[1]` is
#'   the time origin at which every subject is in state 1 and the grid must
#'   cover every event time.  In `s2_data()` the default grid of the
#'   records, in `s2_grid()` the grid to map them to (default the records'
#'   own).
#' @param timefix make an event time that equals its subject's entry or
#'   exit up to rounding error (relative difference below
#'   \code{sqrt(.Machine$double.eps)}) equal to it, as [ag_fit()] does with
#'   the start and stop times of its rows.
#' @param data an `s2_data` object.
#' @return `s2_data()`: an object of class `mirvola_s2data`, a list with
#'   `subjects`, `events`, `covariates` and `grid`.  `s2_grid()`: a list
#'   with `event` (the event sample of [s2_fit()], plus `id`), `risk` (the
#'   risk sample, plus `id`), `times` (the right ends of the intervals),
#'   `grid`, and `records`: the breakpoints and the times the
#'   continuous-time fit reads (`entry_risk`, `exit_risk` of every subject;
#'   `entry_event` and `first_event`, the time of an unknown first event, of
#'   the event sample).
#' @examples
#' g <- s2_grid(s2sim$data, grid = seq(0, 20, by = 0.5))
#' dim(g$event$dNsub)
#' @export
s2_data <- function(subjects, events, covariates, grid, timefix = TRUE) {
  if (!is.data.frame(subjects)) arg_stop("subjects", "must be a data frame")
  if (!is.data.frame(events)) arg_stop("events", "must be a data frame")
  need <- function(df, cols, arg) {
    miss <- setdiff(cols, names(df))
    if (length(miss)) arg_stop(arg, "lacks the column", if (length(miss) > 1) "s", " ",
                               paste(miss, collapse = ", "))
  }
  if (!is.character(covariates) || !length(covariates))
    arg_stop("covariates", "must name the covariate columns of subjects")
  need(subjects, c("id", "entry", "exit", covariates), "subjects")
  need(events, c("id", "time", "component"), "events")
  check_ids(subjects$id, "subjects$id", nrow(subjects))
  if (anyDuplicated(subjects$id)) arg_stop("subjects$id", "has duplicated ids")
  check_numeric(subjects$entry, "subjects$entry")
  check_numeric(subjects$exit, "subjects$exit")
  if (any(subjects$exit <= subjects$entry))
    subject_stop("'subjects' has exit not after entry", subjects$id[subjects$exit <= subjects$entry])
  check_s2_breaks(grid)
  if (any(subjects$entry < grid[1]))
    arg_stop("subjects$entry", "must not lie before the time origin grid[1] = ", grid[1])
  row <- match(events$id, subjects$id)
  if (anyNA(row)) arg_stop("events$id", "has ids not in subjects (", name_subjects(events$id[is.na(row)]), ")")
  check_numeric(events$time, "events$time")
  check_flag(timefix, "timefix")
  if (timefix && nrow(events)) {
    ns <- nrow(subjects)
    fixed <- close_times(cbind(c(subjects$entry, subjects$entry[row]), c(subjects$exit, events$time), 0))
    subjects$entry <- fixed[seq_len(ns), 1L]
    subjects$exit <- fixed[seq_len(ns), 2L]
    events$time <- fixed[-seq_len(ns), 2L]
  }
  out <- events$time <= subjects$entry[row] | events$time > subjects$exit[row]
  if (any(out)) subject_stop("'events$time' lies outside (entry, exit]", events$id[out])
  comp <- events$component
  if (!all(comp %in% c(1, 2, NA))) arg_stop("events$component", "must be 1, 2 or NA")
  events <- events[order(row, events$time), c("id", "time", "component")]
  row <- match(events$id, subjects$id)
  first <- !duplicated(row)
  comp <- events$component
  bad <- is.na(comp) & (!first | subjects$entry[row] <= grid[1])
  if (any(bad)) subject_stop(paste("'events$component' may be unknown only for the first event of",
                                   "a subject who entered after the time origin"), events$id[bad])
  n1 <- tapply(comp %in% 1 | is.na(comp), row, sum)
  if (any(n1 > 1)) subject_stop("'events$component' gives more than one onset (component 1 or NA)",
                                subjects$id[as.integer(names(n1)[n1 > 1])])
  onset_time <- tapply(ifelse(comp %in% 1 | is.na(comp), events$time, Inf), row, min)
  before <- onset_time[as.character(row)]
  c2 <- comp %in% 2 & events$time < before & (is.finite(before) | subjects$entry[row] <= grid[1])
  if (any(c2)) subject_stop("'events$component' has a component-2 event before the onset",
                            events$id[c2])
  rownames(events) <- NULL
  structure(list(subjects = subjects, events = events, covariates = covariates,
                 grid = as.numeric(grid)), class = "mirvola_s2data")
}

#' @rdname s2_data
#' @export
s2_grid <- function(data, grid = data$grid) {
  if (!inherits(data, "mirvola_s2data")) arg_stop("data", "must come from s2_data()")
  check_s2_breaks(grid)
  sub <- data$subjects
  ev <- data$events
  nT <- length(grid) - 1L
  outside <- ev$time <= grid[1] | ev$time > grid[nT + 1L]
  if (any(outside))
    arg_stop("grid", "must cover the event times: ", sum(outside), " event",
             if (sum(outside) > 1) "s lie" else " lies", " outside (", grid[1], ", ",
             grid[nT + 1L], "], e.g. at ", ev$time[outside][1])
  lo <- grid[-(nT + 1L)]
  hi <- grid[-1L]
  Y <- pmax(outer(hi, sub$exit, pmin) - outer(lo, sub$entry, pmax), 0) / (hi - lo)
  X <- as.matrix(sub[data$covariates])
  storage.mode(X) <- "double"
  row <- match(ev$id, sub$id)
  pt <- findInterval(ev$time, grid, left.open = TRUE)
  rows <- sort(unique(row))
  j <- match(row, rows)
  nE <- length(rows)
  dNsub <- matrix(0, nE, nT)
  cnt <- table(factor(j, seq_len(nE)), factor(pt, seq_len(nT)))
  dNsub[] <- cnt
  share1 <- matrix(0, nE, nT)
  onset <- ev$component %in% 1 | is.na(ev$component)
  share1[cbind(j[onset], pt[onset])] <- 1 / dNsub[cbind(j[onset], pt[onset])]
  unknown <- is.na(ev$component)
  resolved <- rep(1, nE)
  resolved[j[unknown]] <- 0
  eventPt <- switchPt <- rep(0, nE)
  eventPt[j[unknown]] <- pt[unknown]
  mid <- (lo + hi) / 2
  switchPt[j[unknown]] <- findInterval(sub$entry[row[unknown]], mid, left.open = TRUE)
  first <- rep(NA_real_, nE)
  first[j[unknown]] <- ev$time[unknown]
  list(event = list(Xsub = X[rows, , drop = FALSE], dNsub = dNsub, shareAll = matrix(1, nE, nT),
                    share1 = share1, resolved = resolved, eventPt = eventPt, switchPt = switchPt,
                    id = sub$id[rows]),
       risk = list(X = X, Y = Y, id = sub$id),
       times = hi, grid = as.numeric(grid),
       records = list(breaks = as.numeric(grid), entry_risk = as.numeric(sub$entry),
                      exit_risk = as.numeric(sub$exit), entry_event = as.numeric(sub$entry[rows]),
                      first_event = first))
}

# Breakpoints of a grid: at least two, finite, strictly increasing.
check_s2_breaks <- function(grid) {
  check_numeric(grid, "grid")
  if (length(grid) < 2L) arg_stop("grid", "must have at least two breakpoints")
  if (any(diff(grid) <= 0)) arg_stop("grid", "must be strictly increasing")
  invisible(grid)
}

#' @export
print.mirvola_s2data <- function(x, ...) {
  ev <- x$events
  cat("Two-component records:", nrow(x$subjects), "subjects,", nrow(ev), "events (",
      sum(ev$component %in% 1), "onsets,", sum(ev$component %in% 2), "after onset,",
      sum(is.na(ev$component)), "unknown ); default grid of", length(x$grid) - 1L,
      "intervals on (", x$grid[1], ",", x$grid[length(x$grid)], "]\n")
  invisible(x)
}
