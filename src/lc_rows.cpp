// Kernel-weighted score residuals of the local fits of lc_fit() on
// counting-process rows, from the rows engine's hazard increments and
// risk-set means at the local estimate (R/lc_local.R: lc_residuals).
#include "mirvola.h"

// [[Rcpp::depends(RcppArmadillo)]]

// Per-cluster residuals of the kernel-weighted score at g.
//   Z n x p (standardised covariates), g p, tw T (kernel weight per event
//   time), hazard T (dL_k at z = 0), zbar T x p (risk-set means), lo, hi n
//   (1-based positions of the first and last event time in (start, stop];
//   hi < lo when none), kev n (1-based position of a row's own event time,
//   read only where event > 0), event n, cluster n (codes 1..K), K.
// With a0_k = tw_k dL_k and cumulative sums C0 = cumsum(a0),
// C1 = cumsum(a0 zbar):
//   event part  E_c = sum_{rows r of c, e_r > 0} tw_k(r) e_r (z_r - zbar_k(r)),
//   compensator M_c = sum_{rows r of c} exp(z_r'g) (z_r (C0[hi]-C0[lo-1])
//                                                 - (C1[hi]-C1[lo-1])).
// Returns list(event = E (K x p), linwei = E - M (K x p)).  Shapes and codes
// are checked (R error); values are not.
// [[Rcpp::export]]
Rcpp::List lc_residuals_cpp(const arma::mat& Z, const arma::vec& g, const arma::vec& tw,
                            const arma::vec& hazard, const arma::mat& zbar,
                            const Rcpp::IntegerVector& lo, const Rcpp::IntegerVector& hi,
                            const Rcpp::IntegerVector& kev, const arma::vec& event,
                            const Rcpp::IntegerVector& cluster, int K) {
  const arma::uword n = Z.n_rows, p = Z.n_cols, T = tw.n_elem;
  if (g.n_elem != p || hazard.n_elem != T || zbar.n_rows != T || zbar.n_cols != p ||
      (arma::uword)lo.size() != n || (arma::uword)hi.size() != n || (arma::uword)kev.size() != n ||
      event.n_elem != n || (arma::uword)cluster.size() != n || K < 0)
    arg_error("lc_residuals_cpp: inconsistent shapes");
  arma::vec C0(T + 1, arma::fill::zeros);
  arma::mat C1(T + 1, p, arma::fill::zeros);
  for (arma::uword k = 0; k < T; ++k) {
    const double a = tw[k] * hazard[k];
    C0[k + 1] = C0[k] + a;
    for (arma::uword j = 0; j < p; ++j) C1(k + 1, j) = C1(k, j) + a * zbar(k, j);
  }
  arma::mat E(K, p, arma::fill::zeros), M(K, p, arma::fill::zeros);
  const arma::vec eta = Z * g;
  for (arma::uword r = 0; r < n; ++r) {
    if ((r & 0xFFFF) == 0) Rcpp::checkUserInterrupt();
    const int c = cluster[r] - 1;
    if (c < 0 || c >= K) arg_error("lc_residuals_cpp: cluster codes must lie in 1..K");
    if (event[r] > 0) {
      const int k = kev[r] - 1;
      if (k < 0 || k >= (int)T) arg_error("lc_residuals_cpp: event time position out of range");
      const double we = tw[k] * event[r];
      if (we != 0.0)
        for (arma::uword j = 0; j < p; ++j) E(c, j) += we * (Z(r, j) - zbar(k, j));
    }
    const int a = lo[r], b = hi[r];  // 1-based; none when b < a
    if (b < a) continue;
    if (a < 1 || b > (int)T) arg_error("lc_residuals_cpp: event time range out of bounds");
    const double c0 = C0[b] - C0[a - 1];
    if (c0 == 0.0) continue;
    const double w = std::exp(eta[r]);
    for (arma::uword j = 0; j < p; ++j) M(c, j) += w * (Z(r, j) * c0 - (C1(b, j) - C1(a - 1, j)));
  }
  return Rcpp::List::create(Rcpp::Named("event") = E, Rcpp::Named("linwei") = E - M);
}
