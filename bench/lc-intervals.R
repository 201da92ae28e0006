# Cost of lc_fit's Efron ties, local-linear fits and bias-corrected
# intervals against the Breslow local-constant fit (run by `make
# bench-lc-intervals`): sim_rows() (bench/sim.R), 50,000 subjects, whole
# days, p = 4, Epanechnikov kernel, half-width 100 days, at BENCH_LC_TIMES
# fitted times (default 20, spread over follow-up; the cost of every fit
# grows linearly with their number; "all": every event time, lc_fit's
# default), BENCH_LC_REPS timed runs each (default 3; the least time is
# kept, the steadier figure on a shared machine) after a warm-up on 5,000
# subjects.  BENCH_LC_N sets the subjects; BENCH_LC_CORRECTED=0 leaves out
# the bias-corrected fits.  Writes bench/out/lc-intervals.md (with "all":
# bench/out/lc-intervals-all.md).
suppressPackageStartupMessages(library(Mirvola))
source("bench/sim.R")
n <- as.numeric(Sys.getenv("BENCH_LC_N", "50000"))
times_arg <- Sys.getenv("BENCH_LC_TIMES", "20")
all_times <- identical(times_arg, "all")
reps <- as.integer(Sys.getenv("BENCH_LC_REPS", "3"))
f <- Surv(start, stop, event) ~ x1 + x2 + x3 + x4
d <- sim_rows(n, 21L, "day")
et <- sort(unique(d$stop[d$event > 0]))
at <- if (all_times) et else et[unique(round(seq(1, length(et), length.out = as.integer(times_arg))))]
cases <- list(
  list(label = "Breslow, local-constant, plain (reference)", ties = "breslow", degree = 0, interval = "plain"),
  list(label = "Efron, local-constant, plain", ties = "efron", degree = 0, interval = "plain"),
  list(label = "Efron, local-linear at the edges, plain", ties = "efron", degree = 1, interval = "plain"),
  list(label = "Breslow, bias-corrected", ties = "breslow", degree = 0, interval = "bias-corrected"),
  list(label = "Efron, bias-corrected", ties = "efron", degree = 0, interval = "bias-corrected"))
if (Sys.getenv("BENCH_LC_CORRECTED", "1") == "0")
  cases <- Filter(function(cs) cs$interval == "plain", cases)
fit_case <- function(cs, data, at) suppressWarnings(lc_fit(f, data = data, id = id, bandwidth = 100,
                                                           ties = cs$ties, degree = cs$degree,
                                                           interval = cs$interval, at = at))
small <- d[d$id <= 5000, ]
invisible(lapply(cases, fit_case, data = small, at = stats::median(small$stop[small$event > 0])))
# elapsed and CPU time (user + system: on a shared machine the steadier)
secs <- vapply(cases, function(cs) {
  tms <- vapply(seq_len(reps), function(i) {
    gc()
    tm <- system.time(fit_case(cs, d, if (!all_times) at))
    c(elapsed = tm[["elapsed"]], cpu = tm[["user.self"]] + tm[["sys.self"]])
  }, c(elapsed = 0, cpu = 0))
  apply(tms, 1, min)
}, c(elapsed = 0, cpu = 0))
tab <- data.frame(fit = vapply(cases, `[[`, "", "label"), elapsed = sprintf("%.2f", secs["elapsed", ]),
                  cpu = sprintf("%.2f", secs["cpu", ]), ratio = sprintf("%.2f", secs["cpu", ] / secs["cpu", 1]),
                  elapsed_ratio = sprintf("%.2f", secs["elapsed", ] / secs["elapsed", 1]))
out <- c("# lc_fit: cost of Efron's ties, local-linear edges and bias-corrected intervals", "",
         sprintf("%s subjects, %d rows, %d event times; Epanechnikov half-width 100 days; %d fitted times; %d threads (option mirvola.threads); seconds elapsed and of CPU, the least of %d runs; ratio of CPU time to the first row's (target <= 2), and of elapsed time.",
                 format(n, big.mark = ","), nrow(d), length(et), length(at), Mirvola:::rows_threads(), reps), "",
         "| fit | elapsed | cpu | ratio | elapsed ratio |", "| --- | --- | --- | --- | --- |",
         sprintf("| %s | %s | %s | %s | %s |", tab$fit, tab$elapsed, tab$cpu, tab$ratio, tab$elapsed_ratio))
dir.create("bench/out", showWarnings = FALSE, recursive = TRUE)
writeLines(out, if (all_times) "bench/out/lc-intervals-all.md" else "bench/out/lc-intervals.md")
cat(out, sep = "\n")
