// Time-varying-coefficient fit of the two-component design, getLCcohS2.
// The cycle is the one of getAG1cohS2 (s2.cpp); the refit smooths each
// component's event covariate totals over time and fits the coefficients
// point by point with the kernel-weighted estimator local_fit.
#include "mirvola.h"

#include <algorithm>
#include <vector>

// [[Rcpp::depends(RcppArmadillo)]]

// A range of 1-based points [start, end], 0-based [lo, hi) inside; empty
// when lo >= hi.  Held in 64 bits so that start - 1 of an NA integer does
// not overflow.
struct PointRange {
  std::int64_t lo, hi;
  bool empty() const { return lo >= hi; }
};

// One fill after the window fits: columns [from, to) of component comp's
// p x T coefficients (clipped to the grid) take column src.
struct Fill {
  int comp;
  std::int64_t from, to, src;
};

// The fills in order.  sameBeta = 0: before window 1, before window 2, after
// window 1, after window 2 (a column before a window takes its first fitted
// column, one after it the last); sameBeta: before and after the union.
static std::vector<Fill> fills(int sameBeta, const PointRange& w1, const PointRange& w2,
                               const PointRange& joint, arma::uword T) {
  const std::int64_t nT = static_cast<std::int64_t>(T);
  if (sameBeta != 0)
    return {{1, 0, joint.lo, joint.lo}, {1, joint.hi, nT, joint.hi - 1}};
  return {{1, 0, w1.lo, w1.lo}, {2, 0, w2.lo, w2.lo}, {1, w1.hi, nT, w1.hi - 1},
          {2, w2.hi, nT, w2.hi - 1}};
}

// Clips f to the grid; returns whether anything is left to fill, and then
// checks that the source is a grid point (bounds error otherwise).
static bool clip_fill(Fill& f, arma::uword T) {
  f.from = std::max<std::int64_t>(f.from, 0);
  f.to = std::min<std::int64_t>(f.to, static_cast<std::int64_t>(T));
  if (f.from >= f.to) return false;
  if (f.src < 0 || f.src >= static_cast<std::int64_t>(T))
    index_error("Mat::col(): index out of bounds");
  return true;
}

// Fitted points of a range must be grid points 0 .. T-1 with a usable
// bandwidth (kernelHalfWidth rejects h == 0 and non-finite entries).
static void check_range(const PointRange& r, const arma::vec& bandwidth, arma::uword T) {
  if (r.empty()) return;
  if (r.lo < 0 || r.hi > static_cast<std::int64_t>(T)) index_error();
  for (std::int64_t s = r.lo; s < r.hi; ++s) kernelHalfWidth(bandwidth, static_cast<int>(s));
}

// The window fits of one component (or the joint fit) at every point of r,
// each local_fit result assigned to `rec` and its beta written to column s of
// fit.  Y, dN (T x 1) and Xobs (T x p) are that component's.
static void fit_window(const PointRange& r, LCreturn& rec, const arma::mat& beta,
                       arma::mat& fit, const arma::mat& X, const arma::mat& Y,
                       const arma::mat& dN, const arma::mat& Xobs, const arma::vec& bandwidth,
                       double s0shift, int maxit, double tol, int nTime) {
  const int p = static_cast<int>(X.n_cols);
  // Only the window rows of the records are read until the last point,
  // whose record stays.
  for (std::int64_t s = r.lo; s < r.hi; ++s) {
    const int si = static_cast<int>(s);
    const GridSums sums = s + 1 == r.hi ? GridSums::whole : GridSums::window;
    rec = local_fit(col_copy(beta, si), X, Y, dN, Xobs, s0shift, maxit, tol, nTime, si,
                    kernelHalfWidth(bandwidth, si), p, sums);
    col_assign(fit, si, rec.beta);
  }
}

// The time-varying fit of getLCcohS2 (see there for the inputs), with the
// cycles stopped by `rule` and run only when `cycles`; the result in the
// record below.  Every check of getLCcohS2 is made here, in its order.
struct S2VaryingFit {
  arma::mat fit1, fit2;  // p x T
  arma::vec dL1, dL2;
  S2Cycle cyc;
  S2Run run;
};

static S2VaryingFit lc_s2_fit(const arma::mat& betaInit1, const arma::mat& betaInit2,
                              const arma::vec& dLInit1, const arma::vec& dLInit2,
                              const arma::mat& Xsub, const arma::mat& X,
                              const arma::mat& shareAll, const arma::mat& share1,
                              const arma::mat& Y, double s0shift, int maxit, double tol,
                              int nTime, const arma::mat& dNsub, const arma::vec& resolved,
                              const arma::vec& eventPt, const arma::vec& switchPt,
                              const arma::vec& bandwidth, int startPt1, int endPt1,
                              int startPt2, int endPt2, int sameBeta, int sameBase,
                              bool cycles, const S2Rule& rule) {
  // A negative grid size would wrap to 2^32 - 1 columns: the library's own error.
  if (nTime < 0)
    throw std::logic_error(
        "Mat::init(): requested size is too large; suggest to enable ARMA_64BIT_WORD");
  const arma::uword T = static_cast<arma::uword>(nTime), p = X.n_cols;
  check_grid_elements(p, T);
  // Without cycles the result is the zero coefficients and risk sums of
  // the whole grid, sized by nTime alone.
  if (!cycles)
    check_request_size("getLCcohS2", "nTime", nTime, "two T x p coefficient matrices and two T-vectors",
                       8.0 * (2.0 * (2.0 * p + 1.0)) * T);
  // A grid longer than Y's ends in the size error of the first cycle's risk
  // sums, unless an earlier fault ends the call first.  Until then only the
  // fitted points (below the ends of the windows, bounded by the length of
  // bandwidth) are read or written, so the grid-sized matrices are cut there
  // instead of being sized from nTime, and the fills (which cannot fail
  // once checked) are left out.
  const bool beyond = cycles && T > 1 && T > Y.n_rows;
  const PointRange w1{static_cast<std::int64_t>(startPt1) - 1, endPt1};
  const PointRange w2{static_cast<std::int64_t>(startPt2) - 1, endPt2};
  const PointRange joint{std::min(w1.lo, w2.lo), std::max(w1.hi, w2.hi)};
  arma::uword Tw = T;
  if (beyond) {
    std::int64_t reach = 0;
    for (const PointRange& r : {w1, w2, joint})
      if (!r.empty() && (&r != &joint || sameBeta != 0)) reach = std::max(reach, r.hi);
    Tw = std::min<arma::uword>(T, static_cast<arma::uword>(reach));
  }
  S2VaryingFit out;
  out.fit1.zeros(p, Tw);
  out.fit2.zeros(p, Tw);
  out.dL1 = dLInit1;
  out.dL2 = dLInit2;
  out.cyc.r1.zeros(Tw);
  out.cyc.r2.zeros(Tw);
  if (!cycles) return out;

  // Everything that can be rejected is rejected before the first cycle.
  check_range(w1, bandwidth, T);
  check_range(w2, bandwidth, T);
  if (sameBeta != 0) check_range(joint, bandwidth, T);
  std::vector<Fill> active;
  for (Fill f : fills(sameBeta, w1, w2, joint, T))
    if (clip_fill(f, T) && !beyond) active.push_back(f);

  const S2Data d{Xsub, X, shareAll, share1, Y, dNsub, resolved, eventPt, switchPt,
                 s0shift, sameBase};
  out.run = s2_cycles(
      d, s2_grouped_steps(d), betaInit1.t(), betaInit2.t(), out.fit1, out.fit2, out.dL1,
      out.dL2, rule, maxit,
      [&](const S2Cycle& c, const arma::mat& b1, const arma::mat& b2, arma::mat& f1,
          arma::mat& f2) {
        // Event covariate totals per point, smoothed over each window.
        const arma::mat Xobs1 =
            smoothEventTotals(Xsub.t() * c.D1, bandwidth, startPt1, endPt1, nTime, Tw);
        const arma::mat Xobs2 =
            smoothEventTotals(Xsub.t() * c.D2, bandwidth, startPt2, endPt2, nTime, Tw);
        if (sameBeta == 0) {
          fit_window(w1, LCreturnva1, b1, f1, X, c.Y1, arma::mat(c.dN1), Xobs1, bandwidth,
                     s0shift, maxit, tol, nTime);
          fit_window(w2, LCreturnva2, b2, f2, X, c.Y2, arma::mat(c.dN2), Xobs2, bandwidth,
                     s0shift, maxit, tol, nTime);
        } else {
          fit_window(joint, LCreturnva1, b1, f1, X, c.Y1 + c.Y2, arma::mat(c.dN1 + c.dN2),
                     Xobs1 + Xobs2, bandwidth, s0shift, maxit, tol, nTime);
        }
        for (const Fill& f : active) {
          arma::mat& B = (f.comp == 1) ? f1 : f2;
          for (std::int64_t t = f.from; t < f.to; ++t)
            if (t != f.src) col_assign(B, t, col_copy(B, f.src));
        }
        if (sameBeta != 0) f2 = f1;
        // The risk sums that follow: a p x T coefficient matrix against
        // the rows of Y1.
        if (beyond)
          size_error("element-wise multiplication", c.Y1.n_rows, c.Y1.n_cols, T, X.n_rows);
      },
      out.cyc);
  return out;
}

// Two-component fit with coefficients varying over the grid.
//
// Inputs: betaInit1, betaInit2 (T x p, row t for point t), dLInit1, dLInit2
// (T), Xsub (nE x p), X (nR x p), shareAll, share1 (nE x T), Y (T x nR),
// s0shift, maxit (cap on cycles and on every local_fit fit), tol (of the fits;
// the cycles stop at 50 tol), nTime (T), dNsub (nE x T), resolved, eventPt,
// switchPt (>= nE; share recomputation of the subjects with resolved == 0),
// bandwidth (kernel half-width per point, truncated), startPt1..endPt1 and
// startPt2..endPt2 (1-based windows fitted for each component), sameBeta
// (non-zero: one coefficient matrix fitted over the union of the windows),
// sameBase (non-zero: one baseline).
// Output, an unnamed list of 10: beta1, beta2 (T x p; points outside a
// window carry the nearest fitted point), cumulative baselines (T x 1 each),
// W1, W2 (nE x T), Y1, Y2 (T x nR) and r1, r2 (T x 1) of the last cycle.
// With no cycle (maxit <= 0, tol >= 20 or NaN): zero coefficients, the
// cumulative starting baselines, empty W and Y, zero r.
// Raises the bounds error for a fitted point outside the grid or a fill
// source outside it, an R error for a bandwidth truncating to 0 (or NaN) at
// a fitted point, both before any fit; shape mismatches raise the matrix
// library's size and bounds errors.
Rcpp::List getLCcohS2(const arma::mat& betaInit1, const arma::mat& betaInit2,
                      const arma::vec& dLInit1, const arma::vec& dLInit2,
                      const arma::mat& Xsub, const arma::mat& X, const arma::mat& shareAll,
                      const arma::mat& share1, const arma::mat& Y, double s0shift, int maxit,
                      double tol, int nTime, const arma::mat& dNsub,
                      const arma::vec& resolved, const arma::vec& eventPt,
                      const arma::vec& switchPt, const arma::vec& bandwidth, int startPt1,
                      int endPt1, int startPt2, int endPt2, int sameBeta, int sameBase) {
  const double theta = 50.0 * tol;
  const S2VaryingFit f = lc_s2_fit(betaInit1, betaInit2, dLInit1, dLInit2, Xsub, X, shareAll,
                                   share1, Y, s0shift, maxit, tol, nTime, dNsub, resolved,
                                   eventPt, switchPt, bandwidth, startPt1, endPt1, startPt2,
                                   endPt2, sameBeta, sameBase, maxit > 0 && theta < 1000.0,
                                   S2Rule{true, theta});
  Rcpp::List out(10);
  out[0] = transposed(f.fit1);
  out[1] = transposed(f.fit2);
  out[2] = arma::vec(arma::cumsum(f.dL1));
  out[3] = arma::vec(arma::cumsum(f.dL2));
  out[4] = f.cyc.W1;
  out[5] = f.cyc.W2;
  out[6] = f.cyc.Y1;
  out[7] = f.cyc.Y2;
  out[8] = f.cyc.r1;
  out[9] = f.cyc.r2;
  return out;
}

// The interface's time-varying two-component fit: getLCcohS2's cycles with
// the interface's stop rule (largest change of a coefficient relative to
// max(|b|, 1) at most tol), console notices held back.
// Inputs: those of getLCcohS2 (maxit >= 1; tol the cycles' and the local
// Newton steps' tolerance).  Output: a named list beta1, beta2 (T x p),
// cum1, cum2 (T), W1, W2, Y1, Y2, r1, r2 as getLCcohS2, cycles, converged
// (the last cycle settled), change (its change) and onset_rate (T, at the
// fitted coefficients and baseline).  Errors as getLCcohS2; maxit < 1 is an
// R error.
// [[Rcpp::export(rng = false)]]
Rcpp::List s2_varying_cpp(const arma::mat& beta1, const arma::mat& beta2, const arma::vec& dL1,
                          const arma::vec& dL2, const arma::mat& Xsub, const arma::mat& X,
                          const arma::mat& shareAll, const arma::mat& share1, const arma::mat& Y,
                          double s0shift, int maxit, double tol, const arma::mat& dNsub,
                          const arma::vec& resolved, const arma::vec& eventPt,
                          const arma::vec& switchPt, const arma::vec& bandwidth, int startPt1,
                          int endPt1, int startPt2, int endPt2, int sameBeta, int sameBase) {
  if (maxit < 1) arg_error("s2_varying_cpp: maxit must be at least 1");
  QuietNotices quiet;
  const S2VaryingFit f = lc_s2_fit(beta1, beta2, dL1, dL2, Xsub, X, shareAll, share1, Y,
                                   s0shift, maxit, tol, static_cast<int>(dNsub.n_cols), dNsub,
                                   resolved, eventPt, switchPt, bandwidth, startPt1, endPt1,
                                   startPt2, endPt2, sameBeta, sameBase, true,
                                   S2Rule{false, tol, sameBeta != 0});
  const S2Data d{Xsub, X, shareAll, share1, Y, dNsub, resolved, eventPt, switchPt,
                 s0shift, sameBase};
  const arma::vec onset = s2_onset_rate(d, s2_grouped_steps(d), f.fit1, f.dL1);
  return Rcpp::List::create(
      Rcpp::Named("beta1") = transposed(f.fit1), Rcpp::Named("beta2") = transposed(f.fit2),
      Rcpp::Named("cum1") = arma::vec(arma::cumsum(f.dL1)),
      Rcpp::Named("cum2") = arma::vec(arma::cumsum(f.dL2)), Rcpp::Named("W1") = f.cyc.W1,
      Rcpp::Named("W2") = f.cyc.W2, Rcpp::Named("Y1") = f.cyc.Y1, Rcpp::Named("Y2") = f.cyc.Y2,
      Rcpp::Named("r1") = f.cyc.r1, Rcpp::Named("r2") = f.cyc.r2,
      Rcpp::Named("cycles") = f.run.cycles, Rcpp::Named("converged") = f.run.settled,
      Rcpp::Named("change") = f.run.change, Rcpp::Named("onset_rate") = onset);
}
