#' Visit tables of subjects in chunks
#'
#' Describes visit data held in chunks (in memory, in files or in the
#' slices of database tables) so that
#' [ag_fit()] fits them on the workers of the current [future::plan()]:
#' each worker expands the visits of its chunks with [expand_visits()] and
#' turns them into a design with [visit_design()], keeps the design for the
#' whole fit and sends back only sums over its subjects.  The tables of all
#' subjects are never formed in one R session.  The fit equals
#' `ag_fit(visit_design(expand_visits(...), ...))` on the concatenated
#' chunks.
#'
#' Chunk k of `subjects` and chunk k of `visits` hold the same subjects:
#' every subject in one chunk (a subject in two chunks is refused with its
#' id), and the visits of chunk k's subjects in visit chunk k.  The chunks
#' of each kind must have the same columns of the same types.  Errors
#' (a file that does not exist or does not hold a data frame, an empty
#' chunk, visits of subjects not in the chunk) name the chunk.  Birth dates
#' are exact (one date per subject).
#'
#' @param subjects the chunks of subjects: a list of data frames, a
#'   character vector of `.rds`, `.csv` or `.parquet` files each holding
#'   one data frame, or a database table ([db_source()]), with one row per
#'   subject (the id, the birth date and the covariates of `formula`).
#' @param visits the visit chunks, as many as `subjects`, with columns
#'   `id` and `date` (see [expand_visits()]), in the same forms.  A table
#'   whose [db_source()] gives a number of slices follows the id ranges of
#'   the slices of `subjects` (then a table with a number of slices too), so
#'   that slice k of both tables holds the same subjects; with SQL
#'   conditions, its slices are those conditions.
#' @param birth,id names of the birth-date and subject-id columns of the
#'   subject chunks.
#' @inheritParams expand_visits
#' @inheritParams visit_design
#' @return An object of class `mirvola_visit_chunks` to give to [ag_fit()]
#'   (the chunks are read when the fit runs).
#' @seealso [ag_fit()] with data in chunks, [expand_visits()],
#'   [visit_design()].
#' @examples
#' vc <- visitcohort
#' part <- rep(1:2, length.out = nrow(vc$subjects))
#' subjects <- split(vc$subjects, part)
#' visits <- lapply(subjects, function(s) vc$visits[vc$visits$id %in% s$id, ])
#' ch <- visit_chunks(subjects, visits, c(vc$start, vc$end), nage = 24,
#'                    formula = ~ sex + group)
#' ag_fit(ch)
#' @export
visit_chunks <- function(subjects, visits, window, nage, peryear = 12, formula,
                         birth = "birth", id = "id", first_visit = FALSE, periods = NULL) {
  is_db <- function(x) inherits(x, "mirvola_db_source")
  by_range <- function(x) is_db(x) && !is.character(x$slices)
  if (by_range(visits) && !by_range(subjects))
    arg_stop("visits", "is a table cut into slices by id ranges, which follow those of 'subjects': ",
             "'subjects' must then be a table cut by id ranges too, or give the slices of 'visits' as SQL conditions")
  # database tables are cut into slices when the fit runs
  s <- if (is_db(subjects)) subjects else chunk_source(subjects, "subjects")
  v <- if (is_db(visits)) visits else chunk_source(visits, "visits")
  if (!is_db(subjects) && !is_db(visits)) visit_chunk_items(s, v)
  if (!inherits(formula, "formula") || length(formula) != 2L)
    arg_stop("formula", "must be a one-sided formula of covariates, ~ x1 + x2")
  for (a in list(list(birth, "birth"), list(id, "id")))
    if (!is.character(a[[1]]) || length(a[[1]]) != 1L || is.na(a[[1]]))
      arg_stop(a[[2]], "must be the name of a column of the subject chunks")
  check_flag(first_visit, "first_visit")
  # the formula travels to the workers: its variables come from the
  # chunks, its functions from the packages (not the caller's objects)
  environment(formula) <- asNamespace("stats")
  structure(list(parts = list(subjects = s, visits = v),
                 setup = list(window = window, nage = nage, peryear = peryear, formula = formula,
                             birth = birth, id = id, first_visit = first_visit, periods = periods)),
            class = "mirvola_visit_chunks")
}

#' @export
print.mirvola_visit_chunks <- function(x, ...) {
  n <- x$parts$subjects$items
  cat(sprintf("Visit data in %s; covariates %s\n",
              if (is.null(n)) "slices of database tables" else paste(length(n), "chunks"),
              deparse(x$setup$formula)))
  invisible(x)
}

# The sources of the subjects and the visits (database tables cut into
# slices now, the visits' id ranges following the subjects'): list(
# subjects, visits, src), src the source of the joint chunks, whose item k
# holds subject chunk k and visit chunk k.
visit_chunk_items <- function(s, v) {
  is_db <- function(x) inherits(x, "mirvola_db_source")
  if (is_db(s) && is_db(v) && !is.character(v$slices)) {
    both <- db_chunk_sources(list(s, v))
    s <- both[[1]]
    v <- both[[2]]
  }
  if (is_db(s)) s <- db_chunk_source(s)
  if (is_db(v)) v <- db_chunk_source(v)
  if (length(v$items) != length(s$items))
    arg_stop("visits", "must have one chunk per chunk of 'subjects' (", length(s$items),
             "), not ", length(v$items))
  n <- length(s$items)
  file <- function(src, k) switch(src$kind, files = sprintf(" '%s'", src$items[[k]]),
                                  db = paste0(" ", src$labels[k]), "")
  label <- function(kind, src, k) sprintf("chunk %d (%s%s)", k, kind, file(src, k))
  items <- lapply(seq_len(n), function(k)
    list(subjects = s$items[[k]], visits = v$items[[k]],
         labels = c(subjects = label("subjects", s, k), visits = label("visits", v, k))))
  labels <- vapply(seq_len(n), function(k)
    if (s$kind != "frames" || v$kind != "frames")
      sprintf("chunk %d (subjects%s, visits%s)", k, file(s, k), file(v, k)) else sprintf("chunk %d", k),
    character(1))
  kind <- if (s$kind == "frames" && v$kind == "frames") "frames" else if ("db" %in% c(s$kind, v$kind)) "db" else "files"
  list(subjects = s, visits = v, src = list(kind = kind, items = items, labels = labels))
}

# Reads the subjects and the visits of one chunk.
read_visit_chunk <- function(item, label, i) {
  list(subjects = read_chunk(item$subjects, item$labels[["subjects"]], i),
       visits = read_chunk(item$visits, item$labels[["visits"]], i),
       labels = item$labels)
}

describe_visit_chunk <- function(chunk, vars) {
  list(subjects = chunk_describe(chunk$subjects, vars), visits = chunk_describe(chunk$visits, NULL))
}

# The design of one chunk: its visits expanded and its covariates coded
# with the levels over all chunks.
visit_chunk_design <- function(chunk, setup) {
  s <- with_levels(chunk$subjects, setup$levels)
  if (!all(c(setup$birth, setup$id) %in% names(s)))
    arg_stop("subjects", "must have the columns '", setup$birth, "' and '", setup$id, "'")
  window <- setup$window
  # a window per subject: the rows of the chunk's subjects
  if (is.data.frame(window)) window <- window[window$id %in% s[[setup$id]], , drop = FALSE]
  ev <- expand_visits(s[[setup$birth]], chunk$visits, window, setup$nage, setup$peryear,
                      id = s[[setup$id]])
  build_visit_design(ev, setup$formula, data = s, id = setup$id, first_visit = setup$first_visit,
                     periods = setup$periods, exposure = setup$exposure %||% "whole",
                     drop_empty = FALSE)
}

# The chunked job `job` of visit chunks `x` made ready for the fit: a first
# round reads the chunks and reports their columns, which are checked, and
# the levels of the covariates over all chunks.
visit_chunks_job <- function(x, job, parts) {
  job$read <- read_visit_chunk
  vars <- setdiff(all.vars(x$setup$formula), x$setup$id)
  d <- chunk_round(job, describe_visit_chunk, vars, add = FALSE, ship = TRUE, what = "reading")
  need <- list(subjects = c(vars, x$setup$birth, x$setup$id), visits = c("id", "date"))
  for (kind in c("subjects", "visits")) {
    sigs <- lapply(d, function(z) z[[kind]]$signature)
    src <- parts[[kind]]
    src$labels <- vapply(job$src$items, function(it) it$labels[[kind]], character(1))
    check_model_columns(sigs, need[[kind]], src)
    check_signatures(sigs, src$labels, if (src$kind == "files") src$items)
  }
  job$setup <- x$setup
  job$setup$levels <- chunk_levels(lapply(d, `[[`, "subjects"), d[[1]]$subjects$signature)
  job$prepare <- visit_chunk_design
  job
}

# ag_fit() of visit chunks.
ag_fit_visit_chunks <- function(x, control, init, se, call) {
  parts <- visit_chunk_items(x$parts$subjects, x$parts$visits)
  job <- chunk_job(parts$src)
  on.exit(chunk_cleanup(job), add = TRUE)
  job <- visit_chunks_job(x, job, parts)
  visit_route_fit(chunk_dense_fit(job, control, init, se, call))
}
