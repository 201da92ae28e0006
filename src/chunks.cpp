// Buckets of subject ids for the check that every chunk of a fit holds
// whole subjects (R/chunks.R): the main session gathers the ids of one
// bucket at a time.
#include "mirvola.h"

// FNV-1a hash of `len` bytes, continuing from `h`.
static std::uint64_t fnv1a(const unsigned char* s, std::size_t len, std::uint64_t h) {
  for (std::size_t i = 0; i < len; ++i) {
    h ^= s[i];
    h *= 1099511628211ULL;
  }
  return h;
}

// Bucket 1..B of each id: FNV-1a of the id's bytes, modulo B.
//   ids: a double vector (numeric ids: equal values, equal buckets; -0 is 0)
//   or a character vector (the bytes of each string; NA is one bucket);
//   B >= 1.  Returns an integer vector of the length of ids.
// [[Rcpp::export]]
Rcpp::IntegerVector id_buckets_cpp(SEXP ids, int B) {
  if (B < 1) arg_error("id buckets: B must be at least 1");
  const std::uint64_t basis = 14695981039346656037ULL;
  const R_xlen_t n = XLENGTH(ids);
  Rcpp::IntegerVector out(n);
  if (TYPEOF(ids) == REALSXP) {
    const double* x = REAL(ids);
    for (R_xlen_t i = 0; i < n; ++i) {
      double v = x[i] == 0.0 ? 0.0 : x[i];
      std::uint64_t h = fnv1a(reinterpret_cast<const unsigned char*>(&v), sizeof v, basis);
      out[i] = static_cast<int>(h % static_cast<std::uint64_t>(B)) + 1;
    }
  } else if (TYPEOF(ids) == STRSXP) {
    for (R_xlen_t i = 0; i < n; ++i) {
      SEXP s = STRING_ELT(ids, i);
      std::uint64_t h = s == NA_STRING ? basis
        : fnv1a(reinterpret_cast<const unsigned char*>(CHAR(s)), (std::size_t)LENGTH(s), basis);
      out[i] = static_cast<int>(h % static_cast<std::uint64_t>(B)) + 1;
    }
  } else {
    arg_error("id buckets: ids must be a double or character vector");
  }
  return out;
}
