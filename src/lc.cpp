// Time-varying-coefficient (LC) fit: the time kernel, the kernel smoothing
// of event covariate totals, the local Newton estimator local_fit and the
// routine getLCcoh.
//
// At grid point t0 with half-width h the local log partial likelihood sums
// the Andersen-Gill terms of the grid points c in the window
// |c - t0| <= h, each weighted by kw(c) = kernelWeight(c, t0, h).
#include "mirvola.h"

#include <algorithm>
#include <sstream>
#include <vector>

// [[Rcpp::depends(RcppArmadillo)]]

// ---- time kernel ------------------------------------------------------------

// kw = (0.75 / h) (1 - q),  q = ((c - t0)^2 div h) div h  (truncating).
// The integer part is done on magnitudes in 64 bits, so no square can
// overflow; since trunc(-x) = -trunc(x), the two sign changes of a negative
// h cancel and q is the same as with signed division wherever that is
// defined.
double kernelWeight(int c, int t0, int h) {
  if (h == 0) arg_error("kernel half-width 0: the time kernel needs a half-width other than 0");
  const std::int64_t d = static_cast<std::int64_t>(c) - t0;
  const std::uint64_t ad = static_cast<std::uint64_t>(d < 0 ? -d : d);
  const std::int64_t h64 = h;
  const std::uint64_t ah = static_cast<std::uint64_t>(h64 < 0 ? -h64 : h64);
  const std::uint64_t q = (ad * ad / ah) / ah;
  return (0.75 / h) * (1.0 - static_cast<double>(q));
}

// A bandwidth as R would print it (NA, NaN, Inf, up to 15 significant digits).
static std::string bandwidth_text(double v) {
  if (R_IsNA(v)) return "NA";
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "Inf" : "-Inf";
  std::ostringstream s;
  s.precision(15);
  s << v;
  return s.str();
}

// h = trunc(bandwidth(s)) for 0-based point s; bounds error outside the
// vector, R error naming point s + 1 when h would be 0 or not an int.
int kernelHalfWidth(const arma::vec& bandwidth, int s) {
  if (s < 0 || static_cast<arma::uword>(s) >= bandwidth.n_elem) index_error();
  const double v = bandwidth(s);
  bool ok;
  const int h = trunc_to_int(v, ok);
  if (ok && h != 0) return h;
  std::ostringstream msg;
  msg << "bandwidth " << bandwidth_text(v) << " at grid point "
      << static_cast<std::int64_t>(s) + 1
      << (ok ? " truncates to a kernel half-width of 0"
             : " is not a finite number within the integer range")
      << "; a fitted grid point needs a bandwidth of at least 1"
         " (or of -1 or below for an empty window)";
  arg_error(msg.str());
}

// Half-widths of the grid points startPt-1 .. endPt-1 (0-based), all
// validated before the caller does any work.  Empty when startPt - 1 >=
// endPt.  A negative first point is a bounds error, as reading bandwidth
// there would be.
static std::vector<int> half_widths(const arma::vec& bandwidth, int startPt, int endPt) {
  std::vector<int> hs;
  for (std::int64_t i = startPt - 1LL; i < endPt; ++i) {
    if (i < 0) index_error();
    hs.push_back(kernelHalfWidth(bandwidth, static_cast<int>(i)));
  }
  return hs;
}

// Grid points of the window of t0 that lie in 0 .. nTime-1: lo .. hi
// (empty when lo > hi, e.g. for a negative h).
struct KernelWindow {
  std::int64_t lo, hi;
  bool empty() const { return lo > hi; }
};

static KernelWindow kernel_window(std::int64_t t0, int h, int nTime) {
  return {std::max<std::int64_t>(0, t0 - h), std::min<std::int64_t>(nTime - 1LL, t0 + h)};
}

// Number of grid points as a matrix dimension; a negative count is the
// matrix library's too-large error (it would wrap to 2^32 - 1 rows).
static arma::uword grid_size(int nTime) {
  if (nTime < 0)
    throw std::logic_error(
        "Mat::init(): requested size is too large; suggest to enable ARMA_64BIT_WORD");
  return static_cast<arma::uword>(nTime);
}

// A p x T matrix must fit the matrix library's 32-bit element count: its
// own error otherwise, raised before anything is allocated.
void check_grid_elements(arma::uword p, arma::uword T) {
  if (static_cast<double>(p) * static_cast<double>(T) > 4294967295.0)
    throw std::logic_error(
        "Mat::init(): requested size is too large; suggest to enable ARMA_64BIT_WORD");
}

// ---- smoothing of the event covariate totals ------------------------------

// Adds, for every point i = startPt-1+j with half-width hs[j], the kernel
// sum of the columns of XdN (p x T') to row i of Xobs:
//   Xobs(i, .) += kw(k, i, h) XdN(., k)'   for k in the window of i.
// Errors as the row updates raise them: "Mat::col()" for k beyond XdN,
// "Mat::row()" for i beyond Xobs, "addition" when Xobs is not p wide.
// With p = 0 there is nothing to add, but the same checks apply; no row or
// column of a matrix without elements is taken (the matrix library would
// bind a reference through its null data pointer).
static void smooth_into(arma::mat& Xobs, const arma::mat& XdN, const std::vector<int>& hs,
                        int startPt, int nTime) {
  for (std::size_t j = 0; j < hs.size(); ++j) {
    const std::int64_t i = startPt - 1LL + static_cast<std::int64_t>(j);
    const KernelWindow win = kernel_window(i, hs[j], nTime);
    for (std::int64_t k = win.lo; k <= win.hi; ++k) {
      const double kw = kernelWeight(static_cast<int>(k), static_cast<int>(i), hs[j]);
      const arma::uword r = static_cast<arma::uword>(i), c = static_cast<arma::uword>(k);
      if (XdN.is_empty() || Xobs.is_empty()) {
        if (c >= XdN.n_cols) index_error("Mat::col(): index out of bounds");
        if (r >= Xobs.n_rows) index_error("Mat::row(): index out of bounds");
        if (Xobs.n_cols != XdN.n_rows) size_error("addition", 1, Xobs.n_cols, 1, XdN.n_rows);
        continue;
      }
      Xobs.row(r) += kw * XdN.col(c).t();
    }
  }
}

arma::mat smoothEventTotals(const arma::mat& XdN, const arma::vec& bandwidth, int startPt,
                            int endPt, int nTime, arma::uword rows) {
  const std::vector<int> hs = half_widths(bandwidth, startPt, endPt);
  arma::mat Xobs(std::min<arma::uword>(rows, grid_size(nTime)), XdN.n_rows, arma::fill::zeros);
  smooth_into(Xobs, XdN, hs, startPt, nTime);
  return Xobs;
}

// ---- local estimator ---------------------------------------------------------

// Newton-Raphson on the kernel-weighted log partial likelihood at t0.
//
// Inputs: beta0 (p), X (n x p), Y (T x n), dN (T elements, linear index),
// Xobs (row t0, p wide), s0shift, maxit, tol, nTime, t0, h, p, and the
// reach of S0 and S1 in the record (sums).
// Output: LCreturn {Hinv, S1, beta, U, S0}; also stored in LCreturnv.
//
// One step at beta_old, over the window W of t0 (grid points 0 .. nTime-1
// with |c - t0| <= h), with a(c) = kw(c) dN(c) / (S0(c) + s):
//   E = sum_W a(c) S1(c)                         (expected local total)
//   U = Xobs(t0, .)' - E                          (local score)
//   B = sum_W a(c) S1(c) S1(c)' / (S0(c) + s)
//   A = sum_W a(c) S2(c) = X' diag(w o (Y_W' a)) X
//   H = B - A,  beta = beta_old - pinv(H, 1e-4) U
// Only the window rows of Y enter the iterations.  S0 and S1 of the record
// cover the whole grid: they are completed once, after the last step, at
// that step's beta_old (the window rows are the ones the step used).
// A negative h empties the window: E, B, A and pinv(H) are zero and beta
// does not move.  Shape faults raise the matrix library's messages:
// "matrix multiplication" (beta0, Y), "element-wise multiplication" (X not
// n x p), "Mat::operator()" (window beyond Y or dN), "Mat::row()" (t0
// outside Xobs), "subtraction" (Xobs not p wide), "addition" (no step run).
LCreturn local_fit(const arma::vec& beta0, const arma::mat& X, const arma::mat& Y,
                   const arma::mat& dN, const arma::mat& Xobs, double s0shift, int maxit,
                   double tol, int nTime, int t0, int h, int p, GridSums sums) {
  const arma::uword pu = static_cast<arma::uword>(p);
  const KernelWindow win = kernel_window(t0, h, nTime);
  // The window takes part in the sums only when there are coefficients.
  const bool local = p > 0 && !win.empty();
  arma::vec kw, dNw;
  arma::mat Yw;  // the window rows of Y, copied once: every step reads them
  if (local) {
    kw.set_size(win.hi - win.lo + 1);
    for (std::int64_t c = win.lo; c <= win.hi; ++c)
      kw(c - win.lo) = kernelWeight(static_cast<int>(c), t0, h);
  }

  arma::vec beta = beta0, betaold, w, U, S0, S0w;
  arma::mat P, S1, S1w;
  int m = 0;
  double change = 1000.0;

  while (m < maxit && change > tol) {
    poll_interrupt();
    betaold = beta;
    w = arma::exp(X * betaold);
    if (Y.n_cols != w.n_elem)
      size_error("matrix multiplication", Y.n_rows, Y.n_cols, w.n_elem, 1);
    if (p < 0 || X.n_cols != pu)
      size_error("element-wise multiplication", X.n_rows, X.n_cols, X.n_rows, pu);
    if (local && m == 0) {
      if (win.hi >= static_cast<std::int64_t>(Y.n_rows) ||
          win.hi >= static_cast<std::int64_t>(dN.n_elem))
        index_error();
      dNw = arma::vec(dN.memptr() + win.lo, win.hi - win.lo + 1);  // linear index
      Yw = Y.rows(win.lo, win.hi);
    }

    arma::vec E(pu, arma::fill::zeros);
    arma::mat B(pu, pu, arma::fill::zeros), A(pu, pu, arma::fill::zeros);
    if (local) {
      risk_sums(X, Yw, w, S0w, S1w);
      arma::vec den = S0w + s0shift;
      arma::vec a = kw % dNw / den;
      E = S1w.t() * a;
      B = S1w.t() * (S1w.each_col() % (a / den));
      arma::vec v = w % (Yw.t() * a);
      A = X.t() * each_col_times(X, v);
    }
    if (t0 < 0 || static_cast<arma::uword>(t0) >= Xobs.n_rows)
      index_error("Mat::row(): index out of bounds");
    if (Xobs.n_cols != pu) size_error("subtraction", Xobs.n_cols, 1, pu, 1);
    U = Xobs.row(t0).t() - E;

    P = arma::pinv(B - A, 1e-4);
    beta = betaold - P * U;
    change = relative_change(betaold, beta, static_cast<double>(p));
    ++m;
  }

  if (m >= maxit && m > 2) {
    ++notice_log.newton;
    if (notice_log.print) Rcpp::Rcout << "getting AG beta does not converge at betaDiff=" << change
                << ", m=" << m << std::endl;
  }

  betaold = (beta + betaold) / 2.0;
  if (m > 0) {
    const bool whole = local && win.lo == 0 && win.hi + 1 == static_cast<std::int64_t>(Y.n_rows);
    if (whole) {
      S0 = S0w;
      S1 = S1w;
    } else if (sums == GridSums::window) {
      // Shaped as risk_sums would shape them; the rows outside the window
      // stay zero.
      S0.zeros(Y.n_rows);
      S1.zeros(Y.n_rows, pu);
      if (local) {
        S0.subvec(win.lo, win.hi) = S0w;
        S1.rows(win.lo, win.hi) = S1w;
      }
    } else {
      risk_sums(X, Y, w, S0, S1);
      if (local) {
        S0.subvec(win.lo, win.hi) = S0w;
        S1.rows(win.lo, win.hi) = S1w;
      }
    }
  }
  LCreturnv = LCreturn{P, S1, betaold, U, S0};
  return LCreturnv;
}

// ---- LC estimation on one cohort ---------------------------------------------

// Pointwise sandwich variance at grid point t0 from the one-step record
// `fit` at the estimate (Hinv p x p, S1 T x p, U p, S0 T).
//   scoreRes(j, .) = sum_{k in W, dNsub(j,k) > 0}
//                      ((Xsub_j - S1(k) / (S0(k) + s)) kw(k)) dNsub(j,k)
// is subject j's share of the local score (the rows add up to U when no
// event count is negative);  C = (K scoreRes'scoreRes - U U') / (K - 1);
// returns diag(Hinv C Hinv) (p).  Xsub n x p, dNsub n x T'.
static arma::vec pointwise_variance(const LCreturn& fit, const arma::mat& Xsub,
                                    const arma::mat& dNsub, double s0shift, int t0, int h,
                                    int nTime, arma::uword p, int nClus) {
  const arma::mat& E = fit.S1;
  const arma::vec& s = fit.S0;
  const arma::uword n = Xsub.n_rows;
  arma::mat scoreRes(n, p, arma::fill::zeros);
  const KernelWindow win = kernel_window(t0, h, nTime);
  if (n > 0 && !win.empty()) {
    // Shapes the sums below rely on; the estimator has already checked
    // the window against S0 and S1 whenever p > 0.
    if (win.hi >= static_cast<std::int64_t>(dNsub.n_cols)) index_error();
    if (win.hi >= static_cast<std::int64_t>(E.n_rows) ||
        win.hi >= static_cast<std::int64_t>(s.n_elem))
      index_error("Mat::row(): index out of bounds");
    if (Xsub.n_cols != E.n_cols) size_error("subtraction", 1, Xsub.n_cols, 1, E.n_cols);
    if (E.n_cols != p) size_error("addition", 1, p, 1, E.n_cols);
    for (std::int64_t c = win.lo; c <= win.hi; ++c) {
      const arma::uword k = static_cast<arma::uword>(c);
      const double kw = kernelWeight(static_cast<int>(c), t0, h);
      const double den = s(k) + s0shift;
      const double* d = dNsub.colptr(k);
      for (arma::uword j = 0; j < n; ++j) {
        if (!(d[j] > 0)) continue;
        for (arma::uword l = 0; l < p; ++l)
          scoreRes.at(j, l) += ((Xsub.at(j, l) - E.at(k, l) / den) * kw) * d[j];
      }
    }
  }
  arma::mat B = scoreRes.t() * scoreRes;
  arma::mat C = (static_cast<double>(nClus) * B - fit.U * fit.U.t()) / clusters_minus_one(nClus);
  return ((fit.Hinv * C) * fit.Hinv).eval().diag();
}

// Risk sums at coefficients that vary over the grid:
//   s0(k) = sum_l Y(k, l) exp(x_l' beta(k)),   beta(k) = row k of betaT,
// for betaT T x p, X m x p, Y T x m; subject by subject, so that no T x m
// temporary is formed (at cohort size those are hundreds of MB).  The inner
// product and the sum over l run in ascending order, as the matrix product
// and the row sums of the reference BLAS do.  A zero Y(k, l) adds an exact
// zero unless exp(x_l' beta(k)) is infinite or NaN, so it is skipped only
// when the exponent is a number below the overflow point.  Shape faults give
// the size errors of the products.
arma::vec grid_risk_sum(const arma::mat& betaT, const arma::mat& X, const arma::mat& Y) {
  const arma::uword T = betaT.n_rows, p = betaT.n_cols, m = X.n_rows;
  if (X.n_cols != p) size_error("matrix multiplication", T, p, X.n_cols, m);
  if (Y.n_rows != T || Y.n_cols != m)
    size_error("element-wise multiplication", Y.n_rows, Y.n_cols, T, m);
  arma::vec s0(T, arma::fill::zeros), eta(T);
  for (arma::uword l = 0; l < m; ++l) {
    eta.zeros();
    for (arma::uword j = 0; j < p; ++j) {
      const double x = X.at(l, j);
      const double* b = betaT.colptr(j);
      for (arma::uword k = 0; k < T; ++k) eta[k] += b[k] * x;
    }
    const double* y = Y.colptr(l);
    for (arma::uword k = 0; k < T; ++k) {
      if (y[k] == 0.0 && eta[k] < 700.0) continue;
      s0[k] += y[k] * std::exp(eta[k]);
    }
  }
  return s0;
}

// Time-varying-coefficient fit to one cohort.
//
// Inputs: betaInit (T x p, starting coefficients per grid point), Xsub
// (n x p, covariates of the subjects in dNsub), X (m x p) and Y (T x m) for
// the risk sets, Xaux (not read), s0shift, maxit, tol, nTime (T), bandwidth
// (kernel half-width per grid point, truncated to an integer), startPt and
// endPt (1-based range fitted), robust (1: pointwise sandwich variances),
// nClus (K), dNsub (n x T, events of subject j at grid point k).
// Output, an unnamed list: coefficients (T x p), variances (T x p, zero
// outside the fitted range and unless robust == 1), cumulative baseline
// (T x 1).
// Every bandwidth in the range is validated before any work.  The event
// covariate totals are kernel-smoothed once; each point is fitted by
// local_fit, then evaluated by one more step from the estimate.  Rows before
// (after) the range repeat the first (last) fitted row; the baseline uses
// the coefficients of each grid point:
//   dL(k) = dN(k) / (sum_l Y(k,l) exp(x_l' beta(k)) + s).
Rcpp::List getLCcoh(const arma::mat& betaInit, const arma::mat& Xsub, const arma::mat& X,
                    const arma::mat& Xaux, const arma::mat& Y, double s0shift, int maxit,
                    double tol, int nTime, const arma::vec& bandwidth, int startPt,
                    int endPt, int robust, int nClus, const arma::mat& dNsub) {
  const std::vector<int> hs = half_widths(bandwidth, startPt, endPt);
  const arma::uword T = grid_size(nTime);
  (void)Xaux;
  const arma::uword p = X.n_cols;
  check_grid_elements(p, T);
  // A grid longer than Y's ends in the size error of the baseline (below),
  // unless an earlier fault ends the call first.  Until then only the grid
  // points up to endPt are read or written, so the grid-sized matrices are
  // cut there (bounded by the length of bandwidth) instead of being sized
  // from nTime.
  const bool beyond = T > Y.n_rows;
  const arma::uword Tw = !beyond ? T : (hs.empty() ? 0 : std::min<arma::uword>(T, endPt));
  arma::mat betaLC(p, Tw, arma::fill::zeros), varLC(p, Tw, arma::fill::zeros);

  const arma::vec dN = arma::sum(dNsub, 0).t();  // events per grid point
  const arma::mat XdN = Xsub.t() * dNsub;         // covariate totals, p x T
  arma::mat Xobs(Tw, p, arma::fill::zeros);
  smooth_into(Xobs, XdN, hs, startPt, nTime);

  for (std::size_t j = 0; j < hs.size(); ++j) {
    poll_interrupt();
    const int i = static_cast<int>(startPt - 1LL + static_cast<std::int64_t>(j));
    const int h = hs[j];
    const arma::vec start = betaInit.row(i).t();
    // Only the window rows of S0 and S1 are read here; the last point's
    // evaluation, whose record stays behind, covers the whole grid.
    const GridSums last = j + 1 == hs.size() ? GridSums::whole : GridSums::window;
    LCreturnva = local_fit(start, X, Y, dN, Xobs, s0shift, maxit, tol, nTime, i, h,
                           static_cast<int>(p), GridSums::window);
    const arma::vec b = LCreturnva.beta;
    LCreturnva = local_fit(b, X, Y, dN, Xobs, s0shift, 1, tol, nTime, i, h,
                           static_cast<int>(p), last);
    if (robust == 1)
      col_assign(varLC, i,
                 pointwise_variance(LCreturnva, Xsub, dNsub, s0shift, i, h, nTime, p, nClus));
    col_assign(betaLC, i, b);
  }

  if (beyond) {
    // The faults of the fill and of the baseline, in their order.
    const std::int64_t first = startPt - 1LL, last = endPt - 1LL;
    if (p > 0 && ((first > 0 && first >= static_cast<std::int64_t>(T)) ||
                  (endPt < nTime && last < 0)))
      index_error("Mat::row(): index out of bounds");
    size_error("element-wise multiplication", Y.n_rows, Y.n_cols, T, X.n_rows);
  }
  betaLC = transposed(betaLC);
  varLC = transposed(varLC);
  if (p > 0) {
    const std::int64_t first = startPt - 1LL, last = endPt - 1LL;
    if (first > 0) {
      if (first >= static_cast<std::int64_t>(T)) index_error("Mat::row(): index out of bounds");
      for (std::int64_t r = 0; r < first; ++r) betaLC.row(r) = betaLC.row(first);
    }
    if (endPt < nTime) {
      if (last < 0) index_error("Mat::row(): index out of bounds");
      for (std::int64_t r = endPt; r < nTime; ++r) betaLC.row(r) = betaLC.row(last);
    }
  }

  const arma::vec cumBase = arma::cumsum(dN / (grid_risk_sum(betaLC, X, Y) + s0shift));
  return Rcpp::List::create(betaLC, varLC, cumBase);
}
