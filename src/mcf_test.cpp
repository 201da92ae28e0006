// The Cook-Lawless-Nadeau test of equal mean cumulative functions between
// groups of subjects, from their counting-process rows.

#include "mirvola.h"

#include <algorithm>

// Score of the group indicators at zero and its variance with each group's
// own MCF in the residuals (Cook, Lawless and Nadeau 1996), for K groups.
// Inputs: start, stop, event (n rows; the row is at risk at t when start <
// t <= stop, its events count at stop), group (1..K, group 1 the
// reference), subject (1..N); K >= 2 and N at most n.  With event times
// t_k, Y_g, dN_g the rows at risk and the events of group g, Y, dN their
// totals, zbar_j = Y_j / Y and dmu_g = dN_g / Y_g (0 where Y_g = 0):
//   U_j = sum_k dN_j(t_k) - zbar_j(t_k) dN(t_k),       j = 2..K,
//   u_i = sum_k (z_i - zbar(t_k)) (dN_i(t_k) - Y_i(t_k) dmu_g(i)(t_k)),
//   V = sum_i u_i u_i'.
// The compensator of a row is z_i (M_g(stop) - M_g(start)) - (A_g(stop) -
// A_g(start)), with the running sums M_g = sum dmu_g, A_g = sum zbar dmu_g.
// Returns list(score = U (K - 1), var = V (K - 1 x K - 1), statistic = U'
// V^-1 U, NA when V is singular).  Not checked:
// that rows of one subject do not overlap, that every group is at risk at
// some event time.
// [[Rcpp::export]]
Rcpp::List mcf_cln_test_cpp(const arma::vec& start, const arma::vec& stop, const arma::vec& event,
                            const Rcpp::IntegerVector& group, int n_groups,
                            const Rcpp::IntegerVector& subject, int n_subjects) {
  const arma::uword n = stop.n_elem;
  if (start.n_elem != n || event.n_elem != n || (arma::uword)group.size() != n ||
      (arma::uword)subject.size() != n)
    Rcpp::stop("start, stop, event, group and subject must have one element per row");
  if (n_groups < 2 || (arma::uword)n_groups > n) Rcpp::stop("n_groups must be between 2 and the rows");
  if (n_subjects < 1 || (arma::uword)n_subjects > n) Rcpp::stop("n_subjects must be between 1 and the rows");
  for (arma::uword r = 0; r < n; ++r) {
    if (group[r] < 1 || group[r] > n_groups) Rcpp::stop("group codes must be 1..n_groups");
    if (subject[r] < 1 || subject[r] > n_subjects) Rcpp::stop("subject codes must be 1..n_subjects");
  }
  const arma::uword K = n_groups, q = K - 1;
  arma::vec times = arma::unique(stop.elem(arma::find(event > 0)));
  const arma::uword T = times.n_elem;
  // at-risk event times of row r: lo[r] .. hi[r] - 1
  arma::uvec lo(n), hi(n);
  const double* tb = times.memptr();
  for (arma::uword r = 0; r < n; ++r) {
    lo[r] = std::upper_bound(tb, tb + T, start[r]) - tb;
    hi[r] = std::upper_bound(tb, tb + T, stop[r]) - tb;
  }
  arma::mat Yg(T + 1, K, arma::fill::zeros), dNg(T, K, arma::fill::zeros);
  for (arma::uword r = 0; r < n; ++r) {
    const arma::uword g = group[r] - 1;
    Yg(lo[r], g) += 1.0;
    Yg(hi[r], g) -= 1.0;
    if (event[r] > 0) dNg(hi[r] - 1, g) += event[r];
  }
  Yg = arma::cumsum(Yg.head_rows(T), 0);
  const arma::vec Y = arma::sum(Yg, 1), dN = arma::sum(dNg, 1);
  arma::mat zbar(T, q), dmu(T, K, arma::fill::zeros);
  for (arma::uword k = 0; k < T; ++k) {
    for (arma::uword j = 0; j < q; ++j) zbar(k, j) = Yg(k, j + 1) / Y[k];
    for (arma::uword g = 0; g < K; ++g) if (Yg(k, g) > 0) dmu(k, g) = dNg(k, g) / Yg(k, g);
  }
  arma::vec U(q);
  for (arma::uword j = 0; j < q; ++j) U[j] = arma::accu(dNg.col(j + 1) - zbar.col(j) % dN);
  // running sums from 0 before the first event time: M (T + 1) x K, A
  // (T + 1) x q per group
  arma::mat M(T + 1, K, arma::fill::zeros);
  arma::cube A(T + 1, q, K, arma::fill::zeros);
  for (arma::uword k = 0; k < T; ++k) {
    M.row(k + 1) = M.row(k) + dmu.row(k);
    for (arma::uword g = 0; g < K; ++g) A.slice(g).row(k + 1) = A.slice(g).row(k) + zbar.row(k) * dmu(k, g);
  }
  arma::mat u(n_subjects, q, arma::fill::zeros);
  arma::rowvec z(q);
  for (arma::uword r = 0; r < n; ++r) {
    if ((r & 4095u) == 0) poll_interrupt();
    const arma::uword g = group[r] - 1, s = subject[r] - 1;
    z.zeros();
    if (g > 0) z[g - 1] = 1.0;
    arma::rowvec ur = -(z * (M(hi[r], g) - M(lo[r], g)) - (A.slice(g).row(hi[r]) - A.slice(g).row(lo[r])));
    if (event[r] > 0) ur += event[r] * (z - zbar.row(hi[r] - 1));
    u.row(s) += ur;
  }
  const arma::mat V = u.t() * u;
  return Rcpp::List::create(Rcpp::Named("score") = U, Rcpp::Named("var") = V,
                            Rcpp::Named("statistic") = score_statistic(U, V));
}
