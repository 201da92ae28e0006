// Predicted cumulative intensities of a constant-coefficient fit at
// covariate profiles, from the hazard pieces of the rows engine
// (rows_hazard_cpp): the curves, their variances and the counts of the
// time axis that survival's survfit objects carry.
//
// The hazard pieces are on the engine's centred scale: with z = x - center
// and eta = z' beta + offset, a profile of risk r = exp(eta) has hazard
// increment r hazard_k at event time k.  For a profile z the variance of
// its cumulative intensity H(t) = r sum_{k <= t} hazard_k is (Therneau &
// Grambsch 10.2; survival's agsurv)
//   Var H(t) = r^2 [ sum_{k <= t} varhaz_k + dt(t)' V dt(t) ],
//   dt(t) = sum_{k <= t} hazard_k (z - zbar_k) = H0(t) z - sum_{k <= t} xhaz_k,
// the first term the Aalen-type variance of the baseline, the second the
// delta-method term of the coefficients (V: their variance); the running
// sums come from cumulate_by_stratum, the bracket from profile_cumvar
// (rows.cpp), as for predict(type = "expected").
#include "mirvola.h"
#include <algorithm>
#include <vector>

// [[Rcpp::depends(RcppArmadillo)]]

namespace {

// The hazard pieces read from rows_hazard_cpp's list, shapes checked
// against each other and the number of covariates p.
struct Hazard {
  arma::vec haz, varhaz;
  arma::mat xhaz;
  arma::uword T;
  Hazard(const Rcpp::List& h, arma::uword p)
      : haz(Rcpp::as<arma::vec>(h["hazard"])), varhaz(Rcpp::as<arma::vec>(h["varhaz"])),
        xhaz(Rcpp::as<arma::mat>(h["xhaz"])), T(haz.n_elem) {
    if (varhaz.n_elem != T || xhaz.n_rows != T || xhaz.n_cols != p)
      arg_error("hazard: must have one row per event time and one column per covariate");
  }
};

// The time axis: event index per grid time (-1: no event there) and the
// stratum offsets into it; checked against each other and the hazard.
void check_grid(const Rcpp::IntegerVector& event, const Rcpp::IntegerVector& grid_rows,
                arma::uword T) {
  const R_xlen_t G = event.size();
  if (grid_rows.size() < 1 || grid_rows[0] != 0 || grid_rows[grid_rows.size() - 1] != G)
    arg_error("grid: the stratum offsets must run from 0 to the number of grid times");
  for (R_xlen_t s = 1; s < grid_rows.size(); ++s)
    if (grid_rows[s] < grid_rows[s - 1]) arg_error("grid: the stratum offsets must not decrease");
  for (R_xlen_t g = 0; g < G; ++g)
    if (event[g] < -1 || event[g] >= (int)T) arg_error("grid: event indices must lie in -1 .. T - 1");
}

// Per grid time (columns of the result, q = 2 + p rows): the running sums
// within its stratum of hazard, varhaz and xhaz over the event times up
// to it.  event, grid_rows checked by check_grid.
arma::mat grid_cumulative(const Hazard& h, const Rcpp::IntegerVector& event,
                          const Rcpp::IntegerVector& grid_rows) {
  const arma::uword p = h.xhaz.n_cols;
  arma::mat A(event.size(), 2 + p, arma::fill::zeros);
  for (R_xlen_t g = 0; g < event.size(); ++g) {
    const int k = event[g];
    if (k < 0) continue;
    A(g, 0) = h.haz[k];
    A(g, 1) = h.varhaz[k];
    for (arma::uword l = 0; l < p; ++l) A(g, 2 + l) = h.xhaz(k, l);
  }
  return cumulate_by_stratum(A, grid_rows).t();
}

// The profiles centred, z = x - center (m x p), and their linear
// predictors eta = z' beta + offset (m), from covariates X (m x p), offset
// (m), center and beta (p); the variance V (p x p) checked too.
struct Profiles {
  arma::mat Z;
  arma::vec eta;
  Profiles(const arma::mat& X, const arma::vec& offset, const arma::vec& center,
           const arma::vec& beta, const arma::mat& V, arma::uword p) {
    if (X.n_cols != p || center.n_elem != p || beta.n_elem != p || offset.n_elem != X.n_rows)
      arg_error("profiles: X, center and beta must have one column or element per covariate, "
                "offset one element per row of X");
    if (V.n_rows != p || V.n_cols != p) arg_error("var: must be p x p");
    Z = X.each_row() - center.t();
    eta = Z * beta + offset;
  }
};

}  // namespace

// The time axis of the curves: per stratum, the distinct stop times of the
// rows in increasing order, with the weighted number at risk (rows with
// start < t <= stop), of events (sum w e over rows stopping at t) and of
// censored rows (sum w over rows without event stopping at t), and the
// position of t among the engine's event times (rows$times), -1 if none.
//   rows: prepared rows (rows_data).  Returns list(time, n_risk, n_event,
//   n_censor, event (0-based), grid_rows (S + 1 offsets), n (rows per
//   stratum)).  Sums of weights run over at most the rows of the stratum.
// [[Rcpp::export]]
Rcpp::List survfit_grid_cpp(const Rcpp::List& rows) {
  RowsInput in(rows);
  std::vector<double> time, nrisk, nevent, ncens;
  std::vector<int> event, grid_rows(1, 0), n(in.S);
  time.reserve(in.n);
  const double* tt = in.times.begin();
  for (arma::uword s = 0; s < in.S; ++s) {
    const int rb = in.stratum_rows[s], re = in.stratum_rows[s + 1];
    const int tb = in.time_rows[s], te = in.time_rows[s + 1];
    n[s] = re - rb;
    const std::size_t first = time.size();
    double atrisk = 0;
    int ir = rb;
    for (int ia = rb; ia < re;) {
      const double t = in.stop[in.order_stop[ia]];
      double de = 0, dc = 0;
      for (; ia < re && in.stop[in.order_stop[ia]] == t; ++ia) {
        const int i = in.order_stop[ia];
        atrisk += in.w(i);
        if (in.event[i] > 0) de += in.w(i) * in.event[i];
        else dc += in.w(i);
      }
      for (; ir < re && in.start[in.order_start[ir]] >= t; ++ir) atrisk -= in.w(in.order_start[ir]);
      const double* k = std::lower_bound(tt + tb, tt + te, t);
      time.push_back(t);
      nrisk.push_back(atrisk);
      nevent.push_back(de);
      ncens.push_back(dc);
      event.push_back(k != tt + te && *k == t ? static_cast<int>(k - tt) : -1);
    }
    std::reverse(time.begin() + first, time.end());
    std::reverse(nrisk.begin() + first, nrisk.end());
    std::reverse(nevent.begin() + first, nevent.end());
    std::reverse(ncens.begin() + first, ncens.end());
    std::reverse(event.begin() + first, event.end());
    grid_rows.push_back(static_cast<int>(time.size()));
    poll_interrupt();
  }
  return Rcpp::List::create(Rcpp::Named("time") = time, Rcpp::Named("n_risk") = nrisk,
                            Rcpp::Named("n_event") = nevent, Rcpp::Named("n_censor") = ncens,
                            Rcpp::Named("event") = event, Rcpp::Named("grid_rows") = grid_rows,
                            Rcpp::Named("n") = n);
}

// Cumulative intensity and its standard error (formulas at the top) of
// profile j in stratum s along the stratum's grid, for each pair (s, j).
//   hazard: rows_hazard_cpp's list (hazard, varhaz, xhaz: T, T, T x p);
//   event, grid_rows: survfit_grid_cpp's; X (m x p) profiles, offset (m),
//   center, beta (p) (the rows' centre and the coefficients);
//   pair_stratum, pair_profile: 0-based, equal lengths; V (p x p).
// Returns list(cumhaz, std_err): the curves of the pairs one after the
// other, each as long as its stratum's grid.
// [[Rcpp::export]]
Rcpp::List survfit_curves_cpp(const Rcpp::List& hazard, const Rcpp::IntegerVector& event,
                              const Rcpp::IntegerVector& grid_rows, const arma::mat& X,
                              const arma::vec& offset, const arma::vec& center,
                              const arma::vec& beta, const Rcpp::IntegerVector& pair_stratum,
                              const Rcpp::IntegerVector& pair_profile, const arma::mat& V) {
  const arma::uword p = beta.n_elem;
  const Hazard h(hazard, p);
  check_grid(event, grid_rows, h.T);
  const Profiles pf(X, offset, center, beta, V, p);
  const arma::mat& Z = pf.Z;
  const arma::vec& eta = pf.eta;
  const R_xlen_t npair = pair_stratum.size(), S = grid_rows.size() - 1;
  if (pair_profile.size() != npair) arg_error("pairs: stratum and profile must have equal lengths");
  R_xlen_t len = 0;
  for (R_xlen_t q = 0; q < npair; ++q) {
    if (pair_stratum[q] < 0 || pair_stratum[q] >= S || pair_profile[q] < 0 ||
        pair_profile[q] >= (int)Z.n_rows)
      arg_error("pairs: strata and profiles must be 0-based indices of the grid's strata and X's rows");
    len += grid_rows[pair_stratum[q] + 1] - grid_rows[pair_stratum[q]];
  }
  const arma::mat C = grid_cumulative(h, event, grid_rows);
  const arma::mat Zt = Z.t();
  Rcpp::NumericVector cumhaz(len), se(len);
  R_xlen_t o = 0;
  for (R_xlen_t q = 0; q < npair; ++q) {
    const int s = pair_stratum[q], j = pair_profile[q];
    const double r = std::exp(eta[j]);
    for (int g = grid_rows[s]; g < grid_rows[s + 1]; ++g, ++o) {
      const double* c = C.colptr(g);
      cumhaz[o] = r * c[0];
      se[o] = r * std::sqrt(profile_cumvar(c[0], c[1], c + 2, Zt.colptr(j), V));
    }
    poll_interrupt();
  }
  return Rcpp::List::create(Rcpp::Named("cumhaz") = cumhaz, Rcpp::Named("std_err") = se);
}

// Curves of profiles that change over time: each subject (group) has rows
// (start, stop] in one stratum each, with its own covariates; its curve
// runs over the grid times of each row's stratum within (start, stop], the
// row's risk r multiplying the hazard increments there.  As survival's
// survfit(coxph_fit, newdata, id =):
//   cumhaz: the running sum of r hazard_k over the subject's rows;
//   variance: the running sum of r^2 varhaz_k plus, at each time, the
//   delta-method term of the current row alone, r^2 dt' V dt with dt =
//   H0(t) z - sum_{k <= t} xhaz_k summed from the start of its stratum;
//   time: the time elapsed on the subject's rows (gaps between rows and
//   the time before the first row left out).
//   hazard, time, event, grid_rows: as for survfit_curves_cpp (time: the
//   grid times); X, offset: one row per newdata row, center, beta as for
//   survfit_curves_cpp; y (m x 2): start, stop;
//   stratum (m, 0-based); group_rows: offsets (G + 1) of the subjects'
//   rows, in order.
// Returns list(time, grid (0-based grid index of each point), cumhaz,
// std_err, length (points per subject)).
// [[Rcpp::export]]
Rcpp::List survfit_id_cpp(const Rcpp::List& hazard, const Rcpp::NumericVector& time,
                          const Rcpp::IntegerVector& event, const Rcpp::IntegerVector& grid_rows,
                          const arma::mat& X, const arma::vec& offset, const arma::vec& center,
                          const arma::vec& beta, const arma::mat& y,
                          const Rcpp::IntegerVector& stratum, const Rcpp::IntegerVector& group_rows,
                          const arma::mat& V) {
  const arma::uword p = beta.n_elem, m = X.n_rows;
  const Hazard h(hazard, p);
  check_grid(event, grid_rows, h.T);
  const Profiles pf(X, offset, center, beta, V, p);
  const arma::mat& Z = pf.Z;
  const arma::vec& eta = pf.eta;
  const R_xlen_t G = event.size(), S = grid_rows.size() - 1;
  if (time.size() != G) arg_error("grid: time and event must have equal lengths");
  if (y.n_rows != m || y.n_cols != 2 || stratum.size() != (R_xlen_t)m)
    arg_error("profiles: y must be m x 2 and stratum of length m, m the rows of X");
  if (group_rows.size() < 1 || group_rows[0] != 0 || group_rows[group_rows.size() - 1] != (int)m)
    arg_error("group_rows: must run from 0 to the number of profile rows");
  for (R_xlen_t g = 1; g < group_rows.size(); ++g)
    if (group_rows[g] < group_rows[g - 1]) arg_error("group_rows: must not decrease");
  for (arma::uword i = 0; i < m; ++i)
    if (stratum[i] < 0 || stratum[i] >= S) arg_error("stratum: must be 0-based indices of the grid's strata");
  const arma::mat C = grid_cumulative(h, event, grid_rows);
  const arma::mat Zt = Z.t();
  std::vector<double> otime, ocum, ose;
  std::vector<int> ogrid, olen;
  const double* tt = time.begin();
  for (R_xlen_t gr = 0; gr + 1 < group_rows.size(); ++gr) {
    const std::size_t first = otime.size();
    double cum = 0, var1 = 0, elapsed = 0, forward = 0;
    for (int i = group_rows[gr]; i < group_rows[gr + 1]; ++i) {
      const int s = stratum[i];
      const double lo = y(i, 0), hi = y(i, 1), r = std::exp(eta[i]);
      const int a = static_cast<int>(std::upper_bound(tt + grid_rows[s], tt + grid_rows[s + 1], lo) - tt);
      const int b = static_cast<int>(std::upper_bound(tt + grid_rows[s], tt + grid_rows[s + 1], hi) - tt);
      if (a >= b) {
        forward += hi - lo;
        continue;
      }
      double prev = lo - forward;
      for (int g = a; g < b; ++g) {
        const int k = event[g];
        if (k >= 0) {
          cum += r * h.haz[k];
          var1 += r * r * h.varhaz[k];
        }
        const double* c = C.colptr(g);
        elapsed += tt[g] - prev;
        prev = tt[g];
        otime.push_back(elapsed);
        ogrid.push_back(g);
        ocum.push_back(cum);
        ose.push_back(std::sqrt(var1 + r * r * profile_cumvar(c[0], 0.0, c + 2, Zt.colptr(i), V)));
      }
      forward = hi - tt[b - 1];
    }
    olen.push_back(static_cast<int>(otime.size() - first));
    poll_interrupt();
  }
  return Rcpp::List::create(Rcpp::Named("time") = otime, Rcpp::Named("grid") = ogrid,
                            Rcpp::Named("cumhaz") = ocum, Rcpp::Named("std_err") = ose,
                            Rcpp::Named("length") = olen);
}
