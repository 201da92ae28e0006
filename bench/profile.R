# Where the time of an in-memory ag_fit goes: an R profile (Rprof) of
#   ag_fit(Surv(start, stop, event) ~ x1 + x2, data, id = id)
# on the cohort of sim_rows() with PROFILE_N subjects (default 2,000,000,
# about 6M rows; PROFILE_TIMES "day" or "continuous").  Prints the elapsed
# and CPU time of the fit and the functions by total and by self time (the
# compiled calls appear under their R names, e.g. rows_ag_fit_cpp).
#   R_LIBS=.lib Rscript bench/profile.R
bench_dir <- Sys.getenv("BENCH_DIR", "bench")
source(file.path(bench_dir, "sim.R"))
n <- as.numeric(Sys.getenv("PROFILE_N", "2e6"))
d <- sim_rows(n, 21L, Sys.getenv("PROFILE_TIMES", "day"))
cat(sprintf("%s subjects, %s rows\n", format(n, big.mark = ","), format(nrow(d), big.mark = ",")))
suppressPackageStartupMessages(library(Mirvola))
f <- survival::Surv(start, stop, event) ~ x1 + x2
invisible(ag_fit(f, data = d[seq_len(1000), ], id = id))
invisible(gc())
out <- tempfile(fileext = ".out")
Rprof(out, interval = 0.02)
st <- system.time(fit <- ag_fit(f, data = d, id = id))
Rprof(NULL)
print(st)
s <- summaryRprof(out)
print(head(s$by.total, 40))
print(head(s$by.self, 20))
