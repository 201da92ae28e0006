// Constant-coefficient Andersen-Gill fit: the Newton estimator AGcoh and the
// one-cohort routine getAG1coh.
#include "mirvola.h"

// [[Rcpp::depends(RcppArmadillo)]]

// Relative change between two iterates: mean over the p coefficients of
// |(old - new) / old|.  A zero old coefficient gives Inf (new != 0) or NaN.
double relative_change(const arma::vec& old, const arma::vec& now, double p) {
  return arma::accu(arma::abs((old - now) / old)) / p;
}

// Risk-set sums at coefficients beta in one pass over Y:
//   w = exp(X beta),  [S0 | S1] = Y [w | X o w]    (T x (1 + p)).
// Y must have X.n_rows columns (checked by the caller).
void risk_sums(const arma::mat& X, const arma::mat& Y, const arma::vec& w,
                      arma::vec& S0, arma::mat& S1) {
  const arma::uword p = X.n_cols;
  arma::mat Z(X.n_rows, p + 1);
  Z.col(0) = w;
  if (p > 0) Z.cols(1, p) = X.each_col() % w;
  arma::mat S = Y * Z;
  S0 = S.col(0);
  S1 = (p > 0) ? arma::mat(S.cols(1, p)) : arma::mat(Y.n_rows, 0);
}

// Newton-Raphson on the Andersen-Gill log partial likelihood.
//
// Inputs: beta0 (p), X (n x p), Y (T x n), dN (T), Xobs (p x 1), s0shift,
// maxit, tol, nTime (<= T; rows of Y entering the S2 term).
// Output: AGreturn {Hinv, S1, beta, U, S0, m}; also stored in AGreturnv.
//
// One step at beta_old, with r(t) = dN(t) / (S0(t) + s):
//   U = Xobs - S1' r                                  (score)
//   B = sum_t dN(t) S1(t) S1(t)' / (S0(t) + s)^2
//   A = sum_{t < nTime} r(t) S2(t) = X' diag(w o (Y' r)) X
//   H = B - A                                         (Hessian)
//   beta = beta_old - pinv(H) U
// A is formed from one matrix-vector pass over Y and one n x p product
// instead of a p x p product per time point.
// Not checked beyond what the matrix algebra checks: shapes are reported
// with the library's own size and bounds messages.
AGreturn AGcoh(const arma::vec& beta0, const arma::mat& X, const arma::mat& Y,
               const arma::vec& dN, const arma::mat& Xobs, double s0shift,
               int maxit, double tol, int nTime) {
  const double p = static_cast<double>(X.n_cols);
  arma::vec beta = beta0, betaold;
  arma::mat P, S1;
  arma::vec U, S0;
  int m = 0;
  double change = 1000.0;

  while (m < maxit && change > tol) {
    betaold = beta;
    arma::vec w = arma::exp(X * betaold);
    if (Y.n_cols != w.n_elem)
      size_error("matrix multiplication", Y.n_rows, Y.n_cols, w.n_elem, 1);
    risk_sums(X, Y, w, S0, S1);

    arma::vec denom = S0 + s0shift;
    arma::vec r = dN / denom;
    U = Xobs - S1.t() * r;
    arma::mat B = S1.t() * (S1.each_col() % (r / denom));

    if (nTime > static_cast<int>(Y.n_rows)) index_error("Mat::row(): index out of bounds");
    arma::vec v;
    if (nTime == static_cast<int>(Y.n_rows)) {
      v = Y.t() * r;
    } else if (nTime > 0) {
      v = Y.rows(0, nTime - 1).t() * r.head(nTime);
    } else {
      v.zeros(X.n_rows);
    }
    arma::vec wv = w % v;
    arma::mat A;
    if (wv.min() >= 0.0) {
      arma::mat Xs = X.each_col() % arma::sqrt(wv);  // A = Xs' Xs, a rank-k update
      A = Xs.t() * Xs;
    } else {
      A = X.t() * (X.each_col() % wv);
    }

    arma::mat H = B - A;
    P = arma::pinv(H, 1e-8);
    beta = betaold - P * U;
    change = relative_change(betaold, beta, p);
    ++m;
  }

  if (m >= maxit && m > 2) {
    Rcpp::Rcout << "getting AG beta does not converge at betaDiff=" << change
                << ", m=" << m << std::endl;
  }

  betaold = (beta + betaold) / 2.0;
  AGreturnv.Hinv = P;
  AGreturnv.S1 = S1;
  AGreturnv.beta = betaold;
  AGreturnv.U = U;
  AGreturnv.S0 = S0;
  AGreturnv.m = m;
  return AGreturnv;
}

// Constant-coefficient fit to one cohort.
//
// Inputs: beta0 (p), Xsub (N x p, covariates of the subjects in dNsub),
// X (n x p) and Y (T x n) for the risk sets, Xaux (not read), s0shift,
// maxit, tol, nTime (T), robust (1: sandwich variance), nClus (K),
// dNsub (N x T, events of subject i at time t).
// Output, an unnamed list: beta (p x 1), V (p x p, zero unless robust == 1),
// cumulative baseline (T x 1), S0, S1, Hinv and U at beta, steps m.
// The first AGcoh call fits; a second one-step call evaluates S0, S1, U and
// Hinv exactly at the fitted beta.
// [[Rcpp::export]]
Rcpp::List getAG1coh(const arma::vec& beta0, const arma::mat& Xsub, const arma::mat& X,
                     const arma::mat& Xaux, const arma::mat& Y, double s0shift,
                     int maxit, double tol, int nTime, int robust, int nClus,
                     const arma::mat& dNsub) {
  (void)Xaux;
  arma::vec dN = arma::sum(dNsub, 0).t();  // events per time point
  arma::vec nEv = arma::sum(dNsub, 1);     // events per subject
  arma::mat XsubW = Xsub.each_col() % nEv;
  arma::mat Xobs = arma::sum(XsubW, 0).t();

  AGreturnva = AGcoh(beta0, X, Y, dN, Xobs, s0shift, maxit, tol, nTime);
  arma::vec betahat = AGreturnva.beta;
  int m = AGreturnva.m;

  AGreturnva = AGcoh(betahat, X, Y, dN, Xobs, s0shift, 1, tol, nTime);

  arma::mat V(X.n_cols, X.n_cols, arma::fill::zeros);
  if (robust == 1) {
    // Row i of R: subject i's score contribution, covariates at its events
    // minus the risk-set means Sbar(t) = S1(t) / (S0(t) + s) at its event
    // times.  Rows of R add up to U.
    arma::mat Sbar = AGreturnva.S1.each_col() / (AGreturnva.S0 + s0shift);
    arma::mat R = XsubW - dNsub * Sbar;
    const arma::vec& U = AGreturnva.U;
    arma::mat M = (static_cast<double>(nClus) * (R.t() * R) - U * U.t()) /
                  clusters_minus_one(nClus);
    V = AGreturnva.Hinv * M * AGreturnva.Hinv;
  }

  // Breslow increments dL(t) = dN(t) / (S0(t) + s) at beta, running sum.
  arma::vec S0 = AGreturnva.S0;
  arma::vec cumBase = arma::cumsum(dN / (S0 + s0shift));

  return Rcpp::List::create(betahat, V, cumBase, S0, AGreturnva.S1, AGreturnva.Hinv,
                            m, AGreturnva.U);
}
