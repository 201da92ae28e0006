# The classes and fields of the conditions the package raises: code tells
# them apart by class and field, never by message.

test_that("each failure raises one class of error with its fields", {
  d <- survival::cgd
  overlap <- d
  overlap$tstart[3] <- overlap$tstart[3] - 30  # subject 1's third row starts inside its second
  reversed <- d
  reversed$tstop[5] <- reversed$tstart[5] - 1  # subject 2
  des <- counting_design(Surv(tstart, tstop, status) ~ treat + age, data = d, id = id)
  split <- list(d[d$id <= 10, ], d[d$id >= 10, ])
  cases <- list(
    list(quote(lc_fit(Surv(tstart, tstop, status) ~ treat, data = d, id = id, bandwidth = -1)),
         "argument", argument = "bandwidth"),
    list(quote(ag_fit(Surv(tstart, tstop, status) ~ treat, data = d, id = id[-1])),
         "argument", argument = "id"),
    list(quote(ag_fit(Surv(tstart, tstop, status) ~ treat, data = d, id = id, weights = rep(1, 3))),
         "argument", argument = "weights"),
    list(quote(ag_fit(Surv(tstart, tstop, status) ~ no_such_column, data = d, id = id)),
         "argument", argument = "formula"),
    list(quote(ag_fit(Surv(tstart, tstop, status) ~ treat, data = d, id = id, ties = "exact")),
         "argument", argument = "ties"),
    list(quote(ag_fit(Surv(tstart, tstop, status) ~ treat, data = overlap, id = id)),
         "data", argument = "start", subject = 1L, row = 3L),
    list(quote(counting_design(Surv(tstart, tstop, status) ~ treat, data = reversed, id = id)),
         "data", subject = 2L),
    list(quote(ag_fit(Surv(tstart, tstop, status) ~ treat, data = split, id = id)),
         "data", subject = 10L),
    list(quote(ag_fit(des, init = c(800, 1))), "numeric")
  )
  for (cs in cases) {
    info <- deparse(cs[[1]])
    e <- tryCatch(eval(cs[[1]]), error = identity)
    kinds <- paste0("mirvola_error_", c("argument", "data", "numeric"))
    expect_identical(intersect(class(e), kinds), paste0("mirvola_error_", cs[[2]]), info = info)
    expect_s3_class(e, "mirvola_error")
    for (f in c("argument", "subject", "row")) {
      expect_true(f %in% names(e), info = paste(info, f))
      expect_equal(as.character(e[[f]]), as.character(cs[[f]]), info = paste(info, f))
    }
  }
})

test_that("a failing variable names the chunk and keeps its class and fields", {
  d <- survival::cgd
  bad <- d[d$id > 40, ]
  bad$tstop[bad$id == 41][1] <- bad$tstart[bad$id == 41][1]
  e <- tryCatch(ag_fit(Surv(tstart, tstop, status) ~ treat, data = list(d[d$id <= 40, ], bad),
                       id = id), error = identity)
  expect_s3_class(e, "mirvola_error_data")
  expect_equal(as.character(e$subject), "41")
  expect_identical(e$argument, "stop")
})

test_that("warnings carry the class of what went wrong", {
  d <- survival::cgd
  w <- tryCatch(ag_fit(Surv(tstart, tstop, status) ~ treat, data = d, id = id,
                       control = mirvola_control(maxit = 1)), warning = identity)
  expect_s3_class(w, "mirvola_warning_convergence")
  expect_s3_class(w, "mirvola_warning")
  # every subject with an event is treated: the estimate runs off to -infinity
  d$x <- as.numeric(d$id %in% d$id[d$status == 1])
  w <- tryCatch(ag_fit(Surv(tstart, tstop, status) ~ x, data = d, id = id), warning = identity)
  expect_s3_class(w, "mirvola_warning_convergence")
})

test_that("a compiled failure is sorted by its exception class, whatever its text", {
  cpp <- function(type, msg) errorCondition(msg, class = c(type, "C++Error"))
  cases <- list(
    list("std::runtime_error", "anything at all", "numeric"),
    list("std::bad_alloc", "std::bad_alloc", "numeric"),
    list("std::length_error", "too long", "numeric"),
    list("std::logic_error", "pinv(): svd failed", "data"),
    list("std::invalid_argument", "out of memory", "data")
  )
  for (cs in cases) {
    e <- tryCatch(Mirvola:::compiled_call("ag_fit", stop(cpp(cs[[1]], cs[[2]])), "tiny"),
                  error = identity)
    expect_s3_class(e, paste0("mirvola_error_", cs[[3]]))
    expect_s3_class(e$parent, cs[[1]])
    expect_match(conditionMessage(e), cs[[2]], fixed = TRUE)
  }
})

test_that("argument checks do not depend on the language of R's messages", {
  old_lang <- Sys.getenv("LANGUAGE", unset = NA)
  old_loc <- Sys.getlocale("LC_MESSAGES")
  on.exit({
    if (is.na(old_lang)) Sys.unsetenv("LANGUAGE") else Sys.setenv(LANGUAGE = old_lang)
    Sys.setlocale("LC_MESSAGES", old_loc)
  })
  Sys.setenv(LANGUAGE = "de")
  suppressWarnings(Sys.setlocale("LC_MESSAGES", "de_DE.UTF-8"))
  d <- survival::cgd
  for (call in list(quote(ag_fit(Surv(tstart, tstop, status) ~ treat, data = d, id = 1:3)),
                    quote(counting_design(Surv(tstart, tstop, status) ~ treat, data = d, id = 1:3)))) {
    e <- tryCatch(eval(call), error = identity)
    expect_s3_class(e, "mirvola_error_argument")
    expect_identical(e$argument, "id")
  }
  e <- tryCatch(ag_fit(Surv(tstart, tstop, status) ~ treat, data = d, id = id, weights = 1:2),
                error = identity)
  expect_identical(e$argument, "weights")
  # model.frame()'s own refusal, in whatever language, is an error of the formula
  e <- tryCatch(ag_fit(Surv(tstart, tstop, status) ~ no_such_column, data = d, id = id),
                error = identity)
  expect_s3_class(e, "mirvola_error_argument")
  expect_identical(e$argument, "formula")
})
