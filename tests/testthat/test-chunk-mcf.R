# mcf() of data in chunks and visit tables from parquet files and database
# tables, against the same data in memory.

cgd <- survival::cgd
cgd_form <- Surv(tstart, tstop, status) ~ treat + sex

# The largest absolute difference of the curves' numbers and of the tests,
# after the groups, their order, the table of groups and the time unit
# are found identical.
mcf_gap <- function(a, b) {
  expect_identical(levels(a$curves$group), levels(b$curves$group))
  expect_identical(a$curves$group, b$curves$group)
  expect_equal(a$groups, b$groups, tolerance = 0)
  expect_identical(a$n_dropped, b$n_dropped)
  expect_identical(is.null(a$test), is.null(b$test))
  num <- function(x) as.matrix(x$curves[c("time", "n.risk", "n.event", "mcf", "std.err", "lower", "upper")])
  max(abs(num(a) - num(b)), if (!is.null(a$test)) abs(as.matrix(a$test) - as.matrix(b$test)), na.rm = TRUE)
}

test_that("mcf of chunks equals mcf of the data bound together", {
  d <- sim_cohort(120, 7)
  d$x1[c(3, 40)] <- NA
  d$k <- rep_len(c(0, 1, 2), nrow(d)) * d$event
  d_cut <- cut_subjects(d, "id", rep(1:4, length.out = 120))
  cuts <- uneven_cuts(cgd, 7, 1)
  cases <- list(
    list("two factors", cgd_form, cgd, cuts$one_alone, list()),
    list("many chunks", Surv(tstart, tstop, status) ~ treat, cgd, cuts$many, list()),
    list("no groups", Surv(tstart, tstop, status) ~ 1, cgd, cuts$many, list()),
    list("numeric groups, plain limits", Surv(tstart, tstop, status) ~ hos.cat, cgd, cuts$one_alone,
         list(conf.type = "plain", conf.int = 0.9)),
    # a numeric column with missing values and a character column
    list("numeric and character", Surv(start, stop, event) ~ x1 + site, d, d_cut, list()),
    list("event counts", Surv(start, stop, k) ~ site, d, d_cut, list(counts = TRUE)))
  for (cs in cases) {
    ref <- do.call(mcf, c(list(cs[[2]], data = cs[[3]], id = quote(id)), cs[[5]]))
    got <- do.call(mcf, c(list(cs[[2]], data = cs[[4]], id = "id"), cs[[5]]))
    expect_lt(mcf_gap(got, ref), 1e-10, label = cs[[1]])
    expect_identical(got$group_title, ref$group_title, label = cs[[1]])
  }
})

test_that("a group never at risk at an event time is left out of the tests alike", {
  # group c ends before the first event
  d <- data.frame(id = c(1, 1, 2, 3, 4, 5, 6), start = c(0, 2, 0, 0, 0, 0, 0),
                  stop = c(2, 5, 4, 6, 1, 1.5, 3), event = c(1, 0, 1, 1, 0, 0, 1),
                  g = c("a", "a", "a", "b", "c", "c", "b"))
  expect_warning(ref <- mcf(Surv(start, stop, event) ~ g, data = d, id = id), class = "mirvola_mcf_idle_group")
  expect_warning(got <- mcf(Surv(start, stop, event) ~ g, data = cut_subjects(d, "id", c(1, 2, 1, 2, 1, 2)),
                            id = id),
                 class = "mirvola_mcf_idle_group")
  expect_lt(mcf_gap(got, ref), 1e-12)
  expect_identical(attr(got$test, "row.names"), c("cook_lawless_nadeau", "robust_score"))
})

test_that("mcf of parquet files and of a database table on two workers equals mcf in memory", {
  skip_if_not_installed("nanoparquet")
  skip_if_not_installed("RSQLite")
  dir <- local_chunk_dir()
  cuts <- uneven_cuts(cgd, 5, 2)$many
  files <- file.path(dir, sprintf("cgd%d.parquet", seq_along(cuts)))
  for (k in seq_along(cuts)) nanoparquet::write_parquet(cuts[[k]], files[k])
  db <- file.path(dir, "cgd.sqlite")
  con <- DBI::dbConnect(RSQLite::SQLite(), db)
  # the database stores the factors as text: their levels are the sorted
  # values, as of character columns in memory
  cgd_text <- as.data.frame(lapply(cgd, function(x) if (is.factor(x)) as.character(x) else x))
  DBI::dbWriteTable(con, "cgd", cgd_text)
  DBI::dbDisconnect(con)
  before <- tools::md5sum(db)
  ref <- mcf(cgd_form, data = cgd, id = id)
  with_plan(future::multisession, workers = 2, code = {
    expect_lt(mcf_gap(mcf(cgd_form, data = files, id = id), ref), 1e-10)
    expect_lt(mcf_gap(mcf(cgd_form, data = db_source(RSQLite::SQLite(), dbname = db, table = "cgd", id = "id",
                                                     slices = 3), id = id),
                      mcf(cgd_form, data = cgd_text, id = id)), 1e-10)
  })
  expect_identical(tools::md5sum(db), before)
})

test_that("mcf of chunks refuses bad chunks and arguments, naming the chunk, column or subject", {
  skip_if_not_installed("nanoparquet")
  skip_if_not_installed("RSQLite")
  dir <- local_chunk_dir()
  ch <- cut_subjects(cgd, "id", rep(1:3, length.out = 128))
  files <- file.path(dir, sprintf("c%d.parquet", 1:3))
  for (k in 1:3) nanoparquet::write_parquet(ch[[k]], files[k])
  path <- function(f) file.path(dir, f)
  nanoparquet::write_parquet(ch[[2]][setdiff(names(ch[[2]]), "sex")], path("nosex.parquet"))
  nanoparquet::write_parquet(transform(ch[[2]], tstop = as.character(tstop)), path("type.parquet"))
  cases <- list(list("nosex.parquet", "sex", "column 'sex' of the model is not in the chunk"),
                list("type.parquet", "tstop", "column 'tstop' is character, but numeric in chunk 1"))
  for (cs in cases) {
    e <- expect_error(mcf(cgd_form, data = replace(files, 2, path(cs[[1]])), id = id),
                      class = "mirvola_chunk_error", label = cs[[1]])
    expect_identical(list(e$chunk, e$file, e$column), list(2L, path(cs[[1]]), cs[[2]]), label = cs[[1]])
    expect_match(conditionMessage(e), cs[[3]], label = cs[[1]])
  }
  nanoparquet::write_parquet(rbind(ch[[3]], ch[[1]][1, ]), path("split.parquet"))
  e <- expect_error(mcf(cgd_form, data = c(files[1:2], path("split.parquet")), id = id), class = "mirvola_error_data")
  expect_equal(e$subject, 1)
  expect_match(conditionMessage(e), "^subject 1 is split across chunks \\(chunk 1 .*c1.parquet'\\), chunk 3 .*split.parquet'\\)\\)")
  e <- expect_error(mcf(cgd_form, data = db_source(RSQLite::SQLite(), dbname = path("none.sqlite"), table = "cgd",
                                                   id = "id", slices = c("id <= 40", "id > 40")), id = id),
                    class = "mirvola_db_error")
  expect_identical(e$chunk, 1L)
  expect_match(conditionMessage(e), "^slice 1 of 2 of table 'cgd' \\(id <= 40\\): the connection failed")
  expect_false(file.exists(path("none.sqlite")))
  args <- list(list(list(subset = quote(age > 20)), "subset"),
               list(list(death = quote(status)), "death"),
               list(list(formula = Surv(tstart, tstop, status) ~ factor(hos.cat)), "formula"))
  for (a in args) {
    e <- expect_error(do.call(mcf, modifyList(list(formula = cgd_form, data = ch, id = quote(id)), a[[1]])),
                      class = "mirvola_error_argument", label = a[[2]])
    expect_identical(e$argument, a[[2]])
  }
  e <- expect_error(mcf(Surv(tstart, tstop, status) ~ treat, data = lapply(ch, transform, status = 0), id = id),
                    class = "mirvola_no_events_error")
})

test_that("visit tables from parquet files and database tables give the in-memory fit", {
  skip_if_not_installed("nanoparquet")
  skip_if_not_installed("RSQLite")
  dir <- local_chunk_dir()
  vc <- chunk_cohort()
  window <- c(vc$start, vc$end)
  vform <- ~ sex + region
  ref <- suppressMessages(ag_fit(visit_chunks(list(vc$subjects), list(vc$visits), window, nage = 24,
                                              formula = vform)))
  ch <- visit_parts(vc, vc$subjects$id %% 3)
  pq <- function(x, stem) {
    f <- file.path(dir, sprintf("%s%d.parquet", stem, seq_along(x)))
    for (k in seq_along(x)) nanoparquet::write_parquet(x[[k]], f[k])
    f
  }
  sf <- pq(ch$subjects, "s")
  vf <- pq(ch$visits, "v")
  db <- file.path(dir, "visits.sqlite")
  con <- DBI::dbConnect(RSQLite::SQLite(), db)
  DBI::dbWriteTable(con, "subjects", vc$subjects)
  DBI::dbWriteTable(con, "visits", vc$visits)
  DBI::dbDisconnect(con)
  before <- tools::md5sum(db)
  tab <- function(table, slices) db_source(RSQLite::SQLite(), dbname = db, table = table, id = "id", slices = slices)
  odd <- c("id % 2 = 1", "id % 2 = 0")
  srcs <- list(parquet = list(sf, vf),
               tables = list(tab("subjects", 3), tab("visits", 3)),
               conditions = list(tab("subjects", odd), tab("visits", odd)),
               table_and_frames = list(tab("subjects", odd), split(vc$visits, 2 - vc$visits$id %% 2)))
  for (nm in names(srcs)) {
    fit <- suppressMessages(ag_fit(visit_chunks(srcs[[nm]][[1]], srcs[[nm]][[2]], window, nage = 24,
                                                formula = vform)))
    expect_lt(max(fit_gap(fit, ref)), 1e-10, label = nm)
  }
  expect_identical(tools::md5sum(db), before)
  # visits cut by id ranges follow the subjects' ranges only
  e <- expect_error(visit_chunks(sf, tab("visits", 3), window, nage = 24, formula = vform),
                    class = "mirvola_error_argument")
  expect_identical(e$argument, "visits")
  # a missing model column, a split subject, a failed connection
  nanoparquet::write_parquet(ch$subjects[[2]][setdiff(names(ch$subjects[[2]]), "region")], sf[2])
  e <- expect_error(ag_fit(visit_chunks(sf, vf, window, nage = 24, formula = vform)), class = "mirvola_chunk_error")
  expect_identical(list(e$chunk, e$file, e$column), list(2L, sf[2], "region"))
  e <- expect_error(suppressMessages(ag_fit(visit_chunks(tab("subjects", c("id <= 40", "id >= 40")),
                                                         tab("visits", c("id <= 40", "id >= 40")),
                                                         window, nage = 24, formula = vform))),
                    class = "mirvola_error_data")
  expect_equal(e$subject, 40)
  none <- function(table) db_source(RSQLite::SQLite(), dbname = file.path(dir, "none.sqlite"), table = table,
                                    id = "id", slices = odd)
  e <- expect_error(ag_fit(visit_chunks(none("subjects"), none("visits"), window, nage = 24, formula = vform)),
                    class = "mirvola_db_error")
  expect_identical(e$chunk, 1L)
  expect_match(conditionMessage(e), "slice 1 of 2 of table 'subjects' .*the connection failed")
})
