#' A simulated clinic register of visits
#'
#' 330 subjects born between 1995 and 2012, observed from 2000-01-01 to
#' 2014-12-31, with 7213 visits.  Dates are day numbers (days since
#' 1970-01-01).  Visits follow a Poisson process in age with yearly
#' intensity (1.5 + 6 exp(-age / 1.5)) exp(0.3 sex - 0.4 group); none falls
#' in the month of birth.  The simulated visit times are rounded down to
#' days, so 39 visits fall on the day of another visit of the same subject;
#' [expand_visits()] counts such duplicates once by default.  Built by
#' data-raw/make-visitcohort.R.
#'
#' @format A list:
#' \describe{
#'   \item{subjects}{data frame, one row per subject: `id` (1 ... 330),
#'     `sex` and `group` (0/1), `birth` (birth date), `birthlow` and
#'     `birthhigh` (the first day of the month of birth and of the next
#'     month: the birth date known only to a month).}
#'   \item{visits}{data frame, one row per visit, ordered by `id` and `date`.}
#'   \item{start, end}{first and last day of the observation window.}
#' }
"visitcohort"
