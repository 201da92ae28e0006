#' Visit tables of subjects in chunks
#'
#' Describes visit data held in chunks (in memory or in files) so that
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
#' @param subjects the chunks of subjects: a list of data frames, or a
#'   character vector of `.rds`, `.csv` or `.parquet` files each holding
#'   one data frame, with one row per subject (the id, the birth date and the
#'   covariates of `formula`).
#' @param visits the visit chunks, as many as `subjects`, with columns
#'   `id` and `date` (see [expand_visits()]).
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
  for (a in list(list(subjects, "subjects"), list(visits, "visits")))
    if (inherits(a[[1]], "mirvola_db_source"))
      arg_stop(a[[2]], "must be data frames or files: visit chunks are not read from database tables")
  s <- chunk_source(subjects, "subjects")
  v <- chunk_source(visits, "visits")
  if (length(v$items) != length(s$items))
    arg_stop("visits", "must have one chunk per chunk of 'subjects' (", length(s$items),
             "), not ", length(v$items))
  if (!inherits(formula, "formula") || length(formula) != 2L)
    arg_stop("formula", "must be a one-sided formula of covariates, ~ x1 + x2")
  for (a in list(list(birth, "birth"), list(id, "id")))
    if (!is.character(a[[1]]) || length(a[[1]]) != 1L || is.na(a[[1]]))
      arg_stop(a[[2]], "must be the name of a column of the subject chunks")
  check_flag(first_visit, "first_visit")
  n <- length(s$items)
  file <- function(src, k) if (src$kind == "files") sprintf(" '%s'", src$items[[k]]) else ""
  label <- function(kind, src, k) sprintf("chunk %d (%s%s)", k, kind, file(src, k))
  items <- lapply(seq_len(n), function(k)
    list(subjects = s$items[[k]], visits = v$items[[k]],
         labels = c(subjects = label("subjects", s, k), visits = label("visits", v, k))))
  labels <- vapply(seq_len(n), function(k)
    if (s$kind == "files" || v$kind == "files")
      sprintf("chunk %d (subjects%s, visits%s)", k, file(s, k), file(v, k)) else sprintf("chunk %d", k),
    character(1))
  # the formula travels to the workers: its variables come from the
  # chunks, its functions from the packages (not the caller's objects)
  environment(formula) <- asNamespace("stats")
  structure(list(src = list(kind = if (s$kind == "files" && v$kind == "files") "files" else "frames",
                            items = items, labels = labels),
                 setup = list(window = window, nage = nage, peryear = peryear, formula = formula,
                             birth = birth, id = id, first_visit = first_visit, periods = periods)),
            class = "mirvola_visit_chunks")
}

#' @export
print.mirvola_visit_chunks <- function(x, ...) {
  cat("Visit data in", length(x$src$items), "chunks; covariates", deparse(x$setup$formula), "\n")
  invisible(x)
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
visit_chunks_job <- function(x, job) {
  job$read <- read_visit_chunk
  vars <- setdiff(all.vars(x$setup$formula), x$setup$id)
  d <- chunk_round(job, describe_visit_chunk, vars, add = FALSE, ship = TRUE, what = "reading")
  for (kind in c("subjects", "visits"))
    check_signatures(lapply(d, function(z) z[[kind]]$signature),
                     vapply(job$src$items, function(it) it$labels[[kind]], character(1)))
  job$setup <- x$setup
  job$setup$levels <- chunk_levels(lapply(d, `[[`, "subjects"), d[[1]]$subjects$signature)
  job$prepare <- visit_chunk_design
  job
}

# ag_fit() of visit chunks.
ag_fit_visit_chunks <- function(x, control, init, se, call) {
  job <- chunk_job(x$src)
  on.exit(chunk_cleanup(job), add = TRUE)
  job <- visit_chunks_job(x, job)
  visit_route_fit(chunk_dense_fit(job, control, init, se, call))
}
