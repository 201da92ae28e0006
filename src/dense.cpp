// Sums of a dense design (subjects x grid times) at given coefficients: its
// risk-set sums, the event totals, the subjects' score residuals and the
// Breslow log partial likelihood.  Used by the dense fits in memory and by
// the workers of the dense fits in chunks, whose sums add up over chunks.
#include "mirvola.h"

// [[Rcpp::depends(RcppArmadillo)]]

// X (N x p) against Y (T x N) and beta (p); errors name the design.
static void check_design_shapes(const arma::mat& X, const arma::mat& Y, const arma::vec& beta) {
  if (X.n_cols != beta.n_elem) arg_error("dense design: `beta` must have one element per column of X");
  if (Y.n_cols != X.n_rows) arg_error("dense design: Y must have one column per subject (row of X)");
}

// Risk-set sums of a design at beta:
//   S0 = Y w (T),  S1 = Y (X o w) (T x p),  S2 = Y (w o X (x) X) (T x p^2,
// column j*p + l holding entry (l, j)),  w = exp(X beta).
// X N x p, Y T x N, beta p (checked); values not checked.
// [[Rcpp::export(rng = false)]]
Rcpp::List dense_sums_cpp(const arma::mat& X, const arma::mat& Y, const arma::vec& beta) {
  check_design_shapes(X, Y, beta);
  const arma::uword p = X.n_cols, N = X.n_rows;
  const arma::vec w = arma::exp(X * beta);
  arma::mat XXw(N, p * p);
  for (arma::uword j = 0; j < p; ++j)
    for (arma::uword l = 0; l < p; ++l) XXw.col(j * p + l) = X.col(l) % X.col(j) % w;
  poll_interrupt();
  arma::vec S0 = Y * w;
  arma::mat S1 = Y * (X.each_col() % w);
  poll_interrupt();
  arma::mat S2 = Y * XXw;
  return Rcpp::List::create(Rcpp::Named("S0") = Rcpp::NumericVector(S0.begin(), S0.end()),
                            Rcpp::Named("S1") = S1, Rcpp::Named("S2") = S2);
}

// Events of a design: dN(t) = sum_i dN_i(t) (T) and the covariate total at
// the events Xobs = sum_i x_i sum_t dN_i(t) (p).  Xsub N x p, dNsub N x T
// (checked).  Returns list(dN, Xobs).
// [[Rcpp::export(rng = false)]]
Rcpp::List dense_events_cpp(const arma::mat& Xsub, const arma::mat& dNsub) {
  if (dNsub.n_rows != Xsub.n_rows) arg_error("dense design: dNsub must have one row per subject (row of Xsub)");
  const arma::rowvec dN = arma::sum(dNsub, 0);
  const arma::vec Xobs = Xsub.t() * arma::sum(dNsub, 1);
  return Rcpp::List::create(Rcpp::Named("dN") = Rcpp::NumericVector(dN.begin(), dN.end()),
                            Rcpp::Named("Xobs") = Rcpp::NumericVector(Xobs.begin(), Xobs.end()));
}

// Score residuals of each subject at beta, given risk-set sums S0 (T) and
// S1 (T x p) and events per time dN (T) that may be totals over more
// subjects than the design's (a chunk of the data):
//   E_i = sum_t dN_i(t) (x_i - xbar(t)),
//   L_i = E_i - sum_t Y_i(t) w_i (x_i - xbar(t)) dL0(t)
//       = E_i - w_i (x_i (Y' dL0)_i - (Y' (xbar o dL0))_i),
// xbar = S1 / (S0 + s), dL0 = dN / (S0 + s), w_i = exp(x_i' beta) with the
// at-risk covariates X, the event covariates Xsub.
// X, Xsub N x p; Y T x N; dNsub N x T; all checked.  Returns
// list(linwei = L (N x p), event = E (N x p)), or with `cross` their
// cross-products over the subjects, list(linwei = L'L, event = E'E).
// [[Rcpp::export(rng = false)]]
Rcpp::List dense_residuals_cpp(const arma::mat& X, const arma::mat& Xsub, const arma::mat& Y,
                               const arma::mat& dNsub, const arma::vec& beta, const arma::vec& S0,
                               const arma::mat& S1, const arma::vec& dN, double s0shift,
                               bool cross = false) {
  check_design_shapes(X, Y, beta);
  const arma::uword T = Y.n_rows, p = X.n_cols;
  if (Xsub.n_rows != X.n_rows || Xsub.n_cols != p || dNsub.n_rows != X.n_rows || dNsub.n_cols != T)
    arg_error("dense design: Xsub must have the shape of X and dNsub be subjects x grid times");
  if (S0.n_elem != T || S1.n_rows != T || S1.n_cols != p || dN.n_elem != T)
    arg_error("dense sums: S0, S1 and dN must have one row per grid time and S1 one column per covariate");
  const arma::vec den = S0 + s0shift;
  const arma::vec dL = dN / den;
  const arma::mat xbar = S1.each_col() / den;
  const arma::vec w = arma::exp(X * beta);
  arma::mat E = Xsub.each_col() % arma::sum(dNsub, 1) - dNsub * xbar;
  poll_interrupt();
  arma::mat comp = X.each_col() % (Y.t() * dL) - Y.t() * (xbar.each_col() % dL);
  comp.each_col() %= w;
  if (cross) {
    arma::mat LL, EE;
    resid_cross(E - comp, E, LL, EE);
    return Rcpp::List::create(Rcpp::Named("linwei") = LL, Rcpp::Named("event") = EE);
  }
  return Rcpp::List::create(Rcpp::Named("linwei") = E - comp, Rcpp::Named("event") = E);
}

// Breslow log partial likelihood from event totals:
//   sum_k Xobs_k beta_k - sum_t dN(t) log(S0(t) + s),
// S0 at beta.  Xobs and beta p, dN and S0 T (checked).
// [[Rcpp::export(rng = false)]]
double dense_loglik_cpp(const arma::vec& Xobs, const arma::vec& beta, const arma::vec& dN,
                        const arma::vec& S0, double s0shift) {
  if (Xobs.n_elem != beta.n_elem || dN.n_elem != S0.n_elem)
    arg_error("dense sums: Xobs must match beta and dN must match S0");
  return arma::dot(Xobs, beta) - arma::dot(dN, arma::log(S0 + s0shift));
}
