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

test_that("chunk files are read where the fit runs, and bad chunks are named", {
  dir <- tempfile("chunks")
  dir.create(dir)
  on.exit(unlink(dir, recursive = TRUE), add = TRUE)
  ch <- visit_parts(vc, rep(1:3, length.out = nrow(vc$subjects)))
  path <- function(f) file.path(dir, f)
  for (k in 1:3) saveRDS(ch$subjects[[k]], path(sprintf("s%d.rds", k)))
  utils::write.csv(ch$subjects[[3]], path("s3.csv"), row.names = FALSE)
  s <- path(c("s1.rds", "s2.rds", "s3.csv"))
  f0 <- inmem_visit_fit(vc)
  f1 <- ag_fit(visit_chunks(s, ch$visits, window, nage = 36, formula = ~ sex + group + region))
  expect_lt(max(fit_gap(f1, f0)), 1e-10)

  bad <- ch$subjects[[2]]
  saveRDS(cbind(bad, extra = 1), path("extra.rds"))
  saveRDS(transform(bad, sex = as.character(sex)), path("type.rds"))
  saveRDS(as.list(bad), path("list.rds"))
  saveRDS(bad[0, ], path("empty.rds"))
  saveRDS(rbind(bad, ch$subjects[[1]][1, ]), path("split.rds"))
  writeLines("id,sex", path("s2.txt"))
  cases <- list(
    list("extra.rds", "chunk 2 \\(subjects '.*extra.rds'.*has 'extra' in addition"),
    list("type.rds", "chunk 2 \\(subjects '.*type.rds'.*column 'sex' is character, but numeric"),
    list("list.rds", "chunk 2 \\(subjects '.*list.rds'.*holds list, not a data frame"),
    list("empty.rds", "chunk 2 \\(subjects '.*empty.rds'.*empty"),
    list("nofile.rds", "chunk 2 \\(subjects '.*nofile.rds'.*does not exist"),
    list("split.rds", "subject 1 is split across chunks \\(chunk 1 .*, chunk 2 "),
    list("s2.txt", "chunk 2 \\('.*s2.txt'\\): unknown file type '.txt'"))
  for (cs in cases) {
    s2 <- replace(s, 2, path(cs[[1]]))
    expect_error(ag_fit(visit_chunks(s2, ch$visits, window, nage = 36, formula = ~ sex + group)),
                 cs[[2]], label = cs[[1]])
  }
  # visits of a subject that is not in the chunk
  v <- ch$visits
  v[[2]] <- rbind(v[[2]], ch$visits[[1]][1, ])
  expect_error(ag_fit(visit_chunks(s, v, window, nage = 36, formula = ~ sex)),
               "chunk 2 \\(subjects .*, visits\\): 'visits\\$id' has subjects not in 'id': 1")
  expect_error(visit_chunks(list(ch$subjects[[1]], 1:3), ch$visits[1:2], window, 36, formula = ~ sex),
               "chunk 2 is not a data frame but integer")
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
  job$prepare <- function(df, spec) as.matrix(df[, spec])
  job$spec <- c("sex", "group")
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
})

test_that("under plan(multisession) a chunked fit is the same, and a dead worker is named", {
  ch <- visit_parts(vc, rep(1:2, length.out = nrow(vc$subjects)))
  f0 <- inmem_visit_fit(vc, ~ sex + group)
  with_plan("multisession", workers = 2, code = {
    f1 <- ag_fit(visit_chunks(ch$subjects, ch$visits, window, nage = 36, formula = ~ sex + group))
    expect_lt(max(fit_gap(f1, f0)), 1e-10)
    # the chunk holding subject 2 kills the worker that codes its covariates
    kill <- ~ sex + I(group + if (any(id == 2)) 0 * tools::pskill(Sys.getpid()) else 0)
    expect_error(ag_fit(visit_chunks(ch$subjects, ch$visits, window, nage = 36, formula = kill)),
                 "^chunk 2: the worker died while working on the chunk")
    f2 <- ag_fit(visit_chunks(ch$subjects, ch$visits, window, nage = 36, formula = ~ sex + group))
    expect_lt(max(fit_gap(f2, f0)), 1e-10)
  })
})

# Counting-process rows in chunks.  `ref` is the fit of the whole data as
# one chunk; the chunked fits must not depend on the cut.
rows_cases <- list(
  cgd = list(data = survival::cgd, id = "id",
             formula = Surv(tstart, tstop, status) ~ treat + age + inherit + strata(hos.cat)),
  bladder = list(data = survival::bladder2, id = "id",
                 formula = Surv(start, stop, event) ~ rx + size + number),
  heart = list(data = survival::heart, id = "id",
               formula = Surv(start, stop, event) ~ age + transplant + surgery))

cox_gap <- function(f, cs) {
  environment(cs$formula) <- asNamespace("survival")
  cox <- survival::coxph(cs$formula, data = cs$data, ties = "breslow", cluster = id, model = TRUE,
                         control = survival::coxph.control(eps = 1e-12, toler.chol = 1e-13))
  bh <- survival::basehaz(cox, centered = FALSE)
  key <- function(s, t) paste(if (is.null(s)) "1" else sub("^hos.cat=", "", s), t)
  c(coef = max_rel(coef(f), coef(cox)), robust = max_rel(f$var_linwei, cox$var),
    model = max_rel(f$var_model, cox$naive.var), loglik = max_rel(f$loglik, cox$loglik),
    cumhaz = max_rel(f$cumbase$cumhaz,
                     bh$hazard[match(key(f$cumbase$strata, f$cumbase$time), key(bh$strata, bh$time))]))
}

test_that("a chunked fit of counting-process rows is the fit of the whole data", {
  for (nm in names(rows_cases)) {
    cs <- rows_cases[[nm]]
    ids <- unique(cs$data[[cs$id]])
    ref <- ag_fit(cs$formula, data = list(cs$data), id = id)
    expect_lt(max(cox_gap(ref, cs)), 1e-6, label = nm)
    set.seed(5)
    cuts <- list(one_alone = c(1, sample(rep(2:4, length.out = length(ids) - 1))),
                 many = sample(rep(1:15, length.out = length(ids))))
    for (cut in names(cuts)) {
      f <- ag_fit(cs$formula, data = cut_subjects(cs$data, cs$id, cuts[[cut]]), id = id)
      expect_lt(max(fit_gap(f, ref)), 1e-10, label = paste(nm, cut))
      expect_identical(f$cumbase$strata, ref$cumbase$strata)
    }
  }
})
