# Only what draws touches the global random number stream, and with a seed
# it is left as it was found.

test_that("fits that draw nothing leave the random number stream alone", {
  set.seed(11)
  d <- survival::cgd
  chunks <- split(d, d$id %% 3)
  before <- .Random.seed
  with_plan("sequential", code = {
    ag_fit(Surv(tstart, tstop, status) ~ treat, data = chunks, id = id)
    lc_fit(Surv(tstart, tstop, status) ~ treat, data = chunks, id = id, bandwidth = 80)
  })
  expect_identical(.Random.seed, before)
})

test_that("draws from a seed leave the stream as they found it and do not depend on it", {
  run <- function() suppressWarnings(s2_fit(s2sim$event, s2sim$risk, B = 100, seed = 7))
  set.seed(3)
  before <- .Random.seed
  a <- run()
  expect_identical(.Random.seed, before)
  set.seed(4)
  b <- run()
  expect_identical(a$bootstrap$replicates, b$bootstrap$replicates)
  fit <- lc_fit(Surv(tstart, tstop, status) ~ treat, data = survival::cgd, id = id, bandwidth = 80)
  before <- .Random.seed
  constancy_test(fit, B = 100, seed = 1)
  expect_identical(.Random.seed, before)
  # without a seed the bootstrap draws from the stream, and moves it on
  suppressWarnings(s2_fit(s2sim$event, s2sim$risk, B = 100))
  expect_false(identical(.Random.seed, before))
})
