// Shared declarations of the Mirvola library: the estimator result records,
// the module-level records, the two Newton estimators and the small checked
// conversions every routine uses.
//
// Notation used throughout the sources: n subjects (or at-risk rows), p
// coefficients, T grid time points.  Y(t, i) is the at-risk weight of row i
// at time t, w_i = exp(x_i' beta),
//   S0(t) = sum_i Y(t,i) w_i,   S1(t) = sum_i Y(t,i) w_i x_i,
//   S2(t) = sum_i Y(t,i) w_i x_i x_i'.
// Grid points are 0-based inside the library; points coming from R are
// 1-based.
#ifndef MIRVOLA_H
#define MIRVOLA_H

#include <RcppArmadillo.h>
#include <cmath>
#include <cstdint>
#include <limits>
#include <stdexcept>
#include <string>

// Result of AGcoh: everything but beta is evaluated at the iterate at the
// start of the last Newton step; beta is the midpoint of the last two
// iterates; m counts the steps taken.
struct AGreturn {
  arma::mat Hinv;  // p x p, pseudo-inverse of the Hessian (tolerance 1e-8)
  arma::mat S1;    // T x p
  arma::vec beta;  // p
  arma::vec U;     // p, score
  arma::vec S0;    // T, without s0shift
  int m = 0;       // Newton steps taken
};

// Result of AGcoha: the same fields, kernel-weighted score and Hessian
// (pseudo-inverse tolerance 1e-4), no step count.
struct LCreturn {
  arma::mat Hinv;
  arma::mat S1;
  arma::vec beta;
  arma::vec U;
  arma::vec S0;
};

// Module-level records.  AGcoh/AGcoha write the *v records at the end of
// every call and return a copy; each routine assigns the copies to its own
// *va records and reads them back from there.  They make the routines
// non-reentrant: R calls them one at a time on its own thread.
extern AGreturn AGreturnv, AGreturnva, AGreturnva1, AGreturnva2;
extern LCreturn LCreturnv, LCreturnva, LCreturnva1, LCreturnva2;

// ---- failures -----------------------------------------------------------
// Errors are thrown with the types the matrix library uses for its own
// errors (std::out_of_range for bounds, std::logic_error for sizes), so R
// sees the same condition classes whichever of the two raised it.

// Throws the matrix library's bounds error text, e.g.
// "Mat::operator(): index out of bounds".
[[noreturn]] void index_error(const char* what = "Mat::operator(): index out of bounds");

// Throws the matrix library's size error text for a binary operation:
// "<op>: incompatible matrix dimensions: <r1>x<c1> and <r2>x<c2>".
[[noreturn]] void size_error(const char* op, arma::uword r1, arma::uword c1,
                             arma::uword r2, arma::uword c2);

// Throws a plain R-level error with the given message.
[[noreturn]] void arg_error(const std::string& msg);

// A 0-based position held in a double (already shifted), truncated toward
// zero.  Returns it when it lies in [0, n); otherwise (NaN, infinite, out of
// range) throws the bounds error `what`.  Never converts an out-of-range
// double to int.
inline arma::uword checked_pos(double pos, arma::uword n,
                               const char* what = "Mat::operator(): index out of bounds") {
  // pos > -1 keeps truncation toward zero: -0.5 truncates to 0.
  if (!(pos > -1.0) || !(pos < static_cast<double>(n))) index_error(what);
  return static_cast<arma::uword>(std::trunc(pos) < 0 ? 0.0 : std::trunc(pos));
}

// A double truncated toward zero to a 32-bit int when it is representable;
// `ok` says whether it was (false for NaN, infinities and values outside
// the int range).
inline int trunc_to_int(double v, bool& ok) {
  ok = (v > -2147483649.0) && (v < 2147483648.0);
  return ok ? static_cast<int>(v) : 0;
}

// K - 1 for the small-sample factor K / (K - 1), formed as an integer and
// then converted (64-bit, so that an NA integer does not overflow).
inline double clusters_minus_one(int nClus) {
  return static_cast<double>(static_cast<std::int64_t>(nClus) - 1);
}

// ---- estimators -----------------------------------------------------------

// Newton-Raphson for the Andersen-Gill log partial likelihood (Breslow ties).
//   beta0 p, X n x p, Y T x n, dN T, Xobs p x 1 (covariate total of the
//   events), nTime: leading rows of Y entering the S2 term of the Hessian.
// Writes AGreturnv and returns a copy.  Prints the non-convergence notice
// when the step cap (> 2) is reached.
AGreturn AGcoh(const arma::vec& beta0, const arma::mat& X, const arma::mat& Y,
               const arma::vec& dN, const arma::mat& Xobs, double s0shift,
               int maxit, double tol, int nTime);

#endif
