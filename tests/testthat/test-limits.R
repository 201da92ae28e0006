# Size arguments checked against the data before anything is sized from
# them, interruptible long work, and last-to-first argument conversion.

# Peak resident memory added by evaluating expr, in MB (NA where the
# kernel does not let the peak be reset).
peak_growth_mb <- function(expr) {
  kb <- function(field) {
    l <- grep(paste0("^", field, ":"), readLines("/proc/self/status"), value = TRUE)
    as.numeric(gsub("[^0-9]", "", l))
  }
  ok <- tryCatch({ cat("5", file = "/proc/self/clear_refs"); TRUE },
                 error = function(e) FALSE, warning = function(w) FALSE)
  if (!ok) { force(expr); return(NA_real_) }
  before <- kb("VmRSS")
  force(expr)
  (kb("VmHWM") - before) / 1024
}

# Six subjects with 22 visits between them, as in the report of the
# gigabyte-sized refusals.
visit_fixture <- function() {
  nvt <- c(3, 4, 5, 2, 4, 4)
  birth <- c(0, 100, 200, 300, 400, 500)
  visit <- unlist(lapply(1:6, function(i) birth[i] + 200 * seq_len(nvt[i])))
  list(nvt = nvt, birth = birth, visit = visit, p1 = cumsum(c(1, nvt))[1:6])
}

test_that("a size argument beyond its data ends at once with the error the routine names for it", {
  v <- visit_fixture()
  gm <- function(nsubj = 6L, nvisit = 22L, nage = 10L)
    getmoredata(v$birth, 0L, 3500L, v$visit, v$p1, nsubj, nvisit, nage, v$nvt, 1L)
  gc2 <- function(nsubj = 6L, nvisit = 22L, nage = 10L, high = v$birth + 30)
    getmoredataComb2(v$birth, high, 0L, 3500L, v$visit, v$p1, 2L, nsubj, nvisit, nage,
                     v$nvt, 1L)
  des <- counting_design(Surv(tstart, tstop, status) ~ treat,
                         data = survival::cgd[survival::cgd$id <= 6, ], id = id)
  nT <- length(des$times)
  lc <- function(nTime, bw = 2, endPt = nT)
    getLCcoh(matrix(-1, nT, 1), des$Xsub, des$X, matrix(0), des$Y, 0, 50L, 1e-9, nTime,
             rep(bw, nT), 1L, endPt, 1L, nrow(des$Xsub), des$dNsub)
  e <- s2sim$event
  nT2 <- ncol(e$dNsub)
  lcs2 <- function(nTime, bw = 3, endPt = nT2)
    getLCcohS2(matrix(0.1, nT2, 2), matrix(0.1, nT2, 2), rep(0.05, nT2), rep(0.1, nT2),
               e$Xsub, s2sim$risk$X, e$shareAll, e$share1, s2sim$risk$Y, 1e-8, 1L, 1e-6,
               nTime, e$dNsub, e$resolved, e$eventPt, e$switchPt, rep(bw, nT2), 1L, endPt,
               1L, endPt, 0L, 0L)
  bounds <- "Mat::operator(): index out of bounds"
  cases <- list(
    list(quote(gm(nvisit = 2147483647L)),
         "subtraction: incompatible matrix dimensions: 22x1 and 2147483647x1", "std::logic_error"),
    list(quote(gm(nsubj = 1e8L)), bounds, "std::out_of_range"),
    list(quote(gc2(nvisit = 3e8L)),
         "subtraction: incompatible matrix dimensions: 22x1 and 300000000x1", "std::logic_error"),
    list(quote(gc2(nsubj = 1e7L, nage = 1L)),
         "element-wise multiplication: incompatible matrix dimensions: 10000000x1 and 6x1",
         "std::logic_error"),
    list(quote(lc(1e8L)), "Mat::col(): index out of bounds", "std::out_of_range"),
    # Windows inside the data: the fits run, then the baseline's size error.
    list(quote(lc(1e8L, bw = 1, endPt = nT - 1L)),
         sprintf("element-wise multiplication: incompatible matrix dimensions: %dx%d and 100000000x%d",
                 nT, nrow(des$X), nrow(des$X)), "std::logic_error"),
    list(quote(lcs2(1e8L)), "Mat::col(): index out of bounds", "std::out_of_range"),
    list(quote(lcs2(1e8L, bw = 1, endPt = nT2 - 1L)),
         sprintf("element-wise multiplication: incompatible matrix dimensions: %dx%d and 100000000x%d",
                 nT2, nrow(s2sim$risk$X), nrow(s2sim$risk$X)), "std::logic_error"),
    # Genuinely large requests: the tables of real subjects, too many for
    # the machine; refused with the argument and the bytes named.
    list(quote(gm(nage = 7e8L)), "getmoredata: 'nage' = 700000000 asks for 3 tables of 6 x 700000000",
         "std::length_error"),
    list(quote(gc2(nage = 7e8L)), "getmoredataComb2: 'nage' = 700000000 asks for 6 tables",
         "std::length_error")
  )
  for (cs in cases) {
    err <- NULL
    mb <- peak_growth_mb(err <- tryCatch(eval(cs[[1]]), error = identity))
    info <- deparse(cs[[1]])
    expect_s3_class(err, cs[[3]])
    expect_true(startsWith(conditionMessage(err), cs[[2]]), info = paste(info, conditionMessage(err)))
    if (!is.na(mb)) expect_lt(mb, 100)
  }
})

test_that("a refused draw count still advances R's stream by the draws made before the error", {
  v <- visit_fixture()
  set.seed(3)
  expect_error(getmoredataComb2(v$birth, v$birth + 30, 0L, 3500L, v$visit, v$p1, 2L, 9L,
                                22L, 4L, v$nvt, 1L), "9x1 and 6x1", fixed = TRUE)
  after <- runif(1)
  set.seed(3)
  runif(9)
  expect_identical(after, runif(1))
  # A layout fault in the first draw comes after that draw's uniforms too.
  set.seed(3)
  expect_error(getmoredataComb2(v$birth, v$birth + 30, 0L, 3500L, v$visit, v$p1, 2L, 6L,
                                23L, 4L, v$nvt, 1L), "22x1 and 23x1", fixed = TRUE)
  after <- runif(1)
  set.seed(3)
  runif(6)
  expect_identical(after, runif(1))
})

test_that("a time limit ends a long fit at once, and the next fit is unchanged", {
  des <- cgd_design()
  nT <- nrow(des$Y)
  lc_call <- function(maxit, tol)
    getLCcoh(matrix(0.01, nT, ncol(des$X)), des$Xsub, des$X, matrix(0), des$Y, 0, maxit, tol,
             nT, rep(20, nT), 1L, nT, 1L, nrow(des$Xsub), des$dNsub)
  ag_call <- function(maxit, tol)
    getAG1coh(rep(0.01, ncol(des$X)), des$Xsub, des$X, matrix(0), des$Y, 0, maxit, tol, nT,
              1L, nrow(des$Xsub), des$dNsub)
  ref_lc <- lc_call(50L, 1e-9)
  ref_ag <- ag_call(50L, 1e-9)
  # A negative tolerance never stops the Newton steps: a step cap of 10^8
  # would run for hours.
  for (slow in list(quote(lc_call(1e8L, -1)), quote(ag_call(1e8L, -1)))) {
    t0 <- proc.time()[["elapsed"]]
    setTimeLimit(elapsed = 1, transient = TRUE)
    err <- tryCatch(capture.output(eval(slow)), error = identity)
    setTimeLimit()
    expect_lt(proc.time()[["elapsed"]] - t0, 10)
    expect_s3_class(err, "error")
    expect_match(conditionMessage(err), "elapsed time limit")
  }
  expect_identical(lc_call(50L, 1e-9), ref_lc)
  expect_identical(ag_call(50L, 1e-9), ref_ag)
})

test_that("with several bad arguments the error is that of the last one", {
  # The example of the report: beta0 NULL, Y a plain vector, maxit of length 2.
  d <- tiny_design()
  err <- tryCatch(getAG1coh(NULL, d$Xsub, d$X, matrix(0), c(1, 0, 1), 0, c(1L, 2L), 1e-9, 3L,
                            1L, 4L, d$dNsub), error = identity)
  expect_identical(conditionMessage(err), "Expecting a single value: [extent=2].")
  expect_s3_class(err, "Rcpp::not_compatible")
  # Every pair of bad arguments of every routine: a value of the right kind
  # everywhere else, a bad one of each kind where chosen.
  kinds <- list(
    getmoredata = c("vec", "int", "int", "vec", "vec", "int", "int", "int", "vec", "int"),
    getmoredataComb2 = c("vec", "vec", "int", "int", "vec", "vec", "int", "int", "int", "int",
                         "vec", "int"),
    getAG1coh = c("vec", "mat", "mat", "mat", "mat", "double", "int", "double", "int", "int",
                  "int", "mat"),
    getAG1cohS2 = c("vec", "vec", "vec", "vec", "mat", "mat", "mat", "mat", "mat", "double",
                    "int", "double", "int", "mat", "vec", "vec", "vec", "int", "int", "int",
                    "int"),
    getLCcoh = c("mat", "mat", "mat", "mat", "mat", "double", "int", "double", "int", "vec",
                 "int", "int", "int", "int", "mat"),
    getLCcohS2 = c("mat", "mat", "vec", "vec", "mat", "mat", "mat", "mat", "mat", "double",
                   "int", "double", "int", "mat", "vec", "vec", "vec", "vec", "int", "int",
                   "int", "int", "int", "int"))
  good <- list(vec = c(1, 2), mat = matrix(0, 1, 1), int = 1L, double = 1)
  bad <- list(vec = NULL, mat = c(1, 2), int = c(1L, 2L), double = "a")
  msg <- c(vec = "Not compatible with requested type: [type=NULL; target=double].",
           mat = "Not a matrix.", int = "Expecting a single value: [extent=2].",
           double = "Not compatible with requested type: [type=character; target=double].")
  for (rt in names(kinds)) {
    k <- kinds[[rt]]
    f <- get(rt, envir = asNamespace("Mirvola"))
    for (pair in combn(length(k), 2, simplify = FALSE)) {
      args <- good[k]
      for (j in pair) args[j] <- list(bad[[k[j]]])
      got <- tryCatch(do.call(f, unname(args)), error = conditionMessage)
      expect_identical(got, unname(msg[k[pair[2]]]), info = paste(rt, toString(pair)))
    }
  }
})
