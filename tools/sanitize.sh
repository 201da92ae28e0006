#!/usr/bin/env bash
# Builds the package with AddressSanitizer and UndefinedBehaviorSanitizer
# (float-to-int overflow included) into .lib-san/, then runs the test suite
# and a fuzz batch in R with the ASan runtime preloaded.  Any sanitizer
# report fails the run: UBSan does not recover, ASan halts, and every
# report is also written under .lib-san/reports/, which must stay empty.
#
# SAN_FUZZ_N (default 3000) and SAN_FUZZ_SEED set the fuzz batch.
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT=$PWD
LIB=$ROOT/.lib-san
REPORTS=$LIB/reports
mkdir -p "$LIB"
rm -rf "$REPORTS"
mkdir -p "$REPORTS"

SAN="-fsanitize=address,undefined,float-cast-overflow"
FLAGS="-g -O1 $SAN -fno-sanitize-recover=undefined,float-cast-overflow -fno-omit-frame-pointer"

# Build from a copy of the sources, so no sanitized object file is left in
# src/ for the ordinary build to pick up.
BUILD=$(mktemp -d)
trap 'rm -rf "$BUILD"' EXIT
mkdir "$BUILD/Mirvola"
tar --exclude=./.git --exclude=./.lib --exclude=./.lib-san --exclude=./fuzz-out -cf - . |
  tar -xf - -C "$BUILD/Mirvola"
rm -f "$BUILD"/Mirvola/src/*.o "$BUILD"/Mirvola/src/*.so
cat > "$BUILD/Makevars" <<EOF
CXXFLAGS = $FLAGS
CXX11FLAGS = $FLAGS
CXX14FLAGS = $FLAGS
CXX17FLAGS = $FLAGS
LDFLAGS = $SAN
EOF
echo "sanitize: building with $SAN"
R_MAKEVARS_USER="$BUILD/Makevars" R CMD INSTALL --no-test-load --library="$LIB" \
  "$BUILD/Mirvola" > "$LIB/install.log" 2>&1 || { cat "$LIB/install.log"; exit 1; }

# R installs its own SIGSEGV handler (C stack overflow detection); ASan
# must let it.  Leak detection is off: R frees little at exit.  Absurd
# allocation requests return NULL (the matrix library then raises its
# out-of-memory error) instead of reserving the machine's memory.
export LD_PRELOAD
LD_PRELOAD=$(gcc -print-file-name=libasan.so)
export ASAN_OPTIONS="detect_leaks=0:allow_user_segv_handler=1:allocator_may_return_null=1:max_allocation_size_mb=2048:detect_odr_violation=0:log_path=$REPORTS/asan"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1:log_path=$REPORTS/ubsan"
export R_LIBS=$LIB

status=0
echo "sanitize: test suite"
Rscript tools/run-tests.R > "$LIB/tests.log" 2>&1 || status=1
tail -n 1 "$LIB/tests.log"
echo "sanitize: fuzz batch"
# Under ASan a call's peak resident set can grow by tens of MB that the call
# does not allocate (the sanitizer's allocator and shadow memory: 58 MB for
# a call that fails on its first argument, whose ordinary build peaks at
# 3 MB), so the memory check allows 128 MB here, against 32 in the ordinary
# fuzz run.
Rscript tools/fuzz.R --n="${SAN_FUZZ_N:-3000}" --seed="${SAN_FUZZ_SEED:-7}" \
  --out="$LIB/fuzz-out" --timeout=60 --quiet --asan --mem_slack=128 > "$LIB/fuzz.log" 2>&1 || status=1
sed -n '/^Summary per routine/,/^$/p' "$LIB/fuzz.log"
unset LD_PRELOAD

# Reports go to the files under $REPORTS or, for UBSan in this set-up, to
# the logs: count both.  ASan's "failed to allocate" warnings (an absurd
# request refused, then reported by the matrix library as out of memory)
# are not reports.
PATTERN='runtime error:|ERROR: AddressSanitizer|ERROR: LeakSanitizer'
nrep=$(cat "$LIB/tests.log" "$LIB/fuzz.log" /dev/null $(find "$REPORTS" -type f) |
  grep -Ec "$PATTERN" || true)
if [ "$nrep" -gt 0 ]; then
  echo "sanitize: $nrep sanitizer report(s); distinct sites:"
  cat "$LIB/tests.log" "$LIB/fuzz.log" /dev/null $(find "$REPORTS" -type f) |
    grep -E -A 6 "$PATTERN" | grep -E "$PATTERN|/src/[a-z_0-9]+\.cpp" |
    sed -E 's/^ *#[0-9]+ 0x[0-9a-f]+ in //; s/^==[0-9]+==//' | sort | uniq -c | sort -rn | head -n 40
  status=1
fi
[ "$status" -eq 0 ] || { echo "sanitize: FAILED (logs in $LIB)"; exit 1; }
echo "sanitize: 0 sanitizer reports (test suite and fuzz batch)"
