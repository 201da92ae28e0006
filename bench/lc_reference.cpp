// Straightforward LC estimation, kept for the benchmarks only: a plain
// element-by-element transcription of the kernel-weighted Newton estimator
// and of the one-cohort LC routine, without any of the package's fast paths.
// Every argument is taken by value (each estimator call copies the at-risk
// matrix), S0 and S1 are formed over the whole grid in every step, and the
// local Hessian is summed element by element for every coefficient pair and
// every window index, with bounds-checked element access throughout.
//
// Compile with Rcpp::sourceCpp("bench/lc_reference.cpp").

// [[Rcpp::depends(RcppArmadillo)]]
#include <RcppArmadillo.h>

struct LCref {
  arma::mat Hinv, S1;
  arma::vec beta, U, S0;
};

// Kernel weight of index c for centre t0 and half-width h: 0.75/h inside
// the window, 0 at its ends (integer division, as in the package).
static double kernel_weight(int c, int t0, int h) {
  int q = ((c - t0) * (c - t0) / h) / h;
  return (0.75 / h) * static_cast<double>(1 - q);
}

// Kernel-weighted Newton estimator at target index t0 (half-width h).
// beta0 p, X n x p, Y T x n, dN T x 1, Xobs (>= t0+1) x p.
// Returns {pinv(H, 1e-4), S1, (beta + beta_old)/2, U, S0} at beta_old.
static LCref agcoha_ref(arma::vec beta0, arma::mat Xsub, arma::mat X, arma::mat Xaux,
                        arma::mat Y, arma::mat dN, arma::mat Xobs, double s0shift,
                        int maxit, double tol, int nTime, int t0, int h, int nsub,
                        int p) {
  (void)Xsub; (void)Xaux; (void)nsub;
  if (h == 0) Rcpp::stop("kernel half-width must not be 0");
  arma::vec beta = beta0, betaold;
  arma::mat P, S1;
  arma::vec U, S0;
  arma::vec E(p, arma::fill::zeros);
  arma::mat B(p, p, arma::fill::zeros), A(p, p, arma::fill::zeros);
  int m = 0;
  double change = 1000.0;
  const arma::uword n = X.n_rows;
  while (m < maxit && change > tol) {
    betaold = beta;
    arma::vec eta = X * betaold;
    arma::vec w = arma::exp(eta);
    S0 = Y * w;
    arma::mat W = arma::repmat(w, 1, p);
    S1 = Y * (X % W);
    E.zeros();
    for (int k = 0; k < p; ++k)
      for (int c = 0; c < nTime; ++c) {
        if (c < t0 - h || c > t0 + h) continue;
        E(k) += ((kernel_weight(c, t0, h) * S1(c, k)) / (S0(c) + s0shift)) * dN(c);
      }
    U = Xobs.row(t0).t() - E;
    B.zeros();
    A.zeros();
    for (int k = 0; k < p; ++k)
      for (int l = 0; l < p; ++l)
        for (int c = 0; c < nTime; ++c) {
          if (c < t0 - h || c > t0 + h) continue;
          double kw = kernel_weight(c, t0, h);
          double d = S0(c) + s0shift;
          B(k, l) += (((S1(c, k) * kw) * S1(c, l)) / (d * d)) * dN(c);
          double S2 = 0.0;
          for (arma::uword i = 0; i < n; ++i) S2 += ((Y(c, i) * X(i, k)) * X(i, l)) * w(i);
          A(k, l) += ((kw * S2) / d) * dN(c);
        }
    arma::mat H = B - A;
    P = arma::pinv(H, 1e-4);
    beta = betaold - P * U;
    change = arma::accu(arma::abs((betaold - beta) / betaold)) / static_cast<double>(p);
    ++m;
  }
  if (m >= maxit && m > 2)
    Rcpp::Rcout << "getting AG beta does not converge at betaDiff=" << change << ", m=" << m
                << std::endl;
  betaold = (beta + betaold) / 2.0;
  return LCref{P, S1, betaold, U, S0};
}

// One-cohort LC fit, straightforward form: kernel-smoothed event covariate
// totals, two estimator calls per grid point (fit, then one step), pointwise
// sandwich variances, fill of unestimated rows, cumulative baseline.
// Returns list(betaLC T x p, varLC T x p, cumBase T x 1).
// [[Rcpp::export]]
Rcpp::List lc_reference(arma::mat betaInit, arma::mat Xsub, arma::mat X, arma::mat Xaux,
                        arma::mat Y, double s0shift, int maxit, double tol, int nTime,
                        arma::vec bandwidth, int startPt, int endPt, int robust, int nClus,
                        arma::mat dNsub) {
  const int n = Xsub.n_rows, p = X.n_cols, T = nTime;
  arma::mat betaLC(p, T, arma::fill::zeros), varLC(p, T, arma::fill::zeros);
  arma::vec cumBase(T, arma::fill::zeros);
  arma::mat Xobs(T, p, arma::fill::zeros);
  arma::vec dN(dNsub.n_cols, arma::fill::zeros);
  for (arma::uword k = 0; k < dNsub.n_cols; ++k)
    for (arma::uword j = 0; j < dNsub.n_rows; ++j) dN(k) += dNsub(j, k);
  arma::mat XdN = Xsub.t() * dNsub;
  if (startPt - 1 < endPt) {
    for (int i = startPt - 1; i <= endPt - 1; ++i) {
      int h = static_cast<int>(bandwidth(i));
      for (int k = 0; k < T; ++k) {
        if (k < i - h || k > i + h) continue;
        Xobs.row(i) += kernel_weight(k, i, h) * XdN.col(k).t();
      }
    }
    for (int i = startPt - 1; i <= endPt - 1; ++i) {
      int h = static_cast<int>(bandwidth(i));
      arma::vec start = betaInit.row(i).t();
      LCref r1 = agcoha_ref(start, Xsub, X, Xaux, Y, arma::mat(dN), Xobs, s0shift, maxit,
                            tol, nTime, i, h, n, p);
      arma::vec b = r1.beta;
      LCref r2 = agcoha_ref(b, Xsub, X, Xaux, Y, arma::mat(dN), Xobs, s0shift, 1, tol,
                            nTime, i, h, n, p);
      arma::mat A = r2.Hinv, E = r2.S1;
      arma::vec g = r2.U, s = r2.S0;
      if (robust == 1) {
        arma::mat scoreRes(n, p, arma::fill::zeros);
        for (int j = 0; j < n; ++j)
          for (int k = 0; k < T; ++k) {
            if (k < i - h || k > i + h || !(dNsub(j, k) > 0)) continue;
            scoreRes.row(j) += ((Xsub.row(j) - E.row(k) / (s(k) + s0shift)) *
                                kernel_weight(k, i, h)) * dNsub(j, k);
          }
        arma::mat Bm = scoreRes.t() * scoreRes;
        arma::mat cov = (nClus * Bm - g * g.t()) / static_cast<double>(nClus - 1);
        arma::mat sw = (A * cov) * A;
        varLC.col(i) = sw.diag();
      }
      betaLC.col(i) = b;
    }
  }
  arma::inplace_trans(betaLC);
  arma::inplace_trans(varLC);
  if (p > 0) {
    for (int r = 0; r < startPt - 1; ++r) betaLC.row(r) = betaLC.row(startPt - 1);
    for (int r = endPt; r < T; ++r) betaLC.row(r) = betaLC.row(endPt - 1);
  }
  arma::mat eta = betaLC * X.t();
  arma::mat R = Y % arma::exp(eta);
  arma::vec s0 = arma::sum(R, 1);
  arma::vec dL = dN / (s0 + s0shift);
  cumBase = arma::cumsum(dL);
  return Rcpp::List::create(betaLC, varLC, cumBase);
}
