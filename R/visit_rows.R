#' Counting-process rows from visit records
#'
#' Turns birth dates, observation windows and visit records into
#' counting-process rows on the age scale, one row per interval between
#' visits within a subject's window, as [survival::tmerge()] builds them:
#' the subject enters at its age on its first day of observation and leaves
#' at its age on its last, every day with visits ends a row whose `visits`
#' are the number of visits on that day (tied visits count as their
#' number), and the time after the last visit is a row without visits.
#' The rows fit directly with `ag_fit(Surv(start, stop, visits) ~ ..., id =
#' id, counts = TRUE)`, [lc_fit()] and [mcf()] (`visits` counts events, so
#' the fits take it with `counts = TRUE`), and the fits take every post-fit tool
#' ([predict()][predict.mirvola_ag], [survfit()][survfit.mirvola_ag],
#' residuals).
#'
#' A day is a unit of time: day d of a subject born on day b covers the ages
#' from (d - 1 - b) / `unit` to (d - b) / `unit`, so a visit on day d is at
#' age (d - b) / `unit` and a subject observed from day `entry` to day
#' `exit` is at risk from age (max(entry, b + 1) - 1 - b) / `unit` to
#' (exit - b) / `unit`: the person-time of [expand_visits()] and a visit on
#' the first day of the window inside the first row.  Visits outside a
#' subject's window are left out and counted (attribute `n_outside`);
#' subjects observed on no day after their birth have no rows (attribute
#' `n_unobserved`).
#'
#' @inheritParams expand_visits
#' @param birth birth dates, one per subject (exact dates).
#' @param data a data frame with one row per subject and a column `id`,
#'   holding the covariates.
#' @param covariates the columns of `data` to copy onto the rows: a
#'   character vector, or a formula whose variables name them (`~ sex +
#'   group`); by default all columns but `id`.
#' @param unit days per unit of age: 365.25 (default) gives age in years,
#'   365.25 / 12 in months, 1 in days.
#' @return A data frame with columns `id`, `start`, `stop` (ages), `visits`
#'   (number of visits at `stop`) and the covariates, ordered by subject
#'   (in the order of `birth`) and age; attributes `n_records`, `n_outside`
#'   and `n_unobserved`.
#' @seealso [expand_visits()] for subject-by-age-period tables of the same
#'   data, [ag_fit()], [lc_fit()], [mcf()].
#' @examples
#' vc <- visitcohort
#' rows <- visit_rows(vc$subjects$birth, vc$visits, c(vc$start, vc$end),
#'                    id = vc$subjects$id, data = vc$subjects,
#'                    covariates = ~ sex + group)
#' head(rows)
#' fit <- ag_fit(Surv(start, stop, visits) ~ sex + group, data = rows, id = id, counts = TRUE)
#' fit
#' sf <- survfit(fit, newdata = data.frame(sex = 0:1, group = 0))
#' # subjects enrolled late and leaving early
#' win <- data.frame(id = vc$subjects$id, entry = vc$start + 30 * (vc$subjects$id %% 24),
#'                   exit = vc$end - 60 * (vc$subjects$id %% 7))
#' rows2 <- visit_rows(vc$subjects$birth, vc$visits, win, id = vc$subjects$id,
#'                     data = vc$subjects, covariates = c("sex", "group"))
#' attr(rows2, "n_outside")
#' @export
visit_rows <- function(birth, visits, window, id = NULL, data = NULL, covariates = NULL,
                       unit = 365.25) {
  if (is.matrix(birth) || is.data.frame(birth))
    arg_stop("birth", "must be exact birth dates, one per subject, not an interval")
  inp <- visit_input(birth, visits, window, id, NULL)
  check_number(unit, "unit", lower = 0, lower_open = TRUE)
  cov <- visit_covariates(data, covariates, inp$id)
  o <- order(inp$sub, inp$date)
  r <- compiled_call("visit_rows",
                     visit_rows_cpp(inp$birth, inp$entry, inp$exit, inp$date[o], inp$sub[o], unit),
                     sprintf("%d subjects, %d visits", inp$N, length(o)))
  out <- data.frame(id = inp$id[r$row], start = r$start, stop = r$stop, visits = r$visits)
  if (!is.null(cov)) out <- cbind(out, cov[r$row, , drop = FALSE])
  rownames(out) <- NULL
  attr(out, "n_records") <- inp$n_records
  attr(out, "n_outside") <- r$n_outside
  attr(out, "n_unobserved") <- inp$N - length(unique(r$row))
  out
}

# The covariate columns of `data` (one row per subject, column `id`) in
# the order of `ids`; NULL without data.
visit_covariates <- function(data, covariates, ids) {
  if (is.null(data)) {
    if (!is.null(covariates)) arg_stop("data", "is needed for the covariates")
    return(NULL)
  }
  if (!is.data.frame(data) || !"id" %in% names(data))
    arg_stop("data", "must be a data frame with one row per subject and a column 'id'")
  vars <- if (is.null(covariates)) setdiff(names(data), "id")
          else if (inherits(covariates, "formula")) all.vars(covariates) else covariates
  if (!is.character(vars) || anyNA(vars))
    arg_stop("covariates", "must be column names or a formula, not ", class(covariates)[1])
  absent <- setdiff(vars, names(data))
  if (length(absent)) arg_stop("covariates", "names columns not in 'data': ", name_subjects(absent))
  clash <- intersect(vars, c("id", "start", "stop", "visits"))
  if (length(clash)) arg_stop("covariates", "must not name the columns of the rows: ", name_subjects(clash))
  row <- match(ids, data$id)
  if (anyNA(row)) subject_stop("no covariates in 'data'", ids[is.na(row)])
  if (anyDuplicated(data$id[!is.na(data$id)]))
    arg_stop("data", "has more than one row for a subject (", name_subjects(data$id[duplicated(data$id)]), ")")
  data[row, vars, drop = FALSE]
}

# ag_fit() and lc_fit() of a design: the design holds the subjects and the
# covariates, so `data` and `id` of the call `cl` are not used; a warning
# says so.
warn_design_args <- function(cl, fun, des) {
  given <- intersect(c("data", "id"), names(cl))
  if (!length(given)) return(invisible())
  warning(warningCondition(
    sprintf("%s: %s ignored for a design, which holds the subjects and their covariates%s",
            fun, paste0("`", given, "`", collapse = " and "),
            if (inherits(des, "mirvola_visit_design"))
              "; visit_rows() turns visit data into rows that take them" else ""),
    class = c("mirvola_ignored_argument", "mirvola_warning"), argument = given, call = NULL))
}

# A fit of visit tables (a visit design, or visit chunks): marked so that
# the methods that need counting-process rows say where to get them.
visit_route_fit <- function(fit, des = NULL) {
  if (is.null(des) || inherits(des, "mirvola_visit_design"))
    class(fit) <- c("mirvola_visit_ag", class(fit))
  fit
}

visit_fit_stop <- function(method) {
  stop(errorCondition(
    sprintf(paste0("%s needs the counting-process rows of the data, which a fit of visit tables ",
                   "does not have: build them with visit_rows() and fit ",
                   "ag_fit(Surv(start, stop, visits) ~ ..., id = id, counts = TRUE)"), method),
    class = c("mirvola_needs_rows", "mirvola_error"), method = method, call = NULL))
}

#' @export
predict.mirvola_visit_ag <- function(object, ...) visit_fit_stop("predict()")

#' @export
survfit.mirvola_visit_ag <- function(formula, ...) visit_fit_stop("survfit()")
