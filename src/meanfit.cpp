// Proportional means regression of recurrent events with death as a
// terminal event (Ghosh and Lin, 2002): E{N(t ^ D) | x} = mu0(t) exp(x'b),
// fitted with inverse probability of censoring weights.
//
// Rows (start, stop] of the rows engine (one stratum, no weights or
// offsets), a death flag per row (on the subject's last row) and a
// censoring stratum per row.  The censoring distribution of stratum c is
// the Kaplan-Meier estimate from the rows at risk,
//   G_c(t) = prod_{u <= t} (1 - dC_c(u) / Yc_c(u)),
// dC the subjects whose last row ends at u without death, Yc the rows at
// risk (start < u <= stop); a censoring tied with an event or a death is
// taken to follow it, so the weights read G_c(t-).  A subject j who died
// at D_j stays in the risk set after death with the weight
//   w_j(t) = G_c(t-) / G_c(D_j-),   t > D_j,
// and has no more events; before death the weight is 1.  The estimating
// equation, U(b) = sum_t sum_i dN_i(t) {z_i - E(t)}, E = S1 / S0 with the
// weighted sums S0 = sum_i w_i(t) Y_i(t) exp(z_i' b), S1, S2, is the
// score of the weighted log partial likelihood sum_t {z' b - log S0(t)}
// (the weights do not depend on b), maximised by the Newton iteration.
// The dead part of the sums is G_c(t-) times running sums over the dead:
//   S0_dead(t) = sum_c G_c(t-) sum_{j in c, D_j < t} exp(z_j' b) / G_c(D_j-).
//
// Robust variance (Ghosh and Lin 2002; mets::recreg's): beta_i = I^-1 psi_i,
//   psi_i = int {z_i - E} w_i dM_i + int q(u) / Yc(u) dMc_i(u),
// dM_i = dN_i - Y_i w_i exp(z_i' b) dL (dL = dN / S0), dMc_i = dNc_i -
// Yc_i dNc / Yc the censoring martingale of the subject's rows, and
//   q(u) = sum_{j in c, D_j <= u} exp(z_j' b) / G_c(D_j-)
//          int_{(u, tau]} {z_j - E(s)} G_c(s-) dL(s).
// Baseline mean at x = 0, mu0(t) = exp(-center' b) L(t), L(t) = sum_{s <= t}
// dN / S0, and its influence
//   phi_i(t) = exp(-center' b) {int_0^t w_i dM_i / S0
//               + int_{u <= t} R(u) [K(t) - K(u)] / Yc(u) dMc_i(u)}
//              - H0(t)' beta_i,
//   R(u) = sum_{j in c, D_j <= u} exp(z_j' b) / G_c(D_j-),
//   K(t) = int_0^t G_c(s-) dL(s) / S0(s),  H0(t) = d mu0(t) / d b.
#include "mirvola.h"
#include <algorithm>
#include <numeric>

namespace {

// Neumaier's compensated sum, for the running sums over the dead that lose
// their terms as the sweep goes back in time.
struct NSum {
  double s = 0.0, c = 0.0;
  inline void add(double x) {
    const double t = s + x;
    if (std::fabs(s) >= std::fabs(x)) c += (s - t) + x;
    else c += (x - t) + s;
    s = t;
  }
  inline double value() const { return s + c; }
};

// Position of the last element <= x of a sorted vector (-1: none).
template <class V>
inline long last_le(const V& v, double x) {
  return static_cast<long>(std::upper_bound(v.begin(), v.end(), x) - v.begin()) - 1;
}

// Everything of the data that does not depend on b.
struct MeanData {
  const RowsInput& in;
  arma::uword n = 0, p = 0, T = 0, C = 0, K = 0;
  std::vector<int> cs, sub;           // 0-based censoring stratum and subject of each row
  std::vector<int> cens_row;          // per subject: its censored last row, or -1
  std::vector<std::vector<double>> ct, cY, cD, cG;  // per stratum: censoring times, Yc, dC, G(t)
  std::vector<int> dead;              // death rows, by time of death
  std::vector<double> dead_G;         // G_c(D-) of each
  arma::mat Gt;                       // T x C: G_c(t_k-) at the event times
  std::vector<int> by_sub, sub_rows;  // rows grouped by subject (K + 1 offsets)

  // G_c(t-)
  double G_before(int c, double t) const {
    const long m = static_cast<long>(std::lower_bound(ct[c].begin(), ct[c].end(), t) - ct[c].begin());
    return m == 0 ? 1.0 : cG[c][m - 1];
  }
  inline void zrow(arma::uword i, double* out) const { in.z(i, out); }
};

// Builds MeanData.  death: 0/1 per row (checked in R: at most one per
// subject, on its last row); cstrat: codes 1..C per row; subjects are the
// rows list's cluster codes 1..K.
void mean_data(MeanData& d, const Rcpp::NumericVector& death, const Rcpp::IntegerVector& cstrat,
               const Rcpp::IntegerVector& cluster, int K) {
  const RowsInput& in = d.in;
  d.n = in.n;
  d.p = in.p;
  d.T = in.T;
  if (static_cast<arma::uword>(death.size()) != d.n || static_cast<arma::uword>(cstrat.size()) != d.n ||
      static_cast<arma::uword>(cluster.size()) != d.n)
    arg_error("mean_fit: death, censoring strata and subjects must have one value per row");
  if (in.S != 1) arg_error("mean_fit: the rows must have one stratum");
  if (K < 1 || static_cast<arma::uword>(K) > d.n) arg_error("mean_fit: the subject count must be 1 to the rows");
  int C = 0;
  d.cs.resize(d.n);
  d.sub.resize(d.n);
  for (arma::uword i = 0; i < d.n; ++i) {
    if (cstrat[i] == NA_INTEGER || cstrat[i] < 1 || cluster[i] == NA_INTEGER || cluster[i] < 1 ||
        cluster[i] > K)
      arg_error("mean_fit: censoring strata and subjects must be codes 1, 2, ...");
    C = std::max(C, cstrat[i]);
    d.cs[i] = cstrat[i] - 1;
    d.sub[i] = cluster[i] - 1;
  }
  if (static_cast<arma::uword>(C) > d.n) arg_error("mean_fit: more censoring strata than rows");
  d.C = C;
  d.K = K;
  // rows by subject; the last row of each (largest stop)
  d.sub_rows.assign(K + 1, 0);
  for (arma::uword i = 0; i < d.n; ++i) d.sub_rows[d.sub[i] + 1] += 1;
  for (int k = 0; k < K; ++k) d.sub_rows[k + 1] += d.sub_rows[k];
  d.by_sub.resize(d.n);
  {
    std::vector<int> at(d.sub_rows.begin(), d.sub_rows.end() - 1);
    for (arma::uword i = 0; i < d.n; ++i) d.by_sub[at[d.sub[i]]++] = static_cast<int>(i);
  }
  d.cens_row.assign(K, -1);
  for (int k = 0; k < K; ++k) {
    int last = -1;
    for (int q = d.sub_rows[k]; q < d.sub_rows[k + 1]; ++q) {
      const int i = d.by_sub[q];
      if (last < 0 || in.stop[i] > in.stop[last]) last = i;
    }
    if (last >= 0 && death[last] == 0) d.cens_row[k] = last;
  }
  // Kaplan-Meier of censoring per stratum
  d.ct.assign(C, {});
  for (int k = 0; k < K; ++k)
    if (d.cens_row[k] >= 0) d.ct[d.cs[d.cens_row[k]]].push_back(in.stop[d.cens_row[k]]);
  d.cY.assign(C, {});
  d.cD.assign(C, {});
  d.cG.assign(C, {});
  for (int c = 0; c < C; ++c) {
    std::vector<double>& t = d.ct[c];
    std::sort(t.begin(), t.end());
    std::vector<double> all = t;
    t.erase(std::unique(t.begin(), t.end()), t.end());
    d.cD[c].assign(t.size(), 0.0);
    for (double u : all) d.cD[c][last_le(t, u)] += 1;
    d.cY[c].assign(t.size() + 1, 0.0);
  }
  for (arma::uword i = 0; i < d.n; ++i) {
    const std::vector<double>& t = d.ct[d.cs[i]];
    if (t.empty()) continue;
    const long lo = last_le(t, in.start[i]) + 1, hi = last_le(t, in.stop[i]);
    if (lo <= hi) {
      d.cY[d.cs[i]][lo] += 1;
      d.cY[d.cs[i]][hi + 1] -= 1;
    }
  }
  for (int c = 0; c < C; ++c) {
    const std::size_t M = d.ct[c].size();
    double y = 0, G = 1;
    d.cG[c].assign(M, 1.0);
    for (std::size_t m = 0; m < M; ++m) {
      y += d.cY[c][m];
      d.cY[c][m] = y;
      G *= 1 - d.cD[c][m] / y;
      d.cG[c][m] = G;
    }
    d.cY[c].resize(M);
  }
  for (arma::uword i = 0; i < d.n; ++i)
    if (death[i] != 0) d.dead.push_back(static_cast<int>(i));
  std::sort(d.dead.begin(), d.dead.end(), [&](int a, int b) { return in.stop[a] < in.stop[b]; });
  d.dead_G.resize(d.dead.size());
  for (std::size_t j = 0; j < d.dead.size(); ++j) {
    const int i = d.dead[j];
    d.dead_G[j] = d.G_before(d.cs[i], in.stop[i]);
    if (!(d.dead_G[j] > 0)) arg_error("mean_fit: a death after every subject of its censoring stratum was censored");
  }
  // the event-time tables per censoring stratum: G, and at the estimate G L,
  // G L / S0 and G E L (p)
  check_request_size("mean_fit", "cens_strata", C, "tables of event times by censoring strata",
                     8.0 * d.T * C * (d.p + 3));
  d.Gt.set_size(d.T, C);
  for (arma::uword k = 0; k < d.T; ++k)
    for (int c = 0; c < C; ++c) d.Gt(k, c) = d.G_before(c, in.times[k]);
}

// One sweep at b: the rows engine's sums of the rows at risk plus the dead
// part, passed to visit(k, sums) for every event time from the last to the
// first.  `shift`: risks scaled per stratum as the rows engine does
// (sums.shift), else on the natural scale.
template <class F>
void mean_sweep(const MeanData& d, const arma::vec& beta, bool second, bool shift, F visit) {
  const RowsInput& in = d.in;
  const arma::uword p = d.p, C = d.C, nd = d.dead.size();
  // the dead: risk exp(eta - M) / G, M their largest linear predictor
  std::vector<double> eta(nd), r(nd);
  arma::mat Z(p, nd);
  double M = -INFINITY;
  for (arma::uword j = 0; j < nd; ++j) {
    d.zrow(d.dead[j], Z.colptr(j));
    eta[j] = arma::dot(Z.col(j), beta);
    M = std::max(M, eta[j]);
  }
  if (!std::isfinite(M)) M = 0;
  for (arma::uword j = 0; j < nd; ++j) r[j] = std::exp(eta[j] - M) / d.dead_G[j];
  // running sums per censoring stratum: 1, z (p), z z' (p x p)
  const arma::uword q = 1 + p + (second ? p * p : 0);
  std::vector<NSum> run(q * C);
  auto add = [&](arma::uword j, double sign) {
    NSum* a = &run[q * d.cs[d.dead[j]]];
    const double w = sign * r[j];
    const double* z = Z.colptr(j);
    a[0].add(w);
    for (arma::uword l = 0; l < p; ++l) a[1 + l].add(w * z[l]);
    if (second)
      for (arma::uword l = 0; l < p; ++l)
        for (arma::uword m = 0; m < p; ++m) a[1 + p + l * p + m].add(w * z[l] * z[m]);
  };
  long top = 0;  // the dead in the running sums: 0 .. top - 1
  const double tlast = d.T ? in.times[d.T - 1] : -INFINITY;
  while (top < static_cast<long>(nd) && in.stop[d.dead[top]] < tlast) add(top++, 1.0);
  SweepOpts o;
  o.second = second;
  o.shift = shift;
  TimeSums all;
  std::vector<double> tot(q);
  rows_sweep(in, beta, o, [&](arma::uword k, const TimeSums& s) {
    const double t = in.times[k];
    while (top > 0 && in.stop[d.dead[top - 1]] >= t) add(--top, -1.0);
    std::fill(tot.begin(), tot.end(), 0.0);
    const double f = std::exp(M - s.shift);
    for (arma::uword c = 0; c < C; ++c) {
      const double g = d.Gt(k, c) * f;
      if (g == 0) continue;
      const NSum* a = &run[q * c];
      for (arma::uword l = 0; l < q; ++l) tot[l] += g * a[l].value();
    }
    all = s;
    all.S0 += tot[0];
    for (arma::uword l = 0; l < p; ++l) all.S1[l] += tot[1 + l];
    if (second)
      for (arma::uword l = 0; l < p; ++l)
        for (arma::uword m = 0; m < p; ++m) all.S2(m, l) += tot[1 + p + l * p + m];
    visit(k, all);
  });
}

Terms mean_terms(const MeanData& d, const arma::vec& beta) {
  Terms acc(d.p);
  mean_sweep(d, beta, true, true, [&](arma::uword, const TimeSums& s) { add_time_terms(s, false, 1.0, acc); });
  return acc;
}

}  // namespace

// The proportional means fit with censoring weights, its robust variance
// and the baseline mean with its robust variance at `se_times`.
//   rows: prepared rows (rows_data; one stratum, no weights, no offset);
//   death: 0/1 per row; cstrat: censoring stratum codes 1..C per row;
//   beta0: start (p); maxit, tol: Newton settings (checked in R); fit:
//   FALSE takes beta0 as the estimate (no iteration); se_times: sorted
//   finite times.  Not checked here: that deaths are on last rows.
// Returns list(newton (newton_list; NULL without fit), coefficients,
//   information, var (robust, with the censoring term), var_naive (without
//   it), time, mean (mu0 at the event times), se_times, se (mu0 there),
//   se_mean (mu0 at se_times), cov_beta (length(se_times) x p: sum_i
//   phi_i(t) beta_i), psi (K x p,
//   the subjects' terms before I^-1), n_events, n_deaths, n_censored).
// [[Rcpp::export(rng = false)]]
Rcpp::List mean_fit_cpp(const Rcpp::List& rows, const Rcpp::NumericVector& death,
                        const Rcpp::IntegerVector& cstrat, const arma::vec& beta0, int maxit,
                        double tol, bool fit, const Rcpp::NumericVector& se_times) {
  const RowsInput in(rows);
  if (beta0.n_elem != in.p) arg_error("mean_fit: the start must have one element per covariate");
  if (in.has_w || in.has_off) arg_error("mean_fit: rows with weights or offsets are not supported");
  const Rcpp::IntegerVector cluster = rows["cluster"];
  const Rcpp::CharacterVector labels = rows["cluster_labels"];
  MeanData d{in};
  mean_data(d, death, cstrat, cluster, labels.size());
  const arma::uword p = d.p, T = d.T, C = d.C, K = d.K;
  for (R_xlen_t m = 0; m < se_times.size(); ++m)
    if (!std::isfinite(se_times[m]) || (m > 0 && se_times[m] < se_times[m - 1]))
      arg_error("mean_fit: the times must be finite and sorted");

  arma::vec beta = beta0;
  arma::mat Iinv(p, p, arma::fill::zeros), info(p, p, arma::fill::zeros);
  Rcpp::List nwl;
  if (fit) {
    Newton nw(beta0, maxit, tol);
    while (!nw.done()) {
      nw.feed(mean_terms(d, nw.next()));
      poll_interrupt();
    }
    nwl = newton_list(nw);
    beta = nw.beta;
    Iinv = nw.inverse;
    info = nw.terms.info;
  } else {
    const Terms t = mean_terms(d, beta);
    info = t.info;
    Iinv = info_solve(t.info, t.score, newton_chol_tol(), &t.ref).inverse;
  }

  // sums at the estimate, natural scale: S0, E = S1 / S0, dL = d / S0
  arma::vec S0(T, arma::fill::zeros), dL(T, arma::fill::zeros);
  arma::mat E(p, T, arma::fill::zeros);
  mean_sweep(d, beta, false, false, [&](arma::uword k, const TimeSums& s) {
    S0[k] = s.S0;
    E.col(k) = s.S1 / s.S0;
    dL[k] = s.d / s.S0;
  });
  // running sums over the event times (inclusive): L, E L, L / S0, and per
  // censoring stratum G L, G E L, G L / S0
  arma::vec L(T), LS(T);
  arma::mat EL(p, T), GL(T, C), GS(T, C);
  arma::cube GEL(p, T, C);
  {
    double l = 0, ls = 0;
    arma::vec el(p, arma::fill::zeros);
    arma::vec gl(C, arma::fill::zeros), gs(C, arma::fill::zeros);
    arma::mat gel(p, C, arma::fill::zeros);
    for (arma::uword k = 0; k < T; ++k) {
      l += dL[k];
      ls += dL[k] / S0[k];
      el += E.col(k) * dL[k];
      L[k] = l;
      LS[k] = ls;
      EL.col(k) = el;
      for (arma::uword c = 0; c < C; ++c) {
        const double g = d.Gt(k, c);
        gl[c] += g * dL[k];
        gs[c] += g * dL[k] / S0[k];
        gel.col(c) += g * dL[k] * E.col(k);
        GL(k, c) = gl[c];
        GS(k, c) = gs[c];
        GEL.slice(c).col(k) = gel.col(c);
      }
    }
  }
  auto at = [](const auto& v, long k) { return k < 0 ? 0.0 : v[k]; };
  const long Tl = static_cast<long>(T) - 1;

  // censoring pieces per stratum at each censoring time u: q(u) (p), R(u),
  // K(u), and the running sums over censoring times of q dC / Yc^2,
  // R dC / Yc^2 and R K dC / Yc^2
  const arma::uword nd = d.dead.size();
  std::vector<double> deta(nd);
  arma::mat dz(p, nd);
  for (arma::uword j = 0; j < nd; ++j) {
    d.zrow(d.dead[j], dz.colptr(j));
    deta[j] = std::exp(arma::dot(dz.col(j), beta)) / d.dead_G[j];
  }
  std::vector<arma::mat> Q(C), Qc(C);
  std::vector<std::vector<double>> Rm(C), Km(C), A1(C), A2(C);
  {
    std::vector<arma::uword> pos(C, 0);
    std::vector<std::vector<int>> by_c(C);
    for (arma::uword j = 0; j < nd; ++j) by_c[d.cs[d.dead[j]]].push_back(static_cast<int>(j));
    for (arma::uword c = 0; c < C; ++c) {
      const std::vector<double>& t = d.ct[c];
      const std::size_t M = t.size();
      Q[c].zeros(p, M);
      Qc[c].zeros(p, M);
      Rm[c].assign(M, 0.0);
      Km[c].assign(M, 0.0);
      A1[c].assign(M, 0.0);
      A2[c].assign(M, 0.0);
      arma::vec xos(p, arma::fill::zeros), qc(p, arma::fill::zeros);
      double R = 0, a1 = 0, a2 = 0;
      std::size_t j = 0;
      const arma::vec GELend = T ? arma::vec(GEL.slice(c).col(T - 1)) : arma::vec(p, arma::fill::zeros);
      const double GLend = T ? GL(T - 1, c) : 0.0;
      for (std::size_t m = 0; m < M; ++m) {
        while (j < by_c[c].size() && in.stop[d.dead[by_c[c][j]]] <= t[m]) {
          const int jj = by_c[c][j++];
          R += deta[jj];
          xos += deta[jj] * dz.col(jj);
        }
        const long ku = last_le(in.times, t[m]);
        const double H = GLend - (ku < 0 ? 0.0 : GL(ku, c));
        const arma::vec EH = GELend - (ku < 0 ? arma::vec(p, arma::fill::zeros) : arma::vec(GEL.slice(c).col(ku)));
        Q[c].col(m) = xos * H - R * EH;
        Rm[c][m] = R;
        Km[c][m] = ku < 0 ? 0.0 : GS(ku, c);
        const double y2 = d.cD[c][m] / (d.cY[c][m] * d.cY[c][m]);
        qc += Q[c].col(m) * y2;
        Qc[c].col(m) = qc;
        a1 += R * y2;
        a2 += R * Km[c][m] * y2;
        A1[c][m] = a1;
        A2[c][m] = a2;
      }
    }
  }

  // the subjects' terms psi_i (with and without the censoring part)
  arma::mat psi(p, K, arma::fill::zeros), psi0(p, K, arma::fill::zeros);
  std::vector<long> lo(d.n), hi(d.n), clo(d.n), chi(d.n);
  std::vector<double> rrow(d.n);
  std::vector<long> dead_at(d.n, -1);  // row -> position among the dead
  for (arma::uword j = 0; j < nd; ++j) dead_at[d.dead[j]] = static_cast<long>(j);
  arma::vec z(p);
  for (arma::uword i = 0; i < d.n; ++i) {
    if ((i & 4095) == 0) poll_interrupt();
    d.zrow(i, z.memptr());
    const double e = std::exp(arma::dot(z, beta));
    rrow[i] = e;
    lo[i] = last_le(in.times, in.start[i]) + 1;
    hi[i] = last_le(in.times, in.stop[i]);
    const std::vector<double>& t = d.ct[d.cs[i]];
    clo[i] = last_le(t, in.start[i]) + 1;
    chi[i] = last_le(t, in.stop[i]);
    arma::vec u(p, arma::fill::zeros);
    if (lo[i] <= hi[i]) {
      const double dl = L[hi[i]] - at(L, lo[i] - 1);
      arma::vec del = EL.col(hi[i]);
      if (lo[i] > 0) del -= EL.col(lo[i] - 1);
      u -= e * (z * dl - del);
      if (in.event[i] > 0 && in.times[hi[i]] == in.stop[i]) u += in.event[i] * (z - E.col(hi[i]));
    }
    if (dead_at[i] >= 0 && hi[i] < Tl) {
      const arma::uword c = d.cs[i];
      const double gl = GL(Tl, c) - (hi[i] < 0 ? 0.0 : GL(hi[i], c));
      arma::vec gel = GEL.slice(c).col(Tl);
      if (hi[i] >= 0) gel -= GEL.slice(c).col(hi[i]);
      u -= e / d.dead_G[dead_at[i]] * (z * gl - gel);
    }
    psi0.col(d.sub[i]) += u;
    // censoring part: minus the compensator over the row
    const arma::uword c = d.cs[i];
    if (clo[i] <= chi[i]) {
      arma::vec qq = Qc[c].col(chi[i]);
      if (clo[i] > 0) qq -= Qc[c].col(clo[i] - 1);
      psi.col(d.sub[i]) -= qq;
    }
  }
  for (arma::uword k = 0; k < K; ++k) {
    const int i = d.cens_row[k];
    if (i < 0) continue;
    const arma::uword c = d.cs[i];
    const long m = chi[i];
    psi.col(k) += Q[c].col(m) / d.cY[c][m];
  }
  psi += psi0;
  const arma::mat bi = Iinv * psi, bi0 = Iinv * psi0;  // p x K
  const arma::mat V = bi * bi.t(), V0 = bi0 * bi0.t();

  // baseline mean at x = 0 and its influence at se_times
  double cb = 0;
  for (arma::uword l = 0; l < p; ++l) cb += in.center[l] * beta[l];
  const double ecb = std::exp(-cb);
  arma::vec mu0 = L * ecb;
  const arma::uword Mt = se_times.size();
  std::vector<long> kt(Mt);
  std::vector<std::vector<long>> mt(C, std::vector<long>(Mt));
  arma::mat H0(p, Mt, arma::fill::zeros);
  arma::vec center(p);
  for (arma::uword l = 0; l < p; ++l) center[l] = in.center[l];
  for (arma::uword m = 0; m < Mt; ++m) {
    kt[m] = last_le(in.times, se_times[m]);
    for (arma::uword c = 0; c < C; ++c) mt[c][m] = last_le(d.ct[c], se_times[m]);
    if (kt[m] >= 0) H0.col(m) = ecb * (EL.col(kt[m]) + center * L[kt[m]]);
  }
  arma::vec var_mu(Mt, arma::fill::zeros);
  arma::mat cov_b(p, Mt, arma::fill::zeros);
  std::vector<double> phi(Mt);
  for (arma::uword k = 0; k < K; ++k) {
    if ((k & 1023) == 0) poll_interrupt();
    std::fill(phi.begin(), phi.end(), 0.0);
    for (int qq = d.sub_rows[k]; qq < d.sub_rows[k + 1]; ++qq) {
      const int i = d.by_sub[qq];
      const arma::uword c = d.cs[i];
      const double e = rrow[i];
      const bool ev = in.event[i] > 0 && hi[i] >= 0 && in.times[hi[i]] == in.stop[i];
      const long dj = dead_at[i];
      for (arma::uword m = 0; m < Mt; ++m) {
        const long km = kt[m];
        double a = 0;
        // int_0^t dM_i / S0 over the row while alive
        const long kk = std::min(hi[i], km);
        if (lo[i] <= kk) a -= e * (LS[kk] - at(LS, lo[i] - 1));
        if (ev && hi[i] <= km) a += in.event[i] / S0[hi[i]];
        // after death: the weighted compensator
        if (dj >= 0 && km > hi[i]) a -= e / d.dead_G[dj] * (GS(km, c) - (hi[i] < 0 ? 0.0 : GS(hi[i], c)));
        // censoring: compensator over the row
        const long mm = std::min(chi[i], mt[c][m]);
        if (clo[i] <= mm) {
          const double Kt = km < 0 ? 0.0 : GS(km, c);
          a -= Kt * (A1[c][mm] - at(A1[c], clo[i] - 1)) - (A2[c][mm] - at(A2[c], clo[i] - 1));
        }
        phi[m] += a;
      }
    }
    const int ic = d.cens_row[k];
    if (ic >= 0) {
      const arma::uword c = d.cs[ic];
      const long mc = chi[ic];
      for (arma::uword m = 0; m < Mt; ++m)
        if (mc <= mt[c][m]) {
          const double Kt = kt[m] < 0 ? 0.0 : GS(kt[m], c);
          phi[m] += Rm[c][mc] * (Kt - Km[c][mc]) / d.cY[c][mc];
        }
    }
    for (arma::uword m = 0; m < Mt; ++m) {
      const double f = ecb * phi[m] - arma::dot(H0.col(m), bi.col(k));
      var_mu[m] += f * f;
      cov_b.col(m) += f * bi.col(k);
    }
  }
  arma::vec se_mu = arma::sqrt(var_mu);
  Rcpp::NumericVector se_mean(Mt);
  for (arma::uword m = 0; m < Mt; ++m) se_mean[m] = kt[m] < 0 ? 0.0 : mu0[kt[m]];
  int ncens = 0;
  double sev = 0;
  for (arma::uword i = 0; i < d.n; ++i) sev += in.event[i];
  for (arma::uword k = 0; k < K; ++k) ncens += d.cens_row[k] >= 0;
  return Rcpp::List::create(
      Rcpp::Named("newton") = fit ? static_cast<SEXP>(nwl) : R_NilValue,
      Rcpp::Named("coefficients") = Rcpp::NumericVector(beta.begin(), beta.end()),
      Rcpp::Named("information") = info, Rcpp::Named("var") = V, Rcpp::Named("var_naive") = V0,
      Rcpp::Named("time") = Rcpp::NumericVector(in.times.begin(), in.times.end()),
      Rcpp::Named("mean") = Rcpp::NumericVector(mu0.begin(), mu0.end()),
      Rcpp::Named("se_times") = se_times,
      Rcpp::Named("se_mean") = se_mean,
      Rcpp::Named("se") = Rcpp::NumericVector(se_mu.begin(), se_mu.end()),
      Rcpp::Named("cov_beta") = arma::mat(cov_b.t()), Rcpp::Named("psi") = arma::mat(psi.t()),
      Rcpp::Named("n_events") = sev, Rcpp::Named("n_deaths") = static_cast<int>(nd),
      Rcpp::Named("n_censored") = ncens);
}

// Expected number of events by time t for covariates x, exp(x' b) mu0(t),
// and its standard error by the delta method:
//   Var = exp(2 x' b) {Var mu0(t) + 2 mu0(t) x' C(t) + mu0(t)^2 x' V x},
// C(t) = Cov(beta, mu0(t)).
//   mu0, se: baseline mean and its standard error at M times; cov_beta: M x
//   p (C(t) by row); V: p x p; beta: p; newx: q x p.
// Returns list(mean, std_err), q x M matrices.
// [[Rcpp::export(rng = false)]]
Rcpp::List mean_predict_cpp(const arma::vec& mu0, const arma::vec& se, const arma::mat& cov_beta,
                            const arma::mat& V, const arma::vec& beta, const arma::mat& newx) {
  const arma::uword M = mu0.n_elem, p = beta.n_elem, q = newx.n_rows;
  if (se.n_elem != M || cov_beta.n_rows != M || cov_beta.n_cols != p || V.n_rows != p ||
      V.n_cols != p || newx.n_cols != p)
    arg_error("mean_predict: the shapes of the baseline, variances and covariates do not agree");
  arma::mat mean(q, M), sd(q, M);
  for (arma::uword j = 0; j < q; ++j) {
    const arma::rowvec x = newx.row(j);
    const double r = std::exp(arma::dot(x, beta));
    const double xvx = arma::as_scalar(x * V * x.t());
    for (arma::uword m = 0; m < M; ++m) {
      const double xc = arma::dot(x, cov_beta.row(m));
      const double v = se[m] * se[m] + 2 * mu0[m] * xc + mu0[m] * mu0[m] * xvx;
      mean(j, m) = r * mu0[m];
      sd(j, m) = r * std::sqrt(std::max(v, 0.0));
    }
  }
  return Rcpp::List::create(Rcpp::Named("mean") = mean, Rcpp::Named("std_err") = sd);
}
