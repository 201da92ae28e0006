# Fixtures for fits over data in chunks.

# The shipped visit cohort with a character covariate `region`, and the
# arguments its visit tables are made with.
chunk_cohort <- function() {
  vc <- Mirvola::visitcohort
  vc$subjects$region <- c("north", "south", "east")[vc$subjects$id %% 3 + 1]
  vc
}

# The cohort cut by `part` (one value per subject) into chunks of subjects
# and of their visits, in the order of the values of `part`.
visit_parts <- function(vc, part) {
  subjects <- split(vc$subjects, part)
  visits <- lapply(subjects, function(s) vc$visits[vc$visits$id %in% s$id, ])
  list(subjects = unname(subjects), visits = unname(visits))
}

# The largest relative difference between two ag_fit() results over the
# estimates, the three variances, the cumulative baseline and the log
# likelihoods.
fit_gap <- function(a, b) {
  parts <- c("coefficients", "var_linwei", "var_model", "var_eventpart", "loglik")
  gaps <- vapply(parts, function(f) max_rel(a[[f]], b[[f]]), numeric(1))
  c(gaps, cumhaz = max_rel(a$cumbase$cumhaz, b$cumbase$cumhaz))
}

# Runs `code` under the future plan `...`, restoring the plan after.
with_plan <- function(..., code) {
  old <- future::plan(...)
  on.exit(future::plan(old), add = TRUE)
  force(code)
}

# A data set cut into chunks of whole subjects by `part` (one value per
# subject, in the order of unique(id)).
cut_subjects <- function(d, id, part) {
  unname(split(d, part[match(d[[id]], unique(d[[id]]))]))
}

# Two cuts of a data set (column `id`) into chunks of whole subjects: the
# first subject alone and three uneven chunks, and `many` chunks.
uneven_cuts <- function(d, many, seed) {
  n <- length(unique(d$id))
  set.seed(seed)
  part <- list(one_alone = c(1, sample(rep(2:4, length.out = n - 1))),
               many = sample(rep(seq_len(many), length.out = n)))
  lapply(part, function(p) cut_subjects(d, "id", p))
}

# A simulated recurrent-event cohort of n subjects in counting-process
# form: follow-up split at each event, times in whole days, one binary and
# one continuous covariate, a character covariate `site`.
sim_cohort <- function(n, seed) {
  set.seed(seed)
  x1 <- rbinom(n, 1, 0.5)
  x2 <- rnorm(n)
  site <- sample(c("a", "b", "c"), n, replace = TRUE)
  fu <- sample(200:1000, n, replace = TRUE)
  rows <- lapply(seq_len(n), function(i) {
    rate <- 0.002 * exp(0.5 * x1[i] - 0.3 * x2[i])
    ev <- sort(unique(sample.int(fu[i] - 1L, rpois(1, rate * fu[i]))))
    stop <- c(ev, fu[i])
    data.frame(id = i, start = c(0, ev), stop = stop, event = c(rep(1, length(ev)), 0),
               x1 = x1[i], x2 = x2[i], site = site[i])
  })
  do.call(rbind, rows)
}

# The largest relative difference between two lc_fit() results over the
# estimates, the three pointwise standard errors, the cumulative baseline
# and the constant-coefficient estimates; Inf where one is NA (not
# identified) and the other is not.
lc_gap <- function(a, b) {
  gap <- function(x, y) if (!identical(is.na(x), is.na(y))) Inf else max_rel(x[!is.na(x)], y[!is.na(y)])
  se <- vapply(c("robust", "model", "eventpart"), function(s) gap(a$se_all[[s]], b$se_all[[s]]),
               numeric(1))
  c(coefficients = gap(a$coefficients, b$coefficients), se,
    cumhaz = gap(a$cumbase$cumhaz, b$cumbase$cumhaz), constant = gap(a$constant, b$constant))
}

# A fresh directory for chunk files, removed when the calling test ends.
local_chunk_dir <- function(env = parent.frame()) {
  dir <- tempfile("chunks")
  dir.create(dir)
  withr::defer(unlink(dir, recursive = TRUE), envir = env)
  dir
}
