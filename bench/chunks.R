# Fits over data in chunks: time and peak memory of a chunked ag_fit() (of
# .rds and of .parquet chunk files) and of a chunked lc_fit() on the workers
# of a future plan, against the fits of the same data held in one session.  Runnable alone (after `make install`):
#   R_LIBS=.lib Rscript bench/chunks.R
# and run by `make bench`.
#
# Environment:
#   BENCH_CHUNK_N       subjects of the ag_fit() case (default 2e5, about
#                       5e5 rows: a minute on a busy machine)
#   BENCH_CHUNK_FULL    "1": the ag_fit() case of 8e6 subjects, about 2e7
#                       rows (for a quiet machine with 16 GB or more)
#   BENCH_CHUNK_FILES   its chunk files (default 20)
#   BENCH_CHUNK_LC_N    subjects of the lc_fit() case (default 2e5)
#   BENCH_CHUNK_LC_FILES  its chunk files (default 10)
#   BENCH_CHUNK_ONLY    "ag" or "lc": only that case (default both)
#   BENCH_CHUNK_PARQUET "1" (default, when nanoparquet is installed) also
#                       fits the ag_fit() case from parquet copies of the
#                       chunk files on 2 workers
#   BENCH_CHUNK_DIR     where the chunk files are written (default a
#                       temporary directory; files already there are reused)
#   BENCH_CHUNK_INMEM   "1" (default) also fits the whole data in one session
#                       (ag_fit(): as one chunk under plan(sequential), and
#                       the plain in-memory fit of the data frame)
#   BENCH_CHUNK_CONFS   comma-separated configurations to run (default all:
#                       multisession-2, cluster-1, parquet-multisession-2,
#                       sequential-1chunk, in-memory)
#
# The ag_fit() table ends with the parquet fit on 2 workers against the
# in-memory fit: the ratio of their wall times and of the main sessions'
# peak memory (the in-memory session holds the data frame it fits).
#
# Each configuration runs in an Rscript child of its own (this file with
# --child), which reports the wall time, the main session's peak resident
# memory (VmHWM, reset before the fit) and each worker's, and the times
# between rounds over the chunks (from the fit's progress messages: Newton
# evaluations of ag_fit(), rounds of the local fits of lc_fit()).
args <- commandArgs(trailingOnly = TRUE)

peak_mb <- function() {
  s <- grep("^VmHWM", readLines("/proc/self/status"), value = TRUE)
  as.numeric(gsub("[^0-9]", "", s)) / 1024
}
reset_peak <- function() try(writeLines("5", "/proc/self/clear_refs"), silent = TRUE)

# ---- child: one configuration -------------------------------------------------
if (length(args) && args[1] == "--child") {
  suppressPackageStartupMessages({
    library(Mirvola)
    library(future)
  })
  conf <- args[2]
  files <- readRDS(args[3])
  out <- args[4]
  kind <- args[5]
  data <- files
  if (startsWith(conf, "parquet")) {
    data <- sub("\\.rds$", ".parquet", files)
    plan(multisession, workers = 2)
  } else if (conf %in% c("sequential-1chunk", "in-memory")) {
    plan(sequential)
    data <- do.call(rbind, lapply(files, readRDS))
    # ag_fit: the whole data as one chunk, or the data frame; lc_fit: the
    # in-memory fit
    if (kind == "ag" && conf == "sequential-1chunk") data <- list(data)
  } else if (conf == "cluster-1") {
    plan(cluster, workers = 1)
  } else {
    plan(multisession, workers = 2)
  }
  workers <- function(f) {
    if (conf %in% c("sequential-1chunk", "in-memory")) return(numeric())
    unlist(future.apply::future_lapply(seq_len(nbrOfWorkers()), function(i) f(),
                                       future.scheduling = 1))
  }
  workers(reset_peak)
  gc()
  reset_peak()
  stamps <- numeric()
  options(progressr.enable = TRUE)
  form <- Surv(start, stop, event) ~ x1 + x2 + site
  round_msg <- if (kind == "ag") "^Newton evaluation [0-9]+$" else "^local fits, round [0-9]+: [0-9]+ of"
  t0 <- Sys.time()
  fit <- withCallingHandlers(
    if (kind == "ag") ag_fit(form, data = data, id = id) else
      lc_fit(form, data = data, id = id, bandwidth = 100, at = seq(10, 990, by = 10)),
    progression = function(p) {
      if (length(grep(round_msg, conditionMessage(p))))
        stamps <<- c(stamps, as.numeric(Sys.time()))
    })
  wall <- as.numeric(Sys.time() - t0, units = "secs")
  res <- list(conf = conf, wall = wall, main_mb = peak_mb(), worker_mb = workers(peak_mb),
              step = diff(stamps), n_subjects = fit$n_subjects, n_times = nrow(fit$cumbase))
  res <- c(res, if (kind == "ag") list(coef = coef(fit), var = fit$var_linwei, p = length(coef(fit))) else
    list(coef = fit$coefficients, var = fit$se_all$robust, p = ncol(fit$coefficients),
         n_fitted = length(fit$times), rounds = sum(fit$rounds)))
  saveRDS(res, out)
  quit(save = "no")
}

# ---- driver ---------------------------------------------------------------------
root <- Sys.getenv("BENCH_CHUNK_DIR", file.path(tempdir(), "mirvola-chunks"))
only <- Sys.getenv("BENCH_CHUNK_ONLY", "")

# Subjects followed 200 to 1000 days, events at whole days with intensity
# 0.0024 exp(0.5 x1 - 0.3 x2) per day, follow-up split at each event.
sim_chunk <- function(ids, seed) {
  set.seed(seed)
  n <- length(ids)
  x1 <- rbinom(n, 1, 0.5)
  x2 <- rnorm(n)
  site <- sample(c("a", "b", "c"), n, replace = TRUE)
  fu <- sample(200:1000, n, replace = TRUE)
  k <- rpois(n, 0.0024 * exp(0.5 * x1 - 0.3 * x2) * fu)
  sub <- rep(seq_len(n), k)
  t <- ceiling(stats::runif(length(sub)) * (fu[sub] - 1))
  keep <- !duplicated(cbind(sub, t))
  sub <- sub[keep]
  t <- t[keep]
  o <- order(sub, t)
  sub <- c(sub[o], seq_len(n))
  stop <- c(t[o], fu)
  o <- order(sub, stop)
  sub <- sub[o]
  stop <- stop[o]
  first <- !duplicated(sub)
  start <- c(0, stop[-length(stop)])
  start[first] <- 0
  last <- rev(!duplicated(rev(sub)))
  data.frame(id = ids[sub], start = start, stop = stop, event = as.numeric(!last),
             x1 = x1[sub], x2 = x2[sub], site = site[sub])
}

# Writes (or reuses) the chunk files of N subjects in `dir`.
chunk_files <- function(N, nfiles, dir) {
  dir.create(dir, showWarnings = FALSE, recursive = TRUE)
  files <- file.path(dir, sprintf("chunk%02d.rds", seq_len(nfiles)))
  if (!all(file.exists(files))) {
    cat(sprintf("writing %d chunk files of %g subjects in all to %s\n", nfiles, N, dir))
    part <- split(seq_len(N), sort(rep_len(seq_len(nfiles), N)))
    for (k in seq_len(nfiles)) saveRDS(sim_chunk(part[[k]], k), files[k], compress = FALSE)
  }
  files
}

# Parquet copies of the chunk files (reused when they are there).
parquet_copies <- function(files) {
  pq <- sub("\\.rds$", ".parquet", files)
  for (k in which(!file.exists(pq))) nanoparquet::write_parquet(readRDS(files[k]), pq[k])
  pq
}

run_child <- function(kind, conf, files) {
  list_file <- tempfile(fileext = ".rds")
  saveRDS(files, list_file)
  out <- tempfile(fileext = ".rds")
  self <- Sys.getenv("BENCH_CHUNK_SCRIPT", "bench/chunks.R")
  st <- system2(file.path(R.home("bin"), "Rscript"), c(self, "--child", conf, list_file, out, kind))
  if (st != 0 || !file.exists(out)) return(NULL)
  readRDS(out)
}

# The table of one case: each configuration in a child of its own.
bench_case <- function(kind, N, nfiles) {
  files <- chunk_files(N, nfiles, file.path(root, kind))
  rows <- sum(vapply(files, function(f) nrow(readRDS(f)), numeric(1)))
  cat(sprintf("%s: %g subjects, %d rows in %d files (%.0f MB on disk)\n", kind, N, rows, nfiles,
              sum(file.size(files)) / 2^20))
  confs <- c("multisession-2", "cluster-1")
  if (kind == "ag" && Sys.getenv("BENCH_CHUNK_PARQUET", "1") == "1" &&
      requireNamespace("nanoparquet", quietly = TRUE)) {
    pq <- parquet_copies(files)
    cat(sprintf("parquet copies: %.0f MB on disk\n", sum(file.size(pq)) / 2^20))
    confs <- c(confs, "parquet-multisession-2")
  }
  if (Sys.getenv("BENCH_CHUNK_INMEM", "1") == "1")
    confs <- c(confs, "sequential-1chunk", if (kind == "ag") "in-memory")
  pick <- strsplit(Sys.getenv("BENCH_CHUNK_CONFS", ""), ",")[[1]]
  if (length(pick)) confs <- intersect(confs, pick)
  res <- lapply(confs, run_child, kind = kind, files = files)
  names(res) <- confs
  ok <- !vapply(res, is.null, logical(1))
  if (!any(ok)) return(paste(kind, "failed in every configuration"))
  fmt <- function(r) {
    sprintf("| %s | %.1f | %.2f (%d) | %.0f | %s |", r$conf, r$wall,
            if (length(r$step)) stats::median(r$step) else NA, length(r$step), r$main_mb,
            if (length(r$worker_mb)) paste(sprintf("%.0f", r$worker_mb), collapse = ", ") else "-")
  }
  r1 <- res[[which(ok)[1]]]
  head <- if (kind == "ag")
    sprintf("Chunked ag_fit: %g subjects, %d rows, %d chunk files, %d event times, p = %d",
            N, rows, nfiles, r1$n_times, r1$p) else
    sprintf(paste("Chunked lc_fit: %g subjects, %d rows, %d chunk files, %d event times, %d fitted",
                  "times (half-width 100), p = %d, %d rounds over the chunks"),
            N, rows, nfiles, r1$n_times, r1$n_fitted, r1$p, r1$rounds)
  unit <- if (kind == "ag") "Newton evaluation" else "round of the local fits"
  lines <- c(head, "",
             sprintf("| plan | total s | s per %s (count) | main peak MB | worker peak MB |", unit),
             "|---|---|---|---|---|",
             vapply(res[ok], fmt, character(1)))
  if (any(!ok)) lines <- c(lines, "", paste("failed:", paste(confs[!ok], collapse = ", ")))
  if (sum(ok) > 1) {
    gaps <- vapply(res[ok], function(r) max(abs(r$coef - r1$coef) / abs(r1$coef),
                                            abs(r$var - r1$var) / abs(r1$var), na.rm = TRUE),
                   numeric(1))
    lines <- c(lines, "", sprintf("largest relative difference of estimates and robust %s to %s: %.2g",
                                  if (kind == "ag") "variances" else "standard errors",
                                  r1$conf, max(gaps)))
  }
  pq <- res[["parquet-multisession-2"]]
  im <- res[["in-memory"]]
  if (!is.null(pq) && !is.null(im))
    lines <- c(lines, "", sprintf(paste("parquet on 2 workers / in-memory fit: time %.2f (%.1f s / %.1f s),",
                                        "main-session peak memory %.2f (%.0f MB / %.0f MB)"),
                                  pq$wall / im$wall, pq$wall, im$wall, pq$main_mb / im$main_mb,
                                  pq$main_mb, im$main_mb))
  c(lines, "")
}

lines <- character()
if (only %in% c("", "ag"))
  lines <- c(lines, bench_case("ag", if (Sys.getenv("BENCH_CHUNK_FULL") == "1") 8e6 else
                                 as.numeric(Sys.getenv("BENCH_CHUNK_N", "2e5")),
                               as.integer(Sys.getenv("BENCH_CHUNK_FILES", "20"))))
if (only %in% c("", "lc"))
  lines <- c(lines, bench_case("lc", as.numeric(Sys.getenv("BENCH_CHUNK_LC_N", "2e5")),
                               as.integer(Sys.getenv("BENCH_CHUNK_LC_FILES", "10"))))
cat(lines, sep = "\n")
out_dir <- Sys.getenv("BENCH_OUT", "bench/out")
dir.create(out_dir, showWarnings = FALSE, recursive = TRUE)
writeLines(lines, file.path(out_dir, "chunks.md"))
