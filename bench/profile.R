# Where the time of an in-memory ag_fit goes: an R profile (Rprof) of
#   ag_fit(Surv(start, stop, event) ~ x1 + x2, data, id = id)
# on the cohort of sim_rows() with PROFILE_N subjects (default 2,000,000,
# about 6M rows; PROFILE_TIMES "day" or "continuous").  Prints the elapsed
# and CPU time of the fit and the functions by total and by self time (the
# compiled calls appear under their R names, e.g. rows_ag_fit_cpp).
#   R_LIBS=.lib Rscript bench/profile.R
#   PROFILE_MEM=1 PROFILE_N=1e6 PROFILE_DATA=/tmp/cohort.rds R_LIBS=.lib Rscript bench/profile.R
# With PROFILE_MEM=1, where its memory goes instead: the data frame holds
# the model's columns only (id, start, stop, event, x1, x2); the peak
# resident memory over the RSS before the call (VmHWM, reset before it) of
# the whole call (run first) and the memory its result keeps, then of the
# model frame and rows (rows_frame) and of the fit on them (the compiled
# pass and the fit object), as multiples of the columns' size, and the size
# of each large part of the rows object and of the fit (object.size:
# columns shared with the data count in full).
bench_dir <- Sys.getenv("BENCH_DIR", "bench")
source(file.path(bench_dir, "sim.R"))
source(file.path(bench_dir, "common.R"))
n <- as.numeric(Sys.getenv("PROFILE_N", "2e6"))
mem <- Sys.getenv("PROFILE_MEM", "0") == "1"
# PROFILE_DATA: an .rds file of the cohort, written by a first run and read
# by the next ones (a process that simulated the cohort holds freed memory
# that the fit then reuses, which hides part of its peak)
saved <- Sys.getenv("PROFILE_DATA", "")
if (nzchar(saved) && file.exists(saved)) {
  d <- readRDS(saved)
} else {
  d <- sim_rows(n, 21L, Sys.getenv("PROFILE_TIMES", "day"))
  if (mem) d <- d[c("id", "start", "stop", "event", "x1", "x2")]
  if (nzchar(saved)) saveRDS(d, saved, compress = FALSE)
}
n <- length(unique(d$id))
cols <- sum(vapply(d, function(v) as.numeric(object.size(v)), 0))
cat(sprintf("%s subjects, %s rows, model columns %.0f MB\n", format(n, big.mark = ","),
            format(nrow(d), big.mark = ","), cols / 2^20))
suppressPackageStartupMessages(library(Mirvola))
f <- survival::Surv(start, stop, event) ~ x1 + x2
invisible(ag_fit(f, data = d[seq_len(1000), ], id = id))
invisible(gc())
if (mem) {
  mb <- function(x) x / 2^20
  line <- function(what, peak) cat(sprintf("%-34s peak +%6.0f MB = %.2f x the columns\n", what, mb(peak), peak / cols))
  parts <- function(x, what) for (nm in names(x)) {
    s <- as.numeric(object.size(x[[nm]]))
    if (s > 2^20) cat(sprintf("  %-28s %6.0f MB\n", paste0(what, "$", nm), mb(s)))
  }
  # the whole call first, on a heap holding only the data (memory freed by
  # earlier stages would be reused and hide part of the peak)
  invisible(gc())
  rss0 <- vm_rss()
  reset_hwm()
  st <- system.time(fit <- ag_fit(f, data = d, id = id))
  line("whole ag_fit call", vm_hwm() - rss0)
  invisible(gc())
  line("the fit it returns, kept", vm_rss() - rss0)
  print(st)
  rm(fit)
  invisible(gc())
  rss0 <- vm_rss()
  reset_hwm()
  cl <- quote(ag_fit(formula = f, data = d, id = id))
  fr <- Mirvola:::rows_frame(f, cl, environment(), TRUE, columns = TRUE)
  line("model frame and rows (rows_frame)", vm_hwm() - rss0)
  parts(fr$rows, "rows")
  fit <- Mirvola:::ag_fit_rows(fr, cl, "breslow", mirvola_control(), NULL, "linwei")
  line("and the fit on them", vm_hwm() - rss0)
  rm(fr)
  invisible(gc())
  line("the fit alone, kept", vm_rss() - rss0)
  parts(fit, "fit")
  quit(save = "no")
}
out <- tempfile(fileext = ".out")
Rprof(out, interval = 0.02)
st <- system.time(fit <- ag_fit(f, data = d, id = id))
Rprof(NULL)
print(st)
s <- summaryRprof(out)
print(head(s$by.total, 40))
print(head(s$by.self, 20))
