// The counting-process rows engine: risk-set sums over rows (start, stop]
// formed by one sweep through time per stratum, and what the fits, the
// baselines and the residuals need from them.
//
// Rows are read from a prepared `mirvola_rows` list (R/rows.R), by name:
// start, stop, event (counts), X (n x p, uncentred), center (p), weights,
// offset (n, or NULL), order_stop / order_start (0-based row indices sorted
// by stratum, then stop resp. start decreasing), stratum_rows (S + 1
// offsets into the orders), times (distinct event times, by stratum then
// increasing) and time_rows (S + 1 offsets into times).  Nothing of the
// prepared object is copied.  The list is validated in R (rows_data); the
// engine checks only what guards memory (lengths of the vectors it reads).
//
// Sums use centred covariates z = x - center and risks
//   r_i = exp(z_i' beta + offset_i - shift_s),
// the shift per stratum keeping exp() finite; a row is at risk at t when
// start < t <= stop.  With case weights w_i, at an event time t:
//   S0 = sum_risk w r,  S1 = sum_risk w r z,  S2 = sum_risk w r z z',
//   d = sum_events w e,  m = sum_events e,  E1 = sum_events w e z,
//   Eeta = sum_events w e (z' beta + offset),
//   ES0, ES1, ES2 the sums over the event rows with weights w e r (Efron).
#include "mirvola.h"
#include <algorithm>
#include <vector>

// [[Rcpp::depends(RcppArmadillo)]]

namespace {

// Neumaier's compensated sum: the running risk-set sums add a row at its
// stop and remove it at its start; over a long sweep the rounding of large
// terms that have left the set would otherwise remain.
struct CSum {
  double s = 0.0, c = 0.0;
  // Knuth's branch-free TwoSum: s + x = t + err exactly
  inline void add(double x) {
    const double t = s + x;
    const double bp = t - s;
    c += (s - (t - bp)) + (x - bp);
    s = t;
  }
  inline double value() const { return s + c; }
  // error bound of the running sums relative to their peak: refill below
  static constexpr double refill_below = 1e-10;
};

// Plain running sums, for the sweeps that start inside the event times
// (the sums are formed directly at the top of the window, then see the
// rows come and go over the window only); their rounding is relative to
// the peak of S0, so the sums are formed again sooner.
struct PlainSum {
  double s = 0.0;
  inline void add(double x) { s += x; }
  inline double value() const { return s; }
  static constexpr double refill_below = 1e-4;
};

}  // namespace

RowsInput::RowsInput(const Rcpp::List& rows)
    : start(Rcpp::as<Rcpp::NumericVector>(rows["start"])),
      stop(Rcpp::as<Rcpp::NumericVector>(rows["stop"])),
      event(Rcpp::as<Rcpp::NumericVector>(rows["event"])),
      time_rows(Rcpp::as<Rcpp::IntegerVector>(rows["time_rows"])),
      times(Rcpp::as<Rcpp::NumericVector>(rows["times"])),
      center(Rcpp::as<Rcpp::NumericVector>(rows["center"])) {
  Rcpp::NumericMatrix Xr = Rcpp::as<Rcpp::NumericMatrix>(rows["X"]);
  X = arma::mat(Xr.begin(), Xr.nrow(), Xr.ncol(), false, true);
  n = start.size();
  p = X.n_cols;
  has_w = !Rf_isNull(rows["weights"]);
  has_off = !Rf_isNull(rows["offset"]);
  if (has_w) weights = Rcpp::as<Rcpp::NumericVector>(rows["weights"]);
  if (has_off) offset = Rcpp::as<Rcpp::NumericVector>(rows["offset"]);
  order_stop = Rcpp::as<std::vector<int>>(rows["order_stop"]);
  order_start = Rcpp::as<std::vector<int>>(rows["order_start"]);
  stratum_rows = Rcpp::as<std::vector<int>>(rows["stratum_rows"]);
  S = stratum_rows.size() - 1;
  T = times.size();
  if (stop.size() != (R_xlen_t)n || event.size() != (R_xlen_t)n || X.n_rows != n ||
      order_stop.size() != n || order_start.size() != n ||
      center.size() != (R_xlen_t)p || (has_w && weights.size() != (R_xlen_t)n) ||
      (has_off && offset.size() != (R_xlen_t)n) || stratum_rows.size() < 1 ||
      time_rows.size() != (R_xlen_t)stratum_rows.size() ||
      stratum_rows[S] != (int)n || time_rows[S] != (int)T)
    arg_error("rows: the prepared rows object is inconsistent; build it with rows_data()");
  for (arma::uword j = 0; j < n; ++j)
    if (order_stop[j] < 0 || order_stop[j] >= (int)n || order_start[j] < 0 || order_start[j] >= (int)n)
      arg_error("rows: the prepared rows object is inconsistent; build it with rows_data()");
}

RowsInput::RowsInput(const RowsInput& all, double lo, double hi)
    : start(all.start), stop(all.stop), event(all.event), weights(all.weights),
      offset(all.offset), time_rows(all.time_rows), times(all.times), center(all.center),
      X(const_cast<double*>(all.X.memptr()), all.X.n_rows, all.X.n_cols, false, true),
      has_w(all.has_w), has_off(all.has_off), n(all.n), p(all.p), S(all.S), T(all.T) {
  auto meets = [&](int i) { return stop[i] >= lo && start[i] < hi; };
  order_stop.reserve(all.n_sweep());
  order_start.reserve(all.n_sweep());
  stratum_rows.assign(1, 0);
  for (arma::uword s = 0; s < S; ++s) {
    for (int j = all.stratum_rows[s]; j < all.stratum_rows[s + 1]; ++j) {
      if (meets(all.order_stop[j])) order_stop.push_back(all.order_stop[j]);
      if (meets(all.order_start[j])) order_start.push_back(all.order_start[j]);
    }
    stratum_rows.push_back(static_cast<int>(order_stop.size()));
  }
}

// Adds the contribution of one event time, weighted by tw, to the terms.
//   Breslow: l += Eeta - d log S0,  U += E1 - d S1/S0,
//            I += d (S2/S0 - zbar zbar'),  zbar = S1/S0.
//   Efron (m tied events, mean weight a = d/m, f_k = k/m, k = 0..m-1):
//     D_k = S0 - f_k ES0,  zbar_k = (S1 - f_k ES1) / D_k,
//     l += Eeta - a sum_k log D_k,  U += E1 - a sum_k zbar_k,
//     I += a sum_k ((S2 - f_k ES2) / D_k - zbar_k zbar_k').
// The log terms add the stratum's shift back.  m is rounded to a whole
// number of tied events (event counts are whole numbers).
void add_time_terms(const TimeSums& s, bool efron, double tw, Terms& acc) {
  if (s.d == 0.0) return;
  acc.n_times += 1;
  const arma::uword p = s.S1.n_elem;
  const bool info = !s.S2.is_empty();
  acc.zbar.set_size(p);
  double* zb = acc.zbar.memptr();
  double* sc = acc.score.memptr();
  const double* S1 = s.S1.memptr();
  const double* E1 = s.E1.memptr();
  for (arma::uword j = 0; j < p; ++j) sc[j] += tw * E1[j];
  acc.loglik += tw * s.Eeta;
  // one denominator: D = S0 - f ES0, zbar = (S1 - f ES1) / D, weight a
  auto one = [&](double f, double a) {
    const double D = s.S0 - f * s.ES0;
    const double inv = 1.0 / D;
    for (arma::uword j = 0; j < p; ++j) zb[j] = (S1[j] - (f != 0.0 ? f * s.ES1[j] : 0.0)) * inv;
    acc.loglik -= tw * a * (std::log(D) + s.shift);
    for (arma::uword j = 0; j < p; ++j) sc[j] -= tw * a * zb[j];
    if (!info) return;
    const double c = tw * a;
    for (arma::uword l = 0; l < p; ++l) {
      double* I = acc.info.colptr(l);
      const double* S2 = s.S2.colptr(l);
      const double* ES2 = f != 0.0 ? s.ES2.colptr(l) : nullptr;
      for (arma::uword j = 0; j < p; ++j) {
        const double s2 = ES2 ? S2[j] - f * ES2[j] : S2[j];
        I[j] += c * (s2 * inv - zb[j] * zb[l]);
      }
    }
  };
  if (!efron || s.m <= 1.0) {
    one(0.0, s.d);
    return;
  }
  const int m = static_cast<int>(std::lround(s.m));
  for (int k = 0; k < m; ++k) one(static_cast<double>(k) / m, s.d / m);
}

namespace {

// One sweep over every stratum.  For each event time k (global index into
// times) with non-zero weight inside [lo, hi], calls on_time(k, sums) with
// the sums at that time.  Rows enter in order of decreasing stop and leave
// in order of decreasing start (a row is at risk at t while start < t <=
// stop), so each row is added and removed once: O(rows p^2) per sweep.
// With hi below the last event time the sweep starts at the first event
// time above hi, its sums formed directly from the rows at risk there.
// When S0 falls below 1e-10 of its largest value since the sums were last
// formed, the sums are formed again from the rows at risk (the compensated
// sums then hold too little of the remaining terms to be trusted).
// The table of a sweep, in the order of decreasing stop within strata
// (column j for row order_stop[j]), so that the additions read it
// sequentially: stop, start, w, w e, e, offset, z (RowsInput::TAB_*).
void prepare_table(const RowsInput& in) {
  if (in.tab.n_cols == in.n_sweep() && in.tab.n_rows == in.p + RowsInput::TAB_Z) return;
  const arma::uword p = in.p, m = in.n_sweep();
  std::vector<int> rank(in.n, -1);  // column of each row id
  in.tab.set_size(p + RowsInput::TAB_Z, m);
  for (arma::uword j = 0; j < m; ++j) {
    const arma::uword i = in.order_stop[j];
    rank[i] = static_cast<int>(j);
    double* r = in.tab.colptr(j);
    in.z(i, r + RowsInput::TAB_Z);
    r[RowsInput::TAB_STOP] = in.stop[i];
    r[RowsInput::TAB_START] = in.start[i];
    r[RowsInput::TAB_W] = in.w(i);
    r[RowsInput::TAB_WE] = in.w(i) * in.event[i];
    r[RowsInput::TAB_E] = in.event[i];
    r[RowsInput::TAB_OFF] = in.off(i);
  }
  in.tab_start.set_size(p + RowsInput::TS_Z, m);
  for (arma::uword j = 0; j < m; ++j) {
    const arma::uword i = in.order_start[j];
    double* r = in.tab_start.colptr(j);
    r[RowsInput::TS_START] = in.start[i];
    r[RowsInput::TS_COL] = rank[i];
    in.z(i, r + RowsInput::TS_Z);
  }
  in.eta.resize(m);
  in.risk.resize(m);
}

// The linear predictors and risks of every column at beta; shifts: per
// stratum the largest eta (0 when `scale` is false).
void set_risks(const RowsInput& in, const arma::vec& beta, bool scale) {
  prepare_table(in);
  const arma::uword p = in.p;
  in.shifts.zeros(in.S);
  for (arma::uword s = 0; s < in.S; ++s) {
    double mx = -INFINITY;
    for (int j = in.stratum_rows[s]; j < in.stratum_rows[s + 1]; ++j) {
      const double* r = in.tab.colptr(j);
      double e = r[RowsInput::TAB_OFF];
      for (arma::uword k = 0; k < p; ++k) e += r[RowsInput::TAB_Z + k] * beta[k];
      in.eta[j] = e;
      mx = std::max(mx, e);
    }
    const double shift = scale && std::isfinite(mx) ? mx : 0.0;
    in.shifts[s] = shift;
    for (int j = in.stratum_rows[s]; j < in.stratum_rows[s + 1]; ++j)
      in.risk[j] = in.tab(RowsInput::TAB_W, j) * std::exp(in.eta[j] - shift);
  }
}

template <class Acc, class F>
void sweep_with(const RowsInput& in, const arma::vec& beta, const SweepOpts& o, F on_time) {
  const arma::uword p = in.p;
  // running sums: S0, S1 (p), lower triangle of S2 (p (p + 1) / 2)
  const arma::uword q = 1 + p + (o.second ? p * (p + 1) / 2 : 0);
  std::vector<Acc> run(q);
  std::vector<double> term(q);
  set_risks(in, beta, o.shift);
  const arma::mat& tab = in.tab;
  const arma::mat& tab_start = in.tab_start;
  const double* risk = in.risk.data();
  const double* eta = in.eta.data();
  TimeSums ts;
  arma::uword work = 0;

  // the terms of a row of risk wr and covariates z
  auto fill_term = [&](double wr, const double* z) {
    term[0] = wr;
    for (arma::uword k = 0; k < p; ++k) term[1 + k] = wr * z[k];
    if (o.second) {
      arma::uword m = 1 + p;
      for (arma::uword a = 0; a < p; ++a)
        for (arma::uword k = 0; k <= a; ++k) term[m++] = term[1 + a] * z[k];
    }
  };
  auto add_row = [&](double sign) {
    for (arma::uword j = 0; j < q; ++j) run[j].add(sign * term[j]);
  };
  // the sums formed again from the rows in [rb, ia) at risk at t: plain
  // sums over runs of 64 rows, compensated over the runs
  std::vector<double> part(q);
  auto refill = [&](int rb, int ia, double t) {
    for (auto& c : run) c = Acc();
    for (int j0 = rb; j0 < ia; j0 += 64) {
      std::fill(part.begin(), part.end(), 0.0);
      for (int j = j0; j < std::min(ia, j0 + 64); ++j) {
        if (!(tab(RowsInput::TAB_START, j) < t)) continue;
        fill_term(risk[j], tab.colptr(j) + RowsInput::TAB_Z);
        for (arma::uword l = 0; l < q; ++l) part[l] += term[l];
      }
      for (arma::uword l = 0; l < q; ++l) run[l].add(part[l]);
    }
    work += ia - rb;
  };

  for (arma::uword s = 0; s < in.S; ++s) {
    const int rb = in.stratum_rows[s], re = in.stratum_rows[s + 1];
    const int tb = in.time_rows[s], te = in.time_rows[s + 1];
    if (te <= tb) continue;
    const double shift = in.shifts[s];
    for (auto& c : run) c = Acc();
    double peak = 0.0;
    int ia = rb, ir = rb;
    int kfirst = te - 1;
    if (o.hi < in.times[te - 1]) {
      // the rows with stop >= t1 have entered and those with start >= t1
      // have left, t1 the first event time above hi
      const double* tt = in.times.begin();
      kfirst = static_cast<int>(std::upper_bound(tt + tb, tt + te, o.hi) - tt) - 1;
      if (kfirst < tb) continue;
      const double t1 = tt[kfirst + 1];
      const auto os = in.order_stop.begin(), ost = in.order_start.begin();
      ia = static_cast<int>(std::partition_point(os + rb, os + re, [&](int i) { return in.stop[i] >= t1; }) - os);
      ir = static_cast<int>(std::partition_point(ost + rb, ost + re, [&](int i) { return in.start[i] >= t1; }) - ost);
      refill(rb, ia, t1);
      peak = run[0].value();
    }
    for (int k = kfirst; k >= tb; --k) {
      const double t = in.times[k];
      if (t < o.lo) break;
      const bool want = t <= o.hi && (o.tw == nullptr || o.tw[k] != 0.0);
      if (want) {
        ts.reset(p, o.second, o.efron);
        ts.shift = shift;
      }
      for (; ia < re; ++ia) {
        const double* r = tab.colptr(ia);
        if (r[RowsInput::TAB_STOP] < t) break;
        fill_term(risk[ia], r + RowsInput::TAB_Z);
        add_row(1.0);
        const double e = r[RowsInput::TAB_E];
        if (want && e > 0 && r[RowsInput::TAB_STOP] == t) {
          const double* z = r + RowsInput::TAB_Z;
          const double we = r[RowsInput::TAB_WE];
          ts.d += we;
          ts.m += e;
          ts.Eeta += we * eta[ia];
          for (arma::uword j = 0; j < p; ++j) ts.E1[j] += we * z[j];
          if (o.efron) {
            const double wer = risk[ia] * e;
            ts.ES0 += wer;
            for (arma::uword j = 0; j < p; ++j) ts.ES1[j] += wer * z[j];
            if (o.second)
              for (arma::uword j = 0; j < p; ++j)
                for (arma::uword l = 0; l < p; ++l) ts.ES2.at(j, l) += wer * z[j] * z[l];
          }
        }
      }
      for (; ir < re; ++ir) {
        const double* r = tab_start.colptr(ir);
        if (r[RowsInput::TS_START] < t) break;
        fill_term(risk[static_cast<arma::uword>(r[RowsInput::TS_COL])], r + RowsInput::TS_Z);
        add_row(-1.0);
      }
      const double s0 = run[0].value();
      if (s0 > peak) peak = s0;
      if (s0 < Acc::refill_below * peak) {
        refill(rb, ia, t);
        peak = run[0].value();
      }
      work += (ia - rb) + 1;
      if (work > 100000) {
        poll_interrupt();
        work = 0;
      }
      if (!want) continue;
      ts.S0 = run[0].value();
      for (arma::uword j = 0; j < p; ++j) ts.S1[j] = run[1 + j].value();
      if (o.second) {
        arma::uword m = 1 + p;
        for (arma::uword j = 0; j < p; ++j)
          for (arma::uword l = 0; l <= j; ++l) ts.S2.at(j, l) = ts.S2.at(l, j) = run[m++].value();
      }
      on_time(static_cast<arma::uword>(k), ts);
    }
  }
}

// The sweep with compensated running sums, or with plain ones when it
// starts inside the event times of a single stratum (a window).
template <class F>
void sweep(const RowsInput& in, const arma::vec& beta, const SweepOpts& o, F on_time) {
  if (in.S == 1 && in.T > 0 && o.hi < in.times[in.T - 1])
    sweep_with<PlainSum>(in, beta, o, on_time);
  else
    sweep_with<CSum>(in, beta, o, on_time);
}

double window_bound(const Rcpp::Nullable<Rcpp::NumericVector>& window, int which) {
  if (window.isNull()) return which == 0 ? -INFINITY : INFINITY;
  Rcpp::NumericVector w(window.get());
  return w[which];
}

}  // namespace

void rows_sweep(const RowsInput& in, const arma::vec& beta, const SweepOpts& o,
                const TimeVisitor& on_time) {
  sweep(in, beta, o, on_time);
}

SumsTable::SumsTable(const Rcpp::List& sums, bool efron_)
    : d(Rcpp::as<arma::vec>(sums["n_event"])), m(Rcpp::as<arma::vec>(sums["n_tied"])),
      S0(Rcpp::as<arma::vec>(sums["S0"])), Eeta(Rcpp::as<arma::vec>(sums["E_eta"])),
      S1(Rcpp::as<arma::mat>(sums["S1"])), E1(Rcpp::as<arma::mat>(sums["E1"])),
      S2(Rcpp::as<arma::mat>(sums["S2"])), efron(efron_) {
  N = S0.n_elem;
  p = S1.n_cols;
  if (d.n_elem != N || m.n_elem != N || Eeta.n_elem != N || S1.n_rows != N || E1.n_rows != N ||
      E1.n_cols != p || S2.n_rows != N || S2.n_cols != p * p)
    arg_error("sums: the per-time sums do not have matching shapes");
  if (efron) {
    if (!sums.containsElementNamed("ES0")) arg_error("sums: Efron ties need the sums ES0, ES1 and ES2");
    ES0 = Rcpp::as<arma::vec>(sums["ES0"]);
    ES1 = Rcpp::as<arma::mat>(sums["ES1"]);
    ES2 = Rcpp::as<arma::mat>(sums["ES2"]);
    if (ES0.n_elem != N || ES1.n_rows != N || ES2.n_rows != N)
      arg_error("sums: the per-time sums do not have matching shapes");
  }
}

SumsTable::SumsTable(arma::uword N_, arma::uword p_, bool efron_)
    : d(N_, arma::fill::zeros), m(N_, arma::fill::zeros), S0(N_, arma::fill::zeros),
      Eeta(N_, arma::fill::zeros), ES0(efron_ ? N_ : 0, arma::fill::zeros),
      S1(N_, p_, arma::fill::zeros), E1(N_, p_, arma::fill::zeros), S2(N_, p_ * p_, arma::fill::zeros),
      ES1(efron_ ? N_ : 0, p_, arma::fill::zeros), ES2(efron_ ? N_ : 0, p_ * p_, arma::fill::zeros),
      N(N_), p(p_), efron(efron_) {}

void SumsTable::store(arma::uword k, const TimeSums& s) {
  d[k] = s.d;
  m[k] = s.m;
  S0[k] = s.S0;
  Eeta[k] = s.Eeta;
  for (arma::uword j = 0; j < p; ++j) {
    S1(k, j) = s.S1[j];
    E1(k, j) = s.E1[j];
  }
  for (arma::uword j = 0; j < p * p; ++j) S2(k, j) = s.S2[j];
  if (efron) {
    ES0[k] = s.ES0;
    for (arma::uword j = 0; j < p; ++j) ES1(k, j) = s.ES1[j];
    for (arma::uword j = 0; j < p * p; ++j) ES2(k, j) = s.ES2[j];
  }
}

Rcpp::List SumsTable::list() const {
  Rcpp::List out = Rcpp::List::create(
      Rcpp::Named("n_event") = Rcpp::NumericVector(d.begin(), d.end()),
      Rcpp::Named("n_tied") = Rcpp::NumericVector(m.begin(), m.end()),
      Rcpp::Named("S0") = Rcpp::NumericVector(S0.begin(), S0.end()), Rcpp::Named("S1") = S1,
      Rcpp::Named("S2") = S2, Rcpp::Named("E1") = E1,
      Rcpp::Named("E_eta") = Rcpp::NumericVector(Eeta.begin(), Eeta.end()));
  if (efron) {
    out["ES0"] = Rcpp::NumericVector(ES0.begin(), ES0.end());
    out["ES1"] = ES1;
    out["ES2"] = ES2;
  }
  return out;
}

void SumsTable::load(arma::uword k, TimeSums& s) const {
  s.reset(p, true, efron);
  s.d = d[k];
  s.m = m[k];
  s.S0 = S0[k];
  s.Eeta = Eeta[k];
  s.S1 = S1.row(k).t();
  s.E1 = E1.row(k).t();
  s.S2 = arma::reshape(S2.row(k), p, p);
  if (efron) {
    s.ES0 = ES0[k];
    s.ES1 = ES1.row(k).t();
    s.ES2 = arma::reshape(ES2.row(k), p, p);
  }
}

// Log partial likelihood, score and observed information at beta over the
// event times with non-zero weight in the window.
//   rows: prepared rows; beta p; efron: Efron ties; time_weight: NULL or
//   one weight per event time; window: NULL or c(lo, hi).
// [[Rcpp::export]]
Rcpp::List rows_terms_cpp(const Rcpp::List& rows, const arma::vec& beta, bool efron,
                          Rcpp::Nullable<Rcpp::NumericVector> time_weight,
                          Rcpp::Nullable<Rcpp::NumericVector> window) {
  RowsInput in(rows);
  if (beta.n_elem != in.p) arg_error("rows: beta must have one element per covariate");
  SweepOpts o;
  o.efron = efron;
  Rcpp::NumericVector tw;
  if (time_weight.isNotNull()) {
    tw = Rcpp::NumericVector(time_weight.get());
    if ((arma::uword)tw.size() != in.T) arg_error("rows: time_weight must have one element per event time");
    o.tw = tw.begin();
  }
  o.lo = window_bound(window, 0);
  o.hi = window_bound(window, 1);
  Terms acc(in.p);
  sweep(in, beta, o, [&](arma::uword k, const TimeSums& s) {
    add_time_terms(s, efron, o.tw ? o.tw[k] : 1.0, acc);
  });
  return Rcpp::List::create(Rcpp::Named("loglik") = acc.loglik,
                            Rcpp::Named("score") = Rcpp::NumericVector(acc.score.begin(), acc.score.end()),
                            Rcpp::Named("information") = acc.info,
                            Rcpp::Named("n_times") = acc.n_times);
}

// The sums of every event time on the natural scale (no shift), additive
// over any partition of the rows: n_event (d), n_tied (m), S0 (T), S1
// (T x p), S2 (T x p*p, column j*p + l holds entry (l, j)), E1 (T x p),
// E_eta (T), and with efron ES0, ES1, ES2.
// [[Rcpp::export]]
Rcpp::List rows_sums_cpp(const Rcpp::List& rows, const arma::vec& beta, bool efron) {
  RowsInput in(rows);
  if (beta.n_elem != in.p) arg_error("rows: beta must have one element per covariate");
  SweepOpts o;
  o.efron = efron;
  o.shift = false;
  SumsTable out(in.T, in.p, efron);
  sweep(in, beta, o, [&](arma::uword k, const TimeSums& s) { out.store(k, s); });
  return out.list();
}

// Terms from (possibly added-up) per-time sums of rows_sums_cpp, through the
// same per-time contribution as the sweep.
// [[Rcpp::export]]
Rcpp::List sums_terms_cpp(const Rcpp::List& sums, bool efron,
                          Rcpp::Nullable<Rcpp::NumericVector> time_weight) {
  const SumsTable tab(sums, efron);
  Rcpp::NumericVector tw;
  if (time_weight.isNotNull()) {
    tw = Rcpp::NumericVector(time_weight.get());
    if ((arma::uword)tw.size() != tab.N) arg_error("sums: time_weight must have one element per event time");
  }
  Terms acc(tab.p);
  TimeSums s;
  for (arma::uword k = 0; k < tab.N; ++k) {
    const double wk = tw.size() ? tw[k] : 1.0;
    if (wk == 0.0) continue;
    tab.load(k, s);
    add_time_terms(s, efron, wk, acc);
  }
  return Rcpp::List::create(Rcpp::Named("loglik") = acc.loglik,
                            Rcpp::Named("score") = Rcpp::NumericVector(acc.score.begin(), acc.score.end()),
                            Rcpp::Named("information") = acc.info,
                            Rcpp::Named("n_times") = acc.n_times);
}

// Hazard increments and hazard-weighted means per event time, in the
// centred scale of the engine (x = center, offset 0).
//   hazard: Breslow d / S0; Efron a sum_k 1/D_k.
//   xhaz (T x p): sum of hazard increments times the risk-set means
//   (Breslow d zbar / S0; Efron a sum_k zbar_k / D_k).
//   hazard_ev, xhaz_ev: the same for the tied event rows themselves (Efron
//   weights (1 - f_k); Breslow equal to hazard, xhaz).
//   zbar_ev (T x p): mean of the risk-set means an event is compared with
//   (Breslow zbar; Efron (1/m) sum_k zbar_k).
//   xbar (T x p): risk-set means S1/S0 (centred).
//   n_event: d.  Natural scale: the shift is added back.
// [[Rcpp::export]]
Rcpp::List rows_hazard_cpp(const Rcpp::List& rows, const arma::vec& beta, bool efron) {
  RowsInput in(rows);
  if (beta.n_elem != in.p) arg_error("rows: beta must have one element per covariate");
  const arma::uword T = in.T, p = in.p;
  SweepOpts o;
  o.efron = efron;
  o.second = false;
  arma::vec d(T, arma::fill::zeros), haz(T, arma::fill::zeros), haz_ev(T, arma::fill::zeros);
  arma::mat xhaz(T, p, arma::fill::zeros), xhaz_ev(T, p, arma::fill::zeros),
      zbar_ev(T, p, arma::fill::zeros), xbar(T, p, arma::fill::zeros);
  sweep(in, beta, o, [&](arma::uword k, const TimeSums& s) {
    d[k] = s.d;
    const double sc = std::exp(-s.shift);
    xbar.row(k) = (s.S1 / s.S0).t();
    if (s.d == 0.0) return;
    if (!efron || s.m <= 1.0) {
      arma::vec zb = s.S1 / s.S0;
      haz[k] = haz_ev[k] = s.d / s.S0 * sc;
      xhaz.row(k) = (haz[k] * zb).t();
      xhaz_ev.row(k) = xhaz.row(k);
      zbar_ev.row(k) = zb.t();
      return;
    }
    const int m = static_cast<int>(std::lround(s.m));
    const double a = s.d / m;
    for (int j = 0; j < m; ++j) {
      const double f = static_cast<double>(j) / m;
      const double D = s.S0 - f * s.ES0;
      arma::vec zb = (s.S1 - f * s.ES1) / D;
      const double h = a / D * sc;
      haz[k] += h;
      haz_ev[k] += (1 - f) * h;
      xhaz.row(k) += (h * zb).t();
      xhaz_ev.row(k) += ((1 - f) * h * zb).t();
      zbar_ev.row(k) += zb.t() / m;
    }
  });
  return Rcpp::List::create(Rcpp::Named("n_event") = Rcpp::NumericVector(d.begin(), d.end()),
                            Rcpp::Named("hazard") = Rcpp::NumericVector(haz.begin(), haz.end()),
                            Rcpp::Named("hazard_ev") = Rcpp::NumericVector(haz_ev.begin(), haz_ev.end()),
                            Rcpp::Named("xhaz") = xhaz, Rcpp::Named("xhaz_ev") = xhaz_ev,
                            Rcpp::Named("zbar_ev") = zbar_ev, Rcpp::Named("xbar") = xbar);
}

// Lin-Wei score residuals from the hazard pieces of rows_hazard_cpp (which
// may come from other data: the global hazard of a chunked fit).
//   L_i = w_i e_i (z_i - zbar_ev(t_i))
//         - w_i r_i [ z_i (H(stop) - H(start)) - (G(stop) - G(start)) ],
// with H, G the running sums per stratum of hazard and xhaz over the event
// times in (start, stop]; at the row's own event time the Efron pieces
// hazard_ev, xhaz_ev replace them.  Positions come from a binary search
// of start and stop among the stratum's event times: O(rows (p + log T)).
// Returns list(residuals: n x p per row, or K x p summed per cluster when
// cluster (0-based codes, K clusters) is given; event_part: the same
// shape, the first term only).
// [[Rcpp::export]]
Rcpp::List rows_resid_cpp(const Rcpp::List& rows, const arma::vec& beta, const Rcpp::List& hazard,
                          Rcpp::Nullable<Rcpp::IntegerVector> cluster, int n_clusters) {
  RowsInput in(rows);
  const arma::uword p = in.p, T = in.T;
  if (beta.n_elem != p) arg_error("rows: beta must have one element per covariate");
  const arma::vec haz = Rcpp::as<arma::vec>(hazard["hazard"]),
                  haz_ev = Rcpp::as<arma::vec>(hazard["hazard_ev"]);
  const arma::mat xhaz = Rcpp::as<arma::mat>(hazard["xhaz"]), xhaz_ev = Rcpp::as<arma::mat>(hazard["xhaz_ev"]),
                  zbar_ev = Rcpp::as<arma::mat>(hazard["zbar_ev"]);
  if (haz.n_elem != T || haz_ev.n_elem != T || xhaz.n_rows != T || xhaz.n_cols != p ||
      xhaz_ev.n_rows != T || zbar_ev.n_rows != T)
    arg_error("hazard: must have one row per event time of the rows");
  // running sums per stratum: H[k] = sum_{j <= k} haz[j] within the stratum
  arma::vec H(T);
  arma::mat G(T, p);
  for (arma::uword s = 0; s < in.S; ++s) {
    double h = 0;
    arma::rowvec g(p, arma::fill::zeros);
    for (int k = in.time_rows[s]; k < in.time_rows[s + 1]; ++k) {
      h += haz[k];
      g += xhaz.row(k);
      H[k] = h;
      G.row(k) = g;
    }
  }
  const bool collapse = cluster.isNotNull();
  Rcpp::IntegerVector cl;
  if (collapse) {
    cl = Rcpp::IntegerVector(cluster.get());
    if ((arma::uword)cl.size() != in.n || n_clusters < 0) arg_error("cluster: must have one code per row");
  }
  const arma::uword nout = collapse ? static_cast<arma::uword>(n_clusters) : in.n;
  arma::mat R(nout, p, arma::fill::zeros), E(nout, p, arma::fill::zeros);
  std::vector<double> z(p);
  const double* tt = in.times.begin();
  for (arma::uword s = 0; s < in.S; ++s) {
    const int tb = in.time_rows[s], te = in.time_rows[s + 1];
    for (int j = in.stratum_rows[s]; j < in.stratum_rows[s + 1]; ++j) {
      const arma::uword i = in.order_stop[j];
      arma::uword o = i;
      if (collapse) {
        const int c = cl[i];
        if (c < 0 || c >= n_clusters) arg_error("cluster: codes must lie in 0 .. n_clusters - 1");
        o = static_cast<arma::uword>(c);
      }
      in.z(i, z.data());
      double eta = in.off(i);
      for (arma::uword k = 0; k < p; ++k) eta += z[k] * beta[k];
      const double wr = in.w(i) * std::exp(eta);
      // last event time <= stop and <= start (index, or tb - 1 for none)
      const int khi = static_cast<int>(std::upper_bound(tt + tb, tt + te, in.stop[i]) - tt) - 1;
      const int klo = static_cast<int>(std::upper_bound(tt + tb, tt + te, in.start[i]) - tt) - 1;
      const double e = in.event[i];
      const bool own = e > 0 && khi >= tb && tt[khi] == in.stop[i];
      int kend = own ? khi - 1 : khi;
      double dh = 0;
      std::vector<double> dg(p, 0.0);
      if (kend > klo) {
        dh = H[kend] - (klo >= tb ? H[klo] : 0.0);
        for (arma::uword k = 0; k < p; ++k) dg[k] = G(kend, k) - (klo >= tb ? G(klo, k) : 0.0);
      }
      if (own) {
        dh += haz_ev[khi];
        for (arma::uword k = 0; k < p; ++k) dg[k] += xhaz_ev(khi, k);
      }
      for (arma::uword k = 0; k < p; ++k) {
        double ev = own ? in.w(i) * e * (z[k] - zbar_ev(khi, k)) : 0.0;
        E(o, k) += ev;
        R(o, k) += ev - wr * (z[k] * dh - dg[k]);
      }
    }
    poll_interrupt();
  }
  return Rcpp::List::create(Rcpp::Named("residuals") = R, Rcpp::Named("event_part") = E);
}

// Solves I x = U for a symmetric positive semi-definite information I by
// a Cholesky (L D L') factorisation of the equilibrated D I D, D =
// diag(I)^(-1/2), so that the result does not depend on the covariates'
// units; it sets aside the columns whose pivot falls below tol (relative to
// their own diagonal element: collinearity, not scale), whose step and rows
// and columns of the inverse are 0.  x = D (D I D)^-1 D U.
//   Returns list(step (p), inverse (p x p), singular (logical p)).
// [[Rcpp::export]]
Rcpp::List info_solve_cpp(const arma::mat& I, const arma::vec& U, double tol) {
  const arma::uword p = I.n_rows;
  if (I.n_cols != p || U.n_elem != p) arg_error("information: must be p x p with a score of length p");
  arma::vec d(p);
  for (arma::uword i = 0; i < p; ++i)
    d[i] = I(i, i) > 0 && std::isfinite(I(i, i)) ? 1 / std::sqrt(I(i, i)) : 1.0;
  arma::mat L = I % (d * d.t());
  std::vector<bool> sing(p, false);
  double eps = 0;
  for (arma::uword i = 0; i < p; ++i) eps = std::max(eps, std::fabs(L(i, i)));
  eps = eps > 0 ? eps * tol : tol;
  for (arma::uword i = 0; i < p; ++i) {
    const double piv = L(i, i);
    if (!(piv >= eps) || !std::isfinite(piv)) {
      sing[i] = true;
      for (arma::uword j = i; j < p; ++j) L(j, i) = 0;
      continue;
    }
    for (arma::uword j = i + 1; j < p; ++j) {
      const double t = L(j, i) / piv;
      L(j, i) = t;
      L(j, j) -= t * t * piv;
      for (arma::uword k = j + 1; k < p; ++k) L(k, j) -= t * L(k, i);
    }
  }
  auto solve = [&](arma::vec b) {
    for (arma::uword i = 0; i < p; ++i)
      for (arma::uword j = 0; j < i; ++j) b[i] -= L(i, j) * b[j];
    for (arma::uword i = 0; i < p; ++i) b[i] = sing[i] ? 0.0 : b[i] / L(i, i);
    for (arma::uword i = p; i-- > 0;)
      for (arma::uword j = i + 1; j < p; ++j) b[i] -= L(j, i) * b[j];
    for (arma::uword i = 0; i < p; ++i)
      if (sing[i]) b[i] = 0.0;
    return b;
  };
  arma::mat inv(p, p);
  for (arma::uword j = 0; j < p; ++j) {
    arma::vec e(p, arma::fill::zeros);
    e[j] = 1;
    inv.col(j) = solve(e);
  }
  inv = (inv + inv.t()) / 2;
  inv %= d * d.t();
  arma::vec step = d % solve(d % U);
  Rcpp::LogicalVector sg(p);
  for (arma::uword i = 0; i < p; ++i) sg[i] = sing[i];
  return Rcpp::List::create(Rcpp::Named("step") = Rcpp::NumericVector(step.begin(), step.end()),
                            Rcpp::Named("inverse") = inv, Rcpp::Named("singular") = sg);
}

// Both sandwiches of a fit from the clusters' score residuals R (K x p),
// their event parts E (K x p), the score U and the inverse information A:
// list(linwei = A R'R A, eventpart = A M A with M as in the dense routine).
// [[Rcpp::export]]
Rcpp::List rows_sandwich_cpp(const arma::mat& A, const arma::mat& R, const arma::mat& E,
                             const arma::vec& U) {
  if (A.n_rows != R.n_cols || A.n_cols != R.n_cols || E.n_cols != R.n_cols || U.n_elem != R.n_cols)
    arg_error("sandwich: shapes of the inverse information and the residuals differ");
  return Rcpp::List::create(Rcpp::Named("linwei") = linwei_sandwich(A, R),
                            Rcpp::Named("eventpart") = eventpart_sandwich(A, E, U, static_cast<int>(E.n_rows)));
}
