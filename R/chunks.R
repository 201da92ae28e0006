# Data in chunks, worked on by the workers of the current future plan.
#
# A chunked source is a list of data frames or a character vector of
# paths (.rds, .csv).  Each chunk holds whole subjects.  The work on the
# chunks is split into one block of chunks per worker; a block runs as one
# future, and the worker keeps what it prepared from its chunks in a cache
# of its R session (`chunk_cache`, keyed by a token of the fit and the chunk
# index) for the whole fit, so that the later rounds ship only the
# coefficients and the per-event-time totals there, and the p-vectors,
# p x p matrices and per-event-time sums back.  A future that lands on a
# worker without the cache (another worker, a restarted one) reads the chunk
# again.
#
# Faults end the fit with an R error naming the chunk: an error while a
# chunk is read or worked on is re-raised by the worker with the chunk's
# name; a worker that dies is reported with the chunks of its block, and
# the plan's workers are started again so that the next call works.

chunk_extensions <- c("rds", "csv")

# Worker-side cache: one environment per R session (the namespace's binding
# is locked, the environment's contents are not).
chunk_cache <- new.env(parent = emptyenv())

# Jobs started in this session: numbers the tokens without drawing from the
# random number stream.
chunk_jobs <- new.env(parent = emptyenv())
chunk_jobs$count <- 0

# The source of a chunked `data` argument: list(kind = "frames" | "files",
# items, labels), where labels name the chunks in messages.  Paths are
# checked for a known extension here; their existence is checked where they
# are read (a worker may see another file system than the main session).
chunk_source <- function(data, arg = "data") {
  if (is.character(data)) {
    if (!length(data)) arg_stop(arg, "has no chunk files")
    if (anyNA(data)) arg_stop(arg, "has missing paths (position ", which(is.na(data))[1], ")")
    labels <- sprintf("chunk %d ('%s')", seq_along(data), data)
    ext <- tolower(tools::file_ext(data))
    bad <- !ext %in% chunk_extensions
    if (any(bad))
      mirvola_stop(sprintf("%s: unknown file type '.%s'; chunk files are %s", labels[bad][1], ext[bad][1],
                   paste0(".", chunk_extensions, collapse = ", ")), "argument", argument = "data")
    return(list(kind = "files", items = as.list(data), labels = labels))
  }
  if (!is.list(data) || is.data.frame(data) || !length(data))
    arg_stop(arg, "must be a data frame, a list of data frames or a character vector of chunk files")
  nm <- names(data)
  labels <- if (is.null(nm)) sprintf("chunk %d", seq_along(data)) else
    sprintf("chunk %d ('%s')", seq_along(data), nm)
  not_df <- !vapply(data, is.data.frame, logical(1))
  if (any(not_df))
    mirvola_stop(sprintf("%s is not a data frame but %s", labels[not_df][1],
                 class(data[[which(not_df)[1]]])[1]), "argument", argument = "data")
  list(kind = "frames", items = unname(data), labels = labels)
}

# Data in chunks: file paths, or a list holding data frames (a list of
# plain columns is a data frame gone wrong, left to the in-memory checks).
is_chunked <- function(data) {
  is.character(data) ||
    is.list(data) && !is.data.frame(data) && any(vapply(data, is.data.frame, logical(1)))
}

# An error whose message starts with the chunk's label, also of class
# `mirvola_chunk_error`, with the chunk index in `chunk` and any fields in
# `fields` (such as the file and line of a parse fault), the classes in
# `class` in front: a data error, or of the kind and with the fields of
# `.from` when that is a package error.
chunk_stop <- function(label, i, ..., .from = NULL, fields = list(), class = NULL) {
  e <- mirvola_error(paste0(label, ": ", ...), error_kind(.from) %||% "data", argument = .from$argument,
                     subject = .from$subject, row = .from$row)
  e$chunk <- i
  for (nm in names(fields)) e[[nm]] <- fields[[nm]]
  class(e) <- c(class, "mirvola_chunk_error", class(e))
  stop(e)
}

# A parse fault of a chunk file: class `mirvola_chunk_parse_error`, with
# the file and the line (NA when the fault has no line).
chunk_parse_stop <- function(label, i, file, line, what) {
  where <- if (is.na(line)) "" else paste0(" at line ", line)
  chunk_stop(label, i, "the file cannot be read as csv", where, ": ", what,
             fields = list(file = file, line = line), class = "mirvola_chunk_parse_error")
}

# A csv chunk, read so that a parse fault ends in an error naming the file
# and the first bad line (1 = the header) instead of a frame cut short or
# shifted: no embedded NUL, every record as many fields as the header
# (count.fields() with the reader's quoting gives NA on the lines of a
# record that spans lines, the count on its last line: a run of NAs must
# end in a line with the header's count, else a quote was left open), and
# any warning of the reader is a fault.
read_csv_chunk <- function(file, label, i) {
  as_fault <- function(w) chunk_parse_stop(label, i, file, NA_integer_, conditionMessage(w))
  bytes <- readBin(file, "raw", file.size(file))
  nul <- match(as.raw(0L), bytes)
  if (!is.na(nul))
    chunk_parse_stop(label, i, file, sum(bytes[seq_len(nul)] == as.raw(10L)) + 1L,
                     "the line holds an embedded NUL")
  rm(bytes)
  nf <- withCallingHandlers(
    utils::count.fields(file, sep = ",", quote = "\"", blank.lines.skip = FALSE,
                        comment.char = ""),
    warning = as_fault)
  n <- length(nf)
  if (n) {
    na <- is.na(nf)
    runs <- rle(na)
    first <- cumsum(runs$lengths) - runs$lengths + 1L
    open_from <- first[runs$values]
    close_at <- open_from + runs$lengths[runs$values]
    unclosed <- open_from[close_at > n | nf[pmin(close_at, n)] != nf[1L]]
    short <- which(!na & nf != nf[1L] & !(seq_len(n) %in% close_at))
    line <- suppressWarnings(min(unclosed, short))
    if (is.finite(line))
      chunk_parse_stop(label, i, file, as.integer(line),
                       if (line %in% unclosed) "a quote is opened and not closed" else
                         sprintf("%d fields where the header has %d", nf[line], nf[1L]))
  }
  withCallingHandlers(
    utils::read.csv(file, stringsAsFactors = FALSE, check.names = FALSE),
    warning = as_fault)
}

# `expr` evaluated with any error re-raised under the chunk's name.
with_chunk <- function(expr, label, i) {
  withCallingHandlers(expr, error = function(e) {
    if (!inherits(e, "mirvola_chunk_error")) chunk_stop(label, i, conditionMessage(e), .from = e)
  })
}

# One chunk as a data frame with at least one row.
read_chunk <- function(item, label, i) {
  df <- if (is.data.frame(item)) item else {
    if (!file.exists(item)) chunk_stop(label, i, "the file does not exist")
    ext <- tolower(tools::file_ext(item))
    with_chunk(switch(ext,
                      rds = readRDS(item),
                      csv = read_csv_chunk(item, label, i),
                      chunk_stop(label, i, "unknown file type '.", ext, "'")),
               label, i)
  }
  if (!is.data.frame(df))
    chunk_stop(label, i, "the file holds ", class(df)[1], ", not a data frame")
  if (!nrow(df)) chunk_stop(label, i, "the chunk is empty (no rows)")
  df
}

# Column names and types of a chunk; integer and double columns count as
# one type (a csv column of whole numbers reads as integer).
chunk_signature <- function(df) {
  type <- vapply(df, function(x) {
    if (is.factor(x)) "factor" else if (is.numeric(x)) "numeric" else class(x)[1]
  }, character(1))
  stats::setNames(type, names(df))
}

# Refuses chunks whose columns differ from the first chunk's, by name or
# type, naming the chunk and the columns.
check_signatures <- function(sigs, labels) {
  ref <- sigs[[1]]
  for (k in seq_along(sigs)[-1]) {
    s <- sigs[[k]]
    missing_cols <- setdiff(names(ref), names(s))
    extra <- setdiff(names(s), names(ref))
    if (length(missing_cols) || length(extra))
      mirvola_stop(sprintf("%s has other columns than %s:%s%s", labels[k], labels[1],
                   if (length(missing_cols)) paste0(" lacks ", paste0("'", missing_cols, "'", collapse = ", ")) else "",
                   if (length(extra)) paste0(" has ", paste0("'", extra, "'", collapse = ", "), " in addition") else ""),
                   "data")
    differ <- names(ref)[s[names(ref)] != ref]
    if (length(differ)) {
      v <- differ[1]
      mirvola_stop(sprintf("%s: column '%s' is %s, but %s in %s", labels[k], v, s[[v]], ref[[v]], labels[1]),
                   "data")
    }
  }
  invisible(ref)
}

# Blocks of chunk indices, one per worker of the current plan, in order and
# of near-equal sizes.
chunk_blocks <- function(n) {
  w <- max(1L, min(n, future::nbrOfWorkers()))
  unname(split(seq_len(n), sort(rep_len(seq_len(w), n))))
}

# The state of a chunked job in the main session: a token unique to the
# job, the source, the blocks, and the preparation a worker applies to a
# chunk once it is read (`prepare(df, setup)`; NULL: keep the data frame).
chunk_job <- function(src) {
  chunk_jobs$count <- chunk_jobs$count + 1
  list(token = paste0(Sys.getpid(), "-", format(Sys.time(), "%H%M%OS6"), "-", chunk_jobs$count),
       src = src, blocks = chunk_blocks(length(src$items)),
       prepare = NULL, setup = NULL)
}

# A chunk's object in a worker: the cached one, or the chunk read (from
# `item`, when given) and prepared.  NULL when it is neither cached nor
# given.  The data frame read is replaced by the prepared object once the
# job has a preparation.  `job$read(item, label, i)` reads a chunk
# (default read_chunk()).
chunk_object <- function(job, i, item) {
  key <- paste0(job$token, "#", i)
  obj <- chunk_cache[[key]]
  if (is.null(obj)) {
    if (is.null(item)) return(NULL)
    read <- job$read %||% read_chunk
    obj <- list(prepared = FALSE, value = read(item, job$src$labels[i], i))
  }
  if (!obj$prepared && !is.null(job$prepare)) {
    obj <- list(prepared = TRUE,
                value = with_chunk(job$prepare(obj$value, job$setup), job$src$labels[i], i))
  }
  assign(key, obj, envir = chunk_cache)
  obj$value
}

# Drops the cache entries of other jobs than `token` (left by a fit that
# was interrupted), or of `token` itself when `own` is TRUE.
chunk_evict <- function(token, own = FALSE) {
  keys <- ls(chunk_cache, all.names = TRUE)
  mine <- startsWith(keys, paste0(token, "#"))
  rm(list = keys[if (own) mine else !mine], envir = chunk_cache)
  invisible(NULL)
}

# Worker side of one round: `task(obj, args)` on each chunk of a block,
# signalling `progress` (a progressor, or NULL) as each chunk is done.
# `items` are the chunks' sources or NULL (not shipped: the cache must hold
# them).  With `add`, the chunks' results (lists of numeric arrays) are
# added up; otherwise they are returned as a list.  A missing cache entry
# returns the class `mirvola_chunk_miss`.
chunk_block_run <- function(job, idx, items, task, args, add, progress) {
  chunk_evict(job$token)
  out <- if (add) NULL else vector("list", length(idx))
  for (k in seq_along(idx)) {
    i <- idx[k]
    obj <- chunk_object(job, i, items[[k]])
    if (is.null(obj)) return(structure(list(), class = "mirvola_chunk_miss"))
    r <- with_chunk(task(obj, args), job$src$labels[i], i)
    if (add) out <- if (is.null(out)) r else add_sums(out, r) else out[[k]] <- r
    if (!is.null(progress)) progress(message = paste0(job$what, ": ", job$src$labels[i], " done"))
  }
  out
}

# Element-wise sum of two lists of numeric arrays of the same shapes.
add_sums <- function(a, b) {
  for (nm in names(a)) a[[nm]] <- a[[nm]] + b[[nm]]
  a
}

# One round over all chunks: the blocks run as futures of the current plan.
# Returns the sum over the chunks with `add`, otherwise the list of the
# chunks' results.  With `what` (say "Newton step 3"), each
# chunk done is reported through progressr.  `ship` sends the chunks' sources along (the
# first round, or files, whose paths are cheap); a block whose worker lacks
# the cache is run again with them.
chunk_round <- function(job, task, args = NULL, add = TRUE, ship = FALSE, what = NULL) {
  ship <- ship || job$src$kind == "files"
  progress <- NULL
  if (!is.null(what)) {
    job$what <- what
    progress <- progressr::progressor(steps = length(job$src$items))
  }
  run <- function(which, ship) {
    blocks <- lapply(job$blocks[which], function(idx)
      list(idx = idx, items = if (ship) job$src$items[idx] else vector("list", length(idx))))
    chunk_futures(job, blocks, task, args, add, progress)
  }
  res <- run(seq_along(job$blocks), ship)
  miss <- vapply(res, inherits, logical(1), "mirvola_chunk_miss")
  if (any(miss)) res[miss] <- run(which(miss), TRUE)
  if (add) Reduce(add_sums, res) else unlist(res, recursive = FALSE)
}

# Worker side of a block (a namespace function, so that a future ships it
# by reference).
chunk_block_future <- function(block, job, task, args, add, progress) {
  chunk_block_run(job, block$idx, block$items, task, args, add, progress)
}

# The futures of one round, with the faults turned into errors naming the
# chunk: a worker error is re-raised as it is (it names its chunk).  A
# worker that died (a FutureError) has the plan set up anew, so that its
# workers run again; when its block held several chunks, they are run one
# by one to find the chunk at fault.
chunk_futures <- function(job, blocks, task, args, add, progress) {
  worker_job <- job
  worker_job$src$items <- NULL
  res <- tryCatch(
    future.apply::future_lapply(blocks, chunk_block_future, job = worker_job, task = task,
                                args = args, add = add, progress = progress,
                                future.scheduling = 1, future.seed = NULL,
                                future.packages = "Mirvola"),
    FutureError = function(e) e)
  if (!inherits(res, "FutureError")) return(res)
  restart_plan()
  k <- suppressWarnings(as.integer(sub(".*-", "", res$future$label %||% "")))
  dead <- if (length(k) == 1L && !is.na(k) && k <= length(blocks)) blocks[[k]]$idx else
    unlist(lapply(blocks, `[[`, "idx"))
  if (length(dead) > 1L) {
    for (i in dead) {
      one <- list(list(idx = i, items = job$src$items[i]))
      r <- tryCatch(future.apply::future_lapply(one, chunk_block_future, job = worker_job,
                                                task = task, args = args, add = add, progress = NULL,
                                                future.seed = NULL, future.packages = "Mirvola"),
                    FutureError = function(e) e, error = function(e) NULL)
      if (inherits(r, "FutureError")) {
        restart_plan()
        dead <- i
        break
      }
    }
  }
  mirvola_stop(sprintf("%s: the worker died while working on %s (%s)",
               paste(job$src$labels[dead], collapse = ", "),
               if (length(dead) == 1L) "the chunk" else "these chunks",
               conditionMessage(res)), "numeric")
}

# Sets the current plan anew: its workers are started again (a dead
# worker is not replaced otherwise).
restart_plan <- function() {
  current <- future::plan("list")
  future::plan(current)
}

# Drops a job's cache entries on every worker (and in this session).
chunk_cleanup <- function(job) {
  chunk_evict(job$token, own = TRUE)
  token <- job$token
  try(future.apply::future_lapply(seq_along(job$blocks), function(k) chunk_evict(token, own = TRUE),
                                  future.scheduling = 1, future.packages = "Mirvola"),
      silent = TRUE)
  invisible(NULL)
}

# What a worker reports of a chunk before the fit: its column signature and
# the values of the character and factor columns among `vars` (their
# levels in the fit are the union over the chunks).  As in the model frame
# of the whole data, a factor keeps all its levels, while a character
# column's levels are the values on the rows kept: with `complete` (the
# columns whose missing values drop a row), those without missing values
# there.
chunk_describe <- function(df, vars, complete = NULL) {
  vars <- intersect(vars, names(df))
  keep <- if (length(complete)) stats::complete.cases(df[intersect(complete, names(df))]) else TRUE
  lev <- lapply(df[vars], function(x) {
    if (is.factor(x)) levels(x) else if (is.character(x) || is.logical(x)) sort(unique(x[keep & !is.na(x)]))
  })
  list(signature = chunk_signature(df), levels = lev[!vapply(lev, is.null, logical(1))])
}

# chunk_describe() as a task of chunk_round(): args = list(vars, complete).
chunk_describe_kept <- function(df, args) chunk_describe(df, args$vars, args$complete)

# Levels over all chunks of each character or factor column: as in the
# concatenated data, a factor's levels in order of appearance (as rbind()
# joins them), the sorted values of a character column (as model.frame()
# makes a factor of them).
chunk_levels <- function(descs, signature) {
  vars <- unique(unlist(lapply(descs, function(d) names(d$levels))))
  stats::setNames(lapply(vars, function(v) {
    all <- unlist(lapply(descs, function(d) d$levels[[v]]), use.names = FALSE)
    if (signature[[v]] == "factor") unique(all) else sort(unique(all))
  }), vars)
}

# The chunk with its character and factor columns made factors of the
# levels over all chunks, so that every chunk codes them alike.
with_levels <- function(df, levels) {
  for (v in names(levels)) {
    x <- df[[v]]
    df[[v]] <- factor(if (is.factor(x)) as.character(x) else x, levels = levels[[v]])
  }
  df
}

# Refuses subjects found in more than one chunk, naming the subject and the
# chunks.  `ids`: a list of the distinct subject ids of each chunk.
check_whole_subjects <- function(ids, labels, what = "subject") {
  all <- unlist(ids, use.names = FALSE)
  dup <- anyDuplicated(all)
  if (dup) {
    id <- all[dup]
    where <- which(vapply(ids, function(x) id %in% x, logical(1)))
    mirvola_stop(sprintf("%s %s is split across chunks (%s): a chunk must hold whole %ss",
                 what, id, paste(labels[where], collapse = ", "), what), "data",
                 subject = if (what == "subject") id, cluster = if (what == "cluster") id)
  }
  invisible(NULL)
}

# Subjects per round of the split-subject check: the main session holds the
# ids of about this many subjects at a time.
chunk_id_bucket <- function() getOption("mirvola.chunk_id_bucket", 1e6)

# Ids as keys of the buckets: numbers as doubles (an integer and a double
# column of the same ids agree), anything else as strings.
id_key <- function(ids) if (is.numeric(ids)) as.double(ids) else as.character(ids)

# Worker side of the split-subject check: the distinct ids of a chunk
# (`args$ids_of(obj)`) in bucket `args$b` of `args$B`.
chunk_ids_in_bucket <- function(obj, args) {
  ids <- unique(id_key(args$ids_of(obj)))
  if (args$B > 1L) ids <- ids[id_buckets_cpp(ids, args$B) == args$b]
  ids
}

# The check that each subject is in one chunk only, in rounds over buckets
# of the ids (hashed), so that the main session holds about
# chunk_id_bucket() ids at a time whatever the number of subjects.
# `n_subjects`: the number of distinct ids of each chunk; `ids_of(obj)`: the
# ids of a chunk's prepared object.  Returns the number of subjects.
chunk_check_subjects <- function(job, n_subjects, ids_of, what = "subject") {
  K <- sum(n_subjects)
  B <- max(1L, as.integer(ceiling(K / chunk_id_bucket())))
  for (b in seq_len(B)) {
    ids <- chunk_round(job, chunk_ids_in_bucket, list(ids_of = ids_of, b = b, B = B), add = FALSE,
                       what = sprintf("subject check %d of %d", b, B))
    check_whole_subjects(ids, job$src$labels, what)
  }
  K
}

# An argument of a fit of data in chunks that names a column (`id`,
# `weights`): a name or a string.
chunk_id <- function(expr, arg) {
  if (is.name(expr)) return(as.character(expr))
  if (is.character(expr) && length(expr) == 1L && !is.na(expr)) return(expr)
  arg_stop(arg, "must name a column of the chunks when 'data' is in chunks")
}
