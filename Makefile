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

# Robustness: fuzzing of the registered routines, sanitizer and valgrind
# runs.  FUZZ_N and FUZZ_SEED set the size and seed of `make fuzz`; the
# address-space limit turns absurd allocation requests into R errors
# instead of memory pressure on the machine.
FUZZ_N    ?= 20000
FUZZ_SEED ?= 1
FUZZ_OUT  ?= $(CURDIR)/fuzz-out
ASLIMIT   := ulimit -v 4000000

.PHONY: fuzz fuzz-ci sanitize valgrind

fuzz: install
	$(ASLIMIT) && $(RSCRIPT) tools/fuzz.R --n=$(FUZZ_N) --seed=$(FUZZ_SEED) --out=$(FUZZ_OUT)

fuzz-ci: install
	$(ASLIMIT) && $(RSCRIPT) tools/fuzz.R --n=3000 --seed=20240601 --out=$(FUZZ_OUT) --quiet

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

# Passes over the at-risk matrix per Newton step, under callgrind.
.PHONY: bench-passes
bench-passes: install
	$(RSCRIPT) bench/passes.R

# Calibration study of the time-varying fits (bench/calibrate.R): coverage,
# size and power; table in bench/out/calibrate.md.  CAL_REPS, CAL_NULL,
# CAL_ALT, CAL_B and CAL_CORES set its size.
.PHONY: calibrate
calibrate: install
	nice $(RSCRIPT) bench/calibrate.R
