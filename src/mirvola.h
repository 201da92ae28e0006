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
#include <atomic>
#include <cmath>
#include <cstdint>
#include <exception>
#include <limits>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <string>

// The inner loops of the local-polynomial fits compiled twice on x86-64
// Linux with GCC: for AVX2 with FMA and for the baseline, the loader
// choosing by the processor (function multi-versioning).  Sums then
// differ between the two in the last bits.
#if defined(__GNUC__) && !defined(__clang__) && defined(__x86_64__) && defined(__linux__) && \
    !defined(MIRVOLA_NO_CLONES)
#define MIRVOLA_SIMD_CLONES __attribute__((target_clones("arch=x86-64-v3", "default")))
#else
#define MIRVOLA_SIMD_CLONES
#endif
// their helpers are inlined into each version
#if defined(__GNUC__)
#define MIRVOLA_INLINE __attribute__((always_inline)) inline
#else
#define MIRVOLA_INLINE inline
#endif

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

// Result of local_fit: the same fields, kernel-weighted score and Hessian
// (pseudo-inverse tolerance 1e-4), no step count.
struct LCreturn {
  arma::mat Hinv;
  arma::mat S1;
  arma::vec beta;
  arma::vec U;
  arma::vec S0;
};

// Module-level records.  AGcoh/local_fit write the *v records at the end of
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
// zero.  Returns it when the truncated value lies in [0, n); otherwise (NaN,
// infinite, out of range) throws the bounds error `what`.  Never converts an
// out-of-range double to int.
inline arma::uword checked_pos(double pos, arma::uword n,
                               const char* what = "Mat::operator(): index out of bounds") {
  // pos > -1 keeps truncation toward zero: -0.5 truncates to 0, which must
  // still be below n (n = 0 admits no position at all).
  const double t = std::trunc(pos);
  if (!(pos > -1.0) || !(t < static_cast<double>(n))) index_error(what);
  return static_cast<arma::uword>(t < 0 ? 0.0 : t);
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


// ---- variances shared by the dense routine and the rows engine ------------

// Cluster sandwich of the event part of the score: A M A with
//   M = (K R'R - U U') / (K - 1),
// R (K x p) the clusters' score contributions, U (p) their total, A (p x p)
// the (pseudo-)inverse of the Hessian or information.
// eventpart_cross: the same from RtR = R'R.
// eventpart_meat: the middle factor M alone.
inline arma::mat eventpart_meat(const arma::mat& RtR, const arma::vec& U, int nClus) {
  return (static_cast<double>(nClus) * RtR - U * U.t()) / clusters_minus_one(nClus);
}
inline arma::mat eventpart_cross(const arma::mat& A, const arma::mat& RtR, const arma::vec& U,
                                 int nClus) {
  arma::mat M = eventpart_meat(RtR, U, nClus);
  return A * M * A;
}
inline arma::mat eventpart_sandwich(const arma::mat& A, const arma::mat& R, const arma::vec& U,
                                    int nClus) {
  return eventpart_cross(A, R.t() * R, U, nClus);
}

// ---- interrupts and request sizes ---------------------------------------------

// Lets R act on a pending user interrupt or an elapsed time or CPU limit
// (setTimeLimit) between two units of work.  R's error or interrupt jump is
// caught and turned into a C++ exception, so the frames in between release
// their memory; the entry frame then resumes the jump.  Costs about a
// microsecond: call it once per Newton step, grid point, cycle or draw, or
// every few thousand cheap iterations.
void poll_interrupt();

// The number of the calling thread in its OpenMP team (0 outside a
// parallel region, and on R's own thread inside one).
int team_thread();

// The threads a parallel loop may use when `wanted` are asked for: 1 in a
// process forked from the R session (parallel::mclapply(), a multicore
// future), whose OpenMP thread pool is the parent's and has no threads
// behind it (a parallel region there waits for them for ever), and
// without OpenMP; otherwise `wanted` (at least 1).
int usable_threads(int wanted);

// Interrupts and exceptions inside an OpenMP loop.  Only R's own thread
// (thread 0 of the team, the one that entered the loop) polls R; a jump it
// catches there, or an exception any thread hands to fail(), is kept (the
// first one) and every thread stops at its next poll().  rethrow(), on R's
// thread after the loop, raises it; the entry frame then resumes a jump.
// Code between polls must not call R.
class TeamStop {
 public:
  bool poll();  // false: stop working
  void fail(std::exception_ptr e);
  void rethrow();

 private:
  std::atomic<bool> stop_{false};
  std::exception_ptr err_;
  std::mutex m_;
};

// Refuses a request for `bytes` of working memory that this machine cannot
// hold (more than its physical memory, or than the process's address-space
// limit when one is set): an R error naming the routine, the argument that
// asks for it (`arg` = value, described by `what`) and the bytes needed.
void check_request_size(const char* routine, const char* arg, double value,
                        const std::string& what, double bytes);

// ---- notices as data ---------------------------------------------------------
// The estimators and the two-component cycles print a one-line notice on the
// console when they reach their step cap.  Each notice is also counted here,
// so that the R interface reads non-convergence as data (notice_counts()).
struct NoticeCounts {
  int newton = 0;  // estimator fits that reached their cap (cap > 2)
  int cycles = 0;  // two-component cycle loops that reached their cap
  bool print = true;  // also print them, and the visit routines' diagnostic lines
};
extern NoticeCounts notice_log;

// Holds the console notices back for its lifetime (they are still counted).
class QuietNotices {
  bool was_;
 public:
  QuietNotices() : was_(notice_log.print) { notice_log.print = false; }
  ~QuietNotices() { notice_log.print = was_; }
  QuietNotices(const QuietNotices&) = delete;
  QuietNotices& operator=(const QuietNotices&) = delete;
};

// ---- estimators -----------------------------------------------------------

// Newton-Raphson for the Andersen-Gill log partial likelihood (Breslow ties).
//   beta0 p, X n x p, Y T x n, dN T, Xobs p x 1 (covariate total of the
//   events), nTime: leading rows of Y entering the S2 term of the Hessian.
// Writes AGreturnv and returns a copy.  Prints the non-convergence notice
// when the step cap (> 2) is reached.
AGreturn AGcoh(const arma::vec& beta0, const arma::mat& X, const arma::mat& Y,
               const arma::vec& dN, const arma::mat& Xobs, double s0shift,
               int maxit, double tol, int nTime);

// ---- LC estimation (time-varying coefficients) ----------------------------

// Helpers of the constant-coefficient fit (ag.cpp) that the LC estimator
// shares.
//   relative_change: mean over the p coefficients of |(old - now) / old|.
//   risk_sums: S0 = Y w and S1 = Y (X o w) in one pass over Y (Y must have
//   X.n_rows columns and w X.n_rows elements: size error otherwise).
double relative_change(const arma::vec& old, const arma::vec& now, double p);
void risk_sums(const arma::mat& X, const arma::mat& Y, const arma::vec& w,
               arma::vec& S0, arma::mat& S1);

// Time kernel at grid point c around centre t0 with integer half-width h:
//   kw = (0.75 / h) (1 - q),  q = ((c - t0)^2 div h) div h,
// with both divisions truncating integer divisions.  Inside the window
// (|c - t0| <= h) this is 0.75 / h for |c - t0| < h and 0 at |c - t0| = h.
// h == 0 is rejected with an R error.
double kernelWeight(int c, int t0, int h);

// Kernel half-width at 0-based grid point s: bandwidth(s) truncated toward
// zero.  s outside the vector raises the bounds error; a NaN, infinite or
// out-of-int-range entry, or one strictly between -1 and 1 (h == 0), raises
// an R error naming the 1-based grid point and the bandwidth.  A negative h
// is allowed and means an empty window.
int kernelHalfWidth(const arma::vec& bandwidth, int s);

// Kernel smoothing of the event covariate totals over time.
//   XdN: p x T' (column k = covariate total of the events at grid point k),
//   bandwidth: half-widths per grid point, startPt/endPt: 1-based range.
// Returns nTime x p: row i (i = startPt-1 .. endPt-1) is
//   sum_{|k - i| <= h_i, 0 <= k < nTime} kw(k, i, h_i) XdN(., k)',
// all other rows zero; nothing is filled when startPt - 1 >= endPt.  Every
// bandwidth in the range is validated (kernelHalfWidth) before any sum.
// `rows` caps the rows of the result below nTime (a caller that reads only
// the rows up to endPt passes endPt; the checks are those of the full grid
// as long as rows >= endPt).
arma::mat smoothEventTotals(const arma::mat& XdN, const arma::vec& bandwidth,
                            int startPt, int endPt, int nTime, arma::uword rows);

// Raises the matrix library's too-large error when p x T exceeds its 32-bit
// element count.
void check_grid_elements(arma::uword p, arma::uword T);

// How far the S0 and S1 of a local fit's record reach.  `whole`: every grid
// point.  `window`: the window rows only, the other
// rows zero; for the fits of a point-by-point loop whose records are read
// only in the window (their betas, the pointwise variances), which would
// otherwise spend most of their time on sums over the whole grid that
// nobody reads.  The loop must use `whole` for the fit whose record is left
// in LCreturnv when it returns.
enum class GridSums { whole, window };

// Risk sums at coefficients that vary over the grid, subject by subject
// (no T x m temporary):  s0(k) = sum_l Y(k, l) exp(x_l' beta(k)), beta(k)
// row k of betaT (T x p); X m x p, Y T x m (size errors otherwise).
arma::vec grid_risk_sum(const arma::mat& betaT, const arma::mat& X, const arma::mat& Y);

// Kernel-weighted Newton-Raphson for the coefficients at grid point t0.
//   beta0 p, X n x p, Y T x n, dN T elements (linear index), Xobs rows > t0
//   and p columns (row t0: smoothed observed covariate total), nTime:
//   grid points scanned by the kernel, h: half-width (negative: empty
//   window, h == 0 rejected), p: number of coefficients.
// Writes LCreturnv and returns a copy: Hinv (pinv tolerance 1e-4), S1 and S0
// over the whole grid and the local score U, all at the iterate at the
// start of the last step; beta the midpoint of the last two iterates.
// `sums`: the reach of S0 and S1 (GridSums).
LCreturn local_fit(const arma::vec& beta0, const arma::mat& X, const arma::mat& Y,
                   const arma::mat& dN, const arma::mat& Xobs, double s0shift, int maxit,
                   double tol, int nTime, int t0, int h, int p, GridSums sums);

// ---- two-component (S2) design ----------------------------------------------
#include <functional>

// Shared by getAG1cohS2 and getLCcohS2.  Coefficients are held as a p x 1
// matrix (constant coefficients) or a p x T matrix (column t for time point
// t); the exponentiated linear predictor exp(Z beta) then has 1 or T
// columns, and the intensity of a row i at time t is
//   lambda(i, t) = exp(Z beta)(i, t or 0) * dL(t).

// The inputs of both routines that the cycles read (references to the
// caller's objects; nothing is copied).
struct S2Data {
  const arma::mat& Xsub;      // nE x p, event sample
  const arma::mat& X;         // nR x p, risk sample
  const arma::mat& shareAll;  // nE x T
  const arma::mat& share1;    // nE x T
  const arma::mat& Y;         // T x nR
  const arma::mat& dNsub;     // nE x T
  const arma::vec& resolved;  // >= nE; 0.0 marks a row whose share is recomputed
  const arma::vec& eventPt;   // 1-based event point of a marked row
  const arma::vec& switchPt;  // points t < switchPt count towards component 1
  double s0shift;
  int sameBase;               // non-zero: one baseline for both components
};

// Working quantities of one cycle, kept for the result lists.
struct S2Cycle {
  arma::mat W1, W2;    // nE x T, shares of the two components
  arma::mat Y1, Y2;    // T x nR, at-risk weights split by component-1 survival
  arma::mat D1, D2;    // nE x T, dNsub % W1 and dNsub % W2
  arma::vec dN1, dN2;  // T, event totals
  arma::vec r1, r2;    // T, risk sums at the newly fitted coefficients
};

// Step 4: W1 = share1 with the rows of marked subjects rescaled by f1 / f,
// W2 = shareAll - W1.
void s2_shares(const S2Data& d, const arma::mat& E1, const arma::mat& E2,
               const arma::vec& dL1, const arma::vec& dL2, arma::mat& W1, arma::mat& W2);

// Step 5: Y1 = P1' % Y, Y2 = (1 - P1)' % Y with P1(i, t) the component-1
// survival exp(-sum_{u < t} lambdaR(i, u)).
void s2_split_risk(const arma::mat& ER, const arma::vec& dL1, const arma::mat& Y,
                   arma::mat& Y1, arma::mat& Y2);

// Grid risk-set sums of one component: S0 (T) and, with with_S1 (constant
// coefficients only), S1 (T x p) over the split at-risk weights Yk (T x nR)
// at beta (p x 1 or p x T); see s2.cpp.  Every two-component path forms
// them here.
struct S2Sums {
  arma::vec S0;
  arma::mat S1;
};
S2Sums s2_grid_sums(const arma::mat& Yk, const arma::mat& X, const arma::mat& beta,
                    bool with_S1);

// Breslow increments dN / (S0 + s0shift).
arma::vec breslow(const arma::vec& dN, const arma::vec& S0, double s0shift);

// When the cycles stop.  routine_rule: the registered routines' rule (each
// component's mean relative change at most tol, here theta = 2 tol or 50
// tol; a notice at a cap above 2 cycles).  Otherwise the interface's rule:
// the largest change of a coefficient relative to max(|b|, 1) at most tol,
// and with `baselines` also the largest change of either cumulative
// baseline relative to its total (for one coefficient vector of both
// components, which the shares and the split do not move).
struct S2Rule {
  bool routine_rule;
  double tol;
  bool baselines = false;
};

// Status of the cycles: how many ran, whether the last one settled by the
// rule, and its change.
struct S2Run {
  int cycles = 0;
  bool settled = false;
  double change = std::numeric_limits<double>::quiet_NaN();
};

// The refit of one cycle: from the cycle's shares, split risk sets and event
// totals and the coefficients in force (beta1, beta2), write the newly
// fitted coefficients into fit1 and fit2 (same shapes).
using S2Fit = std::function<void(const S2Cycle& cyc, const arma::mat& beta1,
                                 const arma::mat& beta2, arma::mat& fit1, arma::mat& fit2)>;

// How a cycle forms the shares (step 4) and the risk split (step 5), and
// whether component 2's first baseline increment is cleared (the grouped
// split leaves nobody at risk of component 2 at the first grid point).
// E1, E2: exp(Xsub beta_k); ER: exp(X beta1) (1 or T columns).
struct S2Steps {
  std::function<void(const arma::mat& E1, const arma::mat& E2, const arma::vec& dL1,
                     const arma::vec& dL2, arma::mat& W1, arma::mat& W2)> shares;
  std::function<void(const arma::mat& ER, const arma::vec& dL1, arma::mat& Y1,
                     arma::mat& Y2)> split;
  bool clear_first2;
  bool accelerate = false;  // SQUAREM over the cycles (s2_cycles_squarem)
};

// Grouped time, as the registered routines work: s2_shares, s2_split_risk.
S2Steps s2_grouped_steps(const S2Data& d);

// Continuous-time records of the two samples (references to the caller's
// vectors): grid breakpoints (T + 1), observation windows of the risk
// sample (nR), entry and first observed event time of the event sample (nE).
struct S2Times {
  const arma::vec& breaks;
  const arma::vec& entry_risk;
  const arma::vec& exit_risk;
  const arma::vec& entry_event;
  const arma::vec& first_event;
};

// Continuous time: shares at the exact first-event and entry times, the
// exact expected time at risk of an onset; SQUAREM over the cycles.  `d`
// and `tm` must outlive the steps.
S2Steps s2_exact_steps(const S2Data& d, const S2Times& tm);

// Shapes of `tm` against `d` with T intervals (R error when they differ).
void s2_check_times(const S2Data& d, const S2Times& tm, arma::uword T);

// The stacked estimating functions at coefficients beta1, beta2, cycle
// baselines dL1, dL2 and score baselines g1, g2: `total` (2p + 4T), and
// with per_unit the event sample's terms (nE x q) and the risk sample's
// (nR x q); see s2_stacked.cpp.
struct S2EstFun {
  arma::vec total, r1, r2;
  arma::mat event, risk;
};
S2EstFun s2_estfun(const S2Data& d, const S2Steps& steps, const arma::vec& beta1,
                   const arma::vec& beta2, const arma::vec& dL1, const arma::vec& dL2,
                   const arma::vec& g1, const arma::vec& g2, bool per_unit);

// The cycles of all two-component fits.  beta1, beta2: starting
// coefficients on entry; fit1, fit2: the fitted coefficients of the last
// cycle on return (their entries on entry are kept wherever a fit does not
// write).  dL1, dL2: baseline increments, updated.  Cycles run until one
// settles by `rule` or maxit have run; cyc holds the last cycle's
// quantities.  With the routines' rule, counts (and prints) the cycle
// notice when the cap (> 2) is reached.
S2Run s2_cycles(const S2Data& d, const S2Steps& steps, arma::mat beta1, arma::mat beta2,
                arma::mat& fit1, arma::mat& fit2, arma::vec& dL1, arma::vec& dL2,
                const S2Rule& rule, int maxit, const S2Fit& fit, S2Cycle& cyc);

// The cycles of s2_cycles as a fixed-point map, accelerated by SQUAREM
// (p x 1 or p x T coefficients).  Each cycle counts towards maxit; no notice.
S2Run s2_cycles_squarem(const S2Data& d, const S2Steps& steps, arma::mat beta1,
                        arma::mat beta2, arma::mat& fit1, arma::mat& fit2, arma::vec& dL1,
                        arma::vec& dL2, const S2Rule& rule, int maxit, const S2Fit& fit,
                        S2Cycle& cyc);

// Estimated component-1 events per subject at risk of an onset per grid
// point, at beta1 (p x 1 or p x T) and dL1, from the split of `steps`.
arma::vec s2_onset_rate(const S2Data& d, const S2Steps& steps, const arma::mat& beta1,
                        const arma::vec& dL1);

// The constant-coefficient two-component fit (cycles, final pass and the
// share-weighted event-part sandwich), as getAG1cohS2 returns it, with the
// increments dL1, dL2, the status of the cycles and the score baselines
// g1, g2 (Breslow increments of the final pass; with sameBeta both are the
// joint fit's, the components' own when it is stratified).
struct S2ConstantFit {
  arma::vec beta1, beta2, dL1, dL2, cum1, cum2;
  arma::mat V1, V2;
  arma::vec U1, U2;
  arma::mat W1, W2, R1, R2, Hinv1, Hinv2;
  S2Run run;
  arma::vec S0_1, S0_2, dN1, dN2, g1, g2;
};
S2ConstantFit s2_constant_fit(const S2Data& d, const S2Steps& steps, const arma::vec& betaInit1,
                              const arma::vec& betaInit2, const arma::vec& dLInit1,
                              const arma::vec& dLInit2, int maxit, double tol, int nTime,
                              int robust, int nClus, int sameBeta, bool stratified,
                              const S2Rule& rule);

// ---- columns of matrices that may have no elements ----------------------------
// The matrix library takes a column view (col(), each_col()) through a
// reference to the matrix's first element, and a matrix without elements (a
// p x T matrix with p = 0, an R matrix with 0 rows) has a null data pointer:
// undefined behaviour.  These keep the library's bounds and size errors and
// copy nothing when there is nothing to copy.

// M.each_col() % v: every column of M multiplied element-wise by v, with the
// library's size error "each_col(): incompatible size; expected <r>x1, got
// <n>x<c>" when v is not M.n_rows x 1.
inline arma::mat each_col_times(const arma::mat& M, const arma::vec& v) {
  if (!M.is_empty()) return M.each_col() % v;
  if (v.n_elem != M.n_rows) {
    std::ostringstream s;
    s << "each_col(): incompatible size; expected " << M.n_rows << "x1, got " << v.n_rows
      << "x" << v.n_cols;
    throw std::logic_error(s.str());
  }
  return M;
}

// Column j of M; the bounds error "Mat::col()" when j >= M.n_cols.
inline arma::vec col_copy(const arma::mat& M, arma::uword j) {
  if (j >= M.n_cols) index_error("Mat::col(): index out of bounds");
  return M.n_rows > 0 ? arma::vec(M.col(j)) : arma::vec();
}

// M' (the library's transpose reads the address of the first element of
// every row, also when there are no columns).
inline arma::mat transposed(const arma::mat& M) {
  return M.is_empty() ? arma::mat(M.n_cols, M.n_rows) : arma::mat(M.t());
}

// M.col(j) = v; the bounds error for j, the "copy into submatrix" size error
// when v does not have M.n_rows elements.
inline void col_assign(arma::mat& M, arma::uword j, const arma::vec& v) {
  if (j >= M.n_cols) index_error("Mat::col(): index out of bounds");
  if (v.n_elem != M.n_rows) size_error("copy into submatrix", M.n_rows, 1, v.n_elem, 1);
  if (M.n_rows > 0) M.col(j) = v;
}

// ---- counting-process rows engine (rows.cpp) --------------------------------
// Risk-set sums over rows (start, stop] by one sweep through time per
// stratum; rows.cpp states the sums.  Shared by the fits on rows (rows.cpp)
// and the local fits along fitted times (lc_rows.cpp).
#include <functional>
#include <vector>

// 0-based row ids read in place from an R integer vector, or held by the
// object (the subsets of a time range); indexing is not checked.
struct RowOrder {
  std::vector<int> own;
  const int* ptr = nullptr;
  std::size_t len = 0;
  void view(const int* p, std::size_t n) {
    ptr = p;
    len = n;
  }
  void adopt() { view(own.data(), own.size()); }
  int operator[](std::size_t j) const { return ptr[j]; }
  std::size_t size() const { return len; }
  const int* begin() const { return ptr; }
  const int* end() const { return ptr + len; }
};

// A prepared `mirvola_rows` list (R/rows.R) read by name: neither the data
// nor the sweep orders are copied.  order_stop / order_start: 0-based row ids
// by stratum, then stop resp. start decreasing; stratum_rows: S + 1 offsets
// into them.  The subset constructor keeps the rows of `all` that meet the
// time range [lo, hi] (stop >= lo and start < hi: every row at risk at a
// time in it), in the same orders; the sums of a sweep inside [lo, hi] are
// those of all the rows.
struct RowsInput {
  Rcpp::NumericVector start, stop, event, weights, offset;
  Rcpp::IntegerVector time_rows;
  Rcpp::NumericVector times, center;
  // the covariates, read in place: column k at xd[k] (double) or xi[k]
  // (integer), from an R matrix or a list of columns
  std::vector<const double*> xd;
  std::vector<const int*> xi;
  bool has_w, has_off;
  arma::uword n, p, S, T;  // n: rows of the data (row ids)
  Rcpp::IntegerVector order_stop_r, order_start_r;
  RowOrder order_stop, order_start;
  std::vector<int> stratum_rows;
  // Working memory of the sweeps: the table of what does not change with
  // beta (built at the first sweep; columns in the order of order_stop),
  // and the state of the last sweep: per column the risk = w exp(eta -
  // shift of its stratum), eta = z' beta + offset (formed again where a
  // sweep needs it), per stratum the shift.
  // table rows: stop, e, then w and w e (with case weights), offset (with
  // offsets), then z (p) from row tab_z; the layout is set when the table is
  // built (tab_w, tab_off -1 when absent)
  enum { TAB_STOP, TAB_E };
  mutable int tab_w = -1, tab_off = -1;
  mutable arma::uword tab_z = 2;
  mutable arma::mat tab;
  inline double col_w(const double* r) const { return tab_w < 0 ? 1.0 : r[tab_w]; }
  inline double col_we(const double* r) const { return tab_w < 0 ? r[TAB_E] : r[tab_w + 1]; }
  inline double col_off(const double* r) const { return tab_off < 0 ? 0.0 : r[tab_off]; }
  // whether the table is built (for the current layout)
  bool has_table() const {
    return tab.n_cols == n_sweep() && tab.n_rows == p + tab_z && (tab_w >= 0) == has_w &&
           (tab_off >= 0) == has_off;
  }
  // in the order of order_start: the column in tab of each row
  mutable std::vector<int> leave_col;
  mutable std::vector<double> risk;
  mutable arma::vec shifts;
  explicit RowsInput(const Rcpp::List& rows);
  RowsInput(const RowsInput& all, double lo, double hi);
  RowsInput(const RowsInput&) = delete;
  arma::uword n_sweep() const { return order_stop.size(); }
  inline double w(arma::uword i) const { return has_w ? weights[i] : 1.0; }
  inline double off(arma::uword i) const { return has_off ? offset[i] : 0.0; }
  // z = x_i - center
  inline void z(arma::uword i, double* out) const {
    for (arma::uword k = 0; k < p; ++k) out[k] = (xd[k] ? xd[k][i] : static_cast<double>(xi[k][i])) - center[k];
  }
};

// Sums of one event time (S2 and the Efron sums only when asked for); the
// risks carry the factor exp(-shift) of their stratum.
struct TimeSums {
  double S0 = 0, d = 0, m = 0, Eeta = 0, ES0 = 0, shift = 0;
  arma::vec S1, E1, ES1;
  arma::mat S2, ES2;
  void reset(arma::uword p, bool second, bool efron) {
    S0 = d = m = Eeta = ES0 = 0;
    S1.zeros(p);
    E1.zeros(p);
    if (second) S2.zeros(p, p);
    if (efron) {
      ES1.zeros(p);
      if (second) ES2.zeros(p, p);
    }
  }
};

// Terms of the log partial likelihood of the event times seen so far.
// ref: the information's diagonal without the risk-set means taken off,
// sum of the weighted S2_jj / S0 (the scale against which a covariate
// without information given the risk sets is told apart).
struct Terms {
  double loglik = 0;
  arma::vec score;
  arma::mat info;
  arma::vec ref;
  int n_times = 0;
  arma::vec zbar;  // scratch
  explicit Terms(arma::uword p)
      : score(p, arma::fill::zeros), info(p, p, arma::fill::zeros), ref(p, arma::fill::zeros) {}
};

// Adds the contribution of one event time, weighted by tw, to the terms
// (Breslow or Efron; the formulas are in rows.cpp).
// Efron's sums over the tied events of one time (rows.cpp states them).
struct EfronSums {
  int m = 0;
  double A0 = 0, A1 = 0, B0 = 0, B1 = 0, B2 = 0, logD = 0;
};
EfronSums efron_sums(const TimeSums& s, bool with_log);
void add_time_terms(const TimeSums& s, bool efron, double tw, Terms& acc);

// Hazard pieces of one event time from its sums, on the natural scale (the
// sums' shift added back), Breslow or Efron (the formulas are in rows.cpp):
// the increment at z = 0, its share for the tied event rows themselves, its
// Aalen-type variance, and (p each) the increment times the risk-set means,
// the same for the event rows, and the mean an event is compared with.
struct TimeHazard {
  double haz = 0, haz_ev = 0, varhaz = 0;
  arma::vec xhaz, xhaz_ev, zbar_ev;
};
void time_hazard(const TimeSums& s, bool efron, TimeHazard& h);

// Options of one sweep.
struct SweepOpts {
  bool second = true;   // form S2 (the information)
  bool efron = false;   // form the sums over the tied event rows
  bool shift = true;    // scale the risks per stratum (false: natural scale)
  double lo = -INFINITY, hi = INFINITY;  // event times visited
  const double* tw = nullptr;  // weight per event time (null: all 1); 0 = not visited
};

// One sweep over every stratum of `in` at beta: calls on_time(k, sums) for
// each event time k (global position in in.times) inside [lo, hi] with
// non-zero weight, from the last to the first.  With a finite hi the sums
// are formed directly at the first time above the range, so that the work
// is that of the rows meeting it.
using TimeVisitor = std::function<void(arma::uword, const TimeSums&)>;
void rows_sweep(const RowsInput& in, const arma::vec& beta, const SweepOpts& o,
                const TimeVisitor& on_time);

// Per-event-time sums held in an R list (the layout of rows_sums_cpp:
// n_event, n_tied, S0, E_eta (N), S1, E1 (N x p), S2 (N x p*p), and with
// efron ES0, ES1, ES2), read back one time at a time.  Shapes are checked.
// The empty table of N times (zeros) takes the sums of a sweep by store()
// and gives them to R by list().
struct SumsTable {
  arma::vec d, m, S0, Eeta, ES0;
  arma::mat S1, E1, S2, ES1, ES2;
  arma::uword N, p;
  bool efron;
  SumsTable(const Rcpp::List& sums, bool efron);
  SumsTable(arma::uword N, arma::uword p, bool efron);
  void load(arma::uword k, TimeSums& s) const;
  void store(arma::uword k, const TimeSums& s);
  Rcpp::List list() const;
};

// The terms of prepared rows at beta over the event times in [lo, hi] with
// non-zero weight tw (null: all 1), through add_time_terms (rows.cpp).
Terms rows_terms(const RowsInput& in, const arma::vec& beta, bool efron, const double* tw,
                 double lo, double hi);

// The terms of (added-up) per-time sums in the layout of rows_sums_cpp,
// weighted by tw (empty: all 1; else one per time, checked) (rows.cpp).
Terms sums_terms(const Rcpp::List& sums, bool efron, const Rcpp::NumericVector& tw);

// The terms at beta and, per cluster (cl: 0-based code per row, K
// clusters), the weighted expected counts (K) and score compensators
// (K x p) of the rows, from one sweep (rows.cpp).
Terms rows_terms_clusters(const RowsInput& in, const arma::vec& beta, bool efron,
                          const std::vector<int>& cl, arma::uword K, arma::vec& expected,
                          arma::mat& comp);

// The score statistic U' V^-1 U; NA when V is empty or singular (rows.cpp).
double score_statistic(const arma::vec& U, const arma::mat& V);
// R'R and E'E of the clusters' score residuals and event parts (rows.cpp).
void resid_cross(const arma::mat& R, const arma::mat& E, arma::mat& RR, arma::mat& EE);

// ---- the Newton iteration (newton.cpp) ------------------------------------

// Step, inverse and aliased columns of an information I and score U.
struct InfoSolve {
  arma::vec step;
  arma::mat inverse;
  std::vector<char> aliased;
};
InfoSolve info_solve(const arma::mat& I, const arma::vec& U, double tol, const arma::vec* ref = nullptr);

// Cholesky pivot tolerance of the iteration's solve: eps^0.75, as coxph.
double newton_chol_tol();

// Identification of a local fit (kernel-weighted terms): conditional
// information at least info_tol * kd, |coefficient| at most runaway.
struct LocalRule {
  double kd = 0, info_tol = 0, runaway = 0;
};
arma::mat local_identify(const arma::mat& A, double kd, const arma::vec& g, std::vector<char>& active,
                         double info_tol, double runaway);

// Newton-Raphson with step-halving as a state machine: next() names the
// coefficients whose terms feed() takes next, until done().  The rules
// are at the top of newton.cpp.  Without a LocalRule, identification by
// info_solve (aliased columns keep their start); with one, by
// local_identify (unidentified coefficients frozen).
class Newton {
 public:
  Newton(const arma::vec& start, int maxit, double tol, const LocalRule* rule = nullptr);
  bool done() const { return finished; }
  const arma::vec& next() const { return cand; }
  void feed(const Terms& t);
  arma::vec beta, cand, step;
  Terms terms;        // at beta
  arma::mat inverse;  // of the information at beta over the identified coefficients
  double loglik0 = 0;
  int iterations = 0, halvings = 0, evaluations = 0;
  bool converged = false, halving_cap = false, start_finite = true;
  std::vector<char> active, aliased, infinite;

 private:
  int maxit, halving = 0;
  double tol;
  bool local, started = false, finished = false;
  LocalRule rule;
  bool solve();
  void advance();
  void finish();
};
Rcpp::List newton_list(const Newton& nw);

// One step of the dense routine from the risk-set sums at beta_old
// (ag.cpp):
//   r = dN / (S0 + s),  U = Xobs - S1' r,  B = S1' diag(r / (S0 + s)) S1;
//   H = B - A (A = sum_t r(t) S2(t), formed by the caller from r),
//   P = pinv(H, 1e-8),  beta = beta_old - P U.
struct DenseStep {
  arma::vec r, U, beta;
  arma::mat B, P;
};
// r, U and B of the step (p coefficients); size errors of the matrix library.
DenseStep dense_score(const arma::vec& S0, const arma::mat& S1, const arma::vec& dN,
                      const arma::mat& Xobs, double s0shift, arma::uword p);
// P and beta of the step from its score part and A.
void dense_update(const arma::vec& beta_old, const arma::mat& A, DenseStep& st);

// Running sums within strata of the per-time columns of A (T x q), the
// strata given by S + 1 offsets time_rows into the T rows (rows.cpp).
arma::mat cumulate_by_stratum(const arma::mat& A, const Rcpp::IntegerVector& time_rows);

// Variance of a centred profile's cumulative intensity before the factor
// r^2: cumvar + d' V d, d = cumhaz z - cumxhaz (z, cumxhaz: p = V.n_rows).
double profile_cumvar(double cumhaz, double cumvar, const double* cumxhaz, const double* z,
                      const arma::mat& V);

#endif
