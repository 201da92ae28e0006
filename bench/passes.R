# Passes over the at-risk matrix per Newton step of the AG estimator,
# counted under callgrind's cache simulation:  Rscript bench/passes.R
#
# A cohort of 20,000 subjects x 200 points (Y: 32 MB) is built natively and
# saved; a second R process under callgrind, with a last-level cache of
# 4 MB (so Y never stays cached from one pass to the next) and collection
# only inside AGcoh, makes one getAG1coh call.  Then
#   passes per step = LL read misses x 64 bytes / bytes of Y / Newton steps,
# the steps being those of the fit plus the one-step evaluation.  The
# misses on X and the n-vectors (about 1 MB each) are in the count too, so
# the figure slightly overstates the passes over Y.  Misses are also split
# by function, which shows where the passes come from.
if (!nzchar(Sys.which("valgrind")) || !nzchar(Sys.which("callgrind_annotate")))
  stop("valgrind is needed (apt-get install valgrind)")
bench_dir <- Sys.getenv("BENCH_DIR", "bench")
out_dir <- Sys.getenv("BENCH_OUT", file.path(bench_dir, "out"))
source(file.path(bench_dir, "sim.R"))
dir.create(out_dir, showWarnings = FALSE, recursive = TRUE)
n <- 20000L
nT <- 200L
data_file <- file.path(out_dir, "passes-data.rds")
call_file <- file.path(out_dir, "passes-call.R")
cg_file <- file.path(out_dir, "passes.callgrind")

d <- cohort_dense(sim_cohort(n, nT, 5L, seed = 5L))
saveRDS(d, data_file, compress = FALSE)
y_bytes <- 8 * nT * n

writeLines(c(
  sprintf('d <- readRDS("%s")', data_file),
  sprintf('r <- Mirvola::getAG1coh(rep(0, 5), d$Xsub, d$X, matrix(0, 0, 0), d$Y, 0, 25L, 1e-9, %dL, 1L, %dL, d$dNsub)', nT, n),
  'cat("STEPS", r[[7]], "\\n")'), call_file)

vg <- paste("valgrind --tool=callgrind --cache-sim=yes --LL=4194304,16,64",
            "--toggle-collect=AGcoh*", sprintf("--callgrind-out-file=%s", cg_file))
out <- system2(file.path(R.home("bin"), "R"),
               c("-d", shQuote(vg), "--vanilla", "--slave", "-f", call_file),
               stdout = TRUE, stderr = TRUE)
steps <- as.integer(sub("STEPS ", "", grep("^STEPS", out, value = TRUE)))
if (!length(steps)) stop("callgrind run failed:\n", paste(tail(out, 20), collapse = "\n"))
steps <- steps + 1L  # the one-step evaluation at the estimate

ann <- system2("callgrind_annotate", c("--inclusive=no", "--show-percs=no", cg_file), stdout = TRUE)
ev_line <- grep("^Events shown:", ann, value = TRUE)[1]
events <- strsplit(sub("^Events shown:\\s*", "", ev_line), "\\s+")[[1]]
k <- match("DLmr", events)
num <- function(s) suppressWarnings(as.numeric(gsub(",", "", s)))
tot_line <- grep("PROGRAM TOTALS", ann, value = TRUE)[1]
total <- num(strsplit(trimws(tot_line), "\\s+")[[1]][k])
passes <- total * 64 / y_bytes / steps
cat(sprintf("Y: %d x %d (%.0f MB); Newton steps: %d (fit) + 1 (evaluation)\n",
            nT, n, y_bytes / 2^20, steps - 1L))
cat(sprintf("LL read misses inside AGcoh: %.0f = %.2f passes over Y per Newton step\n",
            total, passes))
cat("by function (passes over Y per step):\n")
start <- grep("file:function", ann)[1] + 2L
stop_at <- start - 1L + which(!nzchar(trimws(ann[start:length(ann)])))[1] - 1L
for (l in ann[start:stop_at]) {
  f <- strsplit(trimws(l), "\\s+")[[1]]
  if (length(f) <= length(events)) next
  v <- num(f[k])
  if (is.na(v) || v * 64 / y_bytes / steps < 0.05) next
  cat(sprintf("  %5.2f  %s\n", v * 64 / y_bytes / steps,
              substr(paste(f[-seq_along(events)], collapse = " "), 1, 90)))
}
