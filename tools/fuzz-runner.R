# Batch runner shared by the fuzzers (tools/fuzz.R, tools/fuzz-interface.R).
#
# Cases run in batches, each batch in a forked child R process, so that a
# crash is seen as the child's death and a hang as a case that outlives the
# time limit (the child is then killed).  Every case's record is appended to
# a file right after the call, so the parent knows where a crash or hang
# happened.  Each record also gets the call's peak memory: the growth of the
# child's peak resident set over the call (Linux: the peak is reset before
# every call through /proc/self/clear_refs), in MB; NA where it cannot be
# measured.

suppressPackageStartupMessages(library(parallel))

# Resident-set fields of this process, in MB.
mem_mb <- function(field) {
  l <- grep(paste0("^", field, ":"), readLines("/proc/self/status"), value = TRUE)
  if (!length(l)) NA_real_ else as.numeric(gsub("[^0-9]", "", l)) / 1024
}

# Runs f(), returning its value with attribute "peak_mb".
with_peak <- function(f) {
  reset <- tryCatch({ cat("5", file = "/proc/self/clear_refs"); TRUE },
                    error = function(e) FALSE, warning = function(w) FALSE)
  before <- if (reset) mem_mb("VmRSS") else NA_real_
  v <- f()
  v$peak_mb <- if (reset) max(0, mem_mb("VmHWM") - before) else NA_real_
  v
}

child_batch <- function(cases, resfile, run_one) {
  nul <- file(nullfile(), "w")
  sink(nul); sink(nul, type = "message")
  con <- file(resfile, "wb")
  for (case in cases) {
    serialize(with_peak(function() run_one(case)), con)
    flush(con)
  }
  close(con)
  TRUE
}

read_records <- function(resfile) {
  out <- list()
  if (!file.exists(resfile)) return(out)
  con <- file(resfile, "rb")
  on.exit(close(con))
  repeat {
    r <- tryCatch(unserialize(con), error = function(e) NULL)
    if (is.null(r)) break
    out[[length(out) + 1]] <- r
  }
  out
}

# Runs run_one(case) for every case in children, `batch` cases at a time; a
# case that kills its child is recorded as a crash, one still running after
# `timeout` seconds as a hang, and the batch goes on from the next case in a
# new child.  Cases need fields id, routine and kind.
run_batches <- function(cases, run_one, out, batch, timeout, quiet) {
  recs <- vector("list", length(cases))
  resfile <- file.path(out, "batch.bin")
  pos <- 1
  while (pos <= length(cases)) {
    idx <- pos:min(pos + batch - 1, length(cases))
    unlink(resfile)
    job <- mcparallel(child_batch(cases[idx], resfile, run_one), silent = TRUE)
    size <- -1; since <- Sys.time(); hung <- FALSE
    repeat {
      got <- mccollect(job, wait = FALSE, timeout = 0.2)
      if (!is.null(got)) break
      s <- if (file.exists(resfile)) file.size(resfile) else 0
      if (s != size) { size <- s; since <- Sys.time() }
      if (as.numeric(Sys.time() - since, units = "secs") > timeout) {
        hung <- TRUE
        tools::pskill(job$pid, tools::SIGKILL)
        got <- mccollect(job, wait = TRUE)
        break
      }
    }
    done <- read_records(resfile)
    for (k in seq_along(done)) recs[[idx[k]]] <- done[[k]]
    if (length(done) < length(idx)) {
      c1 <- cases[[idx[length(done) + 1]]]
      recs[[c1$id]] <- list(id = c1$id, routine = c1$routine, kind = c1$kind,
                            status = if (hung) "hang" else "crash",
                            warnings = character(), seconds = NA, peak_mb = NA_real_)
      if (!hung && !is.null(got[[1]]) && !isTRUE(got[[1]]))
        recs[[c1$id]]$message <- paste(format(got[[1]]), collapse = " ")
      pos <- idx[length(done) + 1] + 1
    } else {
      pos <- max(idx) + 1
    }
    if (!quiet) cat(sprintf("\r%d / %d calls", pos - 1, length(cases)))
  }
  if (!quiet) cat("\n")
  recs
}
