// Tests of equal mean cumulative functions between groups of subjects,
// from their counting-process rows, in stages whose results add up over
// rows split by subject (chunks of the data).

#include "mirvola.h"

#include <algorithm>

// With event times t_k (all groups), Y_g, dN_g the rows at risk and the
// events of group g, Y, dN their totals, zbar_j = Y_j / Y, and the MCF
// increments dmu_g of the residuals: each group's own, dN_g / Y_g (0 where
// Y_g = 0; Cook, Lawless and Nadeau 1996), or the pooled dN / Y for every
// group (the robust score test at zero of an Andersen-Gill model with the
// group indicators, Breslow, subjects as clusters; Lin et al. 2000):
//   U_j = sum_k dN_j(t_k) - zbar_j(t_k) dN(t_k),       j = 2..K,
//   u_i = sum_k (z_i - zbar(t_k)) (dN_i(t_k) - Y_i(t_k) dmu_g(i)(t_k)),
//   V = sum_i u_i u_i',   statistic U' V^-1 U.
// The compensator of a row is z_i (M_g(stop) - M_g(start)) - (A_g(stop) -
// A_g(start)), with the running sums M_g = sum dmu_g, A_g = sum zbar dmu_g.

namespace {

// Checks the rows' shapes and codes: group 0..K (0: the row is left out),
// subject 1..N (when given).
void check_group_rows(const arma::vec& start, const arma::vec& stop, const arma::vec& event,
                      const Rcpp::IntegerVector& group, int n_groups, const Rcpp::IntegerVector* subject,
                      int n_subjects) {
  const arma::uword n = stop.n_elem;
  if (start.n_elem != n || event.n_elem != n || (arma::uword)group.size() != n ||
      (subject && (arma::uword)subject->size() != n))
    Rcpp::stop("start, stop, event, group and subject must have one element per row");
  if (n_groups < 1) Rcpp::stop("n_groups must be at least 1");
  if (subject && (n_subjects < 0 || (arma::uword)n_subjects > n)) Rcpp::stop("n_subjects must be at most the rows");
  for (arma::uword r = 0; r < n; ++r) {
    if (group[r] < 0 || group[r] > n_groups) Rcpp::stop("group codes must be 0..n_groups");
    if (subject && ((*subject)[r] < 1 || (*subject)[r] > n_subjects)) Rcpp::stop("subject codes must be 1..n_subjects");
  }
}

// At-risk event times of row r on the axis: lo[r] .. hi[r] - 1.
void row_ranges(const arma::vec& start, const arma::vec& stop, const arma::vec& times, arma::uvec& lo,
                arma::uvec& hi) {
  const arma::uword n = stop.n_elem, T = times.n_elem;
  const double* tb = times.memptr();
  lo.set_size(n);
  hi.set_size(n);
  for (arma::uword r = 0; r < n; ++r) {
    lo[r] = std::upper_bound(tb, tb + T, start[r]) - tb;
    hi[r] = std::upper_bound(tb, tb + T, stop[r]) - tb;
  }
}

}  // namespace

// Rows at risk and events per event time and group: list(Y, dN), T x K.
// times: the sorted distinct event times of all the data (an event of these
// rows at a time not on the axis is not counted; not checked).
// [[Rcpp::export]]
Rcpp::List mcf_group_counts_cpp(const arma::vec& start, const arma::vec& stop, const arma::vec& event,
                                const Rcpp::IntegerVector& group, int n_groups, const arma::vec& times) {
  check_group_rows(start, stop, event, group, n_groups, nullptr, 0);
  const arma::uword n = stop.n_elem, T = times.n_elem, K = n_groups;
  if (K > n + T) Rcpp::stop("n_groups must be at most the rows plus the event times");
  arma::uvec lo, hi;
  row_ranges(start, stop, times, lo, hi);
  arma::mat Yg(T + 1, K, arma::fill::zeros), dNg(T, K, arma::fill::zeros);
  for (arma::uword r = 0; r < n; ++r) {
    if (group[r] == 0 || hi[r] <= lo[r]) continue;
    const arma::uword g = group[r] - 1;
    Yg(lo[r], g) += 1.0;
    Yg(hi[r], g) -= 1.0;
    if (event[r] > 0 && times[hi[r] - 1] == stop[r]) dNg(hi[r] - 1, g) += event[r];
  }
  return Rcpp::List::create(Rcpp::Named("Y") = arma::mat(arma::cumsum(Yg.head_rows(T), 0)),
                            Rcpp::Named("dN") = dNg);
}

// V = sum_i u_i u_i' (K - 1 x K - 1) of the rows' subjects, around each
// group's own MCF (`own`) and around the pooled MCF (`pooled`), given the
// totals Y, dN (T x K, mcf_group_counts_cpp of all the data, every group
// at risk at some time) on the axis `times`.  group 0..K (0: left out),
// subject 1..N.
// [[Rcpp::export]]
Rcpp::List mcf_group_resid_cpp(const arma::vec& start, const arma::vec& stop, const arma::vec& event,
                               const Rcpp::IntegerVector& group, int n_groups,
                               const Rcpp::IntegerVector& subject, int n_subjects, const arma::vec& times,
                               const arma::mat& Y, const arma::mat& dN) {
  check_group_rows(start, stop, event, group, n_groups, &subject, n_subjects);
  const arma::uword n = stop.n_elem, T = times.n_elem, K = n_groups;
  if (K < 2) Rcpp::stop("n_groups must be at least 2");
  if (Y.n_rows != T || dN.n_rows != T || Y.n_cols != K || dN.n_cols != K)
    Rcpp::stop("Y and dN must be T x n_groups");
  const arma::uword q = K - 1;
  arma::uvec lo, hi;
  row_ranges(start, stop, times, lo, hi);
  const arma::vec Yt = arma::sum(Y, 1), dNt = arma::sum(dN, 1);
  arma::mat zbar(T, q), dmu(T, K + 1, arma::fill::zeros);
  for (arma::uword k = 0; k < T; ++k) {
    for (arma::uword j = 0; j < q; ++j) zbar(k, j) = Y(k, j + 1) / Yt[k];
    for (arma::uword g = 0; g < K; ++g) if (Y(k, g) > 0) dmu(k, g) = dN(k, g) / Y(k, g);
    dmu(k, K) = dNt[k] / Yt[k];
  }
  // running sums from 0 before the first event time, per group and for the
  // pooled MCF (slot K): M (T + 1) x (K + 1), A (T + 1) x q x (K + 1)
  arma::mat M(T + 1, K + 1, arma::fill::zeros);
  arma::cube A(T + 1, q, K + 1, arma::fill::zeros);
  for (arma::uword k = 0; k < T; ++k) {
    M.row(k + 1) = M.row(k) + dmu.row(k);
    for (arma::uword g = 0; g <= K; ++g) A.slice(g).row(k + 1) = A.slice(g).row(k) + zbar.row(k) * dmu(k, g);
  }
  arma::mat u_own(n_subjects, q, arma::fill::zeros), u_pool(n_subjects, q, arma::fill::zeros);
  arma::rowvec z(q), ev(q);
  for (arma::uword r = 0; r < n; ++r) {
    if ((r & 4095u) == 0) poll_interrupt();
    if (group[r] == 0 || hi[r] <= lo[r]) continue;
    const arma::uword g = group[r] - 1, s = subject[r] - 1;
    z.zeros();
    if (g > 0) z[g - 1] = 1.0;
    ev.zeros();
    if (event[r] > 0) ev = event[r] * (z - zbar.row(hi[r] - 1));
    u_own.row(s) += ev - (z * (M(hi[r], g) - M(lo[r], g)) - (A.slice(g).row(hi[r]) - A.slice(g).row(lo[r])));
    u_pool.row(s) += ev - (z * (M(hi[r], K) - M(lo[r], K)) - (A.slice(K).row(hi[r]) - A.slice(K).row(lo[r])));
  }
  return Rcpp::List::create(Rcpp::Named("own") = arma::mat(u_own.t() * u_own),
                            Rcpp::Named("pooled") = arma::mat(u_pool.t() * u_pool));
}

// The tests from the totals Y, dN (T x K) and the variances `own`,
// `pooled` (K - 1 x K - 1): list(score = U, statistic = c(own, pooled)),
// NA for a singular variance.
// [[Rcpp::export]]
Rcpp::List mcf_group_test_cpp(const arma::mat& Y, const arma::mat& dN, const arma::mat& own,
                              const arma::mat& pooled) {
  const arma::uword K = Y.n_cols, T = Y.n_rows;
  if (K < 2 || dN.n_rows != T || dN.n_cols != K || own.n_rows != K - 1 || own.n_cols != K - 1 ||
      pooled.n_rows != K - 1 || pooled.n_cols != K - 1)
    Rcpp::stop("Y, dN must be T x K (K >= 2) and the variances K - 1 x K - 1");
  const arma::vec Yt = arma::sum(Y, 1), dNt = arma::sum(dN, 1);
  arma::vec U(K - 1);
  for (arma::uword j = 0; j + 1 < K; ++j) U[j] = arma::accu(dN.col(j + 1) - Y.col(j + 1) / Yt % dNt);
  return Rcpp::List::create(Rcpp::Named("score") = U,
                            Rcpp::Named("statistic") = Rcpp::NumericVector::create(
                              score_statistic(U, own), score_statistic(U, pooled)));
}
