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
//   d = sum_events w e,  m = sum_events e (rows with w > 0),  E1 = sum_events w e z,
//   Eeta = sum_events w e (z' beta + offset),
//   ES0, ES1, ES2 the sums over the event rows with weights w e r (Efron).
#include "mirvola.h"
#include <algorithm>
#include <vector>
#include <cstdint>
#include <sys/mman.h>
#ifdef __GLIBC__
#include <malloc.h>
#endif
#ifdef _OPENMP
#include <omp.h>
#endif

// [[Rcpp::depends(RcppArmadillo)]]

namespace {

// Fits of at least this many rows give freed memory back to the system
// before building their table (R's release_large() collects its garbage
// from the same size on).
constexpr R_xlen_t large_rows = 1000000;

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

// Threads of the per-row passes (table, risks, compensators) of the
// calls that ask for them (ThreadsFor); 1 elsewhere.  Every per-row result
// is formed by one thread, and the sums over rows in a fixed order, so the
// results do not depend on the number of threads.
int row_threads = 1;

// Asks the kernel for huge pages under a large working table not yet
// written (fewer page faults and TLB misses on its scattered accesses).
void advise_huge(void* ptr, std::size_t bytes) {
#ifdef MADV_HUGEPAGE
  const std::uintptr_t mask = (std::uintptr_t(1) << 21) - 1;
  const std::uintptr_t a = (reinterpret_cast<std::uintptr_t>(ptr) + mask) & ~mask;
  const std::uintptr_t e = (reinterpret_cast<std::uintptr_t>(ptr) + bytes) & ~mask;
  if (e > a) madvise(reinterpret_cast<void*>(a), e - a, MADV_HUGEPAGE);
#else
  (void)ptr;
  (void)bytes;
#endif
}

// Asks for the cache lines at a and b ahead of their reading.
inline void prefetch_read(const void* a, const void* b) {
#if defined(__GNUC__)
  __builtin_prefetch(a);
  __builtin_prefetch(b);
#else
  (void)a;
  (void)b;
#endif
}

// Sets row_threads for its lifetime (usable_threads(): at least 1; 1 in a
// forked child and without OpenMP).
struct ThreadsFor {
  int was;
  explicit ThreadsFor(int k) : was(row_threads) { row_threads = usable_threads(k); }
  ~ThreadsFor() { row_threads = was; }
};

}  // namespace

RowsInput::RowsInput(const Rcpp::List& rows)
    : start(Rcpp::as<Rcpp::NumericVector>(rows["start"])),
      stop(Rcpp::as<Rcpp::NumericVector>(rows["stop"])),
      event(Rcpp::as<Rcpp::NumericVector>(rows["event"])),
      time_rows(Rcpp::as<Rcpp::IntegerVector>(rows["time_rows"])),
      times(Rcpp::as<Rcpp::NumericVector>(rows["times"])),
      center(Rcpp::as<Rcpp::NumericVector>(rows["center"])) {
  n = start.size();
  const SEXP Xs = rows["X"];
  bool x_rows = true;
  if (TYPEOF(Xs) == VECSXP) {
    p = Rf_xlength(Xs);
    for (arma::uword k = 0; k < p; ++k) {
      const SEXP c = VECTOR_ELT(Xs, k);
      x_rows = x_rows && (TYPEOF(c) == REALSXP || TYPEOF(c) == INTSXP) && Rf_xlength(c) == (R_xlen_t)n;
      xd.push_back(x_rows && TYPEOF(c) == REALSXP ? REAL(c) : nullptr);
      xi.push_back(x_rows && TYPEOF(c) == INTSXP ? INTEGER(c) : nullptr);
    }
  } else {
    if (TYPEOF(Xs) != REALSXP || !Rf_isMatrix(Xs)) arg_error("rows: X must be a double matrix or a list of columns");
    x_rows = static_cast<arma::uword>(Rf_nrows(Xs)) == n;
    p = Rf_ncols(Xs);
    for (arma::uword k = 0; k < p; ++k) {
      xd.push_back(REAL(Xs) + k * static_cast<R_xlen_t>(Rf_nrows(Xs)));
      xi.push_back(nullptr);
    }
  }
  has_w = !Rf_isNull(rows["weights"]);
  has_off = !Rf_isNull(rows["offset"]);
  if (has_w) weights = Rcpp::as<Rcpp::NumericVector>(rows["weights"]);
  if (has_off) offset = Rcpp::as<Rcpp::NumericVector>(rows["offset"]);
  order_stop_r = Rcpp::as<Rcpp::IntegerVector>(rows["order_stop"]);
  order_start_r = Rcpp::as<Rcpp::IntegerVector>(rows["order_start"]);
  order_stop.view(order_stop_r.begin(), order_stop_r.size());
  order_start.view(order_start_r.begin(), order_start_r.size());
  stratum_rows = Rcpp::as<std::vector<int>>(rows["stratum_rows"]);
  S = stratum_rows.size() - 1;
  T = times.size();
  if (stop.size() != (R_xlen_t)n || event.size() != (R_xlen_t)n || !x_rows ||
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
      xd(all.xd), xi(all.xi),
      has_w(all.has_w), has_off(all.has_off), n(all.n), p(all.p), S(all.S), T(all.T) {
  auto meets = [&](int i) { return stop[i] >= lo && start[i] < hi; };
  order_stop.own.reserve(all.n_sweep());
  order_start.own.reserve(all.n_sweep());
  stratum_rows.assign(1, 0);
  for (arma::uword s = 0; s < S; ++s) {
    for (int j = all.stratum_rows[s]; j < all.stratum_rows[s + 1]; ++j) {
      if (meets(all.order_stop[j])) order_stop.own.push_back(all.order_stop[j]);
      if (meets(all.order_start[j])) order_start.own.push_back(all.order_start[j]);
    }
    stratum_rows.push_back(static_cast<int>(order_stop.own.size()));
  }
  order_stop.adopt();
  order_start.adopt();
}

// Efron's m denominators of an event time, D_k = S0 - f_k ES0 with f_k =
// k/m (k = 0..m-1, m the tied event count rounded), enter the terms and the
// hazard through five sums,
//   A0 = sum 1/D_k, A1 = sum f_k/D_k, B0 = sum 1/D_k^2, B1 = sum f_k/D_k^2,
//   B2 = sum f_k^2/D_k^2,
// and the log likelihood through logD = sum log D_k (natural scale: the
// shift added back).  logD takes one log per product of up to eight
// denominators; the product is kept within 1e-150..1e150 (a denominator
// outside that range, or not positive, takes its own log), so that it
// never overflows nor underflows.
EfronSums efron_sums(const TimeSums& s, bool with_log) {
  constexpr double lo = 1e-150, hi = 1e150;
  EfronSums e;
  e.m = static_cast<int>(std::lround(s.m));
  double prod = 1;
  int in_prod = 0;
  for (int k = 0; k < e.m; ++k) {
    const double f = static_cast<double>(k) / e.m, D = s.S0 - f * s.ES0, inv = 1.0 / D;
    e.A0 += inv;
    e.A1 += f * inv;
    e.B0 += inv * inv;
    e.B1 += f * inv * inv;
    e.B2 += f * f * inv * inv;
    if (!with_log) continue;
    if (!(D > lo && D < hi)) {
      e.logD += std::log(D);
      continue;
    }
    prod *= D;
    if (++in_prod == 8 || !(prod > lo && prod < hi)) {
      e.logD += std::log(prod);
      prod = 1;
      in_prod = 0;
    }
  }
  if (!with_log) return e;
  if (in_prod) e.logD += std::log(prod);
  e.logD += e.m * s.shift;
  return e;
}

// Adds the contribution of one event time, weighted by tw, to the terms.
//   Breslow: l += Eeta - d log S0,  U += E1 - d S1/S0,
//            I += d (S2/S0 - zbar zbar'),  zbar = S1/S0.
//   Efron (m tied events, mean weight a = d/m, f_k = k/m, k = 0..m-1):
//     D_k = S0 - f_k ES0,  zbar_k = (S1 - f_k ES1) / D_k,
//     l += Eeta - a sum_k log D_k,  U += E1 - a sum_k zbar_k,
//     I += a sum_k ((S2 - f_k ES2) / D_k - zbar_k zbar_k').
// ref (the diagonal of I without the means taken off) adds the diagonal of
// d S2/S0 (Efron: a sum_k (S2 - f_k ES2) / D_k).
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
  if (!efron || s.m <= 1.0) {
    // one denominator S0, zbar = S1 / S0, weight d
    const double inv = 1.0 / s.S0, c = tw * s.d;
    for (arma::uword j = 0; j < p; ++j) zb[j] = S1[j] * inv;
    acc.loglik -= c * (std::log(s.S0) + s.shift);
    for (arma::uword j = 0; j < p; ++j) sc[j] -= c * zb[j];
    if (!info) return;
    for (arma::uword l = 0; l < p; ++l) {
      double* I = acc.info.colptr(l);
      const double* S2 = s.S2.colptr(l);
      for (arma::uword j = 0; j < p; ++j) I[j] += c * (S2[j] * inv - zb[j] * zb[l]);
      acc.ref[l] += c * S2[l] * inv;
    }
    return;
  }
  // With efron_sums' A0, A1, B0, B1, B2:
  //   sum_k zbar_k = S1 A0 - ES1 A1,
  //   sum_k (S2 - f_k ES2)/D_k = S2 A0 - ES2 A1,
  //   sum_k zbar_k zbar_k' = S1 S1' B0 - (S1 ES1' + ES1 S1') B1 + ES1 ES1' B2,
  // so that a time with many tied events costs p^2 once, not once per event.
  const EfronSums e = efron_sums(s, true);
  const int m = e.m;
  const double A0 = e.A0, A1 = e.A1, B0 = e.B0, B1 = e.B1, B2 = e.B2, logD = e.logD;
  const double c = tw * s.d / m;
  const double* ES1 = s.ES1.memptr();
  acc.loglik -= c * logD;
  for (arma::uword j = 0; j < p; ++j) sc[j] -= c * (S1[j] * A0 - ES1[j] * A1);
  if (!info) return;
  for (arma::uword l = 0; l < p; ++l) {
    double* I = acc.info.colptr(l);
    const double* S2 = s.S2.colptr(l);
    const double* ES2 = s.ES2.colptr(l);
    for (arma::uword j = 0; j < p; ++j)
      I[j] += c * (S2[j] * A0 - ES2[j] * A1 -
                   (S1[j] * S1[l] * B0 - (S1[j] * ES1[l] + ES1[j] * S1[l]) * B1 + ES1[j] * ES1[l] * B2));
    acc.ref[l] += c * (S2[l] * A0 - ES2[l] * A1);
  }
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
// sequentially (RowsInput's layout: stop, e, [w, w e], [offset], z);
// and the order of leaving (order_start) as table columns (the starts are
// read from the rows through order_start).
void prepare_table(const RowsInput& in) {
  if (in.has_table() && in.leave_col.size() == in.n_sweep()) return;
  const arma::uword p = in.p, m = in.n_sweep();
  // column of each row id (-1: not in the sweep); the rows are then read
  // in the order of their ids and each written to its column (one
  // scattered write of a column, in place of a gather from every input
  // vector)
  std::vector<int> rank(in.n, -1);
  for (arma::uword j = 0; j < m; ++j) rank[in.order_stop[j]] = static_cast<int>(j);
  in.tab_w = in.has_w ? 2 : -1;
  in.tab_off = in.has_off ? (in.has_w ? 4 : 2) : -1;
  in.tab_z = 2 + (in.has_w ? 2 : 0) + (in.has_off ? 1 : 0);
  in.tab.set_size(p + in.tab_z, m);
  advise_huge(in.tab.memptr(), in.tab.n_elem * sizeof(double));
  const long nn = static_cast<long>(in.n);
#pragma omp parallel for num_threads(row_threads) schedule(static) if (row_threads > 1 && nn > 20000)
  for (long ii = 0; ii < nn; ++ii) {
    const arma::uword i = static_cast<arma::uword>(ii);
    const int j = rank[i];
    if (j >= 0) {
      double* r = in.tab.colptr(j);
      in.z(i, r + in.tab_z);
      r[RowsInput::TAB_STOP] = in.stop[i];
      r[RowsInput::TAB_E] = in.event[i];
      if (in.tab_w >= 0) {
        r[in.tab_w] = in.w(i);
        r[in.tab_w + 1] = in.w(i) * in.event[i];
      }
      if (in.tab_off >= 0) r[in.tab_off] = in.off(i);
    }
  }
  // the order of leaving: the column in the table of each row (its terms are
  // read there)
  in.leave_col.resize(m);
  const long mm = static_cast<long>(m);
#pragma omp parallel for num_threads(row_threads) schedule(static) if (row_threads > 1 && mm > 20000)
  for (long js = 0; js < mm; ++js) {
    in.leave_col[js] = rank[in.order_start[js]];
  }
  std::vector<int>().swap(rank);
  in.risk.resize(m);
}

// The linear predictor eta = offset + z' beta of a column r of the table
// (the same sum in the same order wherever it is formed).
inline double table_eta(const RowsInput& in, const double* r, const double* b) {
  double e = in.col_off(r);
  const double* z = r + in.tab_z;
  for (arma::uword k = 0; k < in.p; ++k) e += z[k] * b[k];
  return e;
}

// The risks of every column at beta; shifts: per stratum the largest eta
// (0 when `scale` is false).  The risks' memory holds the etas in between.
void set_risks(const RowsInput& in, const arma::vec& beta, bool scale) {
  prepare_table(in);
  in.shifts.zeros(in.S);
  const double* b = beta.memptr();
  for (arma::uword s = 0; s < in.S; ++s) {
    double mx = -INFINITY;
    const int jb = in.stratum_rows[s], je = in.stratum_rows[s + 1];
    const bool par = row_threads > 1 && je - jb > 20000;
#pragma omp parallel for num_threads(row_threads) schedule(static) reduction(max : mx) if (par)
    for (int j = jb; j < je; ++j) {
      const double e = table_eta(in, in.tab.colptr(j), b);
      in.risk[j] = e;
      mx = std::max(mx, e);
    }
    const double shift = scale && std::isfinite(mx) ? mx : 0.0;
    in.shifts[s] = shift;
#pragma omp parallel for num_threads(row_threads) schedule(static) if (par)
    for (int j = jb; j < je; ++j)
      in.risk[j] = in.col_w(in.tab.colptr(j)) * std::exp(in.risk[j] - shift);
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
  const arma::uword tz = in.tab_z;
  const arma::mat& tab = in.tab;
  const double* risk = in.risk.data();
  const double* start = in.start.begin();
  const int* leave_row = in.order_start.begin();
  const int* leave_col = in.leave_col.data();
  const double* b = beta.memptr();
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
        if (!(in.start[in.order_stop[j]] < t)) continue;
        fill_term(risk[j], tab.colptr(j) + tz);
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
        fill_term(risk[ia], r + tz);
        add_row(1.0);
        const double e = r[RowsInput::TAB_E];
        // a zero-weight event row is no event: it counts in neither d nor
        // the number m of tied events over which Efron's f_k run
        if (want && e > 0 && in.col_w(r) > 0 && r[RowsInput::TAB_STOP] == t) {
          const double* z = r + tz;
          const double we = in.col_we(r);
          ts.d += we;
          ts.m += e;
          ts.Eeta += we * table_eta(in, r, b);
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
        if (start[leave_row[ir]] < t) break;
        const int c = leave_col[ir];
        // the columns of the rows leaving next are fetched ahead
        if (ir + 16 < re) {
          prefetch_read(tab.colptr(leave_col[ir + 16]), risk + leave_col[ir + 16]);
          prefetch_read(start + leave_row[ir + 16], start + leave_row[ir + 16]);
        }
        fill_term(risk[c], tab.colptr(c) + tz);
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

Terms rows_terms(const RowsInput& in, const arma::vec& beta, bool efron, const double* tw,
                 double lo, double hi) {
  SweepOpts o;
  o.efron = efron;
  o.tw = tw;
  o.lo = lo;
  o.hi = hi;
  Terms acc(in.p);
  sweep(in, beta, o, [&](arma::uword k, const TimeSums& s) {
    add_time_terms(s, efron, tw ? tw[k] : 1.0, acc);
  });
  return acc;
}

namespace {
Rcpp::List terms_list(const Terms& acc) {
  return Rcpp::List::create(Rcpp::Named("loglik") = acc.loglik,
                            Rcpp::Named("score") = Rcpp::NumericVector(acc.score.begin(), acc.score.end()),
                            Rcpp::Named("information") = acc.info,
                            Rcpp::Named("n_times") = acc.n_times);
}
}  // namespace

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
  Rcpp::NumericVector tw;
  if (time_weight.isNotNull()) {
    tw = Rcpp::NumericVector(time_weight.get());
    if ((arma::uword)tw.size() != in.T) arg_error("rows: time_weight must have one element per event time");
  }
  return terms_list(rows_terms(in, beta, efron, tw.size() ? tw.begin() : nullptr, window_bound(window, 0),
                               window_bound(window, 1)));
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

Terms sums_terms(const Rcpp::List& sums, bool efron, const Rcpp::NumericVector& tw) {
  const SumsTable tab(sums, efron);
  if (tw.size() && (arma::uword)tw.size() != tab.N) arg_error("sums: time_weight must have one element per event time");
  Terms acc(tab.p);
  TimeSums s;
  for (arma::uword k = 0; k < tab.N; ++k) {
    const double wk = tw.size() ? tw[k] : 1.0;
    if (wk == 0.0) continue;
    tab.load(k, s);
    add_time_terms(s, efron, wk, acc);
  }
  return acc;
}

// Terms from (possibly added-up) per-time sums of rows_sums_cpp, through the
// same per-time contribution as the sweep.
// [[Rcpp::export]]
Rcpp::List sums_terms_cpp(const Rcpp::List& sums, bool efron,
                          Rcpp::Nullable<Rcpp::NumericVector> time_weight) {
  Rcpp::NumericVector tw;
  if (time_weight.isNotNull()) tw = Rcpp::NumericVector(time_weight.get());
  return terms_list(sums_terms(sums, efron, tw));
}

// Running sums within strata of the per-time columns of A (T x q):
// C[k] = sum_{j <= k, j in the stratum of k} A[j].  time_rows: S + 1
// offsets into the T times (checked against T by the callers).
arma::mat cumulate_by_stratum(const arma::mat& A, const Rcpp::IntegerVector& time_rows) {
  arma::mat C(A.n_rows, A.n_cols);
  if (A.n_cols == 0) return C;
  for (R_xlen_t s = 0; s + 1 < time_rows.size(); ++s) {
    arma::rowvec run(A.n_cols, arma::fill::zeros);
    for (int k = time_rows[s]; k < time_rows[s + 1]; ++k) {
      run += A.row(k);
      C.row(k) = run;
    }
  }
  return C;
}

// Variance of the cumulative intensity of a centred profile z (p) at a
// time, before the factor r^2: cumvar + d' V d, d = cumhaz z - cumxhaz,
// from the running sums of hazard, varhaz and xhaz up to that time.  The
// shapes are the callers' to check.
double profile_cumvar(double cumhaz, double cumvar, const double* cumxhaz, const double* z,
                      const arma::mat& V) {
  const arma::uword p = V.n_rows;
  double q = 0;
  for (arma::uword l = 0; l < p; ++l) {
    double vd = 0;
    for (arma::uword j = 0; j < p; ++j) vd += V(l, j) * (cumhaz * z[j] - cumxhaz[j]);
    q += (cumhaz * z[l] - cumxhaz[l]) * vd;
  }
  return cumvar + q;
}

// The hazard pieces of one event time -- the one place the Breslow and
// Efron hazards are formed (HazardTable below, and the local fits):
//   hazard: Breslow d / S0; Efron a sum_k 1/D_k, a = d/m, f_k = k/m,
//     D_k = S0 - f_k ES0, k = 0..m-1.
//   xhaz (p): sum of hazard increments times the risk-set means
//     (Breslow d zbar / S0; Efron a sum_k zbar_k / D_k, zbar_k = (S1 -
//     f_k ES1) / D_k).
//   hazard_ev, xhaz_ev: the same for the tied event rows themselves (Efron
//     weights (1 - f_k); Breslow equal to hazard, xhaz).
//   zbar_ev (p): mean of the risk-set means an event is compared with
//     (Breslow zbar; Efron (1/m) sum_k zbar_k).
//   varhaz: Aalen-type variance of the hazard increment (Breslow d / S0^2;
//     Efron a sum_k 1 / D_k^2).
//   Natural scale: the sums' shift is added back.
// Under Efron's ties every piece combines S1, ES1 with efron_sums':
//   hazard   = a A0,   hazard_ev = a (A0 - A1),   varhaz = a B0 (natural
//   scale: times exp(-shift) once more),
//   xhaz     = a (B0 S1 - B1 ES1),
//   xhaz_ev  = a ((B0 - B1) S1 - (B1 - B2) ES1),
//   zbar_ev  = (A0 S1 - A1 ES1) / m,
// so that the p-vector work is done once per time, not once per tied event.
void time_hazard(const TimeSums& s, bool efron, TimeHazard& th) {
  const arma::uword p = s.S1.n_elem;
  th.haz = th.haz_ev = th.varhaz = 0;
  th.xhaz.zeros(p);
  th.xhaz_ev.zeros(p);
  th.zbar_ev.zeros(p);
  if (s.d == 0.0) return;
  const double sc = std::exp(-s.shift);
  if (!(efron && s.m > 1.0)) {
    const double h = s.d / s.S0 * sc;
    th.haz = th.haz_ev = h;
    th.varhaz = h * h / s.d;
    for (arma::uword l = 0; l < p; ++l) {
      const double zb = s.S1[l] / s.S0;
      th.xhaz[l] = th.xhaz_ev[l] = h * zb;
      th.zbar_ev[l] = zb;
    }
    return;
  }
  const EfronSums e = efron_sums(s, false);
  const int m = e.m;
  const double a = s.d / m * sc;
  th.haz = a * e.A0;
  th.haz_ev = a * (e.A0 - e.A1);
  th.varhaz = a * sc * e.B0;
  for (arma::uword l = 0; l < p; ++l) {
    th.xhaz[l] = a * (e.B0 * s.S1[l] - e.B1 * s.ES1[l]);
    th.xhaz_ev[l] = a * ((e.B0 - e.B1) * s.S1[l] - (e.B1 - e.B2) * s.ES1[l]);
    th.zbar_ev[l] = (e.A0 * s.S1[l] - e.A1 * s.ES1[l]) / m;
  }
}

namespace {

// The hazard pieces of every event time, in the centred scale of the
// engine (x = center, offset 0), filled one event time at a time from its
// sums by add() (time_hazard); n_event: d; xbar (T x p): the risk-set
// means S1/S0 (centred).
struct HazardTable {
  arma::vec d, haz, haz_ev, varhaz;
  arma::mat xhaz, xhaz_ev, zbar_ev, xbar;
  HazardTable(arma::uword T, arma::uword p)
      : d(T, arma::fill::zeros), haz(T, arma::fill::zeros), haz_ev(T, arma::fill::zeros),
        varhaz(T, arma::fill::zeros), xhaz(T, p, arma::fill::zeros), xhaz_ev(T, p, arma::fill::zeros),
        zbar_ev(T, p, arma::fill::zeros), xbar(T, p, arma::fill::zeros) {}
  void add(arma::uword k, const TimeSums& s, bool efron) {
    d[k] = s.d;
    const bool has_x = xbar.n_cols > 0;  // (no rows to write without covariates)
    if (has_x) xbar.row(k) = (s.S1 / s.S0).t();
    if (s.d == 0.0) return;
    time_hazard(s, efron, th);
    haz[k] = th.haz;
    haz_ev[k] = th.haz_ev;
    varhaz[k] = th.varhaz;
    if (!has_x) return;
    xhaz.row(k) = th.xhaz.t();
    xhaz_ev.row(k) = th.xhaz_ev.t();
    zbar_ev.row(k) = th.zbar_ev.t();
  }
  TimeHazard th;
  Rcpp::List list() const {
    return Rcpp::List::create(Rcpp::Named("n_event") = Rcpp::NumericVector(d.begin(), d.end()),
                              Rcpp::Named("hazard") = Rcpp::NumericVector(haz.begin(), haz.end()),
                              Rcpp::Named("hazard_ev") = Rcpp::NumericVector(haz_ev.begin(), haz_ev.end()),
                              Rcpp::Named("varhaz") = Rcpp::NumericVector(varhaz.begin(), varhaz.end()),
                              Rcpp::Named("xhaz") = xhaz, Rcpp::Named("xhaz_ev") = xhaz_ev,
                              Rcpp::Named("zbar_ev") = zbar_ev, Rcpp::Named("xbar") = xbar);
  }
};

// The hazard pieces of an R list (of HazardTable::list) that the per-row
// compensators read, checked against T event times and p covariates, with
// their running sums H (hazard) and G (xhaz) within strata.
struct HazardPieces {
  arma::vec haz_ev, H;
  arma::mat xhaz_ev, zbar_ev, G;
  HazardPieces(const Rcpp::List& hazard, const Rcpp::IntegerVector& time_rows, arma::uword T,
               arma::uword p) {
    const arma::vec haz = Rcpp::as<arma::vec>(hazard["hazard"]);
    const arma::mat xhaz = Rcpp::as<arma::mat>(hazard["xhaz"]);
    haz_ev = Rcpp::as<arma::vec>(hazard["hazard_ev"]);
    xhaz_ev = Rcpp::as<arma::mat>(hazard["xhaz_ev"]);
    zbar_ev = Rcpp::as<arma::mat>(hazard["zbar_ev"]);
    if (haz.n_elem != T || haz_ev.n_elem != T || xhaz.n_rows != T || xhaz.n_cols != p ||
        xhaz_ev.n_rows != T || xhaz_ev.n_cols != p || zbar_ev.n_rows != T || zbar_ev.n_cols != p)
      arg_error("hazard: must have one row per event time of the rows");
    H = cumulate_by_stratum(arma::mat(haz), time_rows).col(0);
    G = cumulate_by_stratum(xhaz, time_rows);
  }
};

// One pass over the rows with the compensator of each (unweighted, risk
// r_i = exp(z_i' beta + offset_i)):
//   dh_i = sum of the hazard over the event times in (start, stop],
//   dg_i = the same of xhaz,
// with hazard_ev, xhaz_ev at the row's own event time (own: e_i > 0 and
// stop_i an event time of its stratum; k_i its index).  Then
//   expected_i = r_i dh_i,
//   score_i = e_i (z_i - zbar_ev(k_i)) [own] - r_i (z_i dh_i - dg_i),
// split into the event part ev (first term) and the whole.  Calls
// visit(i, r_i, expected_i, ev (p), score (p), own, k_i) for the rows of
// the sweep in the order of their ids (reading the data sequentially).
// Positions come from a binary search of start and stop among the
// stratum's event times: O(rows (p + log T)).
template <class F>
void row_compensators(const RowsInput& in, const arma::vec& beta, const HazardPieces& hp, F visit) {
  const arma::uword p = in.p, n = in.n;
  std::vector<double> z(p), ev(p), sc(p), dg(p);
  const double* tt = in.times.begin();
  // stratum of each row id (-1: not in the sweep)
  std::vector<int> srow;
  const bool all_one = in.S == 1 && in.n_sweep() == n;
  if (!all_one) {
    srow.assign(n, -1);
    for (arma::uword s = 0; s < in.S; ++s)
      for (int j = in.stratum_rows[s]; j < in.stratum_rows[s + 1]; ++j) srow[in.order_stop[j]] = static_cast<int>(s);
  }
  for (arma::uword i = 0; i < n; ++i) {
    if ((i & 0xFFFF) == 0xFFFF) poll_interrupt();
    const int s = all_one ? 0 : srow[i];
    if (s < 0) continue;
    const int tb = in.time_rows[s], te = in.time_rows[s + 1];
    in.z(i, z.data());
    double eta = in.off(i);
    for (arma::uword k = 0; k < p; ++k) eta += z[k] * beta[k];
    const double r = std::exp(eta);
    // last event time <= stop and <= start (index, or tb - 1 for none)
    const int khi = static_cast<int>(std::upper_bound(tt + tb, tt + te, in.stop[i]) - tt) - 1;
    const int klo = static_cast<int>(std::upper_bound(tt + tb, tt + te, in.start[i]) - tt) - 1;
    const double e = in.event[i];
    const bool own = e > 0 && khi >= tb && tt[khi] == in.stop[i];
    const int kend = own ? khi - 1 : khi;
    double dh = 0;
    std::fill(dg.begin(), dg.end(), 0.0);
    if (kend > klo) {
      dh = hp.H[kend] - (klo >= tb ? hp.H[klo] : 0.0);
      for (arma::uword k = 0; k < p; ++k) dg[k] = hp.G(kend, k) - (klo >= tb ? hp.G(klo, k) : 0.0);
    }
    if (own) {
      dh += hp.haz_ev[khi];
      for (arma::uword k = 0; k < p; ++k) dg[k] += hp.xhaz_ev(khi, k);
    }
    for (arma::uword k = 0; k < p; ++k) {
      ev[k] = own ? e * (z[k] - hp.zbar_ev(khi, k)) : 0.0;
      sc[k] = ev[k] - r * (z[k] * dh - dg[k]);
    }
    visit(i, r, r * dh, ev, sc, own, khi);
  }
  poll_interrupt();
}

// The weighted score residuals w_i score_i and their event parts w_i ev_i
// of row_compensators(), per row (cl null: R, E n x p) or summed per
// cluster (cl: codes of the n rows counted from `base`, checked in base ..
// base + K - 1; R, E K x p).
void resid_parts(const RowsInput& in, const arma::vec& beta, const HazardPieces& hp, const int* cl,
                 arma::uword K, arma::mat& R, arma::mat& E, int base = 0) {
  const arma::uword p = in.p;
  const arma::uword nout = cl ? K : in.n;
  R.zeros(nout, p);
  E.zeros(nout, p);
  row_compensators(in, beta, hp, [&](arma::uword i, double, double, const std::vector<double>& ev,
                                     const std::vector<double>& sc, bool, int) {
    const arma::uword o = cl ? static_cast<arma::uword>(cl[i] - base) : i;
    const double w = in.w(i);
    for (arma::uword k = 0; k < p; ++k) {
      E(o, k) += w * ev[k];
      R(o, k) += w * sc[k];
    }
  });
}

}  // namespace

// Hazard pieces per event time from a sweep at beta (see HazardTable):
// list(n_event, hazard, hazard_ev, varhaz (T), xhaz, xhaz_ev, zbar_ev,
// xbar (T x p)).
// [[Rcpp::export]]
Rcpp::List rows_hazard_cpp(const Rcpp::List& rows, const arma::vec& beta, bool efron) {
  RowsInput in(rows);
  if (beta.n_elem != in.p) arg_error("rows: beta must have one element per covariate");
  SweepOpts o;
  o.efron = efron;
  o.second = false;
  HazardTable h(in.T, in.p);
  sweep(in, beta, o, [&](arma::uword k, const TimeSums& s) { h.add(k, s, efron); });
  return h.list();
}

// The same hazard pieces from per-time sums on the natural scale (of
// rows_sums_cpp, possibly added up over the chunks of the data): the
// hazard of a fit whose rows are not in memory.
// [[Rcpp::export]]
Rcpp::List sums_hazard_cpp(const Rcpp::List& sums, bool efron) {
  const SumsTable tab(sums, efron);
  HazardTable h(tab.N, tab.p);
  TimeSums s;
  for (arma::uword k = 0; k < tab.N; ++k) {
    tab.load(k, s);
    s.shift = 0;
    h.add(k, s, efron);
  }
  return h.list();
}

// Running sums within strata of the hazard pieces (hazard, varhaz: T;
// xhaz: T x p), over the time axis with offsets time_rows (S + 1, last =
// T): list(cumhaz, cumvar, cumxhaz), each at every event time.
// [[Rcpp::export]]
Rcpp::List hazard_cumulative_cpp(const Rcpp::List& hazard, const Rcpp::IntegerVector& time_rows) {
  const arma::vec haz = Rcpp::as<arma::vec>(hazard["hazard"]), vh = Rcpp::as<arma::vec>(hazard["varhaz"]);
  const arma::mat xhaz = Rcpp::as<arma::mat>(hazard["xhaz"]);
  const arma::uword T = haz.n_elem;
  if (vh.n_elem != T || xhaz.n_rows != T || time_rows.size() < 1 ||
      time_rows[time_rows.size() - 1] != static_cast<int>(T) || time_rows[0] != 0)
    arg_error("hazard: must have one row per event time of the time axis");
  for (R_xlen_t s = 1; s < time_rows.size(); ++s)
    if (time_rows[s] < time_rows[s - 1]) arg_error("hazard: time_rows must not decrease");
  const arma::mat C = cumulate_by_stratum(arma::join_rows(haz, vh, xhaz), time_rows);
  return Rcpp::List::create(Rcpp::Named("cumhaz") = Rcpp::NumericVector(C.colptr(0), C.colptr(0) + T),
                            Rcpp::Named("cumvar") = Rcpp::NumericVector(C.colptr(1), C.colptr(1) + T),
                            Rcpp::Named("cumxhaz") = C.n_cols > 2 ? arma::mat(C.cols(2, C.n_cols - 1))
                                                                  : arma::mat(T, 0));
}

// Variance of a predicted cumulative intensity H(t) r per profile, before
// the factor r^2: cumvar + d' V d, d = cumhaz z - cumxhaz, for centred
// profiles Z (m x p) with the running sums at their times (cumhaz,
// cumvar: m; cumxhaz: m x p) and the coefficients' variance V (p x p).
// [[Rcpp::export]]
Rcpp::NumericVector cumhaz_variance_cpp(const arma::vec& cumhaz, const arma::vec& cumvar,
                                        const arma::mat& cumxhaz, const arma::mat& Z,
                                        const arma::mat& V) {
  const arma::uword m = Z.n_rows, p = Z.n_cols;
  if (cumhaz.n_elem != m || cumvar.n_elem != m || cumxhaz.n_rows != m || cumxhaz.n_cols != p ||
      V.n_rows != p || V.n_cols != p)
    arg_error("cumhaz: the profiles, the running sums and the variance do not have matching shapes");
  Rcpp::NumericVector out(m);
  arma::vec z(p), cx(p);
  for (arma::uword i = 0; i < m; ++i) {
    z = Z.row(i).t();
    cx = cumxhaz.row(i).t();
    out[i] = profile_cumvar(cumhaz[i], cumvar[i], cx.memptr(), z.memptr(), V);
  }
  return out;
}

// Cross-products over the clusters of their score residuals R and of their
// event parts E (K x p each): RR = R'R, EE = E'E, p x p; they add up over
// clusters split between chunks.  Shapes not checked.
void resid_cross(const arma::mat& R, const arma::mat& E, arma::mat& RR, arma::mat& EE) {
  RR = R.t() * R;
  EE = E.t() * E;
}

// Lin-Wei score residuals from the hazard pieces of rows_hazard_cpp (which
// may come from other data: the global hazard of a chunked fit), times the
// case weights: w_i score_i of row_compensators().
// Returns list(residuals: n x p per row, or K x p summed per cluster when
// cluster (0-based codes, K clusters) is given; event_part: the same
// shape, the first term only), or with `cross` (cluster given) only their
// cross-products, resid_cross().
// [[Rcpp::export]]
Rcpp::List rows_resid_cpp(const Rcpp::List& rows, const arma::vec& beta, const Rcpp::List& hazard,
                          Rcpp::Nullable<Rcpp::IntegerVector> cluster, int n_clusters, bool cross = false) {
  RowsInput in(rows);
  const arma::uword p = in.p;
  if (beta.n_elem != p) arg_error("rows: beta must have one element per covariate");
  const HazardPieces hp(hazard, in.time_rows, in.T, p);
  const bool collapse = cluster.isNotNull();
  Rcpp::IntegerVector cl;
  if (collapse) {
    cl = Rcpp::IntegerVector(cluster.get());
    if ((arma::uword)cl.size() != in.n || n_clusters < 0) arg_error("cluster: must have one code per row");
    for (R_xlen_t i = 0; i < cl.size(); ++i)
      if (cl[i] < 0 || cl[i] >= n_clusters) arg_error("cluster: codes must lie in 0 .. n_clusters - 1");
  }
  arma::mat R, E;
  resid_parts(in, beta, hp, collapse ? cl.begin() : nullptr, static_cast<arma::uword>(n_clusters), R, E);
  if (cross) {
    if (!collapse) arg_error("cluster: the cross-products are over clusters");
    arma::mat RR, EE;
    resid_cross(R, E, RR, EE);
    return Rcpp::List::create(Rcpp::Named("RR") = RR, Rcpp::Named("EE") = EE);
  }
  return Rcpp::List::create(Rcpp::Named("residuals") = R, Rcpp::Named("event_part") = E);
}

// Per-row residuals of a fit at beta from its hazard pieces, unweighted
// (as coxph reports them; see row_compensators()):
//   expected (n) = r dh, martingale (n) = e - expected, score (n x p),
//   schoenfeld (n x p): z - zbar_ev at the row's own event time (0 for
//   rows without one), event_time (n): 1-based index of that event time
//   (0 for none), and with V (p x p, NULL for none) dfbeta = score V and
//   dfbetas = dfbeta / sqrt(diag V).
// [[Rcpp::export]]
Rcpp::List rows_postfit_cpp(const Rcpp::List& rows, const arma::vec& beta, const Rcpp::List& hazard,
                            Rcpp::Nullable<Rcpp::NumericMatrix> var) {
  RowsInput in(rows);
  const arma::uword p = in.p, n = in.n;
  if (beta.n_elem != p) arg_error("rows: beta must have one element per covariate");
  const HazardPieces hp(hazard, in.time_rows, in.T, p);
  arma::mat V;
  if (var.isNotNull()) {
    V = Rcpp::as<arma::mat>(var.get());
    if (V.n_rows != p || V.n_cols != p) arg_error("var: must be p x p, one row per covariate");
  }
  Rcpp::NumericVector expected(n), martingale(n);
  Rcpp::IntegerVector event_time(n);
  arma::mat score(n, p, arma::fill::zeros), schoen(n, p, arma::fill::zeros);
  std::vector<double> z(p);
  row_compensators(in, beta, hp, [&](arma::uword i, double, double ex, const std::vector<double>&,
                                     const std::vector<double>& sc, bool own, int k) {
    expected[i] = ex;
    martingale[i] = in.event[i] - ex;
    for (arma::uword j = 0; j < p; ++j) score(i, j) = sc[j];
    if (!own) return;
    event_time[i] = k + 1;
    in.z(i, z.data());
    for (arma::uword j = 0; j < p; ++j) schoen(i, j) = z[j] - hp.zbar_ev(k, j);
  });
  Rcpp::List out = Rcpp::List::create(Rcpp::Named("expected") = expected,
                                      Rcpp::Named("martingale") = martingale,
                                      Rcpp::Named("score") = score, Rcpp::Named("schoenfeld") = schoen,
                                      Rcpp::Named("event_time") = event_time);
  if (var.isNotNull()) {
    const arma::mat dfb = score * V;
    arma::mat dfbs = dfb;
    for (arma::uword j = 0; j < p; ++j) dfbs.col(j) /= std::sqrt(V(j, j));
    out["dfbeta"] = dfb;
    out["dfbetas"] = dfbs;
  }
  return out;
}

// The score statistic U' V^-1 U; NA when V is empty or singular.
double score_statistic(const arma::vec& U, const arma::mat& V) {
  arma::vec x;
  const bool ok = V.n_rows > 0 && arma::solve(x, V, U, arma::solve_opts::no_approx);
  return ok ? arma::dot(U, x) : NA_REAL;
}

// Score tests of beta = 0: the model-based U' I^-1 U and the robust
// U' (R'R)^-1 U, with U, I the score and information at 0 and R the
// clusters' weighted score residuals at 0 (rows$cluster: 1-based codes,
// K = length(rows$cluster_labels)).  A singular I or R'R gives NA for
// that statistic.  Returns list(score, robust, U, information).
// [[Rcpp::export]]
Rcpp::List rows_score_test_cpp(const Rcpp::List& rows, bool efron) {
  RowsInput in(rows);
  const arma::vec zero(in.p, arma::fill::zeros);
  const Rcpp::IntegerVector cl1 = Rcpp::as<Rcpp::IntegerVector>(rows["cluster"]);
  const int K = Rf_length(rows["cluster_labels"]);
  if ((arma::uword)cl1.size() != in.n) arg_error("rows: cluster must have one code per row");
  Rcpp::IntegerVector cl0(cl1.size());
  for (R_xlen_t i = 0; i < cl1.size(); ++i) cl0[i] = cl1[i] - 1;
  Terms acc(in.p);
  SweepOpts o;
  o.efron = efron;
  sweep(in, zero, o, [&](arma::uword, const TimeSums& s) { add_time_terms(s, efron, 1.0, acc); });
  const Rcpp::List haz = rows_hazard_cpp(rows, zero, efron);
  const arma::mat R = Rcpp::as<arma::mat>(rows_resid_cpp(rows, zero, haz, cl0, K)["residuals"]);
  return Rcpp::List::create(Rcpp::Named("score") = score_statistic(acc.score, acc.info),
                            Rcpp::Named("robust") = score_statistic(acc.score, R.t() * R),
                            Rcpp::Named("U") = Rcpp::NumericVector(acc.score.begin(), acc.score.end()),
                            Rcpp::Named("information") = acc.info);
}

namespace {

// Sums of weights over ranks 0..R-1 (Fenwick tree): add(r, v), below(r) =
// sum over ranks < r.
struct RankSums {
  std::vector<double> t;
  explicit RankSums(std::size_t R) : t(R + 1, 0.0) {}
  void add(std::size_t r, double v) {
    for (std::size_t i = r + 1; i < t.size(); i += i & (~i + 1)) t[i] += v;
  }
  double below(std::size_t r) const {
    double s = 0;
    for (std::size_t i = r; i > 0; i -= i & (~i + 1)) s += t[i];
    return s;
  }
};

}  // namespace

// Concordance of the linear predictor lp (n) with the event times of the
// rows, as survival's concordancefit(reverse = TRUE, timefix = FALSE)
// reports it, with its infinitesimal-jackknife standard error over the
// rows' clusters.  A pair is an event row i at time t and a row j of its
// stratum at risk at t (start < t <= stop) without an event at t; its
// weight is w_i w_j, and it is concordant when lp_i > lp_j, discordant when
// lp_i < lp_j, tied otherwise.  With the weighted counts c, d, s (n_pair
// = c + d + s) and, per row, the same counts over the pairs it belongs to
// with the other member's weight (I_c, I_d, I_s):
//   concordance = (c + s/2) / n_pair,  somers = (c - d) / n_pair,
//   dfbeta_i = w_i ((I_c - I_d) - (I_c + I_d + I_s) somers) / (2 n_pair),
//   variance = sum over clusters of (sum of their dfbeta)^2.
// The pairs of an event row come from a sweep of the risk sets with the
// at-risk weights by rank of lp; those of an at-risk row from the event
// weights by rank of lp up to stop less those up to start: O(n log n).
// Returns list(concordance, std_err, count = c(concordant, discordant,
// tied)); NA when there is no pair.
// [[Rcpp::export]]
Rcpp::List rows_concordance_cpp(const Rcpp::List& rows, const Rcpp::NumericVector& lp) {
  RowsInput in(rows);
  const arma::uword n = in.n;
  if ((arma::uword)lp.size() != n) arg_error("lp: must have one element per row");
  const Rcpp::IntegerVector cl = Rcpp::as<Rcpp::IntegerVector>(rows["cluster"]);
  const int K = Rf_length(rows["cluster_labels"]);
  if ((arma::uword)cl.size() != n) arg_error("rows: cluster must have one code per row");
  for (R_xlen_t i = 0; i < cl.size(); ++i)
    if (cl[i] < 1 || cl[i] > K) arg_error("rows: cluster codes must lie in 1 .. number of clusters");
  // per row: pair counts by kind (0 concordant, 1 discordant, 2 tied)
  arma::mat inf(n, 3, arma::fill::zeros);
  double count[3] = {0, 0, 0};
  std::vector<std::size_t> rank(n);
  for (arma::uword s = 0; s < in.S; ++s) {
    const int rb = in.stratum_rows[s], re = in.stratum_rows[s + 1];
    const int tb = in.time_rows[s], te = in.time_rows[s + 1];
    if (te <= tb) continue;
    std::vector<double> v;
    v.reserve(re - rb);
    for (int j = rb; j < re; ++j) v.push_back(lp[in.order_stop[j]]);
    std::sort(v.begin(), v.end());
    v.erase(std::unique(v.begin(), v.end()), v.end());
    const std::size_t R = v.size();
    for (int j = rb; j < re; ++j) {
      const int i = in.order_stop[j];
      rank[i] = std::lower_bound(v.begin(), v.end(), lp[i]) - v.begin();
    }
    auto is_event_at = [&](int i, double t) { return in.event[i] > 0 && in.stop[i] == t; };
    // event rows: the at-risk weights by rank, tied events at t set aside
    RankSums risk(R);
    double total = 0;
    int ia = rb, ir = rb;
    std::vector<int> tied;
    for (int k = te - 1; k >= tb; --k) {
      const double t = in.times[k];
      tied.clear();
      for (; ia < re && in.stop[in.order_stop[ia]] >= t; ++ia) {
        const int i = in.order_stop[ia];
        risk.add(rank[i], in.w(i));
        total += in.w(i);
        if (is_event_at(i, t)) tied.push_back(i);
      }
      for (; ir < re && in.start[in.order_start[ir]] >= t; ++ir) {
        const int i = in.order_start[ir];
        risk.add(rank[i], -in.w(i));
        total -= in.w(i);
      }
      for (int i : tied) {
        risk.add(rank[i], -in.w(i));
        total -= in.w(i);
      }
      for (int i : tied) {
        const double lo = risk.below(rank[i]), upto = risk.below(rank[i] + 1);
        const double c3[3] = {lo, total - upto, upto - lo};
        for (int a = 0; a < 3; ++a) {
          inf(i, a) += c3[a];
          count[a] += in.w(i) * c3[a];
        }
      }
      for (int i : tied) {
        risk.add(rank[i], in.w(i));
        total += in.w(i);
      }
      poll_interrupt();
    }
    // at-risk rows: event weights by rank over the event times in (start,
    // stop] (before stop for an event row), in increasing time; at equal
    // times the queries before stop come first, then the events, then the
    // queries up to start or stop
    struct Step { double time; int order; int row; double sign; };
    std::vector<Step> steps;
    steps.reserve(3 * (re - rb));
    for (int j = rb; j < re; ++j) {
      const int i = in.order_stop[j];
      const bool ev = in.event[i] > 0;
      if (ev) steps.push_back({in.stop[i], 1, i, 0.0});
      steps.push_back({in.stop[i], ev ? 0 : 2, i, 1.0});
      steps.push_back({in.start[i], 2, i, -1.0});
    }
    std::sort(steps.begin(), steps.end(), [](const Step& a, const Step& b) {
      return a.time < b.time || (a.time == b.time && a.order < b.order);
    });
    RankSums evw(R);
    double etotal = 0;
    for (const Step& st : steps) {
      const int i = st.row;
      if (st.order == 1) {
        evw.add(rank[i], in.w(i));
        etotal += in.w(i);
        continue;
      }
      const double lo = evw.below(rank[i]), upto = evw.below(rank[i] + 1);
      // an event above lp_j makes a concordant pair with j
      inf(i, 0) += st.sign * (etotal - upto);
      inf(i, 1) += st.sign * lo;
      inf(i, 2) += st.sign * (upto - lo);
    }
    poll_interrupt();
  }
  const double npair = count[0] + count[1] + count[2];
  Rcpp::NumericVector cnt = Rcpp::NumericVector::create(
      Rcpp::Named("concordant") = count[0], Rcpp::Named("discordant") = count[1],
      Rcpp::Named("tied") = count[2]);
  if (!(npair > 0))
    return Rcpp::List::create(Rcpp::Named("concordance") = NA_REAL, Rcpp::Named("std_err") = NA_REAL,
                              Rcpp::Named("count") = cnt);
  const double somers = (count[0] - count[1]) / npair;
  std::vector<double> dfb(K, 0.0);
  for (arma::uword i = 0; i < n; ++i)
    dfb[cl[i] - 1] += in.w(i) * ((inf(i, 0) - inf(i, 1)) - (inf(i, 0) + inf(i, 1) + inf(i, 2)) * somers) /
                      (2 * npair);
  double var = 0;
  for (double d : dfb) var += d * d;
  return Rcpp::List::create(Rcpp::Named("concordance") = (somers + 1) / 2,
                            Rcpp::Named("std_err") = std::sqrt(var), Rcpp::Named("count") = cnt);
}

// The mean cumulative function of the rows of one group (one stratum, no
// case weights) and its Lawless-Nadeau robust variance, from two sweeps of
// the engine at beta = 0.  rows: prepared rows with X = the event counts e
// (n x 1), center 0, cluster = subject codes.  With event times k, Y_k at
// risk, dN_k events, h_k = dN_k / Y_k and G_k = sum_{j < k} h_j / Y_j (G_0 =
// 0), the influence of subject i just before t_k is, for its row at risk
// at t_k, c_row - G_k with
//   c_row = A - B + G_lo,  A, B the sums of e / Y_hi (event rows) and of
//   G_(hi+1) - G_lo over the subject's earlier rows (lo..hi: the event times
//   of a row).  Then
//   V_k = V_(k-1) + 2 cross_k + sq_k,
//   cross_k = ((EC_k - dN_k G_k) - h_k (C_k - Y_k G_k)) / Y_k,
//   sq_k = (E2_k - dN_k^2 / Y_k) / Y_k^2,
// C_k, EC_k the risk-set and event-row sums of c_row (second sweep, X =
// c_row), E2_k the event-row sum of e^2 (first sweep).  Y, dN, E2, C and
// EC add up over the subjects, so that rows split by subject (chunks on
// the time axis of all of them) give the totals of the whole data.

namespace {

void mcf_check_rows(const RowsInput& in) {
  if (in.p != 1 || in.S != 1 || in.has_w) arg_error("rows: one stratum, no weights and X = the event counts");
}

// G_k = sum_{j < k} h_j / Y_j, k = 0..T.
arma::vec mcf_running_G(const arma::vec& h, const arma::vec& Y) {
  arma::vec G(h.n_elem + 1, arma::fill::zeros);
  for (arma::uword k = 0; k < h.n_elem; ++k) G[k + 1] = G[k] + h[k] / Y[k];
  return G;
}

// First sweep: Y_k, dN_k, E2_k on the rows' time axis (T each).
void mcf_first_sweep(const RowsInput& in, arma::vec& Y, arma::vec& dN, arma::vec& E2) {
  const arma::vec zero(1, arma::fill::zeros);
  SweepOpts o;
  o.second = false;
  o.shift = false;
  Y.zeros(in.T);
  dN.zeros(in.T);
  E2.zeros(in.T);
  sweep(in, zero, o, [&](arma::uword k, const TimeSums& s) {
    Y[k] = s.S0;
    dN[k] = s.d;
    E2[k] = s.E1[0];
  });
}

// Second sweep: C_k, EC_k of the rows given Y, dN of all the data on the
// same axis (T each, Y > 0 where dN > 0).
void mcf_second_sweep(const Rcpp::List& rows, const RowsInput& in, const arma::vec& Y, const arma::vec& dN,
                      arma::vec& C, arma::vec& EC) {
  const arma::uword n = in.n, T = in.T;
  if (Y.n_elem != T || dN.n_elem != T) arg_error("mcf: Y and dN must have one element per event time");
  const Rcpp::IntegerVector sub = Rcpp::as<Rcpp::IntegerVector>(rows["cluster"]);
  if ((arma::uword)sub.size() != n) arg_error("rows: cluster must have one code per row");
  const arma::vec h = dN / Y, G = mcf_running_G(h, Y);
  // per row: its event times lo..hi (0-based, empty when hi < lo), and its
  // own terms a (event part) and b (compensator part)
  const double* tt = in.times.begin();
  std::vector<long> lo(n), hi(n);
  std::vector<double> a(n), b(n);
  for (arma::uword i = 0; i < n; ++i) {
    lo[i] = std::upper_bound(tt, tt + T, in.start[i]) - tt;
    hi[i] = static_cast<long>(std::upper_bound(tt, tt + T, in.stop[i]) - tt) - 1;
    a[i] = in.event[i] > 0 && hi[i] >= 0 ? in.event[i] / Y[hi[i]] : 0.0;
    b[i] = lo[i] <= hi[i] ? G[hi[i] + 1] - G[lo[i]] : 0.0;
  }
  // c_row from the subject's earlier rows, in the order of subject and start
  std::vector<int> ord(n);
  for (arma::uword i = 0; i < n; ++i) ord[i] = static_cast<int>(i);
  std::sort(ord.begin(), ord.end(), [&](int x, int y) {
    return sub[x] < sub[y] || (sub[x] == sub[y] && in.start[x] < in.start[y]);
  });
  Rcpp::NumericMatrix crow(n, 1);
  double A = 0, B = 0;
  for (arma::uword j = 0; j < n; ++j) {
    const int i = ord[j];
    if (j == 0 || sub[ord[j - 1]] != sub[i]) A = B = 0;
    crow(i, 0) = A - B + G[lo[i]];
    A += a[i];
    B += b[i];
  }
  Rcpp::List rows_c = Rcpp::clone(rows);
  rows_c["X"] = crow;
  RowsInput inc(rows_c);
  const arma::vec zero(1, arma::fill::zeros);
  SweepOpts o;
  o.second = false;
  o.shift = false;
  C.zeros(T);
  EC.zeros(T);
  sweep(inc, zero, o, [&](arma::uword k, const TimeSums& s) {
    C[k] = s.S1[0];
    EC[k] = s.E1[0];
  });
}

// The curve from the totals: list(time, n_risk, n_event, mcf, std_err).
Rcpp::List mcf_finish(const arma::vec& times, const arma::vec& Y, const arma::vec& dN, const arma::vec& E2,
                      const arma::vec& C, const arma::vec& EC) {
  const arma::uword T = times.n_elem;
  if (Y.n_elem != T || dN.n_elem != T || E2.n_elem != T || C.n_elem != T || EC.n_elem != T)
    arg_error("mcf: the sums must have one element per event time");
  const arma::vec h = dN / Y, G = mcf_running_G(h, Y);
  Rcpp::NumericVector mcf(T), se(T);
  double m = 0, V = 0;
  for (arma::uword k = 0; k < T; ++k) {
    const double cross = ((EC[k] - dN[k] * G[k]) - h[k] * (C[k] - Y[k] * G[k])) / Y[k];
    const double sq = (E2[k] - dN[k] * dN[k] / Y[k]) / (Y[k] * Y[k]);
    m += h[k];
    V += 2 * cross + sq;
    mcf[k] = m;
    se[k] = std::sqrt(std::max(V, 0.0));
  }
  return Rcpp::List::create(Rcpp::Named("time") = Rcpp::NumericVector(times.begin(), times.end()),
                            Rcpp::Named("n_risk") = Rcpp::NumericVector(Y.begin(), Y.end()),
                            Rcpp::Named("n_event") = Rcpp::NumericVector(dN.begin(), dN.end()),
                            Rcpp::Named("mcf") = mcf, Rcpp::Named("std_err") = se);
}

}  // namespace

// The curve of the rows (as above): list(time, n_risk, n_event, mcf,
// std_err), one element per event time.
// [[Rcpp::export]]
Rcpp::List mcf_curve_cpp(const Rcpp::List& rows) {
  RowsInput in(rows);
  mcf_check_rows(in);
  arma::vec Y, dN, E2, C, EC;
  mcf_first_sweep(in, Y, dN, E2);
  mcf_second_sweep(rows, in, Y, dN, C, EC);
  return mcf_finish(in.times, Y, dN, E2, C, EC);
}

// First-sweep sums of the rows (as above) on their time axis: list(Y, dN,
// E2), T each; they add up over rows split by subject.
// [[Rcpp::export]]
Rcpp::List mcf_curve_sums_cpp(const Rcpp::List& rows) {
  RowsInput in(rows);
  mcf_check_rows(in);
  arma::vec Y, dN, E2;
  mcf_first_sweep(in, Y, dN, E2);
  return Rcpp::List::create(Rcpp::Named("Y") = Rcpp::NumericVector(Y.begin(), Y.end()),
                            Rcpp::Named("dN") = Rcpp::NumericVector(dN.begin(), dN.end()),
                            Rcpp::Named("E2") = Rcpp::NumericVector(E2.begin(), E2.end()));
}

// Second-sweep sums of the rows given the totals Y, dN of all the data on
// the rows' time axis (T each): list(C, EC), T each.
// [[Rcpp::export]]
Rcpp::List mcf_curve_cross_cpp(const Rcpp::List& rows, const arma::vec& Y, const arma::vec& dN) {
  RowsInput in(rows);
  mcf_check_rows(in);
  arma::vec C, EC;
  mcf_second_sweep(rows, in, Y, dN, C, EC);
  return Rcpp::List::create(Rcpp::Named("C") = Rcpp::NumericVector(C.begin(), C.end()),
                            Rcpp::Named("EC") = Rcpp::NumericVector(EC.begin(), EC.end()));
}

// The curve from the totals of both sweeps on the axis `times` (T each).
// [[Rcpp::export]]
Rcpp::List mcf_curve_finish_cpp(const arma::vec& times, const arma::vec& Y, const arma::vec& dN,
                                const arma::vec& E2, const arma::vec& C, const arma::vec& EC) {
  return mcf_finish(times, Y, dN, E2, C, EC);
}

// The three variances of a fit from the cross-products of its clusters'
// score residuals, summed over the clusters (over chunks, too):
//   model = A, or A B A when B is given (a kernel-weighted fit),
//   linwei = A RR A,   eventpart = A M A,  M = (K EE - U U') / (K - 1),
// A (p x p) the inverse information, RR and EE (p x p) the cross-products
// of the residuals with compensator and of their event parts, U (p) the
// score, K the clusters.  Shapes checked; K >= 1 not (K = 1 gives NaN).
static Rcpp::List sandwich_list(const arma::mat& A, const arma::mat& RR, const arma::mat& EE,
                                const arma::vec& U, int K, const arma::mat* B) {
  const arma::uword p = A.n_rows;
  if (A.n_cols != p || RR.n_rows != p || RR.n_cols != p || EE.n_rows != p || EE.n_cols != p ||
      U.n_elem != p || (B && (B->n_rows != p || B->n_cols != p)))
    arg_error("sandwich: shapes of the inverse information and the cross-products differ");
  return Rcpp::List::create(Rcpp::Named("model") = B ? arma::mat(A * *B * A) : A,
                            Rcpp::Named("linwei") = arma::mat(A * RR * A),
                            Rcpp::Named("eventpart") = eventpart_cross(A, EE, U, K));
}

// sandwich_list() from summed cross-products RR, EE; B NULL or p x p.
// [[Rcpp::export(rng = false)]]
Rcpp::List sandwich_cpp(const arma::mat& A, const arma::mat& RR, const arma::mat& EE,
                        const arma::vec& U, int K, Rcpp::Nullable<Rcpp::NumericMatrix> B = R_NilValue) {
  if (B.isNull()) return sandwich_list(A, RR, EE, U, K, nullptr);
  const arma::mat Bm = Rcpp::as<arma::mat>(B.get());
  return sandwich_list(A, RR, EE, U, K, &Bm);
}

// sandwich_list() from the clusters' score residuals R (K x p) and their
// event parts E (K x p), K = rows of E.
// [[Rcpp::export(rng = false)]]
Rcpp::List rows_sandwich_cpp(const arma::mat& A, const arma::mat& R, const arma::mat& E,
                             const arma::vec& U) {
  if (E.n_cols != R.n_cols || A.n_cols != R.n_cols)
    arg_error("sandwich: shapes of the inverse information and the residuals differ");
  arma::mat RR, EE;
  resid_cross(R, E, RR, EE);
  return sandwich_list(A, RR, EE, U, static_cast<int>(E.n_rows), nullptr);
}

// The whole fit of prepared rows on one table: the Newton iteration from
// `start` (p) on the terms of the sweep (as rows_newton_cpp), then at its
// coefficients the hazard pieces (as rows_hazard_cpp) and the weighted
// score residuals with their event parts summed per cluster (as
// rows_resid_cpp; cluster: the rows' codes 1..K of rows_data(), K clusters).
// threads: threads of the per-row passes (results do not depend on it).
// Returns list(fit = newton_list(), hazard, residuals, event_part).
// [[Rcpp::export]]
Rcpp::List rows_ag_fit_cpp(const Rcpp::List& rows, const arma::vec& start, bool efron, int maxit,
                           double tol, const Rcpp::IntegerVector& cluster, int n_clusters, int threads) {
  const ThreadsFor th(threads);
#ifdef __GLIBC__
  // with many rows, memory freed by R before the call (the model frame's
  // temporaries) is given back to the system before the table takes its
  // own (with few, the page faults of taking it again cost more than it
  // saves)
  if (cluster.size() >= large_rows) malloc_trim(0);
#endif
  const RowsInput in(rows);
  if (start.n_elem != in.p) arg_error("rows: init must have one element per covariate");
  if ((arma::uword)cluster.size() != in.n || n_clusters < 0) arg_error("cluster: must have one code per row");
  for (R_xlen_t i = 0; i < cluster.size(); ++i)
    if (cluster[i] < 1 || cluster[i] > n_clusters) arg_error("cluster: codes must lie in 1 .. n_clusters");
  prepare_table(in);
  Newton nw(start, maxit, tol);
  while (!nw.done()) {
    nw.feed(rows_terms(in, nw.next(), efron, nullptr, -INFINITY, INFINITY));
    Rcpp::checkUserInterrupt();
  }
  SweepOpts o;
  o.efron = efron;
  o.second = false;
  HazardTable h(in.T, in.p);
  sweep(in, nw.beta, o, [&](arma::uword k, const TimeSums& s) { h.add(k, s, efron); });
  const Rcpp::List hl = h.list();
  // the table is not needed from here on
  in.tab.reset();
  std::vector<int>().swap(in.leave_col);
  std::vector<double>().swap(in.risk);
  const HazardPieces hp(hl, in.time_rows, in.T, in.p);
  arma::mat R, E;
  resid_parts(in, nw.beta, hp, cluster.begin(), static_cast<arma::uword>(n_clusters), R, E, 1);
  return Rcpp::List::create(Rcpp::Named("fit") = newton_list(nw), Rcpp::Named("hazard") = hl,
                            Rcpp::Named("residuals") = R, Rcpp::Named("event_part") = E);
}

// Whether the rows pass every check of rows_data() on their values, in one
// pass: start, stop, event, offset finite; start < stop; event a whole
// number >= 0; X finite; weights finite and >= 0 (weights, offset: NULL or
// n).  Lengths are the caller's (checked: an error otherwise).  Returns
// list(ok, lo, hi): lo and hi the smallest and largest finite start or stop.
// [[Rcpp::export(rng = false)]]
Rcpp::List rows_scan_cpp(const Rcpp::NumericVector& start, const Rcpp::NumericVector& stop,
                         const Rcpp::NumericVector& event, const Rcpp::NumericMatrix& X,
                         Rcpp::Nullable<Rcpp::NumericVector> weights,
                         Rcpp::Nullable<Rcpp::NumericVector> offset) {
  const R_xlen_t n = stop.size();
  const double* w = nullptr;
  const double* of = nullptr;
  if (weights.isNotNull()) w = REAL(weights.get());
  if (offset.isNotNull()) of = REAL(offset.get());
  if (start.size() != n || event.size() != n || X.nrow() != n ||
      (w && Rf_xlength(weights.get()) != n) || (of && Rf_xlength(offset.get()) != n))
    arg_error("rows: start, stop, event, X, weights and offset must have one element per row");
  bool ok = true;
  double lo = INFINITY, hi = -INFINITY;
  for (R_xlen_t i = 0; i < n; ++i) {
    const double a = start[i], b = stop[i], e = event[i];
    ok = ok && std::isfinite(a) && std::isfinite(b) && std::isfinite(e) && a < b && e >= 0 &&
         e == std::nearbyint(e) && (!w || (std::isfinite(w[i]) && w[i] >= 0)) && (!of || std::isfinite(of[i]));
    if (std::isfinite(a)) {
      lo = std::min(lo, a);
      hi = std::max(hi, a);
    }
    if (std::isfinite(b)) {
      lo = std::min(lo, b);
      hi = std::max(hi, b);
    }
    if ((i & 0xFFFFF) == 0xFFFFF) poll_interrupt();
  }
  const R_xlen_t nx = static_cast<R_xlen_t>(X.nrow()) * X.ncol();
  const double* x = X.begin();
  for (R_xlen_t k = 0; ok && k < nx; ++k) ok = std::isfinite(x[k]);
  return Rcpp::List::create(Rcpp::Named("ok") = ok, Rcpp::Named("lo") = lo, Rcpp::Named("hi") = hi);
}

// Whether rows are in the order of (cluster, stratum, start, stop), each
// increasing (ties allowed): the order of the overlap check is then the
// rows' own.  All four of one length n (the caller's).
// [[Rcpp::export(rng = false)]]
bool rows_in_order_cpp(const Rcpp::IntegerVector& cluster, const Rcpp::IntegerVector& stratum,
                       const Rcpp::NumericVector& start, const Rcpp::NumericVector& stop) {
  const R_xlen_t n = cluster.size();
  if (stratum.size() != n || start.size() != n || stop.size() != n) arg_error("rows: lengths differ");
  for (R_xlen_t i = 1; i < n; ++i) {
    if (cluster[i] != cluster[i - 1]) {
      if (cluster[i] < cluster[i - 1]) return false;
      continue;
    }
    if (stratum[i] != stratum[i - 1]) {
      if (stratum[i] < stratum[i - 1]) return false;
      continue;
    }
    if (start[i] != start[i - 1]) {
      if (start[i] < start[i - 1]) return false;
      continue;
    }
    if (stop[i] < stop[i - 1]) return false;
  }
  return true;
}

// Overlaps of one subject's rows (close_overlaps() in R/input.R, in one
// pass): rows in order `o` (1-based, NULL for the rows' own order), pairs
// k of consecutive rows o[k], o[k + 1] of one cluster and stratum.  A later
// row starting less than tol before the earlier one's stop (and ending
// after it) starts at that stop; a later row starting before the earlier
// one's stop otherwise overlaps.  Returns list(start: the start times, the
// given vector itself when none moved; overlap: the 1-based k of the
// overlapping pairs).
// [[Rcpp::export(rng = false)]]
Rcpp::List rows_overlaps_cpp(const Rcpp::NumericVector& start, const Rcpp::NumericVector& stop,
                             const Rcpp::IntegerVector& cluster, const Rcpp::IntegerVector& stratum,
                             Rcpp::Nullable<Rcpp::IntegerVector> order, double tol) {
  const R_xlen_t n = stop.size();
  if (start.size() != n || cluster.size() != n || stratum.size() != n) arg_error("rows: lengths differ");
  Rcpp::IntegerVector ov;
  const int* o = nullptr;
  if (order.isNotNull()) {
    ov = Rcpp::IntegerVector(order.get());
    if (ov.size() != n) arg_error("rows: the order must have one element per row");
    for (R_xlen_t k = 0; k < n; ++k)
      if (ov[k] < 1 || ov[k] > n) arg_error("rows: the order must hold row numbers");
    o = ov.begin();
  }
  auto at = [&](R_xlen_t k) { return o ? static_cast<R_xlen_t>(o[k] - 1) : k; };
  Rcpp::NumericVector out = start;
  bool copied = false;
  std::vector<int> bad;
  for (R_xlen_t k = 0; k + 1 < n; ++k) {
    const R_xlen_t a = at(k), b = at(k + 1);
    if (cluster[a] != cluster[b] || stratum[a] != stratum[b]) continue;
    const double prev_stop = stop[a], next_start = start[b];
    if (!(next_start < prev_stop)) continue;
    if (next_start >= prev_stop - tol && prev_stop < stop[b]) {
      if (!copied) {
        out = Rcpp::clone(start);
        copied = true;
      }
      out[b] = prev_stop;
    } else {
      bad.push_back(static_cast<int>(k + 1));
    }
  }
  return Rcpp::List::create(Rcpp::Named("start") = out, Rcpp::Named("overlap") = Rcpp::wrap(bad));
}

// Start and stop times that differ by rounding error made equal, as
// survival's aeqSurv() does with its default tolerance: y the sorted
// distinct finite start and stop times of the complete rows (a, b, e of
// length n; a row with a missing value is left as it is), consecutive y
// within tol of each other or within tol relative to mean(|y|) merged into
// the first of them, every time then replaced by its merged value (a time
// of +Inf by the last).
namespace {
// The merged values (cuts, increasing); false when nothing merges.
bool close_times_cuts(const double* a, const double* b, const double* e, R_xlen_t n, double tol,
                      std::vector<double>& cuts) {
  // the distinct times, made distinct whenever the collected ones double
  // (memory of the distinct times, not of the rows)
  std::vector<double> y;
  std::size_t limit = 1 << 20;
  auto distinct = [&]() {
    std::sort(y.begin(), y.end());
    y.erase(std::unique(y.begin(), y.end()), y.end());
    limit = std::max<std::size_t>(limit, 2 * y.size());
  };
  for (R_xlen_t i = 0; i < n; ++i) {
    if (ISNAN(a[i]) || ISNAN(b[i]) || ISNAN(e[i])) continue;
    if (std::isfinite(a[i])) y.push_back(a[i]);
    if (std::isfinite(b[i])) y.push_back(b[i]);
    if (y.size() >= limit) distinct();
    if ((i & 0xFFFFF) == 0xFFFFF) poll_interrupt();
  }
  distinct();
  const std::size_t m = y.size();
  if (m < 2) return false;
  // mean(|y|) as R forms it: a long double sum, then the mean of the
  // deviations added back
  long double s = 0;
  for (double v : y) s += std::fabs(v);
  s /= m;
  long double t = 0;
  for (double v : y) t += std::fabs(v) - s;
  const double mean_abs = static_cast<double>(s + t / m);
  cuts.assign(1, y[0]);
  bool any = false;
  for (std::size_t k = 1; k < m; ++k) {
    const double dy = y[k] - y[k - 1];
    const bool tied = dy <= tol || dy / mean_abs <= tol;
    if (tied) any = true;
    else cuts.push_back(y[k]);
  }
  return any;
}

// Every time replaced by its cut into oa, ob (length n).  false when a row
// with start != stop would become empty (oa, ob then partly written).
bool close_times_apply(const double* a, const double* b, const double* e, R_xlen_t n,
                       const std::vector<double>& cuts, double* oa, double* ob) {
  auto cut = [&](double v) {
    if (ISNAN(v) || v == -INFINITY) return v;
    if (v == INFINITY) return cuts.back();
    return *(std::upper_bound(cuts.begin(), cuts.end(), v) - 1);
  };
  for (R_xlen_t i = 0; i < n; ++i) {
    if (ISNAN(a[i]) || ISNAN(b[i]) || ISNAN(e[i])) {
      oa[i] = a[i];
      ob[i] = b[i];
      continue;
    }
    const double za = cut(a[i]), zb = cut(b[i]);
    if (za == zb && a[i] != b[i]) return false;
    oa[i] = za;
    ob[i] = zb;
  }
  return true;
}
}  // namespace

// The merge on resp (n x 3: start, stop, event).  Returns list(status,
// resp): status 0 nothing merged (resp the given matrix), 1 merged (a new
// matrix), 2 a row with start != stop would become empty.
// [[Rcpp::export(rng = false)]]
Rcpp::List close_times_cpp(const Rcpp::NumericMatrix& resp, double tol) {
  const R_xlen_t n = resp.nrow();
  if (resp.ncol() != 3) arg_error("resp: must have three columns");
  const double* a = resp.begin();
  std::vector<double> cuts;
  auto result = [&](int status, SEXP r) {
    return Rcpp::List::create(Rcpp::Named("status") = status, Rcpp::Named("resp") = r);
  };
  if (!close_times_cuts(a, a + n, a + 2 * n, n, tol, cuts)) return result(0, resp);
  Rcpp::NumericMatrix out(n, 3);
  double* o = out.begin();
  if (!close_times_apply(a, a + n, a + 2 * n, n, cuts, o, o + n)) return result(2, resp);
  std::copy(a + 2 * n, a + 3 * n, o + 2 * n);
  return result(1, out);
}

// The same merge on the columns start, stop, event (one length, checked).
// Returns list(status, start, stop): the given vectors unless status is 1,
// new ones then.
// [[Rcpp::export(rng = false)]]
Rcpp::List close_times_cols_cpp(const Rcpp::NumericVector& start, const Rcpp::NumericVector& stop,
                                const Rcpp::NumericVector& event, double tol) {
  const R_xlen_t n = stop.size();
  if (start.size() != n || event.size() != n) arg_error("rows: lengths differ");
  std::vector<double> cuts;
  auto result = [&](int status, SEXP a, SEXP b) {
    return Rcpp::List::create(Rcpp::Named("status") = status, Rcpp::Named("start") = a,
                              Rcpp::Named("stop") = b);
  };
  if (!close_times_cuts(start.begin(), stop.begin(), event.begin(), n, tol, cuts))
    return result(0, start, stop);
  Rcpp::NumericVector oa(n), ob(n);
  if (!close_times_apply(start.begin(), stop.begin(), event.begin(), n, cuts, oa.begin(), ob.begin()))
    return result(2, start, stop);
  return result(1, oa, ob);
}

// The processors OpenMP may use (1 without OpenMP).
// [[Rcpp::export(rng = false)]]
int rows_cores_cpp() {
#ifdef _OPENMP
  return omp_get_num_procs();
#else
  return 1;
#endif
}

// Per column of X (n x p): whether its values are whole numbers within
// [-1, 1] (coxph leaves such columns uncentred).  Logical p.
// [[Rcpp::export(rng = false)]]
Rcpp::LogicalVector unit_integer_columns_cpp(const Rcpp::NumericMatrix& X) {
  const R_xlen_t n = X.nrow();
  Rcpp::LogicalVector out(X.ncol());
  for (int j = 0; j < X.ncol(); ++j) {
    const double* x = X.begin() + static_cast<R_xlen_t>(j) * n;
    bool ok = n > 0;
    for (R_xlen_t i = 0; ok && i < n; ++i) ok = x[i] >= -1 && x[i] <= 1 && x[i] == std::trunc(x[i]);
    out[j] = ok;
  }
  return out;
}

// Whether every value of x that is not missing is 0 or 1.
// [[Rcpp::export(rng = false)]]
bool zero_one_cpp(const Rcpp::NumericVector& x) {
  for (R_xlen_t i = 0; i < x.size(); ++i)
    if (!ISNAN(x[i]) && x[i] != 0 && x[i] != 1) return false;
  return true;
}

// The terms at beta over every event time (as rows_terms) and, from the
// same sweep, per cluster (cl: 0-based code of every row, K clusters, the
// caller's to check) the weighted sums over its rows of row_compensators():
//   expected (K) = sum w r dh,   comp (K x p) = sum w r (z dh - dg),
// the compensator of the cluster's score residual (its event part minus
// the residual).  expected is the derivative of the cluster's expected
// count and comp minus that of its score; with the offsets of a shared
// frailty they are the frailty's score and cross-information pieces.
Terms rows_terms_clusters(const RowsInput& in, const arma::vec& beta, bool efron,
                          const std::vector<int>& cl, arma::uword K, arma::vec& expected,
                          arma::mat& comp) {
  SweepOpts o;
  o.efron = efron;
  Terms acc(in.p);
  HazardTable h(in.T, in.p);
  sweep(in, beta, o, [&](arma::uword k, const TimeSums& s) {
    add_time_terms(s, efron, 1.0, acc);
    h.add(k, s, efron);
  });
  const HazardPieces hp(h.list(), in.time_rows, in.T, in.p);
  expected.zeros(K);
  comp.zeros(K, in.p);
  row_compensators(in, beta, hp, [&](arma::uword i, double, double ex, const std::vector<double>& ev,
                                     const std::vector<double>& sc, bool, int) {
    const arma::uword c = static_cast<arma::uword>(cl[i]);
    const double w = in.w(i);
    expected[c] += w * ex;
    for (arma::uword k = 0; k < in.p; ++k) comp(c, k) += w * (ev[k] - sc[k]);
  });
  return acc;
}

// Codes of the runs of equal values of g (an integer or double vector,
// sorted increasingly without missing values: not checked, the caller's):
// code[i] = 1 + the number of changes of value before i; first: the
// 1-based position of the first element of each run.
// [[Rcpp::export(rng = false)]]
Rcpp::List run_codes_cpp(SEXP g) {
  if (TYPEOF(g) != INTSXP && TYPEOF(g) != REALSXP) arg_error("g: must be an integer or double vector");
  const R_xlen_t n = Rf_xlength(g);
  Rcpp::IntegerVector code(n);
  std::vector<int> first;
  auto runs = [&](auto* v) {
    int k = 0;
    for (R_xlen_t i = 0; i < n; ++i) {
      if (i == 0 || v[i] != v[i - 1]) {
        ++k;
        first.push_back(static_cast<int>(i + 1));
      }
      code[i] = k;
    }
  };
  if (TYPEOF(g) == INTSXP) runs(INTEGER(g)); else runs(REAL(g));
  return Rcpp::List::create(Rcpp::Named("code") = code, Rcpp::Named("first") = Rcpp::wrap(first));
}

// The distinct event times of each stratum, increasing within strata: the
// stops of the rows with event > 0.  order_stop (0-based row ids, sorted
// by stratum and decreasing stop within it), stratum_rows (S + 1 offsets
// of the strata into order_stop), stop and event (n, indexed by the row
// ids).  Returns list(time, stratum: 1-based).
// [[Rcpp::export(rng = false)]]
Rcpp::List rows_time_axis_cpp(const Rcpp::IntegerVector& order_stop, const Rcpp::IntegerVector& stratum_rows,
                              const Rcpp::NumericVector& stop, const Rcpp::NumericVector& event) {
  const R_xlen_t n = stop.size(), m = order_stop.size(), S = stratum_rows.size() - 1;
  if (event.size() != n || S < 0 || stratum_rows[0] != 0 || stratum_rows[S] != m)
    arg_error("rows: the orders and strata are inconsistent");
  for (R_xlen_t s = 0; s < S; ++s)
    if (stratum_rows[s + 1] < stratum_rows[s]) arg_error("rows: the orders and strata are inconsistent");
  for (R_xlen_t j = 0; j < m; ++j)
    if (order_stop[j] < 0 || order_stop[j] >= n) arg_error("rows: the orders and strata are inconsistent");
  std::vector<double> time;
  std::vector<int> stratum;
  for (R_xlen_t s = 0; s < S; ++s) {
    bool any = false;
    double last = 0;
    for (int j = stratum_rows[s + 1] - 1; j >= stratum_rows[s]; --j) {
      const int i = order_stop[j];
      if (!(event[i] > 0)) continue;
      if (!any || stop[i] != last) {
        time.push_back(stop[i]);
        stratum.push_back(static_cast<int>(s + 1));
        last = stop[i];
        any = true;
      }
    }
  }
  return Rcpp::List::create(Rcpp::Named("time") = Rcpp::wrap(time), Rcpp::Named("stratum") = Rcpp::wrap(stratum));
}

// Of a list of p covariate columns (double or integer, each of length n:
// checked): ok (every value finite), means (p, colMeans()'s: the sum in
// long double over n) and unit (p, whole numbers within [-1, 1], as
// unit_integer_columns_cpp).
// [[Rcpp::export(rng = false)]]
Rcpp::List columns_info_cpp(const Rcpp::List& cols, R_xlen_t n) {
  const R_xlen_t p = cols.size();
  Rcpp::NumericVector means(p);
  Rcpp::LogicalVector unit(p);
  bool ok = true;
  for (R_xlen_t k = 0; k < p; ++k) {
    const SEXP c = cols[k];
    if ((TYPEOF(c) != REALSXP && TYPEOF(c) != INTSXP) || Rf_xlength(c) != n)
      arg_error("X: the covariate columns must be numeric, one value per row");
    long double sum = 0;
    bool u = n > 0;
    if (TYPEOF(c) == REALSXP) {
      const double* x = REAL(c);
      for (R_xlen_t i = 0; i < n; ++i) {
        ok = ok && std::isfinite(x[i]);
        sum += x[i];
        u = u && x[i] >= -1 && x[i] <= 1 && x[i] == std::trunc(x[i]);
      }
    } else {
      const int* x = INTEGER(c);
      for (R_xlen_t i = 0; i < n; ++i) {
        ok = ok && x[i] != NA_INTEGER;
        sum += x[i];
        u = u && x[i] >= -1 && x[i] <= 1;
      }
    }
    sum /= n;
    means[k] = static_cast<double>(sum);
    unit[k] = u;
  }
  return Rcpp::List::create(Rcpp::Named("ok") = ok, Rcpp::Named("means") = means, Rcpp::Named("unit") = unit);
}
