# One side of one workload, in a process of its own so that its peak memory
# is its own:  Rscript bench/child.R WORKLOAD SIDE OUTFILE
# Builds the inputs (not timed), loads the package, makes a warm-up call
# during which the peak resident memory is taken (VmHWM, reset just before
# the call), then times BENCH_RUNS further calls, each after a gc(), and
# saves the figures as an .rds file.
args <- commandArgs(trailingOnly = TRUE)
stopifnot(length(args) == 3)
bench_dir <- Sys.getenv("BENCH_DIR", "bench")
out_dir <- Sys.getenv("BENCH_OUT", file.path(bench_dir, "out"))
for (f in c("common.R", "sim.R", "workloads.R")) source(file.path(bench_dir, f))

w <- all_workloads()[[args[1]]]
prepare <- w$sides[[args[2]]]
# a workload may cap its timed runs (large cohorts: one run)
runs <- min(bench_runs(), if (is.null(w$runs)) Inf else w$runs)

gen <- elapsed(prepare)
prep <- gen$value
# Load the package (and with it Rcpp, RcppArmadillo and the BLAS) before
# the measured call, so that loading its namespace, about 150 MB of
# resident memory, does not count as memory of the call.
invisible(loadNamespace("Mirvola"))
invisible(gc()); invisible(gc())
rss_before <- vm_rss()
hwm_reset <- reset_hwm()
warm <- elapsed(prep$run)
peak <- vm_hwm()
summary <- prep$summary(warm$value)
warm$value <- NULL

times <- cpu <- numeric(runs)
for (k in seq_len(runs)) {
  invisible(gc())
  e <- elapsed(function() { prep$run(); NULL })
  times[k] <- e$time
  cpu[k] <- e$cpu
}

saveRDS(list(workload = args[1], side = args[2], runs = runs, times = times,
             median = median(times), cpu = cpu, cpu_median = median(cpu), warmup = warm$time, generate = gen$time,
             rss_before = rss_before, peak = peak, hwm_reset = hwm_reset,
             inputs = inputs_bytes(prep$inputs), summary = summary),
        args[3])
