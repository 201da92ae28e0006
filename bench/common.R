# Timing and memory helpers shared by the benchmark driver and its children.

# Resident set size and its high-water mark of this process, in bytes, from
# /proc/self/status (Linux).
proc_status_bytes <- function(field) {
  st <- readLines("/proc/self/status")
  line <- grep(paste0("^", field, ":"), st, value = TRUE)
  if (!length(line)) return(NA_real_)
  as.numeric(sub("^[^0-9]*([0-9]+).*$", "\\1", line)) * 1024
}
vm_rss <- function() proc_status_bytes("VmRSS")
vm_hwm <- function() proc_status_bytes("VmHWM")

# Resets VmHWM to the current RSS (Linux >= 4.0: "5" to clear_refs).
# Returns FALSE when the kernel does not allow it.
reset_hwm <- function() {
  ok <- tryCatch({
    cat("5", file = "/proc/self/clear_refs")
    TRUE
  }, error = function(e) FALSE, warning = function(w) FALSE)
  ok
}

# Bytes of the R objects in `x` (a list), counted once each.
inputs_bytes <- function(x) sum(vapply(x, function(o) as.numeric(utils::object.size(o)), 0))

# Wall-clock time of a call, and the CPU time (user + system, all threads)
# it used.
elapsed <- function(expr_fn) {
  t0 <- proc.time()
  res <- expr_fn()
  d <- proc.time() - t0
  list(time = d[["elapsed"]], cpu = d[["user.self"]] + d[["sys.self"]], value = res)
}

# Number of timed runs: BENCH_RUNS (default 5; smaller values for quick runs).
bench_runs <- function() {
  r <- suppressWarnings(as.integer(Sys.getenv("BENCH_RUNS", "5")))
  if (is.na(r) || r < 1) 5L else r
}

mem_available_bytes <- function() {
  l <- grep("^MemAvailable:", readLines("/proc/meminfo"), value = TRUE)
  as.numeric(sub("^[^0-9]*([0-9]+).*$", "\\1", l)) * 1024
}

# Largest relative difference between two numeric objects, elementwise,
# relative to the larger magnitude (with a floor so that zeros compare).
max_rel_diff <- function(a, b, floor = 1e-12) {
  a <- as.numeric(unlist(a)); b <- as.numeric(unlist(b))
  if (length(a) != length(b)) return(NA_real_)
  both_na <- is.na(a) & is.na(b)
  a <- a[!both_na]; b <- b[!both_na]
  if (!length(a)) return(0)
  max(abs(a - b) / pmax(abs(a), abs(b), floor))
}

fmt_s <- function(x) ifelse(is.na(x), "-", formatC(x, format = "f", digits = 3))
fmt_mb <- function(x) ifelse(is.na(x), "-", formatC(x / 2^20, format = "f", digits = 0))
