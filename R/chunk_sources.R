# Sources of chunked data besides data frames and .rds/.csv files: parquet
# files (read with nanoparquet) and database tables read through DBI in
# slices of whole subjects.  A source is described in the main session by
# values that can be sent to a worker (paths, a driver object and the
# arguments of its connection, SQL conditions); the data are read on the
# workers only.

#' A database table as a source of data in chunks
#'
#' Describes a table of a database reached through DBI so that the chunked
#' fits ([ag_fit()], [lc_fit()], [mcf()] with `data` in chunks, and
#' [visit_chunks()]) read it in slices of
#' whole subjects on the workers of the current [future::plan()].  Each
#' slice is read by a worker of its own connection, opened from `drv` and
#' `...` (a description that can be sent to another R process: never a
#' live connection) and closed once the slice is read; the main session
#' opens no connection and never holds more than a slice's worth of ids.
#'
#' **Slices.** With a number, the slices are ranges of the ordered
#' distinct values of `id` holding about equally many subjects: before the
#' fit, one worker counts the distinct ids (`SELECT COUNT(DISTINCT id)`),
#' reads them in order page by page (`SELECT DISTINCT id ... ORDER BY id`)
#' and keeps the last id of each slice; slice k is then
#' `id > last[k-1] AND id <= last[k]`.  These are plain SQL on any DBI
#' backend, and a subject lies in one slice as long as the database orders
#' and compares the ids alike (its own collation for text).  With a
#' character vector, each element is the SQL condition (the `WHERE` clause)
#' of one slice, written for the backend at hand, e.g.
#' `c("region = 'north'", "region <> 'north'")`.  Slices must not share a
#' subject: a subject found in two slices is refused with its id and both
#' slices named.  Rows whose `id` is NULL are refused (they would fall in no
#' slice).  The table must not change during the fit.  Most databases store
#' a factor as text: its levels in the fit are then its sorted values, as
#' for a character column in memory, so that the reference level may
#' differ from the factor's.
#'
#' **Read-only.** Nothing is written to the database.  With an RSQLite
#' driver the connection is opened read-only (`flags = RSQLite::SQLITE_RO`)
#' unless `flags` is given; with other drivers give the read-only option of
#' the backend, or the credentials of a user that can only read.
#'
#' A connection or query that fails on a worker ends the fit with the
#' worker's error, naming the slice (an error of class
#' `mirvola_chunk_error`, with the slice's number in `chunk`).
#'
#' @param drv a DBI driver object, such as `RSQLite::SQLite()`.
#' @param ... the arguments of [DBI::dbConnect()] besides the driver, such
#'   as `dbname`, `host`, `user`.
#' @param table the name of the table.
#' @param id the name of the subject-id column; the fit's `id` names the
#'   same column.
#' @param slices the number of slices (at most the number of subjects), or a
#'   character vector of SQL conditions, one per slice.
#' @param columns the columns to read (default all).
#' @return An object of class `mirvola_db_source` to give as `data`.
#' @seealso [ag_fit()] on data in chunks.
#' @examplesIf requireNamespace("RSQLite", quietly = TRUE)
#' path <- tempfile(fileext = ".sqlite")
#' con <- DBI::dbConnect(RSQLite::SQLite(), path)
#' DBI::dbWriteTable(con, "visits", survival::bladder2)
#' DBI::dbDisconnect(con)
#' src <- db_source(RSQLite::SQLite(), dbname = path, table = "visits", id = "id", slices = 3)
#' ag_fit(Surv(start, stop, event) ~ rx + size + number, data = src, id = id)
#' unlink(path)
#' @export
db_source <- function(drv, ..., table, id, slices = 8, columns = NULL) {
  if (!requireNamespace("DBI", quietly = TRUE))
    arg_stop("drv", "needs the package DBI, which is not installed")
  if (!inherits(drv, "DBIDriver"))
    arg_stop("drv", "must be a DBI driver such as RSQLite::SQLite(), not ",
             if (inherits(drv, "DBIConnection")) "a connection" else class(drv)[1])
  args <- list(...)
  if (length(args) && (is.null(names(args)) || any(names(args) == "")))
    arg_stop("...", "must be named arguments of DBI::dbConnect()")
  for (a in list(list(table, "table"), list(id, "id")))
    if (!is.character(a[[1]]) || length(a[[1]]) != 1L || is.na(a[[1]]) || !nzchar(a[[1]]))
      arg_stop(a[[2]], "must be a name, a single string")
  if (is.character(slices)) {
    if (!length(slices) || anyNA(slices) || any(!nzchar(trimws(slices))))
      arg_stop("slices", "must be SQL conditions, one non-empty string per slice")
  } else {
    check_number(slices, "slices", lower = 1, whole = TRUE)
  }
  if (!is.null(columns)) {
    if (!is.character(columns) || !length(columns) || anyNA(columns))
      arg_stop("columns", "must be the names of columns of the table")
    columns <- union(id, columns)
  }
  if (inherits(drv, "SQLiteDriver") && is.null(args$flags))
    args$flags <- getExportedValue("RSQLite", "SQLITE_RO")
  # the package of the driver's class holds its dbConnect() method: a
  # worker loads it before connecting
  structure(list(drv = drv, drv_package = attr(class(drv), "package"), args = args, table = table, id = id,
                 slices = slices, columns = columns),
            class = "mirvola_db_source")
}

#' @export
print.mirvola_db_source <- function(x, ...) {
  cat(sprintf("Table '%s' of a %s database, subjects '%s' in %s\n", x$table, class(x$drv)[1], x$id,
              if (is.character(x$slices)) sprintf("%d slices by condition", length(x$slices)) else
                sprintf("%d slices of ordered ids", x$slices)))
  invisible(x)
}

# A connection of the source `desc` (a worker's own), the driver's package
# loaded first (a fresh worker has not loaded it).
db_connect <- function(desc) {
  if (!is.null(desc$drv_package)) loadNamespace(desc$drv_package)
  do.call(DBI::dbConnect, c(list(desc$drv), desc$args))
}

# The SQL that reads the rows of `desc`'s table meeting `where`, ordered by
# id so that a slice reads alike each time.
db_select <- function(con, desc, where) {
  q <- function(x) paste(DBI::dbQuoteIdentifier(con, x), collapse = ", ")
  sprintf("SELECT %s FROM %s WHERE %s ORDER BY %s", if (is.null(desc$columns)) "*" else q(desc$columns),
          q(desc$table), where, q(desc$id))
}

# Worker side of the slicing: the SQL conditions of about `desc$slices`
# slices of equally many subjects, from the ordered distinct ids read in
# pages (only the last id of each slice is kept).  Returns a list: the
# conditions on `desc`'s table, then the same id ranges on the table of
# each source in `follow` (its own id column, quoted by a connection of
# its own), so that slice k of every table holds the same subjects.
db_plan <- function(desc, follow = list()) {
  con <- db_connect(desc)
  on.exit(DBI::dbDisconnect(con), add = TRUE)
  tab <- DBI::dbQuoteIdentifier(con, desc$table)
  idq <- DBI::dbQuoteIdentifier(con, desc$id)
  count <- function(sql) as.numeric(DBI::dbGetQuery(con, sql)[[1]])
  nulls <- count(sprintf("SELECT COUNT(*) FROM %s WHERE %s IS NULL", tab, idq))
  if (nulls > 0)
    mirvola_stop(sprintf("table '%s' has %.0f rows whose '%s' is NULL", desc$table, nulls, desc$id), "data")
  N <- count(sprintf("SELECT COUNT(DISTINCT %s) FROM %s", idq, tab))
  if (N < 1) mirvola_stop(sprintf("table '%s' has no rows", desc$table), "data")
  S <- min(desc$slices, N)
  pos <- unique(ceiling(seq_len(S) * N / S))
  res <- DBI::dbSendQuery(con, sprintf("SELECT DISTINCT %s FROM %s ORDER BY %s", idq, tab, idq))
  on.exit(DBI::dbClearResult(res), add = TRUE, after = FALSE)
  last <- NULL
  seen <- 0
  while (!DBI::dbHasCompleted(res)) {
    page <- DBI::dbFetch(res, n = 1e5)[[1]]
    if (!length(page)) break
    hit <- pos[pos > seen & pos <= seen + length(page)]
    last <- c(last, page[hit - seen])
    seen <- seen + length(page)
  }
  c(list(db_ranges(con, desc$id, last)), lapply(follow, function(f) {
    fcon <- db_connect(f)
    on.exit(DBI::dbDisconnect(fcon), add = TRUE)
    db_ranges(fcon, f$id, last)
  }))
}

# The SQL conditions of the id ranges (.., last[1]], (last[1], last[2]],
# ..., (last[S-1], ..) on column `id`, quoted for the connection `con`.
db_ranges <- function(con, id, last) {
  idq <- DBI::dbQuoteIdentifier(con, id)
  lit <- if (is.numeric(last)) sprintf("%.17g", last) else DBI::dbQuoteString(con, as.character(last))
  S <- length(lit)
  lower <- c(NA, lit[-S])
  vapply(seq_len(S), function(k) {
    if (S == 1L) return("1 = 1")
    if (k == 1L) return(sprintf("%s <= %s", idq, lit[1L]))
    if (k == S) return(sprintf("%s > %s", idq, lower[k]))
    sprintf("%s > %s AND %s <= %s", idq, lower[k], idq, lit[k])
  }, character(1))
}

# Chunk sources of database tables: their slices' conditions (planned on
# a worker, from the first table's ids, when the first has a number of
# slices; the others follow its id ranges) as items that a worker reads
# with read_db_slice().  `xs`: db_source()s, all but the first with a
# number of slices (or all with conditions).  Returns one source per table.
db_chunk_sources <- function(xs) {
  descs <- lapply(xs, unclass)
  x <- xs[[1]]
  where <- if (is.character(x$slices)) lapply(xs, `[[`, "slices") else {
    f <- future::future(db_plan(descs[[1]], descs[-1]),
                        globals = list(db_plan = db_plan, descs = descs),
                        packages = "Mirvola", seed = NULL, label = "mirvola-db-plan")
    tryCatch(future::value(f), error = function(e) {
      if (inherits(e, "mirvola_error")) stop(e)
      mirvola_stop(sprintf("table '%s': the ids could not be read to cut the table into slices (%s)",
                           x$table, conditionMessage(e)), "data", class = "mirvola_db_error",
                   parent = e)
    })
  }
  lapply(seq_along(xs), function(j) {
    S <- length(where[[j]])
    items <- lapply(where[[j]], function(w) structure(list(desc = descs[[j]], where = w), class = "mirvola_db_slice"))
    labels <- sprintf("slice %d of %d of table '%s' (%s)", seq_len(S), S, xs[[j]]$table, where[[j]])
    list(kind = "db", items = items, labels = labels)
  })
}

# The chunk source of a database table (db_chunk_sources()).
db_chunk_source <- function(x) db_chunk_sources(list(x))[[1]]

# Worker side: the rows of one slice, read through a connection of its own
# that is closed before returning; a failure names the slice (class
# `mirvola_db_error`).
read_db_slice <- function(item, label, i) {
  fail <- function(what, e)
    chunk_stop(label, i, what, conditionMessage(e), .from = e, class = "mirvola_db_error")
  if (!requireNamespace("DBI", quietly = TRUE))
    chunk_stop(label, i, "reading a database table needs the package DBI, which is not installed",
               class = "mirvola_db_error")
  con <- tryCatch(db_connect(item$desc), error = function(e) fail("the connection failed: ", e))
  on.exit(DBI::dbDisconnect(con), add = TRUE)
  tryCatch(DBI::dbGetQuery(con, db_select(con, item$desc, item$where)),
           error = function(e) fail("the query failed: ", e))
}

# A parquet chunk as a plain data frame; a file that nanoparquet cannot
# read is a parse fault naming the file.
read_parquet_chunk <- function(file, label, i) {
  if (!requireNamespace("nanoparquet", quietly = TRUE))
    chunk_stop(label, i, "reading parquet files needs the package nanoparquet, which is not installed")
  df <- tryCatch(nanoparquet::read_parquet(file), error = function(e)
    chunk_parse_stop(label, i, file, NA_integer_, conditionMessage(e), format = "parquet"))
  as.data.frame(df, stringsAsFactors = FALSE)
}

# Refuses a chunk that lacks a column the model needs (`vars`; a name the
# formula's functions find in the packages is not a column), naming the
# chunk, its file and the column.  `sigs`: the chunks' signatures.
check_model_columns <- function(sigs, vars, src) {
  vars <- vars[!vapply(vars, exists, logical(1), envir = asNamespace("stats"))]
  for (k in seq_along(sigs)) {
    miss <- setdiff(vars, names(sigs[[k]]))
    if (length(miss))
      mirvola_stop(sprintf("%s: column '%s' of the model is not in the chunk", src$labels[k], miss[1]),
                   "data", class = "mirvola_chunk_error", chunk = k, column = miss[1],
                   file = chunk_file(src, k))
  }
  invisible(NULL)
}

# The file of chunk k of a source (NULL for other sources).
chunk_file <- function(src, k) if (identical(src$kind, "files")) src$items[[k]] else NULL

# Whether the current plan keeps its workers' R sessions from one future to
# the next (batchtools and callr start a fresh R process for each future,
# so that a chunk cache would never be found there).
plan_keeps_workers <- function() !inherits(future::plan("next"), c("batchtools", "callr"))
