# Fits over data in chunks on the workers of a future plan.

vc <- chunk_cohort()
window <- c(vc$start, vc$end)
inmem_visit_fit <- function(vc, formula = ~ sex + group + region, first_visit = FALSE) {
  ev <- expand_visits(vc$subjects$birth, vc$visits, window, nage = 36, peryear = 12,
                      id = vc$subjects$id)
  ag_fit(visit_design(ev, formula, data = vc$subjects, first_visit = first_visit))
}

test_that("a chunked visit fit equals the in-memory fit, however the subjects are cut", {
  f0 <- inmem_visit_fit(vc)
  set.seed(3)
  N <- nrow(vc$subjects)
  cuts <- list(
    # one subject alone (so one region only in its chunk), then uneven chunks
    uneven = c(1, sample(rep(2:4, c(40, 250, N - 291)))),
    many = sample(rep(1:23, length.out = N)),
    whole = rep(1, N))
  for (nm in names(cuts)) {
    ch <- visit_parts(vc, cuts[[nm]])
    f1 <- ag_fit(visit_chunks(ch$subjects, ch$visits, window, nage = 36,
                              formula = ~ sex + group + region))
    expect_lt(max(fit_gap(f1, f0)), 1e-10, label = nm)
    expect_identical(f1$iterations, f0$iterations)
    expect_identical(names(coef(f1)), names(coef(f0)))
  }
  # first visits only
  ch <- visit_parts(vc, cuts$many)
  f1 <- ag_fit(visit_chunks(ch$subjects, ch$visits, window, nage = 36, formula = ~ sex + group,
                            first_visit = TRUE))
  expect_lt(max(fit_gap(f1, inmem_visit_fit(vc, ~ sex + group, TRUE))), 1e-10)
})

# Counting-process rows in chunks, against the in-memory fit of the whole
# data (itself checked against coxph in test-ag-rows.R).
cgd_w <- transform(survival::cgd, w = rep_len(c(0.5, 1, 2, 1.5), nrow(survival::cgd)))
rows_cases <- list(
  cgd = list(data = cgd_w, weights = TRUE, ties = "efron",
             formula = Surv(tstart, tstop, status) ~ treat + age + inherit +
               strata(hos.cat) + offset(0.01 * height)),
  bladder = list(data = survival::bladder2, ties = "breslow",
                 formula = Surv(start, stop, event) ~ rx + size + number),
  heart = list(data = survival::heart, ties = "breslow",
               formula = Surv(start, stop, event) ~ age + transplant + surgery),
  simulated = list(data = sim_cohort(400, 8), ties = "efron",
                   formula = Surv(start, stop, event) ~ x1 + x2 + site))

test_that("a chunked fit of counting-process rows is the in-memory fit of the whole data", {
  for (nm in names(rows_cases)) {
    cs <- rows_cases[[nm]]
    fit <- function(data) {
      if (isTRUE(cs$weights)) ag_fit(cs$formula, data = data, id = id, weights = w, ties = cs$ties)
      else ag_fit(cs$formula, data = data, id = id, ties = cs$ties)
    }
    ref <- fit(cs$data)
    cuts <- uneven_cuts(cs$data, many = 15, seed = 5)
    for (cut in names(cuts)) {
      f <- fit(cuts[[cut]])
      expect_lt(max(fit_gap(f, ref)), 1e-10, label = paste(nm, cut))
      expect_identical(f$cumbase[c("strata", "time")], ref$cumbase[c("strata", "time")])
      expect_equal(f[c("n", "n_events", "n_subjects", "iterations", "means")],
                   ref[c("n", "n_events", "n_subjects", "iterations", "means")], tolerance = 1e-12)
    }
  }
})

# Local fits in chunks, against the in-memory lc_fit() of the whole data
# (itself checked against plain-R transcriptions in test-lc-rows.R); a tight
# tolerance, as the chunked fits start from the constant estimate, the
# in-memory ones from their neighbours.
tight <- mirvola_control(tol = 1e-12)
sim_lc <- sim_cohort(300, 8)
lc_cases <- list(
  # treat is not identified at the first fitted time
  cgd = list(data = survival::cgd, args = list(formula = Surv(tstart, tstop, status) ~ treat + inherit + age,
                                                bandwidth = 60)),
  # a time-varying covariate; fitted times in part of the follow-up, so
  # that the baseline beyond them comes from the outermost fits
  heart = list(data = survival::heart, args = list(formula = Surv(start, stop, event) ~ age + transplant,
                                                    bandwidth = 150, kernel = "uniform",
                                                    range = c(50, 700), se = "model")),
  # fitted times between the event times, a factor with three levels
  simulated = list(data = sim_lc, args = list(formula = Surv(start, stop, event) ~ x1 + x2 + site,
                                               bandwidth = 120, kernel = "biweight",
                                               at = seq(100, 900, by = 40))),
  one_covariate = list(data = survival::cgd, args = list(formula = Surv(tstart, tstop, status) ~ age,
                                                          bandwidth = 80)),
  # steroids (3 subjects) is not identified at many fitted times, the other
  # coefficients are estimated there; next to those times it is barely
  # identified, and the ill-conditioned fits agree to a few 1e-9
  unidentified = list(data = survival::cgd, args = list(formula = Surv(tstart, tstop, status) ~ treat + steroids + age,
                                                         bandwidth = 40), gap = 1e-8),
  gridbox = list(data = survival::bladder2, args = list(formula = Surv(start, stop, event) ~ rx + size + number,
                                                         bandwidth = 6, kernel = "gridbox", se = "eventpart")),
  # Breslow's ties on whole weeks (the cases above take Efron's)
  breslow = list(data = cgd_weeks(), args = list(formula = Surv(tstart, tstop, status) ~ treat + age,
                                                  bandwidth = 70, ties = "breslow")))

test_that("a chunked local fit is the in-memory local fit of the whole data", {
  for (nm in names(lc_cases)) {
    cs <- lc_cases[[nm]]
    fit <- function(data) suppressWarnings(do.call(lc_fit, c(cs$args, list(data = data, id = quote(id),
                                                                               control = tight,
                                                                               degree = 0, interval = "plain"))))
    ref <- fit(cs$data)
    cuts <- uneven_cuts(cs$data, many = 12, seed = 7)
    for (cut in names(cuts)) {
      f <- fit(cuts[[cut]])
      expect_lt(max(lc_gap(f, ref)), if (is.null(cs$gap)) 1e-9 else cs$gap, label = paste(nm, cut))
      expect_identical(f$identified, ref$identified, label = paste(nm, cut))
      expect_identical(f$cumbase$time, ref$cumbase$time)
      expect_equal(f[c("times", "bandwidth", "edge", "se_type", "n_subjects", "n_events", "converged")],
                   ref[c("times", "bandwidth", "edge", "se_type", "n_subjects", "n_events", "converged")])
    }
  }
  expect_warning(lc_fit(lc_cases$cgd$args$formula, data = cut_subjects(survival::cgd, "id", rep(1:2, 64)),
                        id = id, bandwidth = 60),
                 "'treatrIFN-g' is not identified at 1 of")
})

test_that("levels seen only on rows dropped for missing values are left out, as in memory", {
  # bladder2 with a character covariate whose value "z" is on subject 5
  # only, whose rows are dropped (missing size or weight); the factor f
  # keeps its levels however the rows are dropped
  b <- survival::bladder2
  b$g <- c("a", "b")[b$id %% 2 + 1]
  b$w <- 1
  b$g[b$id %in% c(5, 8)] <- "z"
  b$size[b$id == 5] <- NA
  b$w[b$id == 8] <- NA
  ch <- cut_subjects(b, "id", b$id[!duplicated(b$id)] %% 3)
  form <- Surv(start, stop, event) ~ rx + size + g
  ref <- ag_fit(form, data = b, id = id, weights = w)
  expect_false("gz" %in% names(coef(ref)))
  expect_lt(max(fit_gap(ag_fit(form, data = ch, id = id, weights = w), ref)), 1e-10)
  # lc_fit (no weights): "z" on subject 5 only
  lc <- function(data) lc_fit(Surv(start, stop, event) ~ rx + size + h, data = data, id = id,
                              bandwidth = 20, control = tight, degree = 0, interval = "plain")
  b$h <- replace(b$g, b$id == 8, "a")
  ref_lc <- lc(b)
  expect_false("hz" %in% names(ref_lc$coefficients))
  expect_lt(max(lc_gap(lc(cut_subjects(b, "id", b$id[!duplicated(b$id)] %% 3)), ref_lc)), 1e-9)
})

test_that("a chunked local fit refuses what it cannot do, naming the argument", {
  ch <- cut_subjects(survival::cgd, "id", rep(1:2, 64))
  f <- Surv(tstart, tstop, status) ~ treat + age
  cases <- list(
    list(list(formula = f, bandwidth = "cv"), "'bandwidth'.*\"cv\" is not available with data in chunks"),
    list(list(formula = update(f, . ~ . + strata(sex)), bandwidth = 60), "'formula'.*strata\\(\\)"),
    list(list(formula = update(f, . ~ . + offset(age / 10)), bandwidth = 60), "'formula'.*offset\\(\\)"),
    list(list(formula = f, bandwidth = 60, control = mirvola_control(s0shift = 1)), "'control'.*s0shift"),
    list(list(formula = f, bandwidth = 0.5), "'bandwidth'.*leaves 1 event time"))
  for (cs in cases)
    expect_error(do.call(lc_fit, c(cs[[1]], list(data = ch, id = "id"))), cs[[2]])
  fit <- suppressWarnings(lc_fit(f, data = ch, id = id, bandwidth = 100, at = c(100, 200, 300)))
  expect_error(constancy_test(fit, B = 100), "'fit'.*data in chunks.*fit the data in memory")
})

test_that("chunk files are read where the fit runs, and bad chunks are named", {
  dir <- tempfile("chunks")
  dir.create(dir)
  on.exit(unlink(dir, recursive = TRUE), add = TRUE)
  path <- function(f) file.path(dir, f)
  b <- survival::bladder2
  form <- Surv(start, stop, event) ~ rx + size + number
  ch <- cut_subjects(b, "id", rep(1:3, length.out = length(unique(b$id))))
  saveRDS(ch[[1]], path("b1.rds"))
  saveRDS(ch[[2]], path("b2.rds"))
  utils::write.csv(ch[[3]], path("b3.csv"), row.names = FALSE)
  files <- path(c("b1.rds", "b2.rds", "b3.csv"))
  expect_lt(max(fit_gap(ag_fit(form, data = files, id = "id"), ag_fit(form, data = b, id = id))), 1e-10)

  bad <- ch[[2]]
  saveRDS(cbind(bad, extra = 1), path("extra.rds"))
  saveRDS(transform(bad, rx = as.character(rx)), path("type.rds"))
  saveRDS(as.list(bad), path("list.rds"))
  saveRDS(bad[0, ], path("empty.rds"))
  saveRDS(rbind(bad, ch[[1]][1, ]), path("split.rds"))
  writeLines("id,rx", path("b2.txt"))
  cases <- list(
    list("extra.rds", "^chunk 2 \\('.*extra.rds'\\) has other columns than chunk 1 .*has 'extra' in addition"),
    list("type.rds", "^chunk 2 \\('.*type.rds'\\): column 'rx' is character, but numeric in chunk 1"),
    list("list.rds", "^chunk 2 \\('.*list.rds'\\): the file holds list, not a data frame"),
    list("empty.rds", "^chunk 2 \\('.*empty.rds'\\): the chunk is empty"),
    list("nofile.rds", "^chunk 2 \\('.*nofile.rds'\\): the file does not exist"),
    list("split.rds", "^subject 1 is split across chunks \\(chunk 1 .*, chunk 2 "),
    list("b2.txt", "^chunk 2 \\('.*b2.txt'\\): unknown file type '.txt'"))
  for (cs in cases) {
    expect_error(ag_fit(form, data = replace(files, 2, path(cs[[1]])), id = id), cs[[2]],
                 label = cs[[1]])
  }
  expect_error(ag_fit(form, data = list(ch[[1]], 1:3), id = id), "^chunk 2 is not a data frame but integer")
  expect_error(ag_fit(form, data = ch, id = b$id), "'id' must name a column of the chunks")

  # visit chunks: the visits of a subject that is not in the chunk
  vch <- visit_parts(vc, rep(1:2, length.out = nrow(vc$subjects)))
  v <- vch$visits
  v[[2]] <- rbind(v[[2]], v[[1]][1, ])
  expect_error(ag_fit(visit_chunks(vch$subjects, v, window, nage = 36, formula = ~ sex)),
               "^chunk 2: 'visits\\$id' has subjects not in 'id': 1")
})

test_that("a csv chunk with a parse fault is refused, naming the file and the first bad line", {
  dir <- local_chunk_dir()
  b <- survival::bladder2
  ch <- cut_subjects(b, "id", rep(1:2, length.out = length(unique(b$id))))
  good <- file.path(dir, "good.csv")
  utils::write.csv(ch[[1]], good, row.names = FALSE)
  lines <- utils::capture.output(utils::write.csv(ch[[2]], row.names = FALSE))
  nul <- function(path) {
    raw <- charToRaw(paste0(paste(lines, collapse = "\n"), "\n"))
    at <- which(raw == as.raw(10L))[4] + 2L  # inside line 5
    writeBin(c(raw[seq_len(at)], as.raw(0L), raw[-seq_len(at)]), path)
  }
  cases <- list(
    quote = list(function(p) writeLines(replace(lines, 6, sub(",", ",\"", lines[6])), p), 6,
                 "a quote is opened and not closed"),
    short = list(function(p) writeLines(replace(lines, 9, sub(",[^,]*$", "", lines[9])), p), 9,
                 "7 fields where the header has 8"),
    long = list(function(p) writeLines(replace(lines, 3, paste0(lines[3], ",7")), p), 3,
                "9 fields where the header has 8"),
    nul = list(nul, 5, "the line holds an embedded NUL"))
  for (nm in names(cases)) {
    path <- file.path(dir, paste0(nm, ".csv"))
    cases[[nm]][[1]](path)
    e <- expect_error(ag_fit(Surv(start, stop, event) ~ rx, data = c(good, path), id = id),
                      class = "mirvola_chunk_parse_error",
                      label = nm)
    expect_equal(c(e$file, e$line, e$chunk), c(path, cases[[nm]][[2]], 2), info = nm)
    expect_match(conditionMessage(e), paste0("^chunk 2 \\('.*", nm, ".csv'\\).* line ",
                                             cases[[nm]][[2]], ": ", cases[[nm]][[3]]), info = nm)
  }
  # a quoted field over two lines is no fault
  ok <- file.path(dir, "ok.csv")
  writeLines(c(lines[1:2], "\"x", sub("^[^,]*", "y\"", lines[3]), lines[-(1:3)]), ok)
  expect_equal(nrow(Mirvola:::read_chunk(ok, "chunk 1", 1)), length(lines) - 1L)
})

test_that("a worker reads its chunk once per fit, and the fit leaves no cache behind", {
  ns <- asNamespace("Mirvola")
  reads <- new.env()
  reads$n <- 0
  job <- ns$chunk_job(ns$chunk_source(list(a = vc$subjects[1:10, ], b = vc$subjects[11:20, ])))
  job$read <- function(item, label, i) {
    reads$n <- reads$n + 1
    item
  }
  job$prepare <- function(df, setup) as.matrix(df[, setup])
  job$setup <- c("sex", "group")
  total <- function() ns$chunk_round(job, function(m, a) list(s = colSums(m) * a), args = 2)
  expect_equal(total()$s, 2 * colSums(vc$subjects[1:20, c("sex", "group")]))
  expect_equal(total()$s, 2 * colSums(vc$subjects[1:20, c("sex", "group")]))
  expect_identical(reads$n, 2)
  ns$chunk_cleanup(job)
  expect_length(ls(ns$chunk_cache, all.names = TRUE), 0L)
})

test_that("a fit reports its Newton steps and chunks through progressr", {
  ch <- visit_parts(vc, rep(1:2, length.out = nrow(vc$subjects)))
  old <- options(progressr.enable = TRUE)
  on.exit(options(old), add = TRUE)
  msgs <- character()
  withCallingHandlers(
    fit <- ag_fit(visit_chunks(ch$subjects, ch$visits, window, nage = 36, formula = ~ sex)),
    progression = function(p) msgs <<- c(msgs, conditionMessage(p)))
  expect_true(any(grepl("^Newton step 2: chunk 2 done$", msgs)))
  expect_true(any(grepl(sprintf("^Newton step %d: change", fit$iterations), msgs)))
  msgs <- character()
  withCallingHandlers(
    fit <- lc_fit(Surv(start, stop, event) ~ rx + size, data = cut_subjects(survival::bladder2, "id", rep(1:2, 43)),
                  id = id, bandwidth = 10, at = c(10, 20)),
    progression = function(p) msgs <<- c(msgs, conditionMessage(p)))
  expect_true(any(grepl("^local fits, round 2: chunk 2 done$", msgs)))
  expect_true(any(grepl(sprintf("^local fits, round %d: 0 of 2 fits running$", fit$rounds[["local"]]), msgs)))
})

test_that("the split-subject check works in buckets of ids, whatever their type", {
  # bucket keys: an id is in one bucket whether stored as integer or double;
  # sequential ids spread evenly
  ns <- asNamespace("Mirvola")
  expect_identical(ns$id_buckets_cpp(ns$id_key(1:5000), 7L), ns$id_buckets_cpp(ns$id_key(as.double(1:5000)), 7L))
  expect_lt(max(tabulate(ns$id_buckets_cpp(as.double(1:10000), 10L))), 1200)
  expect_lt(max(tabulate(ns$id_buckets_cpp(sprintf("P%05d", 1:10000), 10L))), 1200)

  old <- options(mirvola.chunk_id_bucket = 7)
  on.exit(options(old), add = TRUE)
  b <- survival::bladder2
  form <- Surv(start, stop, event) ~ rx + size + number
  ref <- ag_fit(form, data = b, id = id)
  part <- rep(1:3, length.out = length(unique(b$id)))
  ids <- list(integer = b$id, character = sprintf("S-%03d", b$id),
              factor = factor(sprintf("S-%03d", b$id)))
  for (type in names(ids)) {
    bt <- transform(b, id = ids[[type]])
    ch <- cut_subjects(bt, "id", part)
    expect_lt(max(fit_gap(ag_fit(form, data = ch, id = id), ref)), 1e-10, label = type)
    # the first subject of chunk 1 also in chunk 3 (as a double in a
    # numeric chunk)
    extra <- ch[[1]][ch[[1]]$id == ch[[1]]$id[1], ]
    if (type == "integer") extra$id <- as.double(extra$id)
    ch[[3]] <- rbind(ch[[3]], extra)
    expect_error(ag_fit(form, data = ch, id = id),
                 sprintf("^subject %s is split across chunks \\(chunk 1, chunk 3\\)", extra$id[1]),
                 label = type)
  }
})

test_that("under plan(multisession) a chunked fit is the same, and a dead worker is named", {
  dir <- tempfile("chunks")
  dir.create(dir)
  on.exit(unlink(dir, recursive = TRUE), add = TRUE)
  b <- survival::bladder2
  form <- Surv(start, stop, event) ~ rx + size + number
  files <- file.path(dir, c("b1.rds", "b2.rds"))
  ch <- cut_subjects(b, "id", rep(1:2, length.out = length(unique(b$id))))
  for (k in 1:2) saveRDS(ch[[k]], files[k])
  ref <- ag_fit(form, data = b, id = id)
  lcref <- lc_fit(form, data = b, id = id, bandwidth = 20, control = tight, degree = 0, interval = "plain")
  vch <- visit_parts(vc, rep(1:2, length.out = nrow(vc$subjects)))
  vref <- inmem_visit_fit(vc, ~ sex + group)
  with_plan("multisession", workers = 2, code = {
    expect_lt(max(fit_gap(ag_fit(form, data = files, id = id), ref)), 1e-10)
    expect_lt(max(lc_gap(lc_fit(form, data = files, id = id, bandwidth = 20, control = tight), lcref)), 1e-9)
    f1 <- ag_fit(visit_chunks(vch$subjects, vch$visits, window, nage = 36, formula = ~ sex + group))
    expect_lt(max(fit_gap(f1, vref)), 1e-10)
    expect_error(ag_fit(form, data = c(files[1], file.path(dir, "none.rds")), id = id),
                 "^chunk 2 \\('.*none.rds'\\): the file does not exist")
    # the chunk holding subject 2 kills the worker that makes its model frame
    kill <- Surv(start, stop, event) ~ rx + I(size + if (any(id == 2)) 0 * tools::pskill(Sys.getpid()) else 0)
    expect_error(ag_fit(kill, data = files, id = id),
                 "^chunk 2 \\('.*b2.rds'\\): the worker died while working on the chunk")
    expect_lt(max(fit_gap(ag_fit(form, data = files, id = id), ref)), 1e-10)
  })
})
