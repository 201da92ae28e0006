#!/usr/bin/env bash
# Runs the test suite and a small fuzz batch (VALGRIND_FUZZ_N calls,
# default 400; 0 skips it) under valgrind memcheck (R -d valgrind) against
# the package installed in .lib/ (built with -g), then summarises the logs:
# all errors, and the errors whose stack passes through the package's own
# code.  Fails when the package's code has an invalid read or write or a
# use of uninitialised values.  R's own reports are shown, not counted.
set -euo pipefail
cd "$(dirname "$0")/.."
OUT=$PWD/.lib/valgrind
mkdir -p "$OUT"
rm -f "$OUT"/memcheck.*.log
# One log per process (%p): the fuzzer's batches run in forked children.
VG="valgrind --tool=memcheck --error-limit=no --track-origins=yes --num-callers=30 \
  --log-file=$OUT/memcheck.%p.log"

echo "valgrind: test suite under memcheck (slow)"
status=0
R_LIBS=$PWD/.lib R -d "$VG" --vanilla --no-echo -f tools/run-tests.R \
  > "$OUT/tests.log" 2>&1 || status=1
tail -n 1 "$OUT/tests.log"
FN=${VALGRIND_FUZZ_N:-400}
if [ "$FN" -gt 0 ]; then
  echo "valgrind: fuzz batch of $FN calls under memcheck"
  R_LIBS=$PWD/.lib R -d "$VG" --vanilla --no-echo -f tools/fuzz.R --args --n="$FN" \
    --seed=11 --timeout=300 --quiet --out="$OUT/fuzz-out" > "$OUT/fuzz.log" 2>&1 || status=1
  sed -n '/^Summary per routine/,/^$/p' "$OUT/fuzz.log"
fi

# Split the log into error records (a header line followed by its stack,
# up to the blank line) and classify them.
Rscript - "$OUT"/memcheck.*.log <<'EOF'
log <- unlist(lapply(commandArgs(TRUE), function(f) c(readLines(f), "")))
log <- sub("^==[0-9]+== ?", "", log)
kinds <- c("Invalid read", "Invalid write", "Invalid free", "Mismatched free",
           "uninitialised", "Syscall param", "overlap", "Source and destination")
start <- grep(paste(kinds, collapse = "|"), log)
blank <- which(log == "")
rec <- lapply(start, function(s) {
  e <- blank[blank > s]
  log[s:(if (length(e)) e[1] - 1 else length(log))]
})
ours <- vapply(rec, function(r) any(grepl("Mirvola\\.so|/src/[A-Za-z0-9_]+\\.(cpp|h)", r)), TRUE)
head1 <- vapply(rec, `[`, "", 1)
cat(sprintf("valgrind: %d error record(s) in all, %d through the package's code\n",
            length(rec), sum(ours)))
summ <- grep("ERROR SUMMARY", log, value = TRUE)
n <- sum(as.numeric(sub("ERROR SUMMARY: ([0-9]+) errors.*", "\\1", summ)))
cat(sprintf("valgrind: %d process log(s), %g error(s) in their ERROR SUMMARY lines\n",
            length(summ), n))
if (length(rec)) {
  tab <- table(ifelse(ours, "package", "R/other"), sub(" of size.*| at .*", "", head1))
  print(tab)
}
if (any(ours)) {
  cat("\nRecords through the package's code:\n")
  for (r in rec[ours][seq_len(min(5, sum(ours)))]) cat(r, sep = "\n", "\n")
  quit(status = 1)
}
EOF
[ "$status" -eq 0 ] || { echo "valgrind: the test suite or the fuzz batch failed under valgrind (see $OUT)"; exit 1; }
echo "valgrind: no invalid access or uninitialised use from the package's code (logs in $OUT)"
