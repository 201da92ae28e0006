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
