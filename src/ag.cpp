// Constant-coefficient Andersen-Gill fit: the Newton estimator AGcoh and the
// one-cohort routine getAG1coh.
#include "mirvola.h"

// [[Rcpp::depends(RcppArmadillo)]]

// Relative change between two iterates: mean over the p coefficients of
// |(old - new) / old|.  A zero old coefficient gives Inf (new != 0) or NaN.
double relative_change(const arma::vec& old, const arma::vec& now, double p) {
  return arma::accu(arma::abs((old - now) / old)) / p;
}

// Adds subject i's terms z (q = 1 + p values) to the sums St (q x T, column
// t for time point t) of the time points t with y[t] != 0; when some term
// is not finite, zeros are added too (0 * Inf is NaN).  Q > 0 fixes q at
// compile time, so that the terms stay in registers and the loop over them
// is unrolled; Q = 0 takes q at run time.
template <int Q>
static inline void add_terms(const double* y, arma::uword T, const double* z, arma::uword q,
                             bool finite, double* St) {
  const arma::uword nq = Q > 0 ? static_cast<arma::uword>(Q) : q;
  double zz[Q > 0 ? Q : 1];
  if (Q > 0)
    for (int k = 0; k < Q; ++k) zz[k] = z[k];
  for (arma::uword t = 0; t < T; ++t) {
    const double yt = y[t];
    if (yt == 0.0 && finite) continue;
    double* s = St + nq * t;
    if (Q > 0) {
#pragma GCC unroll 8
      for (int k = 0; k < Q; ++k) s[k] += yt * zz[k];
    } else {
      for (arma::uword k = 0; k < nq; ++k) s[k] += yt * z[k];
    }
  }
}

// Risk-set sums at weights w in one pass over Y:
//   [S0 | S1] = Y [w | X o w]    (T x (1 + p)),
//   S0(t) = sum_i Y(t,i) w_i,   S1(t) = sum_i Y(t,i) w_i x_i.
// Column i of Y is read from memory once and serves all 1 + p sums while it
// is in cache; a BLAS product streams Y once per column of [w | X o w]
// unless the BLAS blocks (the reference BLAS does not).  Sums run over i in
// ascending order, as in the reference gemm.  Y must have X.n_rows columns
// and w X.n_rows elements: otherwise the size error of "matrix
// multiplication".
void risk_sums(const arma::mat& X, const arma::mat& Y, const arma::vec& w,
               arma::vec& S0, arma::mat& S1) {
  const arma::uword p = X.n_cols, T = Y.n_rows, n = Y.n_cols;
  if (X.n_rows != n || w.n_elem != n) size_error("matrix multiplication", T, n, X.n_rows, p + 1);
  // Without subjects or time points the sums are zeros of shape T and
  // T x p, made without views of a matrix that has no elements.
  if (n == 0 || T == 0) {
    S0.zeros(T);
    S1.zeros(T, p);
    return;
  }
  // St(k, t) accumulates S(t, k): the 1 + p sums of one time point are
  // adjacent.  When subject i's terms z are all finite, a zero Y(t, i) adds
  // an exact zero, so it is skipped; otherwise every term is added (0 * Inf
  // is NaN).
  const arma::uword q = p + 1;
  arma::mat St(q, T, arma::fill::zeros);
  arma::vec z(q);
  for (arma::uword i = 0; i < n; ++i) {
    z[0] = w[i];
    for (arma::uword k = 0; k < p; ++k) z[k + 1] = X.at(i, k) * w[i];
    const bool finite = z.is_finite();
    const double* y = Y.colptr(i);
    const double* zi = z.memptr();
    double* st = St.memptr();
    switch (q) {
      case 2: add_terms<2>(y, T, zi, q, finite, st); break;
      case 3: add_terms<3>(y, T, zi, q, finite, st); break;
      case 4: add_terms<4>(y, T, zi, q, finite, st); break;
      case 5: add_terms<5>(y, T, zi, q, finite, st); break;
      case 6: add_terms<6>(y, T, zi, q, finite, st); break;
      case 7: add_terms<7>(y, T, zi, q, finite, st); break;
      case 8: add_terms<8>(y, T, zi, q, finite, st); break;
      default: add_terms<0>(y, T, zi, q, finite, st);
    }
  }
  S0 = St.row(0).t();
  S1 = (p > 0) ? arma::mat(St.rows(1, p).t()) : arma::mat(T, 0);
}

// v = Y(0 .. nT-1, .)' r(0 .. nT-1): one pass over the leading nT rows of Y
// without copying them, each dot product summed over t in ascending order
// as in the reference gemv.  nT <= Y.n_rows and nT <= r.n_elem (checked by
// the caller).
static arma::vec leading_rows_tprod(const arma::mat& Y, const arma::vec& r, arma::uword nT) {
  arma::vec v(Y.n_cols);
  const double* rr = r.memptr();
  for (arma::uword i = 0; i < Y.n_cols; ++i) {
    const double* y = Y.colptr(i);
    double acc = 0.0;
    for (arma::uword t = 0; t < nT; ++t) acc += y[t] * rr[t];
    v[i] = acc;
  }
  return v;
}

DenseStep dense_score(const arma::vec& S0, const arma::mat& S1, const arma::vec& dN,
                      const arma::mat& Xobs, double s0shift, arma::uword p) {
  DenseStep st;
  const arma::vec denom = S0 + s0shift;
  st.r = dN / denom;
  st.U = Xobs - S1.t() * st.r;
  // No each_col() view of an S1 without elements (no time points).
  st.B = S1.is_empty() ? arma::mat(p, p, arma::fill::zeros)
                       : arma::mat(S1.t() * (S1.each_col() % (st.r / denom)));
  return st;
}

void dense_update(const arma::vec& beta_old, const arma::mat& A, DenseStep& st) {
  const arma::mat H = st.B - A;
  st.P = arma::pinv(H, 1e-8);
  st.beta = beta_old - st.P * st.U;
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
// instead of a p x p product per time point, so a step reads Y twice: once
// for S0 and S1, once for Y' r.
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
    poll_interrupt();
    betaold = beta;
    arma::vec w = arma::exp(X * betaold);
    if (Y.n_cols != w.n_elem)
      size_error("matrix multiplication", Y.n_rows, Y.n_cols, w.n_elem, 1);
    risk_sums(X, Y, w, S0, S1);

    DenseStep st = dense_score(S0, S1, dN, Xobs, s0shift, X.n_cols);
    const arma::vec& r = st.r;
    U = st.U;

    if (nTime > static_cast<int>(Y.n_rows)) index_error("Mat::row(): index out of bounds");
    // r has Y.n_rows elements here (dN / denom checked dN against S0).
    arma::vec v = (nTime > 0) ? leading_rows_tprod(Y, r, static_cast<arma::uword>(nTime))
                              : arma::vec(X.n_rows, arma::fill::zeros);
    arma::vec wv = w % v;
    arma::mat A;
    if (wv.is_empty() || wv.min() >= 0.0) {
      arma::mat Xs = each_col_times(X, arma::sqrt(wv));  // A = Xs' Xs, a rank-k update
      A = Xs.t() * Xs;
    } else {
      A = X.t() * each_col_times(X, wv);
    }

    dense_update(betaold, A, st);
    P = st.P;
    beta = st.beta;
    change = relative_change(betaold, beta, p);
    ++m;
  }

  if (m >= maxit && m > 2) {
    ++notice_log.newton;
    if (notice_log.print) Rcpp::Rcout << "getting AG beta does not converge at betaDiff=" << change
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

// dNsub * Sbar (N x T times T x p) in one pass over dNsub: column t of
// dNsub is used for all p columns while it is in cache (a BLAS product
// without blocking streams dNsub once per column of Sbar).  Sums run over
// t in ascending order, as in the reference gemm.  Size error of "matrix
// multiplication" when dNsub has not Sbar.n_rows columns.
static arma::mat events_times(const arma::mat& dNsub, const arma::mat& Sbar) {
  if (dNsub.n_cols != Sbar.n_rows)
    size_error("matrix multiplication", dNsub.n_rows, dNsub.n_cols, Sbar.n_rows, Sbar.n_cols);
  arma::mat C(dNsub.n_rows, Sbar.n_cols, arma::fill::zeros);
  // No column pointer into a matrix without elements (no subjects).
  if (C.is_empty()) return C;
  for (arma::uword t = 0; t < dNsub.n_cols; ++t) {
    const double* d = dNsub.colptr(t);
    for (arma::uword k = 0; k < Sbar.n_cols; ++k) {
      const double sb = Sbar.at(t, k);
      double* c = C.colptr(k);
      for (arma::uword i = 0; i < dNsub.n_rows; ++i) c[i] += d[i] * sb;
    }
  }
  return C;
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
Rcpp::List getAG1coh(const arma::vec& beta0, const arma::mat& Xsub, const arma::mat& X,
                     const arma::mat& Xaux, const arma::mat& Y, double s0shift,
                     int maxit, double tol, int nTime, int robust, int nClus,
                     const arma::mat& dNsub) {
  (void)Xaux;
  arma::vec dN = arma::sum(dNsub, 0).t();  // events per time point
  arma::vec nEv = arma::sum(dNsub, 1);     // events per subject
  arma::mat XsubW = each_col_times(Xsub, nEv);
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
    const arma::mat& S1 = AGreturnva.S1;  // empty without time points
    arma::mat Sbar = S1.is_empty() ? S1 : arma::mat(S1.each_col() / (AGreturnva.S0 + s0shift));
    arma::mat R = XsubW - events_times(dNsub, Sbar);
    V = eventpart_sandwich(AGreturnva.Hinv, R, AGreturnva.U, nClus);
  }

  // Breslow increments dL(t) = dN(t) / (S0(t) + s) at beta, running sum.
  arma::vec S0 = AGreturnva.S0;
  arma::vec cumBase = arma::cumsum(dN / (S0 + s0shift));

  return Rcpp::List::create(betahat, V, cumBase, S0, AGreturnva.S1, AGreturnva.Hinv,
                            m, AGreturnva.U);
}
