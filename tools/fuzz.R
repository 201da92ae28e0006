# Fuzzer for the package's registered .Call routines.
#
# Runs without an address-space limit: a call whose peak memory exceeds
# three times its inputs and outputs by more than --mem_slack MB fails.
# Every case calls one routine with generated arguments: most cases start
# from a small, well-shaped argument set for that routine and perturb one or
# two arguments (another R type, another length, a dim attribute of 1, 2 or
# 3 elements, a shape that disagrees with the other arguments, NaN, Inf,
# huge, negative or zero values); some cases perturb nothing and some draw
# every argument at random.  Cases run in batches, each batch in a forked
# child R process, so that a crash is seen as the child's death and a hang
# as a case that outlives the time limit (the child is then killed).
#
# For every call the outcome is recorded: a result, an R error (message and
# class) or a crash/hang.  A summary per routine is printed; failing cases
# are printed as runnable R snippets and saved under the output directory.
#
# Usage: Rscript tools/fuzz.R [--seed=N] [--n=N] [--batch=N] [--timeout=S]
#                             [--routines=a,b] [--out=DIR] [--case=I]
#                             [--quiet]
# Every option can also be given as an environment variable FUZZ_<NAME>
# (FUZZ_SEED, FUZZ_N, ...).  The package is loaded from R_LIBS.
# Exit status: 0 when no call crashed or hung and every failure was a
# proper R error; 1 otherwise.
#
# Case i is generated from its own seed (drawn from --seed), so a case can
# be regenerated alone with --case=i and the same --seed.

suppressPackageStartupMessages(library(parallel))

# ---- options ---------------------------------------------------------------

opt <- function(name, default) {
  args <- commandArgs(trailingOnly = TRUE)
  hit <- grep(paste0("^--", name, "(=|$)"), args, value = TRUE)
  if (length(hit)) {
    v <- sub(paste0("^--", name, "=?"), "", hit[length(hit)])
    return(if (nzchar(v)) v else "TRUE")
  }
  env <- Sys.getenv(paste0("FUZZ_", toupper(name)), "")
  if (nzchar(env)) env else default
}

SEED     <- as.integer(opt("seed", "1"))
N        <- as.integer(opt("n", "2000"))
BATCH    <- as.integer(opt("batch", "250"))
TIMEOUT  <- as.numeric(opt("timeout", "20"))
ONLY     <- opt("routines", "")
OUT      <- opt("out", file.path(tempdir(), "fuzz-out"))
CASE     <- as.integer(opt("case", "0"))
QUIET    <- as.logical(opt("quiet", "FALSE"))
# Under AddressSanitizer a failed operator new aborts the process instead of
# throwing std::bad_alloc, so the sanitizer run leaves the largest int out
# of the value pool of the size parameters (the ordinary run keeps it: the
# routines check sizes against the data before allocating, and the peak
# memory of every call is checked).
ASAN     <- as.logical(opt("asan", "FALSE"))
# Peak memory a call may use beyond three times its inputs and outputs (MB).
MEM_SLACK <- as.numeric(opt("mem_slack", "32"))

# ---- routine table -----------------------------------------------------------
# Registered name, parameter types in order, argument names (for snippets),
# number of result elements and a generator of well-shaped arguments.

ROUTINES <- list()
routine <- function(name, types, argn, nres, gen) {
  stopifnot(length(types) == length(argn))
  ROUTINES[[name]] <<- list(name = name, reg = paste0("_Mirvola_", name),
                            types = types, argn = argn, nres = nres, gen = gen)
}

# Small random building blocks (R's RNG, seeded per case).
pick <- function(x, ...) x[sample.int(length(x), 1, ...)]
rmat <- function(r, c, sd = 1) matrix(round(rnorm(r * c, 0, sd), 3), r, c)
bmat <- function(r, c, p = 0.6) matrix(as.double(runif(r * c) < p), r, c)
small_beta <- function(p) round(rnorm(p, 0, 0.3), 3)

# Visit layout: nsubj subjects with nvt visits each, grouped by subject.
gen_visits <- function() {
  nsubj <- pick(c(0, 1, 2, 3, 3, 4, 5))
  nvt <- as.double(sample(0:3, nsubj, replace = TRUE))
  nvisit <- sum(nvt)
  p1stvt <- if (nsubj) cumsum(c(1, nvt))[seq_len(nsubj)] else double()
  birth <- as.double(sample(0:4000, nsubj, replace = TRUE))
  visit <- unlist(lapply(seq_len(nsubj), function(i)
    birth[i] + sample(-30:6000, nvt[i], replace = TRUE)))
  start <- sample(500:3000, 1)
  list(nsubj = nsubj, nvt = nvt, nvisit = nvisit, p1stvt = p1stvt,
       birth = birth, visit = as.double(c(visit, double())),
       start = start, end = start + sample(0:5000, 1),
       nage = pick(c(0, 1, 3, 5, 10, 20)), peryear = pick(c(1, 1, 4, 12)))
}

routine("getmoredata",
        c("vec", "int", "int", "vec", "vec", "int", "int", "int", "vec", "int"),
        c("birthdate", "startdate", "enddate", "visitdate", "p1stvt", "nsubj",
          "nvisit", "nage", "nvt", "peryear"), 4,
        function() {
          v <- gen_visits()
          list(v$birth, v$start, v$end, v$visit, v$p1stvt, v$nsubj, v$nvisit,
               v$nage, v$nvt, v$peryear)
        })

routine("getmoredataComb2",
        c("vec", "vec", "int", "int", "vec", "vec", "int", "int", "int", "int",
          "vec", "int"),
        c("birthlow", "birthhigh", "startdate", "enddate", "visitdate", "p1stvt",
          "nimpute", "nsubj", "nvisit", "nage", "nvt", "peryear"), 6,
        function() {
          v <- gen_visits()
          high <- v$birth + sample(c(0, 1, 30, 365), v$nsubj, replace = TRUE)
          list(v$birth, high, v$start, v$end, v$visit, v$p1stvt,
               pick(c(0, 1, 2, 3, 5)), v$nsubj, v$nvisit, v$nage, v$nvt,
               v$peryear)
        })

# Shared sizes of the estimation routines: p coefficients, nE event-sample
# subjects, nR risk-sample subjects, T time points.
gen_sizes <- function() {
  list(p = pick(c(0, 1, 1, 2, 2, 3)), nE = pick(1:5), nR = pick(1:6),
       T = pick(1:5), maxit = pick(c(1, 2, 3, 5, 10, 25)),
       tol = pick(c(1e-8, 1e-6, 1e-3)), s0shift = pick(c(0, 0, 0.1, 1)))
}

routine("getAG1coh",
        c("vec", "mat", "mat", "mat", "mat", "double", "int", "double", "int",
          "int", "int", "mat"),
        c("beta0", "Xsub", "X", "Xaux", "Y", "s0shift", "maxit", "tol", "nTime",
          "robust", "nClus", "dNsub"), 8,
        function() {
          s <- gen_sizes()
          X <- rmat(s$nE, s$p)
          list(small_beta(s$p), X, X, rmat(pick(0:2), pick(0:2)), bmat(s$T, s$nE),
               s$s0shift, s$maxit, s$tol, s$T, pick(c(0, 1, 1)), s$nE,
               bmat(s$nE, s$T, 0.3))
        })

# Event-sample shares and marks shared by the two S2 routines.
gen_s2_common <- function(s) {
  shareAll <- matrix(1, s$nE, s$T)
  share1 <- matrix(round(runif(s$nE * s$T), 3), s$nE, s$T)
  list(Xsub = rmat(s$nE, s$p), X = rmat(s$nR, s$p),
       dL1 = round(runif(s$T, 0.01, 0.4), 3), dL2 = round(runif(s$T, 0.01, 0.4), 3),
       shareAll = shareAll, share1 = share1, Y = bmat(s$T, s$nR, 0.7),
       dNsub = bmat(s$nE, s$T, 0.3),
       resolved = as.double(sample(0:1, s$nE, replace = TRUE)),
       eventPt = as.double(sample.int(s$T, s$nE, replace = TRUE)),
       switchPt = as.double(sample(0:(s$T + 1), s$nE, replace = TRUE)))
}

routine("getAG1cohS2",
        c("vec", "vec", "vec", "vec", "mat", "mat", "mat", "mat", "mat", "double",
          "int", "double", "int", "mat", "vec", "vec", "vec", "int", "int", "int",
          "int"),
        c("betaInit1", "betaInit2", "dLInit1", "dLInit2", "Xsub", "X", "shareAll",
          "share1", "Y", "s0shift", "maxit", "tol", "nTime", "dNsub", "resolved",
          "eventPt", "switchPt", "robust", "nClus", "sameBeta", "sameBase"), 19,
        function() {
          s <- gen_sizes()
          s$maxit <- min(s$maxit, 10)
          g <- gen_s2_common(s)
          list(small_beta(s$p), small_beta(s$p), g$dL1, g$dL2, g$Xsub, g$X,
               g$shareAll, g$share1, g$Y, s$s0shift, s$maxit, s$tol, s$T,
               g$dNsub, g$resolved, g$eventPt, g$switchPt, pick(c(0, 1, 1)),
               s$nE, pick(0:1), pick(0:1))
        })

# A 1-based range lo..hi inside 1..T (sometimes empty: lo > hi).
gen_range <- function(T) {
  lo <- sample.int(T, 1)
  hi <- if (runif(1) < 0.1) lo - 1 else lo + sample(0:(T - lo), 1)
  c(lo, hi)
}

routine("getLCcoh",
        c("mat", "mat", "mat", "mat", "mat", "double", "int", "double", "int",
          "vec", "int", "int", "int", "int", "mat"),
        c("betaInit", "Xsub", "X", "Xaux", "Y", "s0shift", "maxit", "tol", "nTime",
          "bandwidth", "startPt", "endPt", "robust", "nClus", "dNsub"), 3,
        function() {
          s <- gen_sizes()
          r <- gen_range(s$T)
          X <- rmat(s$nE, s$p)
          list(rmat(s$T, s$p, 0.3), X, X, rmat(pick(0:2), pick(0:2)),
               bmat(s$T, s$nE), s$s0shift, s$maxit, s$tol, s$T,
               as.double(sample(1:3, s$T, replace = TRUE)), r[1], r[2],
               pick(c(0, 1, 1)), s$nE, bmat(s$nE, s$T, 0.3))
        })

routine("getLCcohS2",
        c("mat", "mat", "vec", "vec", "mat", "mat", "mat", "mat", "mat", "double",
          "int", "double", "int", "mat", "vec", "vec", "vec", "vec", "int", "int",
          "int", "int", "int", "int"),
        c("betaInit1", "betaInit2", "dLInit1", "dLInit2", "Xsub", "X", "shareAll",
          "share1", "Y", "s0shift", "maxit", "tol", "nTime", "dNsub", "resolved",
          "eventPt", "switchPt", "bandwidth", "startPt1", "endPt1", "startPt2",
          "endPt2", "sameBeta", "sameBase"), 10,
        function() {
          s <- gen_sizes()
          s$maxit <- min(s$maxit, 5)
          g <- gen_s2_common(s)
          r1 <- gen_range(s$T)
          r2 <- gen_range(s$T)
          list(rmat(s$T, s$p, 0.3), rmat(s$T, s$p, 0.3), g$dL1, g$dL2, g$Xsub, g$X,
               g$shareAll, g$share1, g$Y, s$s0shift, s$maxit, s$tol, s$T, g$dNsub,
               g$resolved, g$eventPt, g$switchPt,
               as.double(sample(1:3, s$T, replace = TRUE)),
               r1[1], r1[2], r2[1], r2[2], pick(0:1), pick(0:1))
        })

# Integer parameters whose size sets the amount of work (iteration caps and
# draw counts): a huge positive value there is a request for a long
# computation, not a fault, so it is left out of their value pool.
COST <- c("maxit", "nimpute")
SIZE <- c("nsubj", "nvisit", "nage", "nTime")

# ---- mutations -----------------------------------------------------------------

SPECIAL <- c(NaN, NA, Inf, -Inf, 1e300, -1e300, 2147483647, -2147483647,
             2147483648, -2147483649, 4294967296, 1e10, -1, -2, 0, 0.5, -0.5,
             0.999, -0.999, 2.9, 5e-324, 1e308)
TYPES <- c("logical", "integer", "double", "complex", "raw", "character", "list",
           "NULL")

# Values of x converted to R type `type`, keeping the dim attribute or not.
as_type <- function(x, type, keep_dim = TRUE) {
  d <- dim(x)
  y <- suppressWarnings(switch(type,
    logical = as.logical(x),
    integer = as.integer(x),
    double = as.double(x),
    complex = as.complex(x) + if (runif(1) < 0.5) 1i else 0,
    raw = as.raw(pmin(pmax(ifelse(is.finite(x), x, 0), 0), 255)),
    character = as.character(x),
    list = as.list(x),
    NULL = NULL))
  if (!is.null(y) && keep_dim && !is.null(d) && length(y) == prod(d)) dim(y) <- d
  y
}

# A random R object of any type, length 0, 1, 2 or 3..12, with a dim of
# 0..3 elements.
rand_value <- function() {
  len <- pick(c(0, 1, 2, sample(3:12, 1)))
  x <- ifelse(runif(len) < 0.3, sample(SPECIAL, len, replace = TRUE),
              round(rnorm(len, 0, 3), 2))
  type <- sample(TYPES, 1, prob = c(1, 2, 5, 1, 1, 1, 1, 1))
  y <- as_type(x, type, FALSE)
  if (!is.null(y)) y <- with_dim(y, pick(0:3))
  y
}

# x with a dim attribute of k elements (k = 0: none) whose product is its
# length.
with_dim <- function(x, k) {
  n <- length(x)
  if (k == 0) { dim(x) <- NULL; return(x) }
  if (k == 1) { dim(x) <- n; return(x) }
  divs <- Filter(function(a) n %% a == 0, seq_len(max(n, 1)))
  a <- if (n == 0) pick(0:2) else pick(divs)
  b <- if (a == 0) 0 else n / a
  dim(x) <- if (k == 2) c(a, b) else c(a, b, 1)
  x
}

# x resized to r x c, reusing its values (recycled) or fresh ones.
resize <- function(x, r, c) {
  v <- as.double(x)
  if (!length(v)) v <- round(rnorm(r * c), 3)
  matrix(rep_len(v, r * c), r, c)
}

# Replaces k elements (or all) of a numeric x by special values.
spike <- function(x) {
  if (!length(x)) return(x)
  storage.mode(x) <- "double"
  k <- if (runif(1) < 0.2) length(x) else pick(seq_len(min(length(x), 2)))
  at <- sample.int(length(x), k)
  x[at] <- sample(SPECIAL, k, replace = TRUE)
  x
}

# One mutation of argument value x of parameter type `ty`; `other` is the
# same argument from an independent well-shaped draw (other sizes).
mutate <- function(x, ty, name, other) {
  scalar <- ty %in% c("int", "double")
  op <- sample(c("type", "length", "dim", "special", "near", "random", "foreign"), 1,
               prob = c(14, 12, 16, 28, 14, 8, 8))
  switch(op,
    type = as_type(x, pick(setdiff(TYPES, "double")), runif(1) < 0.7),
    length = {
      len <- pick(c(0, 1, 2, sample(3:12, 1)))
      v <- as.double(x)
      if (!length(v)) v <- round(rnorm(len), 2)
      rep_len(v, len)
    },
    dim = {
      if (ty == "mat") {
        r <- nrow(x); c <- ncol(x)
        switch(pick(c("none", "one", "three", "t", "row", "col", "zero")),
          none = { dim(x) <- NULL; x },
          one = with_dim(x, 1),
          three = { dim(x) <- c(dim(x), 1); x },
          t = t(x),
          row = resize(x, max(r + pick(c(-1, 1)), 0), c),
          col = resize(x, r, max(c + pick(c(-1, 1)), 0)),
          zero = if (runif(1) < 0.5) resize(x, 0, c) else resize(x, r, 0))
      } else if (ty == "vec") {
        switch(pick(c("mat", "three", "short", "long", "empty")),
          mat = with_dim(x, 2),
          three = with_dim(x, 3),
          short = x[-length(x)],
          long = c(x, pick(c(0, 1, x))),
          empty = double())
      } else {
        with_dim(rep_len(x, pick(1:4)), pick(1:3))
      }
    },
    special = {
      if (scalar) {
        pool <- SPECIAL
        if (name %in% COST || (ASAN && name %in% SIZE))
          pool <- pool[is.na(pool) | pool < 1e3 | pool > 2^31]
        pick(pool)
      } else spike(x)
    },
    near = {
      if (scalar) {
        v <- as.double(x)
        pick(c(v - 1, v + 1, 0, -v, 2 * v + 1, v + 0.5, v - 0.5))
      } else if (length(x)) {
        at <- sample.int(length(x), 1)
        x[at] <- x[at] + pick(c(-1, 1, -100, 100, 0.5))
        x
      } else x
    },
    random = rand_value(),
    foreign = other)
}

# ---- cases ---------------------------------------------------------------------

# Case i: routine round-robin over `avail`, arguments from the case's seed.
make_case <- function(i, seed, avail) {
  set.seed(seed)
  r <- ROUTINES[[avail[(i - 1) %% length(avail) + 1]]]
  args <- r$gen()
  kind <- sample(c("valid", "one", "two", "random", "nargs"), 1,
                 prob = c(10, 55, 27, 7, 1))
  if (kind %in% c("one", "two")) {
    other <- r$gen()
    for (j in sample.int(length(args), if (kind == "one") 1 else 2)) {
      v <- mutate(args[[j]], r$types[j], r$argn[j], other[[j]])
      if (is.null(v)) args[j] <- list(NULL) else args[[j]] <- v
    }
  } else if (kind == "random") {
    args <- lapply(args, function(a) rand_value())
  } else if (kind == "nargs") {
    args <- if (runif(1) < 0.5) args[-length(args)] else c(args, list(0))
  }
  list(id = i, seed = seed, routine = r$name, kind = kind, args = args,
       warn2 = runif(1) < 0.02)
}

COERCION <- "coercion"

# Runs one case in this process; returns its record (without the args).
run_case <- function(case, sym) {
  warns <- character()
  old <- options(warn = if (case$warn2) 2 else 0)
  on.exit(options(old))
  set.seed(case$seed)
  t0 <- proc.time()[["elapsed"]]
  res <- tryCatch(
    withCallingHandlers(
      list(status = "ok", value = do.call(.Call, c(list(sym), case$args))),
      warning = function(w) {
        warns <<- c(warns, conditionMessage(w))
        invokeRestart("muffleWarning")
      }),
    error = function(e) list(status = "error", message = conditionMessage(e),
                             class = class(e)))
  rec <- list(id = case$id, routine = case$routine, kind = case$kind,
              status = res$status, message = res$message, class = res$class,
              warnings = unique(warns), seconds = proc.time()[["elapsed"]] - t0)
  rec$in_mb <- as.numeric(object.size(case$args)) / 2^20
  rec$out_mb <- if (res$status == "ok") as.numeric(object.size(res$value)) / 2^20 else 0
  rec$bad <- if (res$status == "ok") check_result(res$value, ROUTINES[[case$routine]]) else ""
  if (case$routine == "getmoredataComb2" && !nzchar(rec$bad))
    rec$bad <- check_draws(case, res$status == "ok")
  rec
}

# R's random-number state after a getmoredataComb2 call must be the state
# after the uniforms the call drew: exactly nimpute x nsubj of them after a
# result, some number up to that after an error (the draws made before it).
# Checked when nimpute and nsubj are plain scalars and the count is small.
check_draws <- function(case, ok) {
  a <- case$args
  if (length(a) != 12) return("")
  scalar <- function(x) (is.numeric(x) || is.logical(x)) && length(x) == 1
  if (!scalar(a[[7]]) || !scalar(a[[8]])) return("")
  n <- suppressWarnings(as.integer(c(a[[7]], a[[8]])))
  n[is.na(n) | n < 0] <- 0L
  total <- as.double(n[1]) * n[2]
  if (total > 5000) return("")
  after <- get(".Random.seed", envir = globalenv())
  set.seed(case$seed)
  k <- 0
  repeat {
    if (identical(get(".Random.seed", envir = globalenv()), after)) break
    if (k >= total) { k <- NA; break }
    runif(1)
    k <- k + 1
  }
  if (ok && !identical(k, total))
    return(sprintf("random-number state after %s uniforms, expected %g", format(k), total))
  if (!ok && is.na(k))
    return(sprintf("random-number state after the error is not that after 0..%g uniforms", total))
  ""
}

# What is wrong with a returned value: not an unnamed list of nres double
# matrices (an int element as an integer of length 1).  "" when sound.
check_result <- function(v, r) {
  if (!is.list(v)) return("result is not a list")
  if (length(v) != r$nres) return(sprintf("list of %d elements, expected %d", length(v), r$nres))
  if (!is.null(names(v))) return("result list has names")
  for (k in seq_along(v)) {
    e <- v[[k]]
    ok <- (is.double(e) && length(dim(e)) == 2) || (is.integer(e) && length(e) == 1)
    if (!ok) return(sprintf("element %d is %s of length %d", k, typeof(e), length(e)))
  }
  ""
}

# Messages that do not say what is wrong.
unclear <- function(msg) {
  is.null(msg) || !nzchar(trimws(msg)) ||
    grepl("^(c\\+\\+ exception \\(unknown reason\\)|std::exception|unknown)", msg)
}

# The routine's registered symbol object from the package namespace (as the
# package's own R code uses it), NULL when the routine is not registered.
# Unlike getNativeSymbolInfo()'s default, it carries the registered
# argument count, so R refuses a call with a wrong number of arguments
# before the entry point runs.
registered <- function(r) {
  ns <- asNamespace("Mirvola")
  if (exists(r$reg, envir = ns, inherits = FALSE)) get(r$reg, envir = ns) else NULL
}

# ---- child batches ---------------------------------------------------------------

local({
  f <- grep("^--file=", commandArgs(FALSE), value = TRUE)
  dir <- if (length(f)) dirname(sub("^--file=", "", f[1])) else "tools"
  if (!file.exists(file.path(dir, "fuzz-runner.R"))) dir <- "tools"
  source(file.path(dir, "fuzz-runner.R"))
})

run_all <- function(cases) {
  syms <- NULL
  run_batches(cases, function(case) {
    if (is.null(syms)) syms <<- lapply(ROUTINES, registered)
    run_case(case, syms[[case$routine]])
  }, OUT, BATCH, TIMEOUT, QUIET)
}

# ---- reporting -----------------------------------------------------------------------

snippet <- function(case) {
  r <- ROUTINES[[case$routine]]
  args <- case$args
  nm <- if (length(args) == length(r$argn)) r$argn else paste0("a", seq_along(args))
  names(args) <- nm
  txt <- paste(deparse(args, control = c("keepNA", "keepInteger", "showAttributes",
                                         "niceNames", "digits17")), collapse = "\n")
  paste0("# case ", case$id, " (seed ", case$seed, ")\n",
         "library(Mirvola)\n",
         if (case$warn2) "options(warn = 2)\n" else "",
         "args <- ", txt, "\n",
         "set.seed(", case$seed, ")\n",
         "do.call(.Call, c(list(Mirvola:::`", r$reg, "`), unname(args)))\n")
}

# Message with numbers replaced by '#', so sizes do not split the counts.
msg_key <- function(m) {
  m <- gsub("[0-9]+x[0-9]+", "#x#", m)
  gsub("(?<![A-Za-z])-?[0-9]+", "#", m, perl = TRUE)
}

summarise <- function(recs, cases) {
  d <- data.frame(
    routine = vapply(recs, `[[`, "", "routine"),
    status = vapply(recs, `[[`, "", "status"),
    message = vapply(recs, function(r) if (is.null(r$message)) "" else r$message, ""),
    bad = vapply(recs, function(r) if (is.null(r$bad)) "" else r$bad, ""),
    peak = vapply(recs, function(r) if (is.null(r$peak_mb)) NA_real_ else r$peak_mb, 0),
    data = vapply(recs, function(r) sum(r$in_mb, r$out_mb), 0),
    stringsAsFactors = FALSE)
  # A call may use its inputs and outputs and a few copies of them, plus a
  # small constant; more means something was sized from an argument.
  d$memory <- !is.na(d$peak) & d$peak > 3 * d$data + MEM_SLACK
  d$unclear <- d$status == "error" &
    (vapply(d$message, unclear, TRUE) |
     !vapply(recs, function(r) "error" %in% r$class || r$status != "error", TRUE))
  d$warn <- vapply(recs, function(r) {
    w <- r$warnings[!grepl(COERCION, r$warnings)]
    if (length(w)) paste(unique(w), collapse = " | ") else ""
  }, "")
  tab <- do.call(rbind, lapply(split(d, factor(d$routine, names(ROUTINES))), function(x)
    data.frame(calls = nrow(x), ok = sum(x$status == "ok"),
               errors = sum(x$status == "error"), crashes = sum(x$status == "crash"),
               hangs = sum(x$status == "hang"), unclear = sum(x$unclear),
               bad_result = sum(x$bad != ""), memory = sum(x$memory),
               warnings = sum(x$warn != ""),
               peak_mb_max = round(max(c(0, x$peak), na.rm = TRUE), 1))))
  tab <- tab[tab$calls > 0, , drop = FALSE]
  cat("\nSummary per routine (seed ", SEED, ", ", length(recs), " calls):\n", sep = "")
  print(tab)
  cat("\nErrors by message (numbers shown as #):\n")
  for (rt in rownames(tab)) {
    e <- d[d$routine == rt & d$status == "error", ]
    if (!nrow(e)) next
    cnt <- sort(table(msg_key(e$message)), decreasing = TRUE)
    cat("  ", rt, ":\n", sep = "")
    for (k in seq_along(cnt)) cat(sprintf("    %6d  %s\n", cnt[[k]], names(cnt)[k]))
  }
  w <- d[d$warn != "", ]
  if (nrow(w)) {
    cat("\nWarnings other than coercion warnings (reported, not failures):\n")
    cnt <- sort(table(paste0(w$routine, ": ", msg_key(w$warn))), decreasing = TRUE)
    for (k in seq_along(cnt)) cat(sprintf("    %6d  %s\n", cnt[[k]], names(cnt)[k]))
  }
  fail <- which(d$status %in% c("crash", "hang") | d$unclear | d$bad != "" | d$memory)
  e <- d[d$status == "error" & !is.na(d$peak), ]
  if (nrow(e)) {
    cat("\nPeak memory of the calls that ended in an error (MB over the call):\n")
    print(do.call(rbind, lapply(split(e, factor(e$routine, rownames(tab))), function(x)
      if (nrow(x)) data.frame(errors = nrow(x), median = round(stats::median(x$peak), 2),
                              max = round(max(x$peak), 2),
                              max_over_data = round(max(x$peak - x$data), 2)))))
  }
  if (length(fail)) {
    cat("\nFailing cases (", length(fail), "); snippets in ", OUT, ":\n", sep = "")
    for (k in fail) {
      case <- cases[[k]]
      why <- paste(d$status[k], if (d$unclear[k]) paste("unclear error:", d$message[k]),
                   if (nzchar(d$bad[k])) paste("bad result:", d$bad[k]),
                   if (d$memory[k]) sprintf("peak memory %.1f MB for %.1f MB of data",
                                            d$peak[k], d$data[k]))
      s <- snippet(case)
      writeLines(s, file.path(OUT, sprintf("case-%d.R", case$id)))
      if (k %in% fail[1:5]) cat("\n# ", why, "\n", s, sep = "")
      else cat("# ", why, ": case ", case$id, "\n", sep = "")
    }
  }
  saveRDS(list(seed = SEED, records = recs, table = tab), file.path(OUT, "records.rds"))
  length(fail) == 0
}

# ---- main ----------------------------------------------------------------------------

main <- function() {
  suppressPackageStartupMessages(loadNamespace("Mirvola"))
  avail <- character()
  for (r in ROUTINES) {
    if (nzchar(ONLY) && !(r$name %in% strsplit(ONLY, ",")[[1]])) next
    info <- registered(r)
    if (is.null(info)) { cat("skipping", r$reg, "(not registered)\n"); next }
    if (!identical(info$numParameters, length(r$types)))
      stop(r$reg, " is registered with ", info$numParameters, " arguments, expected ",
           length(r$types))
    avail <- c(avail, r$name)
  }
  if (!length(avail)) stop("no routine to fuzz")
  dir.create(OUT, showWarnings = FALSE, recursive = TRUE)
  set.seed(SEED)
  seeds <- sample.int(.Machine$integer.max, max(N, CASE), replace = TRUE)
  if (CASE > 0) {
    case <- make_case(CASE, seeds[CASE], avail)
    cat(snippet(case))
    return(invisible(TRUE))
  }
  cases <- lapply(seq_len(N), function(i) make_case(i, seeds[i], avail))
  t0 <- Sys.time()
  recs <- run_all(cases)
  cat(sprintf("%d calls in %.0f s\n", length(recs),
              as.numeric(Sys.time() - t0, units = "secs")))
  summarise(recs, cases)
}

if (!interactive() && sys.nframe() == 0L) {
  ok <- main()
  quit(status = if (isTRUE(ok)) 0 else 1)
}
