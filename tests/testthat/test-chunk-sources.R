# Chunked fits of parquet files, of database tables read in slices, and
# under a batch scheduler's plan, against the fits of the same data in
# memory.

b <- survival::bladder2
form <- Surv(start, stop, event) ~ rx + size + number
b_ref <- ag_fit(form, data = b, id = id)
b_chunks <- cut_subjects(b, "id", rep(1:3, length.out = length(unique(b$id))))

write_parquet_chunks <- function(chunks, dir, stem = "b") {
  files <- file.path(dir, sprintf("%s%d.parquet", stem, seq_along(chunks)))
  for (k in seq_along(chunks)) nanoparquet::write_parquet(chunks[[k]], files[k])
  files
}

# An SQLite file holding `d` as table `visits`.
sqlite_table <- function(d, dir, name = "visits") {
  path <- file.path(dir, "registry.sqlite")
  con <- DBI::dbConnect(RSQLite::SQLite(), path)
  on.exit(DBI::dbDisconnect(con))
  DBI::dbWriteTable(con, name, d)
  path
}

test_that("parquet chunk files give the in-memory fits", {
  skip_if_not_installed("nanoparquet")
  dir <- local_chunk_dir()
  files <- write_parquet_chunks(b_chunks, dir)
  f <- ag_fit(form, data = files, id = id)
  expect_lt(max(fit_gap(f, b_ref)), 1e-10)
  expect_identical(f$n_chunks, 3L)
  # parquet files beside rds files; a character covariate and weights
  d <- sim_cohort(150, 4)
  d$w <- rep_len(c(0.5, 1, 2), nrow(d))
  ch <- cut_subjects(d, "id", rep(1:3, length.out = 150))
  pq <- write_parquet_chunks(ch[1:2], dir, "sim")
  rds <- file.path(dir, "sim3.rds")
  saveRDS(ch[[3]], rds)
  sform <- Surv(start, stop, event) ~ x1 + x2 + site
  expect_lt(max(fit_gap(ag_fit(sform, data = c(pq, rds), id = id, weights = w),
                        ag_fit(sform, data = d, id = id, weights = w))), 1e-10)
  # local fits: the same as of the chunks held in memory, and as in memory
  tight <- mirvola_control(tol = 1e-12)
  lc <- lc_fit(form, data = files, id = id, bandwidth = 20, control = tight)
  expect_lt(max(lc_gap(lc, lc_fit(form, data = b_chunks, id = id, bandwidth = 20, control = tight))), 1e-10)
  expect_lt(max(lc_gap(lc, lc_fit(form, data = b, id = id, bandwidth = 20, control = tight, degree = 0, interval = "plain"))),
            1e-9)
})

test_that("a parquet file without a model column, with a column of another type or unreadable is refused", {
  skip_if_not_installed("nanoparquet")
  dir <- local_chunk_dir()
  files <- write_parquet_chunks(b_chunks, dir)
  bad <- b_chunks[[2]]
  path <- function(f) file.path(dir, f)
  nanoparquet::write_parquet(bad[setdiff(names(bad), "size")], path("nosize.parquet"))
  nanoparquet::write_parquet(transform(bad, rx = as.character(rx)), path("type.parquet"))
  writeBin(charToRaw("PAR1 this is not a parquet file"), path("junk.parquet"))
  cases <- list(
    list("nosize.parquet", "size", "mirvola_chunk_error", "^chunk 2 \\('.*nosize.parquet'\\): column 'size' of the model is not in the chunk"),
    list("type.parquet", "rx", "mirvola_chunk_error", "^chunk 2 \\('.*type.parquet'\\): column 'rx' is character, but numeric in chunk 1"),
    list("junk.parquet", NULL, "mirvola_chunk_parse_error", "^chunk 2 \\('.*junk.parquet'\\): the file cannot be read as parquet"))
  for (cs in cases) {
    e <- expect_error(ag_fit(form, data = replace(files, 2, path(cs[[1]])), id = id), class = cs[[3]],
                      label = cs[[1]])
    expect_match(conditionMessage(e), cs[[4]], label = cs[[1]])
    expect_identical(list(e$chunk, e$file, e$column), list(2L, path(cs[[1]]), cs[[2]]), label = cs[[1]])
  }
  # a model column missing from every chunk names the first
  for (k in 1:3) nanoparquet::write_parquet(b_chunks[[k]][c("id", "start", "stop", "event", "rx")], files[k])
  expect_error(ag_fit(form, data = files, id = id),
               "^chunk 1 \\('.*b1.parquet'\\): column 'size' of the model is not in the chunk")
  # a subject in two files
  nanoparquet::write_parquet(rbind(b_chunks[[3]], b_chunks[[1]][1, ]), path("split.parquet"))
  expect_error(ag_fit(form, data = c(write_parquet_chunks(b_chunks[1:2], dir, "c"), path("split.parquet")),
                      id = id),
               "^subject 1 is split across chunks \\(chunk 1 \\('.*c1.parquet'\\), chunk 3 \\('.*split.parquet'\\)\\)")
})

test_that("a database table read in slices gives the in-memory fit, and is left unchanged", {
  skip_if_not_installed("RSQLite")
  dir <- local_chunk_dir()
  db <- sqlite_table(b, dir)
  before <- tools::md5sum(db)
  src <- db_source(RSQLite::SQLite(), dbname = db, table = "visits", id = "id", slices = 4)
  f <- ag_fit(form, data = src, id = id)
  expect_lt(max(fit_gap(f, b_ref)), 1e-10)
  expect_identical(f$n_chunks, 4L)
  # text ids, more slices asked for than subjects, only some columns read
  bs <- transform(b[b$id %% 3 == 0, ], id = sprintf("s%02d", id))
  con <- DBI::dbConnect(RSQLite::SQLite(), db)
  DBI::dbWriteTable(con, "few", bs)
  DBI::dbDisconnect(con)
  before <- tools::md5sum(db)
  src <- db_source(RSQLite::SQLite(), dbname = db, table = "few", id = "id", slices = 40,
                   columns = c("start", "stop", "event", "rx", "size", "number"))
  f <- ag_fit(form, data = src, id = id)
  expect_lt(max(fit_gap(f, ag_fit(form, data = bs, id = id))), 1e-10)
  expect_identical(f$n_chunks, 28L)
  # slices by conditions; local fits
  src <- db_source(RSQLite::SQLite(), dbname = db, table = "visits", id = "id",
                   slices = c("rx = 1", "rx = 2"))
  tight <- mirvola_control(tol = 1e-12)
  expect_lt(max(lc_gap(lc_fit(form, data = src, id = id, bandwidth = 20, control = tight),
                       lc_fit(form, data = split(b, b$rx), id = id, bandwidth = 20, control = tight))), 1e-10)
  expect_identical(tools::md5sum(db), before)
})

test_that("a database source refuses bad arguments, split subjects, missing ids and failed connections", {
  skip_if_not_installed("RSQLite")
  dir <- local_chunk_dir()
  db <- sqlite_table(b, dir)
  con <- DBI::dbConnect(RSQLite::SQLite(), db)
  DBI::dbWriteTable(con, "noid", transform(b, id = replace(id, 5, NA)))
  args <- list(
    list(list(drv = con, table = "visits", id = "id"), "drv", "'drv' must be a DBI driver .*not a connection"),
    list(list(drv = RSQLite::SQLite(), db, table = "visits", id = "id"), "...", "'...' must be named"),
    list(list(drv = RSQLite::SQLite(), dbname = db, table = NA_character_, id = "id"), "table", "'table' must be a name"),
    list(list(drv = RSQLite::SQLite(), dbname = db, table = "visits", id = "id", slices = 0), "slices",
         "'slices' must be at least 1"),
    list(list(drv = RSQLite::SQLite(), dbname = db, table = "visits", id = "id", slices = c("id < 3", "")),
         "slices", "'slices' must be SQL conditions"))
  for (a in args) {
    e <- expect_error(do.call(db_source, a[[1]]), class = "mirvola_error_argument", label = a[[2]])
    expect_identical(e$argument, a[[2]])
    expect_match(conditionMessage(e), a[[3]])
  }
  DBI::dbDisconnect(con)
  slices <- function(...) db_source(RSQLite::SQLite(), ..., table = "visits", id = "id",
                                    slices = c("id <= 40", "id > 40"))
  e <- expect_error(ag_fit(form, data = db_source(RSQLite::SQLite(), dbname = db, table = "visits", id = "id",
                                                  slices = c("id <= 40", "id >= 40")), id = id),
                    class = "mirvola_error_data")
  expect_identical(e$subject, 40)
  expect_match(conditionMessage(e), paste0("^subject 40 is split across chunks \\(slice 1 of 2 of table ",
                                           "'visits' \\(id <= 40\\), slice 2 of 2 .*\\(id >= 40\\)\\)"))
  expect_error(ag_fit(form, data = db_source(RSQLite::SQLite(), dbname = db, table = "noid", id = "id"), id = id),
               "^table 'noid' has 1 rows whose 'id' is NULL")
  # nothing is created where the database is missing
  none <- file.path(dir, "none.sqlite")
  e <- expect_error(ag_fit(form, data = slices(dbname = none), id = id), class = "mirvola_db_error")
  expect_identical(e$chunk, 1L)
  expect_match(conditionMessage(e), "^slice 1 of 2 of table 'visits' \\(id <= 40\\): the connection failed")
  expect_error(ag_fit(form, data = db_source(RSQLite::SQLite(), dbname = none, table = "visits", id = "id"),
                      id = id),
               class = "mirvola_db_error")
  expect_false(file.exists(none))
  expect_error(ag_fit(form, data = slices(dbname = db, flags = RSQLite::SQLITE_RO), id = id, weights = w),
               "column 'w' of the model is not in the chunk")
})

test_that("under a batch scheduler's plan a chunked fit is the same, and a failed connection names the slice", {
  skip_if_not_installed("future.batchtools")
  skip_if_not_installed("RSQLite")
  dir <- local_chunk_dir()
  db <- sqlite_table(b, dir)
  # the jobs' registry (as on a cluster) in a directory of the test's own
  withr::local_options(future.cache.path = file.path(dir, "registry"), future.delete = TRUE)
  # the jobs start elsewhere: they find the package by absolute paths
  withr::local_envvar(R_LIBS = paste(normalizePath(.libPaths()), collapse = .Platform$path.sep))
  # each job is a fresh R session, which keeps no chunk from one round to
  # the next: the fit reads the slices again in each round
  with_plan(future.batchtools::batchtools_local, code = {
    # (from the estimate: a fit of few Newton steps, each a batch job)
    src <- db_source(RSQLite::SQLite(), dbname = db, table = "visits", id = "id", slices = 2)
    expect_lt(max(fit_gap(ag_fit(form, data = src, id = id, init = coef(b_ref)),
                          ag_fit(form, data = b, id = id, init = coef(b_ref)))), 1e-10)
    e <- expect_error(ag_fit(form, data = db_source(RSQLite::SQLite(), dbname = file.path(dir, "none.sqlite"),
                                                    table = "visits", id = "id", slices = c("id <= 40", "id > 40")),
                             id = id),
                      class = "mirvola_db_error")
    expect_match(conditionMessage(e), "^slice 1 of 2 of table 'visits' \\(id <= 40\\): the connection failed")
  })
})

test_that("a chunk read afresh after a step that changed it is rebuilt with that step", {
  # as on a worker that starts again, or under a plan whose workers keep
  # nothing from one future to the next
  ns <- asNamespace("Mirvola")
  job <- ns$chunk_job(ns$chunk_source(list(b_chunks[[1]], b_chunks[[2]])))
  job$prepare <- function(df, setup) list2env(list(x = df$size))
  job$setup <- list()
  job <- ns$chunk_step(job, function(env, args) {
    env$x <- env$x * args$k
    NULL
  }, list(k = 3))
  total <- function(ship) ns$chunk_round(job, function(env, args) list(s = sum(env$x)), ship = ship)
  want <- 3 * sum(b_chunks[[1]]$size, b_chunks[[2]]$size)
  expect_equal(total(FALSE)$s, want)
  for (ship in c(TRUE, FALSE)) {
    ns$chunk_evict(job$token, own = TRUE)
    expect_equal(total(ship)$s, want)
  }
  ns$chunk_cleanup(job)
})
