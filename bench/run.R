# Benchmark driver, run by `make bench`.  Every side of every workload runs
# in a child process (bench/child.R); the driver collects their figures and
# prints one table, also written to bench/out/results.md and .csv.
#
# Environment:
#   BENCH_RUNS   timed runs per side after the warm-up (default 5)
#   BENCH_ONLY   comma-separated workload names to run (default: all)
#   BENCH_LARGE  "auto" (default): run AG-large only when at least 10 GB of
#                memory is available; "0": never; "1": always
#   BENCH_SIDES  comma-separated sides to run (e.g. "ours"; default: all)
#   BENCH_TIMECOX_N  cohort size for timereg::timecox (default 300)
bench_dir <- Sys.getenv("BENCH_DIR", "bench")
out_dir <- Sys.getenv("BENCH_OUT", file.path(bench_dir, "out"))
for (f in c("common.R", "sim.R", "workloads.R")) source(file.path(bench_dir, f))
dir.create(file.path(out_dir, "logs"), recursive = TRUE, showWarnings = FALSE)

workloads <- all_workloads()
only <- Sys.getenv("BENCH_ONLY", "")
if (nzchar(only)) {
  keep <- trimws(strsplit(only, ",")[[1]])
  unknown <- setdiff(keep, names(workloads))
  if (length(unknown)) stop("unknown workload(s): ", paste(unknown, collapse = ", "),
                            "; known: ", paste(names(workloads), collapse = ", "))
  workloads <- workloads[keep]
}

# ---- machine ----------------------------------------------------------------
cpu <- grep("^model name", readLines("/proc/cpuinfo"), value = TRUE)
cpu <- if (length(cpu)) sub("^model name\\s*:\\s*", "", cpu[1]) else "unknown"
blas <- extSoftVersion()[["BLAS"]]
lapack <- La_library()
load_start <- readLines("/proc/loadavg")
header <- c(
  sprintf("R: %s; Mirvola %s", R.version.string, as.character(packageVersion("Mirvola"))),
  sprintf("BLAS: %s", blas),
  sprintf("LAPACK: %s (version %s)", lapack, La_version()),
  sprintf("CPU: %s, %d cores; memory %.1f GB total, %.1f GB available; load %s",
          cpu, parallel::detectCores(),
          as.numeric(sub("[^0-9]*([0-9]+).*", "\\1",
                         grep("^MemTotal", readLines("/proc/meminfo"), value = TRUE))) / 2^20,
          mem_available_bytes() / 2^30, load_start),
  sprintf("Timed runs per side: %d after one warm-up (median wall-clock time reported; CPU time, all threads, in the per-side lines)",
          bench_runs()),
  sprintf("OMP_NUM_THREADS: %s", Sys.getenv("OMP_NUM_THREADS", "(unset)")))
cat(header, sep = "\n")
cat("\n")

# ---- run the children ----------------------------------------------------------
exported <- getNamespaceExports("Mirvola")
large <- Sys.getenv("BENCH_LARGE", "auto")
results <- list()
notes <- character()
for (w in workloads) {
  if (!(w$needs %in% exported)) {
    notes <- c(notes, sprintf("%s skipped: %s is not in the installed package", w$name, w$needs))
    next
  }
  if (w$name == "AG-large" && (large == "0" ||
      (large == "auto" && mem_available_bytes() < 10 * 2^30))) {
    notes <- c(notes, sprintf("%s skipped: BENCH_LARGE=%s, %.1f GB available", w$name, large,
                              mem_available_bytes() / 2^30))
    next
  }
  sides <- names(w$sides)
  only_sides <- Sys.getenv("BENCH_SIDES", "")
  if (nzchar(only_sides)) sides <- intersect(sides, trimws(strsplit(only_sides, ",")[[1]]))
  for (side in sides) {
    out <- file.path(out_dir, sprintf("%s__%s.rds", w$name, side))
    log <- file.path(out_dir, "logs", sprintf("%s__%s.log", w$name, side))
    unlink(out)
    cat(sprintf("%-13s %-10s ... ", w$name, side))
    t0 <- proc.time()[["elapsed"]]
    status <- system2(file.path(R.home("bin"), "Rscript"),
                      c(file.path(bench_dir, "child.R"), w$name, side, out),
                      stdout = log, stderr = log)
    if (status != 0 || !file.exists(out)) {
      cat(sprintf("FAILED (see %s)\n", log))
      notes <- c(notes, sprintf("%s/%s failed: %s", w$name, side,
                                paste(tail(readLines(log), 3), collapse = " | ")))
      next
    }
    r <- readRDS(out)
    results[[w$name]][[side]] <- r
    cat(sprintf("median %s s (%.0f s in all)\n", fmt_s(r$median), proc.time()[["elapsed"]] - t0))
  }
}

# ---- the table ---------------------------------------------------------------
rows <- list()
for (w in workloads) {
  res <- results[[w$name]]
  o <- res$ours
  if (is.null(o)) next
  extra <- o$peak - o$rss_before
  peak_data <- o$inputs + extra
  mem_ratio <- peak_data / o$inputs
  peers <- intersect(names(w$peers), names(res))
  if (!length(peers)) peers <- NA
  first <- TRUE
  for (pr in peers) {
    q <- if (is.na(pr)) NULL else res[[pr]]
    info <- if (is.na(pr)) NULL else w$peers[[pr]]
    # a peer may be compared with our routine on a workload of its own size
    oo <- if (is.null(info$ours)) o else res[[info$ours]]
    if (is.null(oo)) next
    ratio <- if (is.null(q)) NA else oo$median / q$median
    met <- if (is.null(info) || is.na(info$target)) "" else if (ratio <= info$target) "yes" else "NO"
    rows[[length(rows) + 1]] <- data.frame(
      workload = if (first) w$name else "",
      ours_s = oo$median,
      peer = if (is.null(info)) "-" else info$label,
      peer_s = if (is.null(q)) NA else q$median,
      ratio = ratio,
      target = if (is.null(info)) "" else info$target_text,
      met = met,
      inputs_mb = if (first) o$inputs / 2^20 else NA,
      peak_mb = if (first) peak_data / 2^20 else NA,
      peak_ratio = if (first) mem_ratio else NA,
      check = if (is.null(q)) "" else w$compare(oo$summary, q$summary),
      stringsAsFactors = FALSE)
    first <- FALSE
  }
  if (!is.na(w$mem_target)) {
    notes <- c(notes, sprintf("%s memory: peak %.0f MB for %.0f MB of inputs = %.3f x (target <= %.2f x): %s",
                              w$name, peak_data / 2^20, o$inputs / 2^20, mem_ratio,
                              w$mem_target, if (mem_ratio <= w$mem_target) "met" else "MISSED"))
  }
  if (!is.null(w$note) && length(peers) && !is.na(peers[1]))
    notes <- c(notes, sprintf("%s: %s", w$name, w$note(o$summary, res[[peers[1]]]$summary, res)))
}
tab <- if (length(rows)) do.call(rbind, rows) else NULL

lines <- character()
if (!is.null(tab)) {
  show <- data.frame(
    workload = tab$workload,
    `ours (s)` = fmt_s(tab$ours_s),
    peer = tab$peer,
    `peer (s)` = fmt_s(tab$peer_s),
    `ours/peer` = ifelse(is.na(tab$ratio), "-", formatC(tab$ratio, format = "f", digits = 3)),
    target = tab$target,
    met = tab$met,
    `inputs (MB)` = fmt_mb(tab$inputs_mb * 2^20),
    `peak (MB)` = fmt_mb(tab$peak_mb * 2^20),
    `peak/inputs` = ifelse(is.na(tab$peak_ratio), "", formatC(tab$peak_ratio, format = "f", digits = 2)),
    check = tab$check,
    check.names = FALSE, stringsAsFactors = FALSE)
  widths <- pmax(nchar(names(show)), vapply(show, function(x) max(nchar(x), 0L), 0L))
  fmt_row <- function(x) paste(sprintf("%-*s", widths, x), collapse = " | ")
  lines <- c(fmt_row(names(show)),
             paste(vapply(widths, function(k) strrep("-", k), ""), collapse = "-|-"),
             apply(show, 1, fmt_row))
}
detail <- character()
for (nm in names(results)) for (side in names(results[[nm]])) {
  r <- results[[nm]][[side]]
  detail <- c(detail, sprintf(
    "%-13s %-10s median %8.3f s  min %8.3f  max %8.3f  CPU %8.3f s  warm-up %8.3f  (data built in %.1f s)  RSS before %6.0f MB, peak %6.0f MB, inputs %6.0f MB%s",
    nm, side, r$median, min(r$times), max(r$times), r$cpu_median, r$warmup, r$generate,
    r$rss_before / 2^20, r$peak / 2^20, r$inputs / 2^20,
    if (isTRUE(r$hwm_reset)) "" else " (peak not reset: includes data building)"))
}
report <- c("# Mirvola benchmarks", "", header, "",
            "peak = inputs + (VmHWM during the warm-up call - VmRSS just before it)", "",
            lines, "", if (length(notes)) c("Notes:", paste("-", notes), "") else NULL,
            "Per side:", detail,
            sprintf("load average at the end: %s", readLines("/proc/loadavg")))
cat("\n", lines, "", sep = "\n")
if (length(notes)) cat("Notes:", paste("-", notes), "", sep = "\n")
cat("Per side:", detail, sep = "\n")
writeLines(report, file.path(out_dir, "results.md"))
if (!is.null(tab)) utils::write.csv(tab, file.path(out_dir, "results.csv"), row.names = FALSE)
cat(sprintf("\nwritten: %s\n", file.path(out_dir, "results.md")))
