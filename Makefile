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

# Benchmarks against the peers (bench/README.md); results in bench/out/.
.PHONY: bench
bench: install
	@bash bench/deps.sh
	$(RSCRIPT) bench/run.R

# Passes over the at-risk matrix per Newton step, under callgrind.
.PHONY: bench-passes
bench-passes: install
	$(RSCRIPT) bench/passes.R
