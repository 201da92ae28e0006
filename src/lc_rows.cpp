// The local fits of lc_fit() on counting-process rows (R/lc_local.R): the
// kernel-weighted Newton iterations along the fitted times with their
// identification rule, the three pointwise variances, the per-window sums
// that fits over data in chunks add up, and the kernel-weighted score
// residuals.  All risk-set sums come from the rows engine's sweep
// (rows_sweep, rows.cpp), restricted to the rows that meet a block of
// consecutive windows.
//
// A fitted time j has a window of event times a_j..b_j (positions in the
// rows' event times) with kernel weights K_k > 0; its local log partial
// likelihood is the sum over the window of K_k times the event time's
// term (add_time_terms with weight K_k), Breslow
//   l_j(g) = sum_{k in window} K_k [ sum_{events at t_k} z'g - d_k log S0_k(g) ],
// score U = sum_k K_k (E1_k - d_k zbar_k), information A = sum_k K_k d_k V_k,
// or Efron's over the m_k events tied at t_k (D_kl = S0_k - (l/m_k) ES0_k).
#include "mirvola.h"
#ifdef _OPENMP
#include <omp.h>
#endif
#include <array>
#include <algorithm>
#include <cfloat>
#include <memory>

// [[Rcpp::depends(RcppArmadillo)]]

namespace {

// A fitted time: window a..b (0-based event positions) with weights w[0..b-a],
// and the event positions na..nb whose baseline hazard it gives (nb < na:
// none).
struct Window {
  int a, b, na, nb;
  const double* w;
  int reach_lo() const { return nb >= na ? std::min(a, na) : a; }
  int reach_hi() const { return nb >= na ? std::max(b, nb) : b; }
};

// Windows from R: lo, hi (1-based, n_fit each), w (the weights of window 1,
// then 2, ...), and optionally near_lo, near_hi (1-based; near_hi < near_lo
// for none).  Positions are checked against T, the weights' length against
// the windows.
std::vector<Window> read_windows(const Rcpp::IntegerVector& lo, const Rcpp::IntegerVector& hi,
                                 const Rcpp::NumericVector& w, const Rcpp::IntegerVector& near_lo,
                                 const Rcpp::IntegerVector& near_hi, arma::uword T) {
  const R_xlen_t n = lo.size();
  const bool near = near_lo.size() > 0;
  if (hi.size() != n || (near && (near_lo.size() != n || near_hi.size() != n)))
    arg_error("windows: lo, hi, near_lo and near_hi must have one element per fitted time");
  std::vector<Window> out(n);
  R_xlen_t used = 0;
  for (R_xlen_t j = 0; j < n; ++j) {
    if (lo[j] == NA_INTEGER || hi[j] == NA_INTEGER || lo[j] < 1 || hi[j] < lo[j] || hi[j] > (int)T)
      arg_error("windows: each window must hold event times: 1 <= lo <= hi <= number of event times");
    Window& f = out[j];
    f.a = lo[j] - 1;
    f.b = hi[j] - 1;
    f.na = 0;
    f.nb = -1;
    if (near && near_lo[j] != NA_INTEGER && near_hi[j] != NA_INTEGER && near_hi[j] >= near_lo[j]) {
      if (near_lo[j] < 1 || near_hi[j] > (int)T) arg_error("windows: near_lo, near_hi out of range");
      f.na = near_lo[j] - 1;
      f.nb = near_hi[j] - 1;
    }
    used += f.b - f.a + 1;
  }
  if (w.size() != used) arg_error("windows: w must hold one weight per event time of every window");
  used = 0;
  for (R_xlen_t j = 0; j < n; ++j) {
    out[j].w = w.begin() + used;
    used += out[j].b - out[j].a + 1;
  }
  return out;
}

// Blocks of consecutive fitted times whose reaches together span at most
// twice the first one's width (and at least 1/40 of the event times' span):
// the rows meeting a block's time range are all its local fits read.
struct Block {
  int j0, j1;      // fitted times j0..j1
  double lo, hi;   // time range of their reaches
};
std::vector<Block> window_blocks(const std::vector<Window>& f, const Rcpp::NumericVector& times) {
  std::vector<Block> out;
  const int n = f.size();
  if (n == 0) return out;
  const double span = times[times.size() - 1] - times[0];
  int j0 = 0;
  while (j0 < n) {
    const double lo0 = times[f[j0].reach_lo()], hi0 = times[f[j0].reach_hi()];
    const double limit = lo0 + std::max(2 * (hi0 - lo0), span / 40);
    Block b{j0, j0, lo0, hi0};
    while (b.j1 + 1 < n && times[f[b.j1 + 1].reach_hi()] <= limit) {
      ++b.j1;
      b.lo = std::min(b.lo, times[f[b.j1].reach_lo()]);
      b.hi = std::max(b.hi, times[f[b.j1].reach_hi()]);
    }
    out.push_back(b);
    j0 = b.j1 + 1;
  }
  return out;
}

// Per row: the event positions lo..hi in (start, stop] (hi < lo: none) and
// its own event position (-1 for a censored row); one stratum.
struct RowSpans {
  std::vector<int> lo, hi, kev;
};
RowSpans row_spans(const RowsInput& in) {
  RowSpans s;
  s.lo.resize(in.n);
  s.hi.resize(in.n);
  s.kev.assign(in.n, -1);
  const double* tt = in.times.begin();
  const int T = in.T;
  for (arma::uword i = 0; i < in.n; ++i) {
    s.lo[i] = static_cast<int>(std::upper_bound(tt, tt + T, in.start[i]) - tt);
    s.hi[i] = static_cast<int>(std::upper_bound(tt, tt + T, in.stop[i]) - tt) - 1;
    if (in.event[i] > 0 && s.hi[i] >= 0 && tt[s.hi[i]] == in.stop[i]) s.kev[i] = s.hi[i];
  }
  return s;
}

void check_one_stratum(const RowsInput& in) {
  if (in.S != 1) arg_error("rows: local fits take rows of one stratum");
}

// What an evaluation at g leaves besides the window's terms: over the
// fit's reach (window and near positions) the hazard pieces of every event
// time (time_hazard: increments dL_k at z = 0, dL_k times the risk-set
// means, the same for the tied event rows, the mean an event is compared
// with), and the model variance's middle term B, the terms with weights
// K_k^2.
struct AtEstimate {
  arma::vec haz, haz_ev;             // T
  arma::mat xhaz, xhaz_ev, zbar_ev;  // T x p
  Terms B;
  TimeHazard th;
  AtEstimate(arma::uword T, arma::uword p)
      : haz(T, arma::fill::zeros), haz_ev(T, arma::fill::zeros), xhaz(T, p, arma::fill::zeros),
        xhaz_ev(T, p, arma::fill::zeros), zbar_ev(T, p, arma::fill::zeros), B(p) {}
  // event time k's pieces from its sums
  void set(arma::uword k, const TimeSums& s, bool efron) {
    time_hazard(s, efron, th);
    haz[k] = th.haz;
    haz_ev[k] = th.haz_ev;
    for (arma::uword j = 0; j < xhaz.n_cols; ++j) {
      xhaz(k, j) = th.xhaz[j];
      xhaz_ev(k, j) = th.xhaz_ev[j];
      zbar_ev(k, j) = th.zbar_ev[j];
    }
  }
};

// The window's terms at g, weights tw (T, zero outside the window); with
// `at`, also its quantities over the reach (one sweep for both).
Terms window_terms(const RowsInput& in, const arma::vec& g, const Window& f,
                   const std::vector<double>& tw, bool efron, AtEstimate* at = nullptr) {
  SweepOpts o;
  o.efron = efron;
  Terms acc(in.p);
  if (!at) {
    o.lo = in.times[f.a];
    o.hi = in.times[f.b];
    o.tw = tw.data();
    rows_sweep(in, g, o, [&](arma::uword k, const TimeSums& s) { add_time_terms(s, efron, tw[k], acc); });
    return acc;
  }
  o.lo = in.times[f.reach_lo()];
  o.hi = in.times[f.reach_hi()];
  at->B = Terms(in.p);
  rows_sweep(in, g, o, [&](arma::uword k, const TimeSums& s) {
    at->set(k, s, efron);
    if (tw[k] == 0.0) return;
    add_time_terms(s, efron, tw[k], acc);
    add_time_terms(s, efron, tw[k] * tw[k], at->B);
  });
  return acc;
}

arma::uvec which(const std::vector<char>& v) {
  std::vector<arma::uword> a;
  for (arma::uword j = 0; j < v.size(); ++j)
    if (v[j]) a.push_back(j);
  return arma::uvec(a);
}

// One local fit from `start`: the Newton iteration (newton.cpp) on the
// window's terms, with the local identification rule (local_identify:
// unidentified covariates frozen at their value).  terms, Ainv (the
// inverse information over the active covariates), the `at` quantities and
// the last sweep of `in` are at the estimate g.
struct LocalFit {
  arma::vec g;
  std::vector<char> active;
  bool converged = false;
  int iterations = 0;
  Terms terms;
  arma::mat Ainv;
  explicit LocalFit(arma::uword p) : terms(p) {}
};

struct FitControl {
  int maxit;
  double tol, info_tol, runaway;
  bool efron;
};

LocalFit local_newton(const RowsInput& in, const arma::vec& start, const Window& f,
                      const std::vector<double>& tw, double kd, const FitControl& ctl,
                      AtEstimate* at) {
  const LocalRule rule{kd, ctl.info_tol, ctl.runaway};
  Newton nw(start, ctl.maxit, ctl.tol, &rule);
  arma::vec last = start;
  while (!nw.done()) {
    last = nw.next();
    nw.feed(window_terms(in, last, f, tw, ctl.efron, at));
  }
  if (arma::any(last != nw.beta)) window_terms(in, nw.beta, f, tw, ctl.efron, at);
  LocalFit lf(in.p);
  lf.g = nw.beta;
  lf.active = nw.active;
  lf.converged = nw.converged;
  lf.iterations = nw.iterations;
  lf.terms = nw.terms;
  const arma::uvec a = which(lf.active);
  if (!a.is_empty()) lf.Ainv = nw.inverse.submat(a, a);
  return lf;
}

// Hazard pieces per event time (T rows) that the residuals read: haz,
// haz_ev (T), xhaz, xhaz_ev, zbar_ev (T x p), as time_hazard forms them.
struct HazardView {
  const double *haz, *haz_ev;
  const arma::mat &xhaz, &xhaz_ev, &zbar_ev;
};

// Cumulative kernel-weighted hazard pieces over the window a..b:
// C0[k - a + 1] = sum_{a <= k' <= k} K_k' dL_k', C1 the same of K xhaz
// (dL times the risk-set means), C0[0] = C1[0] = 0.
struct Compensator {
  int a, b;
  arma::vec C0;
  arma::mat C1;  // p x (b - a + 2)
  Compensator(int a_, int b_, const double* tw, const HazardView& hz)
      : a(a_), b(b_), C0(b_ - a_ + 2, arma::fill::zeros), C1(hz.xhaz.n_cols, b_ - a_ + 2, arma::fill::zeros) {
    const arma::uword p = hz.xhaz.n_cols;
    for (int k = a; k <= b; ++k) {
      const int i = k - a + 1;
      C0[i] = C0[i - 1] + tw[k] * hz.haz[k];
      for (arma::uword j = 0; j < p; ++j) C1(j, i) = C1(j, i - 1) + tw[k] * hz.xhaz(k, j);
    }
  }
};

// Adds one row's kernel-weighted score residual pieces to its cluster c:
//   event part  E_c += K_k e (z - zbar_ev_k)               (own event time k),
//   compensator M_c += risk (z (C0[hi]-C0[lo-1]) - (C1[hi]-C1[lo-1]))
// over the row's event positions lo..hi within the window, its own event
// time taking the event rows' pieces haz_ev, xhaz_ev in place of haz, xhaz
// (equal under Breslow) (EM: 2p x clusters, column c holding E_c over M_c).
inline void residual_row(const double* z, double risk, double e, int kev, int lo, int hi,
                         const Compensator& cp, const double* tw, const HazardView& hz,
                         arma::uword c, arma::mat& EM) {
  const arma::uword p = hz.zbar_ev.n_cols;
  double* Ec = EM.colptr(c);
  double* Mc = Ec + p;
  if (e > 0 && kev >= cp.a && kev <= cp.b && kev >= lo && kev <= hi && tw[kev] != 0.0) {
    const double we = tw[kev] * e, wr = tw[kev] * risk;
    const double dh = hz.haz_ev[kev] - hz.haz[kev];
    for (arma::uword j = 0; j < p; ++j) {
      Ec[j] += we * (z[j] - hz.zbar_ev(kev, j));
      Mc[j] += wr * (z[j] * dh - (hz.xhaz_ev(kev, j) - hz.xhaz(kev, j)));
    }
  }
  lo = std::max(lo, cp.a);
  hi = std::min(hi, cp.b);
  if (hi < lo) return;
  const int i1 = hi - cp.a + 1, i0 = lo - cp.a;
  const double c0 = cp.C0[i1] - cp.C0[i0];
  if (c0 == 0.0) return;
  const double* C1a = cp.C1.colptr(i1);
  const double* C1b = cp.C1.colptr(i0);
  for (arma::uword j = 0; j < p; ++j) Mc[j] += risk * (z[j] * c0 - (C1a[j] - C1b[j]));
}

// Per column of a block's rows (RowsInput subset, sweep order): the event
// positions lo..hi in (start, stop], own event position and cluster, the
// clusters numbered 0..n_local-1 in order of first appearance (so that the
// residual pass meets their sums mostly in order); global: the cluster
// code (0-based) of each local number.
struct BlockSpans {
  std::vector<int> lo, hi, kev, cluster, global;
  BlockSpans(const RowsInput& in, const RowSpans& sp, const Rcpp::IntegerVector& cl,
             std::vector<int>& local) {
    const arma::uword m = in.n_sweep();
    lo.resize(m);
    hi.resize(m);
    kev.resize(m);
    cluster.resize(m);
    for (arma::uword j = 0; j < m; ++j) {
      const int i = in.order_stop[j];
      lo[j] = sp.lo[i];
      hi[j] = sp.hi[i];
      kev[j] = sp.kev[i];
      int& c = local[cl[i] - 1];
      if (c < 0) {
        c = static_cast<int>(global.size());
        global.push_back(cl[i] - 1);
      }
      cluster[j] = c;
    }
    for (int g : global) local[g] = -1;  // `local` all -1 again for the next block
  }
  arma::uword n_local() const { return global.size(); }
};

// The clusters' kernel-weighted score residuals over the window at the
// coefficients of the last sweep of `in` (its risks), from the hazard
// pieces of that sweep: per cluster the event part over the compensator
// in the first bs.n_local() columns of EM (2p x n_clusters, local
// numbers, overwritten); one pass over the rows meeting it.
//   risk of a row: w exp(z'g + offset) = risk of its column x exp(shift).
void cluster_residuals(const RowsInput& in, const BlockSpans& bs, const Window& f,
                       const std::vector<double>& tw, const AtEstimate& at, arma::mat& EM) {
  const HazardView hz{at.haz.memptr(), at.haz_ev.memptr(), at.xhaz, at.xhaz_ev, at.zbar_ev};
  const Compensator cp(f.a, f.b, tw.data(), hz);
  const double scale = std::exp(in.shifts[0]);
  EM.head_cols(bs.n_local()).zeros();
  for (arma::uword j = 0; j < in.n_sweep(); ++j) {
    if (bs.hi[j] < f.a || bs.lo[j] > f.b || bs.hi[j] < bs.lo[j]) continue;
    const double* r = in.tab.colptr(j);
    residual_row(r + in.tab_z, in.risk[j] * scale, in.col_we(r), bs.kev[j], bs.lo[j],
                 bs.hi[j], cp, tw.data(), hz, bs.cluster[j], EM);
  }
}

// The three pointwise sandwiches' diagonals of a local fit over its active
// coefficients a (Ai: the inverse information over a; LL, EE: the
// clusters' cross-products of residuals and event parts, B the K^2-weighted
// information, score: all over every coefficient), written into row j of
// robust, model, eventpart for the active coefficients below `p`:
//   robust Ai LL Ai, model Ai B Ai, eventpart (eventpart_cross).
void write_sandwiches(const arma::mat& Ai, const arma::uvec& a, const arma::mat& LL, const arma::mat& B,
                      const arma::mat& EE, const arma::vec& score, int K, arma::uword j, arma::uword p,
                      arma::mat& robust, arma::mat& model, arma::mat& eventpart) {
  const arma::vec rob = arma::mat(Ai * LL.submat(a, a) * Ai).diag();
  const arma::vec mod = arma::mat(Ai * B.submat(a, a) * Ai).diag();
  const arma::vec evp = eventpart_cross(Ai, EE.submat(a, a), score.elem(a), K).diag();
  for (arma::uword l = 0; l < a.n_elem; ++l) {
    if (a[l] >= p) continue;
    robust(j, a[l]) = rob[l];
    model(j, a[l]) = mod[l];
    eventpart(j, a[l]) = evp[l];
  }
}

// The three pointwise variances of a local fit from its last evaluation:
// row j of robust, model and eventpart (n_fit x p), written for the active
// coefficients only.
void local_variances(const RowsInput& in, const BlockSpans& bs, int K, const LocalFit& lf,
                     const Window& f, const std::vector<double>& tw, const AtEstimate& at,
                     arma::mat& EM, arma::uword j, arma::mat& robust, arma::mat& model,
                     arma::mat& eventpart) {
  const arma::uvec a = which(lf.active);
  if (a.is_empty()) return;
  cluster_residuals(in, bs, f, tw, at, EM);
  // sum_i L_i L_i' and sum_i E_i E_i' over the clusters, L = E - M
  const arma::uword p = in.p;
  arma::mat LL(p, p, arma::fill::zeros), EE(p, p, arma::fill::zeros);
  std::vector<double> l(p);
  for (arma::uword c = 0; c < bs.n_local(); ++c) {
    const double* e = EM.colptr(c);
    const double* m = e + p;
    for (arma::uword u = 0; u < p; ++u) l[u] = e[u] - m[u];
    for (arma::uword v = 0; v < p; ++v)
      for (arma::uword u = v; u < p; ++u) {
        LL(u, v) += l[u] * l[v];
        EE(u, v) += e[u] * e[v];
      }
  }
  LL = arma::symmatl(LL);
  EE = arma::symmatl(EE);
  write_sandwiches(lf.Ainv, a, LL, at.B.info, EE, lf.terms.score, K, j, p, robust, model, eventpart);
}

// What every local-fit routine returns per fitted time (n_fit x p, the
// variances NA until written; hazard T, NA until written).
struct PathOutputs {
  arma::mat coef, robust, model, eventpart;
  Rcpp::LogicalMatrix ident;
  Rcpp::LogicalVector converged;
  Rcpp::IntegerVector iterations;
  Rcpp::NumericVector hazard;
  PathOutputs(arma::uword nf, arma::uword p, arma::uword T)
      : coef(nf, p), robust(nf, p), model(nf, p), eventpart(nf, p), ident(nf, p), converged(nf),
        iterations(nf), hazard(T, NA_REAL) {
    robust.fill(NA_REAL);
    model.fill(NA_REAL);
    eventpart.fill(NA_REAL);
  }
};

// An integer element of a list (empty when absent).
Rcpp::IntegerVector int_element(const Rcpp::List& l, const char* name) {
  if (!l.containsElementNamed(name)) return Rcpp::IntegerVector();
  return Rcpp::as<Rcpp::IntegerVector>(l[name]);
}

// The inputs every compiled local-fit routine reads, checked: the rows (one
// stratum), cluster codes, windows, spans of the rows and the event counts
// per event time.
struct PathInput {
  const RowsInput all;
  const Rcpp::IntegerVector cluster;
  const int K;
  const Rcpp::IntegerVector wlo, whi, nlo, nhi;
  const Rcpp::NumericVector ww;  // the windows point into it
  std::vector<Window> fits;
  RowSpans sp;
  arma::vec d;
  PathInput(const Rcpp::List& rows, const Rcpp::IntegerVector& cluster_, int n_clusters,
            const Rcpp::List& windows)
      : all(rows), cluster(cluster_), K(n_clusters), wlo(int_element(windows, "lo")),
        whi(int_element(windows, "hi")), nlo(int_element(windows, "near_lo")),
        nhi(int_element(windows, "near_hi")), ww(Rcpp::as<Rcpp::NumericVector>(windows["w"])) {
    check_one_stratum(all);
    if ((arma::uword)cluster.size() != all.n || K < 1 || (arma::uword)K > all.n)
      arg_error("cluster: must have one code per row, n_clusters between 1 and the number of rows");
    for (R_xlen_t i = 0; i < cluster.size(); ++i)
      if (cluster[i] == NA_INTEGER || cluster[i] < 1 || cluster[i] > K)
        arg_error("cluster: codes must lie in 1..n_clusters");
    fits = read_windows(wlo, whi, ww, nlo, nhi, all.T);
    sp = row_spans(all);
    d.zeros(all.T);
    for (arma::uword i = 0; i < all.n; ++i)
      if (sp.kev[i] >= 0) d[sp.kev[i]] += all.w(i) * all.event[i];
  }
  // writes fit j's weights into tw (T) and returns kd = sum_k K_k d_k
  double set_weights(int j, std::vector<double>& tw) const {
    const Window& f = fits[j];
    double kd = 0;
    for (int k = f.a; k <= f.b; ++k) {
      tw[k] = f.w[k - f.a];
      kd += tw[k] * d[k];
    }
    return kd;
  }
  void clear_weights(int j, std::vector<double>& tw) const {
    for (int k = fits[j].a; k <= fits[j].b; ++k) tw[k] = 0.0;
  }
};
}  // namespace

// The local fits along the fitted times, in order, each started from the
// previous one's estimate (frozen coefficients from where they began).
//   rows: prepared rows of one stratum (standardised covariates); cluster:
//   codes 1..n_clusters per row; windows: list(lo, hi, w, near_lo,
//   near_hi) (read_windows); start (p); maxit, tol: Newton cap and
//   tolerance; info_tol, runaway: the identification rule (local_identify);
//   variances: also the pointwise variances and the hazard increments;
//   efron: Efron's ties (else Breslow's).
// Returns list(coefficients, identified (n_fit x p), converged, iterations
// (n_fit), loglik (n_fit), score (n_fit x p), information (p x p x n_fit),
// all at the estimates, robust, model, eventpart (n_fit x p, NA
// where frozen or not asked for), hazard (T: dL_k at z = 0 under the fit
// whose near positions hold k; NA elsewhere)).
// [[Rcpp::export]]
Rcpp::List lc_path_cpp(const Rcpp::List& rows, const Rcpp::IntegerVector& cluster, int n_clusters,
                       const Rcpp::List& windows, const arma::vec& start, int maxit, double tol,
                       double info_tol, double runaway, bool variances, bool efron = false) {
  const PathInput in(rows, cluster, n_clusters, windows);
  const arma::uword p = in.all.p, T = in.all.T, nf = in.fits.size();
  if (start.n_elem != p) arg_error("start: must have one element per covariate");
  const FitControl ctl{maxit, tol, info_tol, runaway, efron};
  PathOutputs out(nf, p, T);
  arma::mat& coef = out.coef;
  arma::mat score(nf, p);
  arma::cube info(p, p, nf);
  Rcpp::NumericVector loglik(nf);
  AtEstimate at(T, p);
  arma::mat EM;
  if (variances) EM.set_size(2 * p, n_clusters);
  std::vector<int> local(n_clusters, -1);
  std::vector<double> tw(T, 0.0);
  arma::vec g = start;
  for (const Block& blk : window_blocks(in.fits, in.all.times)) {
    const RowsInput sub(in.all, blk.lo, blk.hi);
    const BlockSpans bs(sub, in.sp, cluster, local);
    for (int j = blk.j0; j <= blk.j1; ++j) {
      const Window& f = in.fits[j];
      const double kd = in.set_weights(j, tw);
      const LocalFit lf = local_newton(sub, g, f, tw, kd, ctl, variances ? &at : nullptr);
      if (variances) {
        local_variances(sub, bs, n_clusters, lf, f, tw, at, EM, j, out.robust, out.model, out.eventpart);
        for (int k = f.na; k <= f.nb; ++k) out.hazard[k] = at.haz[k];
      }
      for (arma::uword l = 0; l < p; ++l) {
        coef(j, l) = lf.g[l];
        out.ident(j, l) = lf.active[l] != 0;
        // the next fit starts here, frozen coefficients from where they began
        if (lf.active[l]) g[l] = lf.g[l];
      }
      out.converged[j] = lf.converged;
      out.iterations[j] = lf.iterations;
      loglik[j] = lf.terms.loglik;
      score.row(j) = lf.terms.score.t();
      info.slice(j) = lf.terms.info;
      in.clear_weights(j, tw);
      poll_interrupt();
    }
  }
  return Rcpp::List::create(
      Rcpp::Named("coefficients") = coef, Rcpp::Named("identified") = out.ident,
      Rcpp::Named("converged") = out.converged, Rcpp::Named("iterations") = out.iterations,
      Rcpp::Named("loglik") = loglik, Rcpp::Named("score") = score,
      Rcpp::Named("information") = info, Rcpp::Named("robust") = out.robust,
      Rcpp::Named("model") = out.model, Rcpp::Named("eventpart") = out.eventpart,
      Rcpp::Named("hazard") = out.hazard);
}

// Multiplier replicates of the local estimates: for fitted time j with
// coefficients coef[j, ] and active set active[j, ],
//   star_j = G' L_j[, a] A_j[a, a]^-1      (B x |a|),
// L_j the clusters' kernel-weighted Lin-Wei residuals and A_j the
// information at coef[j, ] (rows, cluster, windows, efron as lc_path_cpp;
// G: n_clusters x B multipliers).  Returns star (B x n_fit x p; NA where
// not active).
// [[Rcpp::export]]
arma::cube lc_multipliers_cpp(const Rcpp::List& rows, const Rcpp::IntegerVector& cluster,
                              int n_clusters, const Rcpp::List& windows, const arma::mat& coef,
                              const Rcpp::LogicalMatrix& active, const arma::mat& G,
                              bool efron = false) {
  const PathInput in(rows, cluster, n_clusters, windows);
  const arma::uword p = in.all.p, T = in.all.T, nf = in.fits.size(), B = G.n_cols;
  if (coef.n_rows != nf || coef.n_cols != p || (arma::uword)active.nrow() != nf ||
      (arma::uword)active.ncol() != p || G.n_rows != (arma::uword)n_clusters)
    arg_error("multipliers: coef and active must be n_fit x p, G n_clusters x B");
  arma::cube star(B, nf, p);
  star.fill(NA_REAL);
  AtEstimate at(T, p);
  arma::mat EM(2 * p, n_clusters), L(n_clusters, p, arma::fill::zeros);
  std::vector<int> local(n_clusters, -1);
  std::vector<double> tw(T, 0.0);
  for (const Block& blk : window_blocks(in.fits, in.all.times)) {
    const RowsInput sub(in.all, blk.lo, blk.hi);
    const BlockSpans bs(sub, in.sp, cluster, local);
    for (int j = blk.j0; j <= blk.j1; ++j) {
      std::vector<char> act(p);
      for (arma::uword l = 0; l < p; ++l) act[l] = active(j, l) == TRUE;
      const arma::uvec a = which(act);
      if (a.is_empty()) continue;
      const Window& f = in.fits[j];
      in.set_weights(j, tw);
      const Terms tm = window_terms(sub, coef.row(j).t(), f, tw, efron, &at);
      arma::mat Ainv;
      if (!arma::inv(Ainv, arma::mat(tm.info.submat(a, a))))
        arg_error("multipliers: the information of an active set is singular");
      cluster_residuals(sub, bs, f, tw, at, EM);
      // L (n_clusters x p) of the clusters' residuals, by cluster code
      for (arma::uword c = 0; c < bs.n_local(); ++c)
        for (arma::uword l = 0; l < p; ++l) L(bs.global[c], l) = EM(l, c) - EM(p + l, c);
      const arma::mat s = G.t() * L.cols(a) * Ainv;
      for (int g : bs.global) L.row(g).zeros();
      for (arma::uword l = 0; l < a.n_elem; ++l) star.slice(a[l]).col(j) = s.col(l);
      in.clear_weights(j, tw);
      poll_interrupt();
    }
  }
  return star;
}

// Per-event-time sums of the rows over each fitted time's window at that
// time's coefficients, on the natural scale (no shift), so that the sums
// of the chunks of a data set add up to those of the whole.
//   rows: prepared rows of one stratum (a chunk: on the whole data's event
//   times and centre); lo, hi: 1-based first and last event position of
//   each window; beta: n_fit x p; efron: also the sums over the tied event
//   rows.
// Returns the layout of rows_sums_cpp, one row per (fitted time, event time
// in its window), fitted time by fitted time: fit, time (1-based), n_event,
// n_tied, S0, S1, S2, E1, E_eta (and ES0, ES1, ES2 with efron).
// [[Rcpp::export]]
Rcpp::List lc_window_sums_cpp(const Rcpp::List& rows, const Rcpp::IntegerVector& lo,
                              const Rcpp::IntegerVector& hi, const arma::mat& beta,
                              bool efron = false) {
  const RowsInput all(rows);
  check_one_stratum(all);
  const arma::uword p = all.p;
  const R_xlen_t nf = lo.size();
  if (hi.size() != nf || beta.n_rows != (arma::uword)nf || beta.n_cols != p)
    arg_error("windows: lo, hi and the rows of beta must be one per fitted time, beta p columns");
  std::vector<Window> win(nf);
  arma::uword N = 0;
  for (R_xlen_t j = 0; j < nf; ++j) {
    if (lo[j] == NA_INTEGER || hi[j] == NA_INTEGER || lo[j] < 1 || hi[j] < lo[j] || hi[j] > (int)all.T)
      arg_error("windows: each window must hold event times: 1 <= lo <= hi <= number of event times");
    win[j] = Window{lo[j] - 1, hi[j] - 1, 0, -1, nullptr};
    N += win[j].b - win[j].a + 1;
  }
  Rcpp::IntegerVector fit(N), time(N);
  SumsTable out(N, p, efron);
  std::vector<arma::uword> offset(nf + 1, 0);
  for (R_xlen_t j = 0; j < nf; ++j) offset[j + 1] = offset[j] + win[j].b - win[j].a + 1;
  SweepOpts o;
  o.shift = false;
  o.efron = efron;
  for (const Block& blk : window_blocks(win, all.times)) {
    const RowsInput sub(all, blk.lo, blk.hi);
    for (int j = blk.j0; j <= blk.j1; ++j) {
      const Window& f = win[j];
      o.lo = all.times[f.a];
      o.hi = all.times[f.b];
      rows_sweep(sub, beta.row(j).t(), o, [&](arma::uword k, const TimeSums& s) {
        const arma::uword r = offset[j] + k - f.a;
        fit[r] = j + 1;
        time[r] = k + 1;
        out.store(r, s);
      });
      poll_interrupt();
    }
  }
  Rcpp::List res = out.list();
  res.push_front(time, "time");
  res.push_front(fit, "fit");
  return res;
}

// Log likelihood, score and information of each fitted time from (added-up)
// window sums in the layout of lc_window_sums_cpp, each row weighted by
// its kernel weight (add_time_terms; Breslow's ties, or with efron
// Efron's).
//   sums: fit (1-based fitted time per row) and the sums; weight: one per
//   row; n_fit: number of fitted times (at most the rows).
// Returns list(loglik (n_fit), score (n_fit x p), information (p x p x
// n_fit)).
// [[Rcpp::export]]
Rcpp::List lc_window_terms_cpp(const Rcpp::List& sums, const arma::vec& weight, int n_fit,
                               bool efron = false) {
  const SumsTable tab(sums, efron);
  const Rcpp::IntegerVector fit = sums["fit"];
  if ((arma::uword)fit.size() != tab.N || weight.n_elem != tab.N || n_fit < 0 || (arma::uword)n_fit > tab.N)
    arg_error("sums: fit and weight must have one element per row of the sums, n_fit at most their number");
  const arma::uword p = tab.p;
  std::vector<Terms> acc(n_fit, Terms(p));
  TimeSums s;
  for (arma::uword r = 0; r < tab.N; ++r) {
    if (fit[r] == NA_INTEGER || fit[r] < 1 || fit[r] > n_fit) arg_error("sums: fit must lie in 1..n_fit");
    if (weight[r] == 0.0) continue;
    tab.load(r, s);
    add_time_terms(s, efron, weight[r], acc[fit[r] - 1]);
  }
  Rcpp::NumericVector loglik(n_fit);
  arma::mat score(n_fit, p);
  arma::cube info(p, p, n_fit);
  for (int j = 0; j < n_fit; ++j) {
    loglik[j] = acc[j].loglik;
    score.row(j) = acc[j].score.t();
    info.slice(j) = acc[j].info;
  }
  return Rcpp::List::create(Rcpp::Named("loglik") = loglik, Rcpp::Named("score") = score,
                            Rcpp::Named("information") = info);
}

// Per-cluster residuals of the kernel-weighted score at g over all event
// times (residual_row).
//   Z n x p (standardised covariates), g p, tw T (kernel weight per event
//   time), hazard: the hazard pieces per event time on the natural scale
//   (a list of rows_hazard_cpp's or sums_hazard_cpp's layout: hazard,
//   hazard_ev (T), xhaz, xhaz_ev, zbar_ev (T x p)), lo, hi n (1-based
//   positions of the first and last event time in (start, stop]; hi < lo
//   when none), kev n (1-based position of a row's own event time, read
//   only where event > 0), event n, cluster n (codes 1..K), K.
// Returns list(event = E (K x p), linwei = E - M (K x p)).  Shapes and codes
// are checked (R error); values are not.
// [[Rcpp::export]]
Rcpp::List lc_residuals_cpp(const arma::mat& Z, const arma::vec& g, const arma::vec& tw,
                            const Rcpp::List& hazard, const Rcpp::IntegerVector& lo,
                            const Rcpp::IntegerVector& hi, const Rcpp::IntegerVector& kev,
                            const arma::vec& event, const Rcpp::IntegerVector& cluster, int K) {
  const arma::uword n = Z.n_rows, p = Z.n_cols, T = tw.n_elem;
  const arma::vec haz = Rcpp::as<arma::vec>(hazard["hazard"]), haz_ev = Rcpp::as<arma::vec>(hazard["hazard_ev"]);
  const arma::mat xhaz = Rcpp::as<arma::mat>(hazard["xhaz"]), xhaz_ev = Rcpp::as<arma::mat>(hazard["xhaz_ev"]),
                  zbar_ev = Rcpp::as<arma::mat>(hazard["zbar_ev"]);
  auto fits = [&](const arma::mat& m) { return m.n_rows == T && m.n_cols == p; };
  if (g.n_elem != p || haz.n_elem != T || haz_ev.n_elem != T || !fits(xhaz) || !fits(xhaz_ev) ||
      !fits(zbar_ev) ||
      (arma::uword)lo.size() != n || (arma::uword)hi.size() != n || (arma::uword)kev.size() != n ||
      event.n_elem != n || (arma::uword)cluster.size() != n || K < 0)
    arg_error("lc_residuals_cpp: inconsistent shapes");
  arma::mat EM(2 * p, K, arma::fill::zeros);
  auto result = [&]() {
    const arma::mat E = EM.rows(0, p - 1).t(), M = EM.rows(p, 2 * p - 1).t();
    return Rcpp::List::create(Rcpp::Named("event") = E, Rcpp::Named("linwei") = E - M);
  };
  if (T == 0 || p == 0) return result();
  const HazardView hz{haz.memptr(), haz_ev.memptr(), xhaz, xhaz_ev, zbar_ev};
  const Compensator cp(0, T - 1, tw.memptr(), hz);
  const arma::vec eta = Z * g;
  std::vector<double> z(p);
  for (arma::uword r = 0; r < n; ++r) {
    if ((r & 0xFFFF) == 0) poll_interrupt();
    const int c = cluster[r] - 1;
    if (c < 0 || c >= K) arg_error("lc_residuals_cpp: cluster codes must lie in 1..K");
    if (event[r] > 0 && (kev[r] < 1 || kev[r] > (int)T))
      arg_error("lc_residuals_cpp: event time position out of range");
    if (hi[r] >= lo[r] && (lo[r] < 1 || hi[r] > (int)T))
      arg_error("lc_residuals_cpp: event time range out of bounds");
    for (arma::uword j = 0; j < p; ++j) z[j] = Z(r, j);
    residual_row(z.data(), std::exp(eta[r]), event[r], kev[r] - 1, lo[r] - 1, hi[r] - 1, cp,
                 tw.memptr(), hz, c, EM);
  }
  return result();
}

// ---- local-polynomial fits ------------------------------------------------
// At fitted time t0 with half-width h the coefficients are
// beta(t) = sum_{m <= d} c_m ((t - t0) / h)^m near t0 (degree d >= 1): the
// covariates of a row at event time t_k are augmented to
// x_k = (z, u_k z, ..., u_k^d z), u_k = (t_k - t0) / h, and
// theta = (c_0, ..., c_d) (q = (d + 1) p) maximises sum_k K_k l_k(theta),
// l_k the event time's log partial likelihood term (add_time_terms) of the
// augmented sums.  c_0 estimates beta(t0), c_1 / h its derivative.  The
// risks change with the event time, so the sums are formed directly at each
// event time from the rows at risk there (no running sums): each row's
// z'c_m are formed once per evaluation and its positions in the window
// visited in turn, the sums kept over the plain covariates (p) and
// augmented per event time.
//
// Robust bias correction (Calonico, Cattaneo and Farrell 2018, pilot
// bandwidth equal to h): the bias of a local fit of degree p in {0, 1} is
// estimated from the terms of degree p + 1 .. 2 of the local-quadratic fit
// at the same half-width and subtracted; with the pilot at h the corrected
// estimate of beta(t0) is the local-quadratic c_0 (the lower-degree score
// equations are a projection of the quadratic ones), and the variance of
// the corrected estimator is the c_0 block of the quadratic fit's sandwich.
namespace {

// Largest variance inflation A_cc [A^-1]_cc of an identified coefficient of
// a local-polynomial fit (on cgd, sound fits stay below 30 and the
// unidentified one-sided ones pass 1000).
constexpr double poly_vif_max = 1000;

// The rows meeting event positions a..b (at risk at one of them).
std::vector<int> rows_meeting(const PathInput& in, int a, int b) {
  std::vector<int> out;
  for (arma::uword i = 0; i < in.all.n; ++i)
    if (in.sp.hi[i] >= in.sp.lo[i] && in.sp.hi[i] >= a && in.sp.lo[i] <= b) out.push_back(i);
  return out;
}

// Rows of one span are summed in groups of up to this many (their sums in
// one pass along the span, their walks side by side; span_dots takes four).
constexpr int poly_group = 4;

// The rows of one fit, fixed over its Newton steps: covariates Z (p x n),
// their products V (nv x n, nv = 1 + p + p (p + 1) / 2: 1, z, then z_l z_m
// for l <= m, row by row of the upper triangle), event positions lo..hi at
// risk within a..b, own event position kev (-1: censored or outside a..b),
// weight w, event count e, offset off, and slot: the row's cluster among
// the fit's clusters (clusters: their 0-based codes, increasing).  The rows
// are in order of their spans lo..hi, so that rows of one span are added
// up together: group k holds rows group[k] .. group[k + 1] - 1, at most
// poly_group of one span.
struct PolyRows {
  std::vector<int> id, lo, hi, kev, group, slot, clusters;
  std::vector<double> w, e, off;
  arma::mat Z, V;
  PolyRows(const PathInput& in, int a, int b) : id(rows_meeting(in, a, b)) {
    // by span, then by row: two stable counting passes over the rows (in
    // row order), by the end of the span and then by its start
    {
      const int np = b - a + 1;
      auto pass = [&](const std::vector<int>& src, auto key) {
        std::vector<int> count(np + 1, 0), out(src.size());
        for (int i : src) ++count[key(i) + 1];
        for (int k = 0; k < np; ++k) count[k + 1] += count[k];
        for (int i : src) out[count[key(i)]++] = i;
        return out;
      };
      id = pass(id, [&](int i) { return std::min(in.sp.hi[i], b) - a; });
      id = pass(id, [&](int i) { return std::max(in.sp.lo[i], a) - a; });
    }
    const size_t n = id.size();
    const arma::uword p = in.all.p;
    Z.set_size(p, n);
    V.set_size(1 + p + p * (p + 1) / 2, n);
    lo.resize(n);
    hi.resize(n);
    kev.resize(n);
    w.resize(n);
    e.resize(n);
    off.resize(n);
    for (size_t r = 0; r < n; ++r) {
      const int i = id[r];
      in.all.z(i, Z.colptr(r));
      lo[r] = std::max(in.sp.lo[i], a);
      hi[r] = std::min(in.sp.hi[i], b);
      e[r] = in.all.event[i];
      kev[r] = e[r] > 0 && in.sp.kev[i] >= lo[r] && in.sp.kev[i] <= hi[r] ? in.sp.kev[i] : -1;
      w[r] = in.all.w(i);
      off[r] = in.all.off(i);
      const double* z = Z.colptr(r);
      double* v = V.colptr(r);
      *v++ = 1;
      for (arma::uword l = 0; l < p; ++l) *v++ = z[l];
      for (arma::uword l = 0; l < p; ++l)
        for (arma::uword m = l; m < p; ++m) *v++ = z[l] * z[m];
    }
    for (size_t r = 0; r < n; ++r)
      if (r == 0 || r - group.back() == poly_group || lo[r] != lo[r - 1] || hi[r] != hi[r - 1]) group.push_back(r);
    group.push_back(n);
    std::vector<std::pair<int, int>> by_cluster(n);
    for (size_t r = 0; r < n; ++r) by_cluster[r] = {in.cluster[id[r]] - 1, static_cast<int>(r)};
    std::sort(by_cluster.begin(), by_cluster.end());
    slot.resize(n);
    for (size_t i = 0; i < n; ++i) {
      if (i == 0 || by_cluster[i].first != by_cluster[i - 1].first) clusters.push_back(by_cluster[i].first);
      slot[by_cluster[i].second] = static_cast<int>(clusters.size()) - 1;
    }
  }
  int group_size(size_t k) const { return group[k + 1] - group[k]; }
};

// acc += c v over n elements
MIRVOLA_INLINE void add_scaled(double* __restrict acc, const double* __restrict v, double c, arma::uword n) {
#pragma omp simd
  for (arma::uword j = 0; j < n; ++j) acc[j] += c * v[j];
}

// The packed sums of G rows of one span lo..hi, position-major:
// St(i, j) += sum_r v_r[j] xs_r[i] (St: ld x nv, column j contiguous over
// positions; v_r: column r of v, ldv apart; xs_r: row r of xs, ldx apart),
// each of the nv terms one vectorised pass along the span.
template <int G>
MIRVOLA_INLINE void add_outer(double* __restrict St, arma::uword ld, const double* __restrict v, arma::uword ldv,
                              const double* __restrict xs, arma::uword ldx, int lo, int hi, arma::uword nv) {
  const double* x[G];
#pragma GCC unroll 4
  for (int r = 0; r < G; ++r) x[r] = xs + r * ldx;
  for (arma::uword j = 0; j < nv; ++j) {
    double* __restrict col = St + j * ld;
    double c[G];
#pragma GCC unroll 4
    for (int r = 0; r < G; ++r) c[r] = v[r * ldv + j];
#pragma omp simd
    for (int i = lo; i <= hi; ++i) {
      double acc = 0;
#pragma GCC unroll 4
      for (int r = 0; r < G; ++r) acc += c[r] * x[r][i];
      col[i] += acc;
    }
  }
}

// out[r] = sum of y[i] x_r[i] over i = lo..hi for the four rows x_r, one
// vectorised pass along the span (a group of fewer rows passes rows of
// zeros for the others).
MIRVOLA_INLINE void span_dots(const double* __restrict y, const double* __restrict x0,
                              const double* __restrict x1, const double* __restrict x2,
                              const double* __restrict x3, int lo, int hi, double* out) {
  double s0 = 0, s1 = 0, s2 = 0, s3 = 0;
#pragma omp simd reduction(+ : s0, s1, s2, s3)
  for (int i = lo; i <= hi; ++i) {
    const double yi = y[i];
    s0 += yi * x0[i];
    s1 += yi * x1[i];
    s2 += yi * x2[i];
    s3 += yi * x3[i];
  }
  out[0] = s0;
  out[1] = s1;
  out[2] = s2;
  out[3] = s3;
}

// mx[i] = max(mx[i], eta_ri) over positions lo..hi and G rows r of that
// span, eta_ri = zc_r0 + zc_r1 u_i (+ zc_r2 u_i^2) the row's linear
// predictor (zc: the rows' columns of z'c, d1 apart), u contiguous; the
// same Horner order as poly_eta.
template <int G>
MIRVOLA_INLINE void max_eta(double* __restrict mx, const double* __restrict u, const double* zc, int d1, int lo,
                            int hi) {
  if (d1 == 2) {
#pragma omp simd
    for (int i = lo; i <= hi; ++i) {
      double m = mx[i];
#pragma GCC unroll 4
      for (int r = 0; r < G; ++r) {
        const double e = zc[r * d1 + 1] * u[i] + zc[r * d1];
        m = e > m ? e : m;
      }
      mx[i] = m;
    }
  } else {
#pragma omp simd
    for (int i = lo; i <= hi; ++i) {
      double m = mx[i];
#pragma GCC unroll 4
      for (int r = 0; r < G; ++r) {
        const double e = (zc[r * d1 + 2] * u[i] + zc[r * d1 + 1]) * u[i] + zc[r * d1];
        m = e > m ? e : m;
      }
      mx[i] = m;
    }
  }
}

// The p x p symmetric matrix of the products part of a packed column (as
// PolyRows::V).
arma::mat unpack_products(const double* v, arma::uword p) {
  arma::mat S(p, p);
  v += 1 + p;
  for (arma::uword l = 0; l < p; ++l)
    for (arma::uword m = l; m < p; ++m) S(l, m) = S(m, l) = *v++;
  return S;
}

// One evaluation of a local-polynomial fit at theta over event positions
// a..b (weights tw, zero: not in the terms): its terms, the K^2-weighted
// terms B and the hazard pieces of every position on the shifted scale of
// that position (shift: the largest linear predictor at risk there).
// P ((d + 1) x positions): the powers (1, u, ..., u^d) of each position's
// u = (t_k - t0) / h; zc ((d + 1) x rows): z'c_m of each row (plus its
// offset for m = 0), so that a row's linear predictor at position k is
// eta_k = sum_m P(m, k) zc(m, r); step (positions): (t_{k+1} - t_k) / h,
// same: that step equals the one before; G: exp(shift_k - shift_{k+1}).
struct PolyEval {
  Terms terms, B;
  arma::vec haz, haz_ev, shift, step, G;  // per position k - a
  std::vector<char> same;
  arma::mat xhaz, xhaz_ev, zbar_ev;  // q x positions
  arma::mat P, zc;
  PolyEval(arma::uword q, int np)
      : terms(q), B(q), haz(np, arma::fill::zeros), haz_ev(np, arma::fill::zeros),
        shift(np, arma::fill::zeros), step(np, arma::fill::zeros), G(np, arma::fill::zeros),
        same(np, 0), xhaz(q, np, arma::fill::zeros), xhaz_ev(q, np, arma::fill::zeros),
        zbar_ev(q, np, arma::fill::zeros) {}
};

MIRVOLA_INLINE double poly_eta(const double* zc, const double* pw, int d1) {
  double e = zc[d1 - 1];
  for (int m = d1 - 2; m >= 0; --m) e = e * pw[1] + zc[m];
  return e;
}

// x_ri = exp(eta_ri - shift_i) over the positions i = lo..hi (relative to
// a) of G rows r of that span (zc: their columns of ev.zc, d1 apart),
// times w[r], into xs[r * ld + i].  Along a run of equal steps delta the
// ratio R_i = exp(eta_{i+1} - eta_i) = exp(zc_1 delta + zc_2 delta (2 u_i +
// delta)) changes by the factor Q = exp(2 zc_2 delta^2), so x_{i+1} =
// x_i R_i G_i takes products only; x is formed afresh where a run begins and
// every 32 steps (rounding stays near 1e-14).  The rows' chains of products
// run side by side (each row's values are those of a walk of its own).
template <int G>
MIRVOLA_INLINE void walk_rows(const PolyEval& ev, const double* zc, int d1, int lo, int hi, const double* w,
                              double* xs, int ld) {
  double x[G], R[G], Q[G];
#pragma GCC unroll 4
  for (int r = 0; r < G; ++r) {
    x[r] = std::exp(poly_eta(zc + r * d1, ev.P.colptr(lo), d1) - ev.shift[lo]);
    Q[r] = 1;
    xs[r * ld + lo] = w[r] * x[r];
  }
  int i = lo;
  while (i < hi) {
    // the step i -> i + 1 afresh
#pragma GCC unroll 4
    for (int r = 0; r < G; ++r) {
      const double* z = zc + r * d1;
      const double next = poly_eta(z, ev.P.colptr(i + 1), d1);
      R[r] = std::exp(next - poly_eta(z, ev.P.colptr(i), d1));
      x[r] = std::exp(next - ev.shift[i + 1]);
      if (d1 > 2) Q[r] = std::exp(2 * z[2] * ev.step[i] * ev.step[i]);
    }
    ++i;
#pragma GCC unroll 4
    for (int r = 0; r < G; ++r) xs[r * ld + i] = w[r] * x[r];
    // then by products along the run of equal steps, at most 32 of them
    // (no call in this loop: the chains stay in registers)
    for (int run = 0; run < 32 && i < hi && ev.same[i]; ++run) {
      const double Gi = ev.G[i];
      ++i;
#pragma GCC unroll 4
      for (int r = 0; r < G; ++r) {
        R[r] *= Q[r];
        x[r] *= R[r] * Gi;
        xs[r * ld + i] = w[r] * x[r];
      }
    }
  }
}

// add_outer, walk_rows and max_eta for a group of g rows (1 to poly_group)
#define MIRVOLA_GROUP_SWITCH(g, call) \
  switch (g) {                        \
    case 1: call(1); break;           \
    case 2: call(2); break;           \
    case 3: call(3); break;           \
    default: call(4);                 \
  }
MIRVOLA_INLINE void add_group(int g, double* St, arma::uword ld, const double* v, arma::uword ldv,
                              const double* xs, arma::uword ldx, int lo, int hi, arma::uword nv) {
#define MIRVOLA_CALL(G) add_outer<G>(St, ld, v, ldv, xs, ldx, lo, hi, nv)
  MIRVOLA_GROUP_SWITCH(g, MIRVOLA_CALL)
#undef MIRVOLA_CALL
}
MIRVOLA_INLINE void walk_group(int g, const PolyEval& ev, const double* zc, int d1, int lo, int hi,
                               const double* w, double* xs, int ld) {
#define MIRVOLA_CALL(G) walk_rows<G>(ev, zc, d1, lo, hi, w, xs, ld)
  MIRVOLA_GROUP_SWITCH(g, MIRVOLA_CALL)
#undef MIRVOLA_CALL
}
MIRVOLA_INLINE void max_group(int g, double* mx, const double* u, const double* zc, int d1, int lo, int hi) {
#define MIRVOLA_CALL(G) max_eta<G>(mx, u, zc, d1, lo, hi)
  MIRVOLA_GROUP_SWITCH(g, MIRVOLA_CALL)
#undef MIRVOLA_CALL
}
#undef MIRVOLA_GROUP_SWITCH

// The terms, hazard pieces and K^2 terms of a local fit of degree d over
// positions a..b at theta (q = (d + 1) p).  Per position k, over the rows
// at risk there, the sums of the plain covariates z (S0, S1, S2, the event
// sums, Efron's tied sums) with risks w exp(eta_k - shift_k); the augmented
// sums of x = pw_k (x) z are then S1 = pw (x) S1, S2 = pw pw' (x) S2,
// E1 = pw (x) E1.  One pass over each row's positions finds the shifts, a
// second adds up.
MIRVOLA_SIMD_CLONES
void poly_eval(const PolyRows& pr, const arma::vec& theta, int d, int a, int b,
               const std::vector<double>& tw, const Rcpp::NumericVector& times, double t0, double h,
               bool efron, PolyEval& ev) {
  const arma::uword q = theta.n_elem, d1 = d + 1, p = q / d1, n = pr.id.size();
  const int np = b - a + 1;
  ev.terms = Terms(q);
  ev.B = Terms(q);
  ev.P.set_size(d1, np);
  for (int k = a; k <= b; ++k) {
    const double u = (times[k] - t0) / h;
    double* pw = ev.P.colptr(k - a);
    pw[0] = 1;
    for (arma::uword m = 1; m < d1; ++m) pw[m] = pw[m - 1] * u;
    if (k < b) ev.step[k - a] = (times[k + 1] - times[k]) / h;
    ev.same[k - a] = k > a && k < b && times[k + 1] - times[k] == times[k] - times[k - 1];
  }
  const arma::mat Th = arma::reshape(theta, p, d1);
  ev.zc = Th.t() * pr.Z;
  for (arma::uword r = 0; r < n; ++r) ev.zc(0, r) += pr.off[r];
  arma::vec& mx = ev.shift;
  mx.fill(-INFINITY);
  const arma::vec u = ev.P.row(1).t();
  const size_t ng = pr.group.size() - 1;
  for (size_t k = 0; k < ng; ++k) {
    const int r = pr.group[k];
    max_group(pr.group_size(k), mx.memptr(), u.memptr(), ev.zc.colptr(r), d1, pr.lo[r] - a, pr.hi[r] - a);
  }
  for (int i = 0; i + 1 < np; ++i) ev.G[i] = std::exp(mx[i] - mx[i + 1]);
  // per position: packed sums over the rows at risk (S0, S1, S2 as V) and,
  // with Efron, over the event rows (ES0, ES1, ES2)
  const arma::uword nv = pr.V.n_rows;
  arma::mat St(np, nv, arma::fill::zeros), ES;
  std::vector<double> xs(poly_group * np);
  arma::vec D(np, arma::fill::zeros), M(np, arma::fill::zeros), Eeta(np, arma::fill::zeros);
  arma::mat E1(p, np, arma::fill::zeros);
  if (efron) ES.zeros(nv, np);
  for (size_t k = 0; k < ng; ++k) {
    const int r0 = pr.group[k], g = pr.group_size(k), lo = pr.lo[r0] - a, hi = pr.hi[r0] - a;
    walk_group(g, ev, ev.zc.colptr(r0), d1, lo, hi, &pr.w[r0], xs.data(), np);
    add_group(g, St.memptr(), np, pr.V.colptr(r0), nv, xs.data(), np, lo, hi, nv);
    for (int r = r0; r < r0 + g; ++r) {
      if (pr.kev[r] < 0) continue;
      const int i = pr.kev[r] - a;
      const double* v = pr.V.colptr(r);
      const double eta = poly_eta(ev.zc.colptr(r), ev.P.colptr(i), d1), e = pr.e[r], w = pr.w[r], we = w * e;
      D[i] += we;
      if (w > 0) M[i] += e;
      Eeta[i] += we * eta;
      add_scaled(E1.colptr(i), v + 1, we, p);
      if (efron) add_scaled(ES.colptr(i), v, we * std::exp(eta - mx[i]), nv);
    }
  }
  const arma::mat S = St.t();
  TimeSums s;
  TimeHazard th;
  for (int k = a; k <= b; ++k) {
    const int i = k - a;
    const arma::vec pw = ev.P.col(i);
    const arma::mat pp = pw * pw.t();
    s.reset(q, true, efron);
    s.S0 = S(0, i);
    s.d = D[i];
    s.m = M[i];
    s.Eeta = Eeta[i];
    s.shift = mx[i];
    s.S1 = arma::kron(pw, S.col(i).subvec(1, p));
    s.S2 = arma::kron(pp, unpack_products(S.colptr(i), p));
    s.E1 = arma::kron(pw, E1.col(i));
    if (efron) {
      s.ES0 = ES(0, i);
      s.ES1 = arma::kron(pw, ES.col(i).subvec(1, p));
      s.ES2 = arma::kron(pp, unpack_products(ES.colptr(i), p));
    }
    if (tw[k] != 0.0) {
      add_time_terms(s, efron, tw[k], ev.terms);
      add_time_terms(s, efron, tw[k] * tw[k], ev.B);
    }
    s.shift = 0;  // the pieces on the time's shifted scale
    time_hazard(s, efron, th);
    ev.haz[i] = th.haz;
    ev.haz_ev[i] = th.haz_ev;
    ev.xhaz.col(i) = th.xhaz;
    ev.xhaz_ev.col(i) = th.xhaz_ev;
    ev.zbar_ev.col(i) = th.zbar_ev;
  }
}

// The clusters' Lin-Wei residuals of a local-polynomial fit of degree d at
// its estimate, ev the evaluation there, over the window f (positions
// relative to a, tw the kernel weights): each touched cluster, at its slot
// c among the fit's clusters (pr.slot), gets its event part E added to
// EM(0..q-1, c) and its compensator M to EM(q..2q-1, c); returns the slots
// touched, each once, in the order first met (EM: 2q x the fit's clusters,
// zero on entry).
//   E += K_k w e (x_k - zbar_ev_k),  M += K_k w exp(eta_k) (x_k dL_k - xhaz_k),
// x_k = pw_k (x) z, over the row's positions in the window.  With
// s_k = w exp(eta_k - shift_k) (the walk) a row's compensator is
//   z (x) sum_k s_k Hp_k - sum_k s_k Xh_k,
// Hp_k = K_k dL_k pw_k and Xh_k = K_k xhaz_k formed once per fit
// (position-major, so that both sums are vectorised dot products along
// the row's span); at its own event time the event rows' pieces
// dL_ev, xhaz_ev replace them (they differ under Efron's ties).
MIRVOLA_SIMD_CLONES
std::vector<int> poly_residuals(const PolyRows& pr, const PolyEval& ev, const Window& f, int a, int degree,
                                const std::vector<double>& tw, arma::mat& EM) {
  const arma::uword q = ev.terms.score.n_elem, p = q / (degree + 1);
  const int np = ev.haz.n_elem, d1 = degree + 1, ny = d1 + q;
  // Y = (Hp, Xh), position-major
  arma::mat Y(np, ny, arma::fill::zeros);
  for (int kk = 0; kk < np; ++kk) {
    const double K = tw[kk + a];
    if (K == 0.0) continue;
    for (int m = 0; m < d1; ++m) Y(kk, m) = K * ev.haz[kk] * ev.P(m, kk);
    for (arma::uword l = 0; l < q; ++l) Y(kk, d1 + l) = K * ev.xhaz(l, kk);
  }
  std::vector<int> used;
  std::vector<char> seen(EM.n_cols, 0);
  std::vector<double> xs(poly_group * np), zero(np, 0.0);
  arma::mat dots(poly_group, ny);
  for (size_t g = 0; g + 1 < pr.group.size(); ++g) {
    const int r0 = pr.group[g], G = pr.group_size(g), lo = std::max(pr.lo[r0], f.a),
              hi = std::min(pr.hi[r0], f.b);
    if (hi < lo) continue;
    walk_group(G, ev, ev.zc.colptr(r0), d1, lo - a, hi - a, &pr.w[r0], xs.data(), np);
    const double* rows[poly_group];
    for (int r = 0; r < poly_group; ++r) rows[r] = r < G ? xs.data() + r * np : zero.data();
    for (int t = 0; t < ny; ++t)
      span_dots(Y.colptr(t), rows[0], rows[1], rows[2], rows[3], lo - a, hi - a, dots.colptr(t));
    for (int r = r0; r < r0 + G; ++r) {
      const double* x = xs.data() + (r - r0) * np;
      const int c = pr.slot[r];
      if (!seen[c]) {
        seen[c] = 1;
        used.push_back(c);
      }
      double* E = EM.colptr(c);
      double* M = E + q;
      const double* z = pr.Z.colptr(r);
      for (int m = 0; m < d1; ++m)
        for (arma::uword l = 0; l < p; ++l) M[m * p + l] += dots(r - r0, m) * z[l];
      for (arma::uword l = 0; l < q; ++l) M[l] -= dots(r - r0, d1 + l);
      const int k = pr.kev[r];
      if (k < lo || k > hi || tw[k] == 0.0) continue;
      const int kk = k - a;
      const double* pw = ev.P.colptr(kk);
      const double rk = tw[k] * x[kk], we = tw[k] * pr.w[r] * pr.e[r];
      for (int m = 0; m <= degree; ++m)
        for (arma::uword l = 0; l < p; ++l) {
          const arma::uword i = m * p + l;
          M[i] += rk * ((ev.haz_ev[kk] - ev.haz[kk]) * pw[m] * z[l] - (ev.xhaz_ev(i, kk) - ev.xhaz(i, kk)));
          E[i] += we * (pw[m] * z[l] - ev.zbar_ev(i, kk));
        }
    }
  }
  return used;
}
}  // namespace

namespace {
// What every local-polynomial fit of one lc_poly_cpp call reads and
// writes: fit j writes row j of the outputs (column j of star) and the
// hazard at its near positions, which no other fit holds.
struct PolyJob {
  const PathInput& in;
  const arma::vec &t0, &h, &start;
  int degree, maxit;
  double tol, info_tol, runaway;
  bool efron;
  const arma::mat& G;
  PathOutputs& out;
  arma::mat& slope;
  arma::cube& star;
};

// The chains of fits from the largest to the smallest: each chain's cost
// taken as its fits' row-positions at risk over their reaches, so that the
// longest chains start first and the threads finish together.
std::vector<R_xlen_t> chains_by_cost(const PathInput& in, const Rcpp::IntegerVector& chains) {
  const int T = in.all.T, nf = in.fits.size();
  std::vector<double> at_risk(T + 1, 0.0);  // prefix sums of the rows at risk per position
  for (arma::uword i = 0; i < in.all.n; ++i)
    if (in.sp.hi[i] >= in.sp.lo[i]) {
      at_risk[in.sp.lo[i] + 1] += 1;
      if (in.sp.hi[i] + 2 <= T) at_risk[in.sp.hi[i] + 2] -= 1;
    }
  for (int k = 1; k <= T; ++k) at_risk[k] += at_risk[k - 1];
  for (int k = 1; k <= T; ++k) at_risk[k] += at_risk[k - 1];
  const R_xlen_t nc = chains.size();
  std::vector<double> cost(nc, 0.0);
  for (R_xlen_t c = 0; c < nc; ++c) {
    const int last = c + 1 < nc ? chains[c + 1] - 1 : nf;
    for (int j = chains[c] - 1; j < last; ++j)
      cost[c] += at_risk[in.fits[j].reach_hi() + 1] - at_risk[in.fits[j].reach_lo()];
  }
  std::vector<R_xlen_t> order(nc);
  for (R_xlen_t c = 0; c < nc; ++c) order[c] = c;
  std::stable_sort(order.begin(), order.end(), [&](R_xlen_t x, R_xlen_t y) { return cost[x] > cost[y]; });
  return order;
}

// One thread's working memory: the kernel weights of the current window
// by event position (zero elsewhere).
struct PolyWork {
  std::vector<double> tw;
  explicit PolyWork(arma::uword T) : tw(T, 0.0) {}
};

// The last two usable estimates of a chain of fits (empty: none).
struct WarmStart {
  arma::vec warm, warm2;
};

// The local-polynomial fit at fitted time j: the estimate (from the chain's
// warm start where the previous fit, j - 1, overlaps this one), its
// identification and its sandwiches, written into the job's outputs.
// Returns false when the team stopped it (outputs then incomplete).
bool poly_fit(const PolyJob& job, arma::uword j, bool first, WarmStart& ws, PolyWork& wk, TeamStop& team) {
  const PathInput& in = job.in;
  const int degree = job.degree;
  const arma::uword p = in.all.p, q = (degree + 1) * p, nB = job.G.n_cols;
  const arma::vec &t0 = job.t0, &h = job.h;
  const Window& f = in.fits[j];
  const double kd = in.set_weights(j, wk.tw);
  const int a = f.reach_lo(), b = f.reach_hi();
  const PolyRows pr(in, a, b);
  const LocalRule rule{kd, job.info_tol, job.runaway};
  // from the previous fit's estimate where its window overlaps this one
  // and it converged with every term identified (neighbouring fits differ
  // little: a Newton step fewer), carried on along the line through the
  // two before when those were usable too at the same half-width;
  // otherwise from start (the higher-degree terms from 0)
  if (first) ws = WarmStart();
  const bool near = !ws.warm.is_empty() && f.a <= in.fits[j - 1].b && in.fits[j - 1].a <= f.b;
  arma::vec from(q, arma::fill::zeros);
  if (near) {
    from = ws.warm;
    if (!ws.warm2.is_empty() && h[j] == h[j - 1] && h[j - 1] == h[j - 2] && t0[j - 1] != t0[j - 2])
      from += (ws.warm - ws.warm2) * ((t0[j] - t0[j - 1]) / (t0[j - 1] - t0[j - 2]));
  } else {
    from.head(p) = job.start;
  }
  Newton nw(from, job.maxit, job.tol, &rule);
  // every evaluation forms the pieces the variances need; those of the
  // last accepted one (ev, at theta ev_at) serve at the estimate
  PolyEval ev(q, b - a + 1), cand(q, b - a + 1);
  arma::vec ev_at;
  while (!nw.done()) {
    const arma::vec next = nw.next();
    poly_eval(pr, next, degree, a, b, wk.tw, in.all.times, t0[j], h[j], job.efron, cand);
    nw.feed(cand.terms);
    if (arma::all(nw.beta == next)) {
      std::swap(ev, cand);
      ev_at = next;
    }
    if (!team.poll()) return false;
  }
  const arma::vec& th = nw.beta;
  if (ev_at.n_elem != q || arma::any(ev_at != th))
    poly_eval(pr, th, degree, a, b, wk.tw, in.all.times, t0[j], h[j], job.efron, ev);
  // c_0 of a covariate is identified only with all of its c_1..c_d: a
  // higher-degree term frozen by the identification rule (one-sided
  // windows with few events, where it runs off to compensate) leaves c_0
  // fitted at an arbitrary value of it.  Nor is it where one of its
  // c_0..c_d is near-collinear with the other terms, its information
  // A_cc more than poly_vif_max times the information left given them
  // (1 / [A^-1]_cc), or still steps by more than sqrt(tol) (1 + |c|) as
  // the log likelihood stops changing (running off to infinity: coxph's
  // rule).
  for (arma::uword l = 0; l < p; ++l)
    for (int m = 0; m <= degree; ++m) {
      const arma::uword c = m * p + l;
      const bool weak = nw.active[c] && nw.terms.info(c, c) * nw.inverse(c, c) > poly_vif_max;
      const bool runs = nw.converged && std::fabs(nw.step[c]) > std::sqrt(job.tol) * (1 + std::fabs(th[c]));
      if ((m > 0 && !nw.active[c]) || weak || runs) nw.active[l] = 0;
    }
  PathOutputs& out = job.out;
  for (arma::uword l = 0; l < p; ++l) {
    out.coef(j, l) = th[l];
    job.slope(j, l) = th[p + l] / h[j];
    out.ident(j, l) = nw.active[l] != 0;
  }
  out.converged[j] = nw.converged;
  out.iterations[j] = nw.iterations;
  const bool all_active = std::all_of(nw.active.begin(), nw.active.end(), [](char v) { return v != 0; });
  ws.warm2 = near ? ws.warm : arma::vec();
  ws.warm = nw.converged && all_active ? th : arma::vec();
  if (ws.warm.is_empty()) ws.warm2.reset();
  // baseline increments at z = 0 on the natural scale
  for (int k = f.na; k <= f.nb; ++k) out.hazard[k] = ev.haz[k - a] * std::exp(-ev.shift[k - a]);
  const arma::uvec act = which(nw.active);
  if (!act.is_empty()) {
    arma::mat EM(2 * q, pr.clusters.size(), arma::fill::zeros);
    const std::vector<int> used = poly_residuals(pr, ev, f, a, degree, wk.tw, EM);
    const arma::mat Ai = nw.inverse.submat(act, act);
    arma::mat LL(q, q, arma::fill::zeros), EE(q, q, arma::fill::zeros), S(nB, act.n_elem, arma::fill::zeros);
    for (int c : used) {
      const arma::vec E = EM.col(c).head(q), L = E - EM.col(c).tail(q);
      LL += L * L.t();
      EE += E * E.t();
      // multiplier replicates: sum_c G_c (A^-1 L_c)'
      if (nB) S += job.G.row(pr.clusters[c]).t() * arma::vec(Ai * L.elem(act)).t();
    }
    write_sandwiches(Ai, act, LL, ev.B.info, EE, ev.terms.score, in.K, j, p, out.robust, out.model,
                     out.eventpart);
    for (arma::uword l = 0; l < act.n_elem; ++l)
      if (nB && act[l] < p) job.star.slice(act[l]).col(j) = S.col(l);
  }
  in.clear_weights(j, wk.tw);
  return true;
}
}  // namespace

// Local-polynomial fits of degree `degree` at the fitted times of
// `windows`, in chains of consecutive fits: each fit starts from the
// previous one's estimate where their windows overlap and it converged
// fully identified, otherwise (and at the head of a chain) from `start`
// (the higher-degree terms from 0).  The chains run on `threads` threads;
// each is fitted in order by one thread, so the results do not depend on
// their number.
//   rows, cluster, n_clusters, windows: as lc_path_cpp (near positions:
//   the event times whose baseline hazard each fit gives); t0, h: fitted
//   time and half-width of each window (n_fit); start: p coefficients;
//   degree: 1 or 2; maxit, tol, info_tol, runaway, efron: as lc_path_cpp;
//   G: n_clusters x B multipliers (B may be 0); chains: the 1-based first
//   fit of each chain, increasing from 1; threads: at least 1 (1 without
//   OpenMP); progress: NULL or an R function of the number of fits done,
//   called on R's thread after each fit that thread makes.
// Returns list(coefficients (n_fit x p: c_0), slope (n_fit x p: c_1 / h),
// identified (n_fit x p, of c_0), converged, iterations (n_fit), robust,
// model, eventpart (n_fit x p: the c_0 block of the sandwiches of theta;
// NA where c_0 is frozen), hazard (T: the increments at z = 0 at the near
// positions, NA elsewhere), star (B x n_fit x p: G' L A^-1 of c_0, L the
// clusters' Lin-Wei residuals of the augmented score, A the information;
// NA where not identified)).  Window sizes are checked against the rows
// (PathInput); G's rows against n_clusters.
// [[Rcpp::export]]
Rcpp::List lc_poly_cpp(const Rcpp::List& rows, const Rcpp::IntegerVector& cluster, int n_clusters,
                       const Rcpp::List& windows, const arma::vec& t0, const arma::vec& h,
                       const arma::vec& start, int degree, int maxit, double tol, double info_tol,
                       double runaway, bool efron, const arma::mat& G, const Rcpp::IntegerVector& chains,
                       int threads, const Rcpp::Nullable<Rcpp::Function>& progress) {
  const PathInput in(rows, cluster, n_clusters, windows);
  if (degree < 1 || degree > 2) arg_error("degree: must be 1 or 2");
  if (G.n_rows != (arma::uword)n_clusters) arg_error("G: must have one row per cluster");
  const arma::uword p = in.all.p, T = in.all.T, nf = in.fits.size(), nB = G.n_cols;
  if (start.n_elem != p) arg_error("start: must have one element per covariate");
  if (t0.n_elem != nf || h.n_elem != nf) arg_error("t0, h: must have one element per fitted time");
  for (arma::uword j = 0; j < nf; ++j)
    if (!(h[j] > 0) || !std::isfinite(h[j]) || !std::isfinite(t0[j]))
      arg_error("t0, h: must be finite, h positive");
  const R_xlen_t nc = chains.size();
  if (nf > 0 && (nc < 1 || chains[0] != 1)) arg_error("chains: must start at the first fit");
  for (R_xlen_t c = 1; c < nc; ++c)
    if (chains[c] == NA_INTEGER || chains[c] <= chains[c - 1] || chains[c] > (int)nf)
      arg_error("chains: must increase within 1..n_fit");
  if (threads == NA_INTEGER || threads < 1) arg_error("threads: must be at least 1");
  const int nt = static_cast<int>(std::max<R_xlen_t>(1, std::min<R_xlen_t>(usable_threads(threads), nc)));
  PathOutputs out(nf, p, T);
  arma::mat slope(nf, p);
  arma::cube star(nB, nf, p);
  star.fill(NA_REAL);
  const PolyJob job{in, t0, h, start, degree, maxit, tol, info_tol, runaway, efron, G, out, slope, star};
  std::vector<PolyWork> work;
  work.reserve(nt);
  for (int t = 0; t < nt; ++t) work.emplace_back(T);
  TeamStop team;
  std::atomic<int> done{0};
  const std::vector<R_xlen_t> order = chains_by_cost(in, chains);
  std::unique_ptr<Rcpp::Function> tell;
  if (progress.isNotNull()) tell.reset(new Rcpp::Function(progress.get()));
#pragma omp parallel for num_threads(nt) schedule(dynamic, 1) if (nt > 1)
  for (R_xlen_t i = 0; i < nc; ++i) {
    if (!team.poll()) continue;  // stopped: no chain begins
    const R_xlen_t c = order[i];
    PolyWork& wk = work[team_thread()];
    const arma::uword first = chains[c] - 1, last = c + 1 < nc ? chains[c + 1] - 1 : nf;
    WarmStart ws;
    try {
      for (arma::uword j = first; j < last; ++j) {
        if (!poly_fit(job, j, j == first, ws, wk, team)) break;
        const int k = ++done;
        if (tell && team_thread() == 0) (*tell)(k);
      }
    } catch (...) {
      team.fail(std::current_exception());
    }
  }
  team.rethrow();
  return Rcpp::List::create(
      Rcpp::Named("coefficients") = out.coef, Rcpp::Named("slope") = slope,
      Rcpp::Named("identified") = out.ident, Rcpp::Named("converged") = out.converged,
      Rcpp::Named("iterations") = out.iterations, Rcpp::Named("robust") = out.robust,
      Rcpp::Named("model") = out.model, Rcpp::Named("eventpart") = out.eventpart,
      Rcpp::Named("hazard") = out.hazard, Rcpp::Named("star") = star);
}
