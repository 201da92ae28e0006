# Everyday targets.  Every target that needs the package installs the
# system packages it needs (Debian) and the package itself into .lib/.
LIB    := $(CURDIR)/.lib
RSCRIPT = R_LIBS=$(LIB) Rscript

.PHONY: deps install demo test clean

deps:
	@bash tools/deps.sh

install: deps
	@mkdir -p $(LIB)
	@R CMD INSTALL --no-test-load --library=$(LIB) . > $(LIB)/install.log 2>&1 || \
	  { cat $(LIB)/install.log; exit 1; }

demo: install
	$(RSCRIPT) inst/demo/demo.R

test: install
	$(RSCRIPT) tools/run-tests.R

clean:
	rm -rf $(LIB) src/*.o src/*.so

# Robustness: fuzzing of the registered routines and of the fitting
# interface, sanitizer and valgrind runs.  FUZZ_N and FUZZ_SEED set the size
# and seed of `make fuzz`, IFUZZ_N of `make fuzz-interface`; IFUZZ_FLAGS=--extra
# adds the interface fuzzer's kinds of cases that are known to fail.  No
# address-space limit: the routines refuse absurd sizes before allocating,
# and the fuzzer fails a call whose peak memory exceeds its data.
FUZZ_N    ?= 20000
FUZZ_SEED ?= 1
FUZZ_OUT  ?= $(CURDIR)/fuzz-out
IFUZZ_N   ?= 5000
IFUZZ_FLAGS ?=

.PHONY: fuzz fuzz-ci fuzz-interface fuzz-interface-ci sanitize valgrind

fuzz: install
	$(RSCRIPT) tools/fuzz.R --n=$(FUZZ_N) --seed=$(FUZZ_SEED) --out=$(FUZZ_OUT)

fuzz-ci: install
	$(RSCRIPT) tools/fuzz.R --n=3000 --seed=20240601 --out=$(FUZZ_OUT) --quiet

fuzz-interface: install
	$(RSCRIPT) tools/fuzz-interface.R --n=$(IFUZZ_N) --seed=$(FUZZ_SEED) --out=$(FUZZ_OUT)-interface $(IFUZZ_FLAGS)

fuzz-interface-ci: install
	$(RSCRIPT) tools/fuzz-interface.R --n=400 --seed=20240601 --out=$(FUZZ_OUT)-interface --quiet

sanitize: deps
	@bash tools/sanitize.sh

valgrind: install
	@bash tools/valgrind.sh

# Regenerates the Rcpp glue, NAMESPACE and man/ from the sources: the
# package is installed into .lib/ first and roxygen reads the installed copy;
# then it is installed again with the new NAMESPACE.
.PHONY: document check
document: deps
	Rscript -e 'Rcpp::compileAttributes()'
	@$(MAKE) --no-print-directory install
	$(RSCRIPT) -e 'roxygen2::roxygenise(load_code = roxygen2::load_installed)'
	@$(MAKE) --no-print-directory install

# R CMD check of the built package, without the PDF manual: 0 errors and
# 0 warnings, or the target fails.
check: deps
	@bash tools/check.sh

# Benchmarks against the peers (bench/README.md); results in bench/out/.
.PHONY: bench
bench: install
	@bash bench/deps.sh
	$(RSCRIPT) bench/run.R
	$(RSCRIPT) bench/chunks.R

# Fits of data in chunks on the workers of a future plan (bench/README.md).
.PHONY: bench-chunks
bench-chunks: install
	$(RSCRIPT) bench/chunks.R

# Cost of lc_fit's Efron ties, local-linear edges and bias-corrected
# intervals against its Breslow local-constant fit (bench/lc-intervals.R).
.PHONY: bench-lc-intervals
bench-lc-intervals: install
	$(RSCRIPT) bench/lc-intervals.R

# Our routines against an earlier build (BENCH_BASE, a git ref; default
# main), side by side in one run: the earlier build is installed into
# .lib-base/ from `git archive`.  BENCH_SCALE, BENCH_RUNS, BENCH_ONLY apply.
BENCH_BASE ?= main
.PHONY: bench-baseline
bench-baseline: install
	@rm -rf $(CURDIR)/.base-src && mkdir -p $(CURDIR)/.base-src $(CURDIR)/.lib-base
	@git archive $(BENCH_BASE) | tar -x -C $(CURDIR)/.base-src
	@R CMD INSTALL --no-test-load --library=$(CURDIR)/.lib-base $(CURDIR)/.base-src \
	  > $(CURDIR)/.lib-base/install.log 2>&1 || { cat $(CURDIR)/.lib-base/install.log; exit 1; }
	BENCH_BASELINE_LIB=$(CURDIR)/.lib-base BENCH_SIDES=ours $(RSCRIPT) bench/run.R

# Passes over the at-risk matrix per Newton step, under callgrind.
.PHONY: bench-passes
bench-passes: install
	$(RSCRIPT) bench/passes.R

# Calibration study of the two-component fit: bias, standard errors and
# coverage against the truth of the simulator, for constant and
# time-varying coefficients (tools/calibrate-s2.R lists the S2CAL_*
# settings: replicates, sizes, grids, SE types, bootstrap refits,
# S2CAL_WORKERS future workers).  Tables in calibrate-s2-out/; the
# time-varying study keeps each replicate in a file of its own, so a rerun
# resumes where a stopped one ended.
.PHONY: calibrate-s2
calibrate-s2: install
	OMP_NUM_THREADS=1 nice -n 10 $(RSCRIPT) tools/calibrate-s2.R

# Timing of the continuous-time two-component fits at 16,000 subjects:
# time-varying against constant coefficients, with and without their
# stacked sandwiches, and one bootstrap refit of each (bench/s2-continuous.R).
.PHONY: bench-s2
bench-s2: install
	OMP_NUM_THREADS=1 $(RSCRIPT) bench/s2-continuous.R 16000 0.5 3

# Calibration study of the shared gamma frailty fit (tools/calibrate-frailty.R):
# bias, SE / MC SD and coverage for beta and theta; FRCAL_REPS replicates
# (200) of FRCAL_N subjects (1000).  Tables in calibrate-frailty-out/.
.PHONY: calibrate-frailty
calibrate-frailty: install
	OMP_NUM_THREADS=1 nice -n 10 $(RSCRIPT) tools/calibrate-frailty.R

# Simulation study of mcf(): coverage of the robust limits and size of the
# robust group test (tools/sim-mcf.R); SIM_REPS replicates.
SIM_REPS ?= 500
.PHONY: sim-mcf
sim-mcf: install
	R_LIBS=$(LIB) nice Rscript tools/sim-mcf.R --reps=$(SIM_REPS)

# Post-fit methods against survival's on simulated rows (bench/postfit.R).
.PHONY: bench-postfit
bench-postfit: install
	R_LIBS=$(LIB) nice Rscript bench/postfit.R

# Calibration study of the time-varying fits (bench/calibrate.R): coverage,
# size and power; tables in bench/out/calibrate.md and calibrate-ties.md.
# CAL_REPS, CAL_NULL, CAL_ALT, CAL_B and CAL_CORES set its size; the head
# of bench/calibrate.R lists the other settings (time scales, half-widths,
# parts, the cache of replicates).
.PHONY: calibrate
calibrate: install
	nice $(RSCRIPT) bench/calibrate.R

# Calibration study of mean_fit (bench/calibrate-meanfit.R): bias and
# coverage of the coefficients and the baseline mean; table in
# bench/out/calibrate-meanfit.md.  CAL_REPS, CAL_N and CAL_CORES set its size.
.PHONY: calibrate-meanfit
calibrate-meanfit: install
	nice -n 10 $(RSCRIPT) bench/calibrate-meanfit.R

# ag_fit beside survival::coxph on the conventions of fits of
# counting-process rows (weights, offsets, anova, safe prediction, timefix,
# aliased columns, strata interactions, null models, status coding,
# clusters, WLW data, survfit, residuals, tt() terms): what ag_fit does and
# the largest difference from coxph, one line per case.
.PHONY: compare-coxph
compare-coxph: install
	$(RSCRIPT) tools/coxph-compare.R
