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

// Builds MeanData without the censoring tables.  death: 0/1 per row
// (checked in R: at most one per subject, on its last row); cstrat: codes
// 1..C per row (C: the number of censoring strata, 0 = the largest code);
// subjects are the rows list's cluster codes 1..K.
void mean_data(MeanData& d, const Rcpp::NumericVector& death, const Rcpp::IntegerVector& cstrat,
               const Rcpp::IntegerVector& cluster, int K, int C = 0) {
  const RowsInput& in = d.in;
  d.n = in.n;
  d.p = in.p;
  d.T = in.T;
  if (static_cast<arma::uword>(death.size()) != d.n || static_cast<arma::uword>(cstrat.size()) != d.n ||
      static_cast<arma::uword>(cluster.size()) != d.n)
    arg_error("mean_fit: death, censoring strata and subjects must have one value per row");
  if (in.S != 1) arg_error("mean_fit: the rows must have one stratum");
  if (K < 1 || static_cast<arma::uword>(K) > d.n) arg_error("mean_fit: the subject count must be 1 to the rows");
  int cmax = 0;
  d.cs.resize(d.n);
  d.sub.resize(d.n);
  for (arma::uword i = 0; i < d.n; ++i) {
    if (cstrat[i] == NA_INTEGER || cstrat[i] < 1 || cluster[i] == NA_INTEGER || cluster[i] < 1 ||
        cluster[i] > K || (C > 0 && cstrat[i] > C))
      arg_error("mean_fit: censoring strata and subjects must be codes 1, 2, ...");
    cmax = std::max(cmax, cstrat[i]);
    d.cs[i] = cstrat[i] - 1;
    d.sub[i] = cluster[i] - 1;
  }
  if (C == 0) C = cmax;
  if (static_cast<arma::uword>(cmax) > d.n) arg_error("mean_fit: more censoring strata than rows");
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
  for (arma::uword i = 0; i < d.n; ++i)
    if (death[i] != 0) d.dead.push_back(static_cast<int>(i));
  std::sort(d.dead.begin(), d.dead.end(), [&](int a, int b) { return in.stop[a] < in.stop[b]; });
}

// The censoring times of the data per stratum (sorted, distinct) into d.ct.
void own_cens_times(MeanData& d) {
  d.ct.assign(d.C, {});
  for (arma::uword k = 0; k < d.K; ++k)
    if (d.cens_row[k] >= 0) d.ct[d.cs[d.cens_row[k]]].push_back(d.in.stop[d.cens_row[k]]);
  for (auto& t : d.ct) {
    std::sort(t.begin(), t.end());
    t.erase(std::unique(t.begin(), t.end()), t.end());
  }
}

// The data's censoring counts dC and rows at risk Yc (start < u <= stop) at
// the censoring times d.ct (which hold every censoring time of the data),
// into d.cD, d.cY; they add up over any split of the subjects.
void cens_counts(MeanData& d) {
  const RowsInput& in = d.in;
  d.cD.assign(d.C, {});
  d.cY.assign(d.C, {});
  for (arma::uword c = 0; c < d.C; ++c) {
    d.cD[c].assign(d.ct[c].size(), 0.0);
    d.cY[c].assign(d.ct[c].size() + 1, 0.0);
  }
  for (arma::uword k = 0; k < d.K; ++k) {
    const int i = d.cens_row[k];
    if (i < 0) continue;
    const long m = last_le(d.ct[d.cs[i]], in.stop[i]);
    if (m < 0 || d.ct[d.cs[i]][m] != in.stop[i]) arg_error("mean_fit: a censoring time is not on the censoring axis");
    d.cD[d.cs[i]][m] += 1;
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
  for (arma::uword c = 0; c < d.C; ++c) {
    double y = 0;
    for (std::size_t m = 0; m < d.ct[c].size(); ++m) {
      y += d.cY[c][m];
      d.cY[c][m] = y;
    }
    d.cY[c].resize(d.ct[c].size());
  }
}

// The Kaplan-Meier estimate of censoring from the (added-up) counts d.cD,
// d.cY, G_c(u) = prod_{v <= u} (1 - dC / Yc), and the weights it gives:
// G_c(D-) of each death and G_c(t-) at the event times.
void cens_weights(MeanData& d) {
  const RowsInput& in = d.in;
  d.cG.assign(d.C, {});
  for (arma::uword c = 0; c < d.C; ++c) {
    double G = 1;
    d.cG[c].assign(d.ct[c].size(), 1.0);
    for (std::size_t m = 0; m < d.ct[c].size(); ++m) {
      if (d.cD[c][m] > 0) G *= 1 - d.cD[c][m] / d.cY[c][m];
      d.cG[c][m] = G;
    }
  }
  d.dead_G.resize(d.dead.size());
  for (std::size_t j = 0; j < d.dead.size(); ++j) {
    const int i = d.dead[j];
    d.dead_G[j] = d.G_before(d.cs[i], in.stop[i]);
    if (!(d.dead_G[j] > 0)) arg_error("mean_fit: a death after every subject of its censoring stratum was censored");
  }
  // the event-time tables per censoring stratum: G, and at the estimate G L,
  // G L / S0 and G E L (p)
  check_request_size("mean_fit", "cens_strata", d.C, "tables of event times by censoring strata",
                     8.0 * d.T * d.C * (d.p + 3));
  d.Gt.set_size(d.T, d.C);
  for (arma::uword k = 0; k < d.T; ++k)
    for (arma::uword c = 0; c < d.C; ++c) d.Gt(k, c) = d.G_before(c, in.times[k]);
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


// The sums over the dead of each censoring stratum up to each of its
// censoring times u: R(u) = sum_{D_j <= u} exp(z_j' b) / G_c(D_j-) and
// X(u) = the same sum of exp(z_j' b) z_j / G_c(D_j-), per stratum (M_c and
// p x M_c).  They add up over any split of the subjects.
struct DeadSums {
  std::vector<std::vector<double>> R;
  std::vector<arma::mat> X;
};

DeadSums dead_sums(const MeanData& d, const arma::vec& beta) {
  const arma::uword p = d.p, C = d.C, nd = d.dead.size();
  DeadSums out;
  out.R.assign(C, {});
  out.X.assign(C, arma::mat());
  std::vector<std::vector<int>> by_c(C);
  for (arma::uword j = 0; j < nd; ++j) by_c[d.cs[d.dead[j]]].push_back(static_cast<int>(j));
  arma::vec z(p);
  for (arma::uword c = 0; c < C; ++c) {
    const std::vector<double>& t = d.ct[c];
    out.R[c].assign(t.size(), 0.0);
    out.X[c].zeros(p, t.size());
    double R = 0;
    arma::vec xos(p, arma::fill::zeros);
    std::size_t j = 0;
    for (std::size_t m = 0; m < t.size(); ++m) {
      while (j < by_c[c].size() && d.in.stop[d.dead[by_c[c][j]]] <= t[m]) {
        const int jj = by_c[c][j++];
        d.zrow(d.dead[jj], z.memptr());
        const double e = std::exp(arma::dot(z, beta)) / d.dead_G[jj];
        R += e;
        xos += e * z;
      }
      out.R[c][m] = R;
      out.X[c].col(m) = xos;
    }
  }
  return out;
}

// The variance pieces of the subjects of `d` at the estimate b, from the
// (added-up) sums at b: S0 (T), S1 (T x p), dN (T), the dead sums, and
// I^-1 (p x p).  PP, PP0: sums over the subjects of psi_i psi_i' with and
// without the censoring term; var_mu, cov_b: sums of phi_i(t)^2 and
// phi_i(t) beta_i at se_times (M); psi (p x K) the subjects' terms; mu0 the
// baseline mean at the event times and se_mean at se_times (the same for
// any split of the subjects).  The shapes are the callers' to check.
struct MeanParts {
  arma::mat PP, PP0, cov_b, psi;
  arma::vec var_mu, mu0, se_mean;
};

MeanParts mean_parts(const MeanData& d, const arma::vec& beta, const arma::vec& S0, const arma::mat& S1,
                     const arma::vec& dN, const DeadSums& ds, const arma::mat& Iinv,
                     const Rcpp::NumericVector& se_times) {
  const RowsInput& in = d.in;
  const arma::uword p = d.p, T = d.T, C = d.C, K = d.K;
  // E = S1 / S0, dL = dN / S0
  arma::vec dL(T, arma::fill::zeros);
  arma::mat E(p, T, arma::fill::zeros);
  for (arma::uword k = 0; k < T; ++k) {
    E.col(k) = S1.row(k).t() / S0[k];
    dL[k] = dN[k] / S0[k];
  }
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
  std::vector<arma::mat> Q(C), Qc(C);
  std::vector<std::vector<double>> Km(C), A1(C), A2(C);
  for (arma::uword c = 0; c < C; ++c) {
    const std::vector<double>& t = d.ct[c];
    const std::size_t M = t.size();
    Q[c].zeros(p, M);
    Qc[c].zeros(p, M);
    Km[c].assign(M, 0.0);
    A1[c].assign(M, 0.0);
    A2[c].assign(M, 0.0);
    arma::vec qc(p, arma::fill::zeros);
    double a1 = 0, a2 = 0;
    const arma::vec GELend = T ? arma::vec(GEL.slice(c).col(T - 1)) : arma::vec(p, arma::fill::zeros);
    const double GLend = T ? GL(T - 1, c) : 0.0;
    for (std::size_t m = 0; m < M; ++m) {
      const double R = ds.R[c][m];
      const long ku = last_le(in.times, t[m]);
      const double H = GLend - (ku < 0 ? 0.0 : GL(ku, c));
      const arma::vec EH = GELend - (ku < 0 ? arma::vec(p, arma::fill::zeros) : arma::vec(GEL.slice(c).col(ku)));
      Q[c].col(m) = ds.X[c].col(m) * H - R * EH;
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

  // the subjects' terms psi_i (with and without the censoring part)
  const arma::uword nd = d.dead.size();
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
  MeanParts out;
  out.PP = psi * psi.t();
  out.PP0 = psi0 * psi0.t();
  const arma::mat bi = Iinv * psi;  // p x K

  // baseline mean at x = 0 and its influence at se_times
  double cb = 0;
  for (arma::uword l = 0; l < p; ++l) cb += in.center[l] * beta[l];
  const double ecb = std::exp(-cb);
  out.mu0 = L * ecb;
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
  out.var_mu.zeros(Mt);
  out.cov_b.zeros(p, Mt);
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
          phi[m] += ds.R[c][mc] * (Kt - Km[c][mc]) / d.cY[c][mc];
        }
    }
    for (arma::uword m = 0; m < Mt; ++m) {
      const double f = ecb * phi[m] - arma::dot(H0.col(m), bi.col(k));
      out.var_mu[m] += f * f;
      out.cov_b.col(m) += f * bi.col(k);
    }
  }
  out.se_mean.zeros(Mt);
  for (arma::uword m = 0; m < Mt; ++m) out.se_mean[m] = kt[m] < 0 ? 0.0 : out.mu0[kt[m]];
  out.psi = std::move(psi);
  return out;
}

// Counts of the data: events, deaths, censored subjects.
Rcpp::List mean_counts(const MeanData& d) {
  int ncens = 0;
  double sev = 0;
  for (arma::uword i = 0; i < d.n; ++i) sev += d.in.event[i];
  for (arma::uword k = 0; k < d.K; ++k) ncens += d.cens_row[k] >= 0;
  return Rcpp::List::create(Rcpp::Named("n_events") = sev,
                            Rcpp::Named("n_deaths") = static_cast<int>(d.dead.size()),
                            Rcpp::Named("n_censored") = ncens);
}

// The censoring axis and tables of a list(stratum (1..C), time, n_cens,
// n_risk), sorted by stratum and time, into d (ct, cD, cY; the counts
// only with `counts`).
void read_cens(MeanData& d, const Rcpp::List& cens, bool counts) {
  const Rcpp::IntegerVector s = cens["stratum"];
  const Rcpp::NumericVector t = cens["time"];
  if (t.size() != s.size()) arg_error("mean_fit: the censoring table's columns differ in length");
  d.ct.assign(d.C, {});
  d.cD.assign(d.C, {});
  d.cY.assign(d.C, {});
  Rcpp::NumericVector nc, nr;
  if (counts) {
    nc = cens["n_cens"];
    nr = cens["n_risk"];
    if (nc.size() != s.size() || nr.size() != s.size())
      arg_error("mean_fit: the censoring table's columns differ in length");
  }
  for (R_xlen_t m = 0; m < s.size(); ++m) {
    if (s[m] == NA_INTEGER || s[m] < 1 || static_cast<arma::uword>(s[m]) > d.C || !std::isfinite(t[m]))
      arg_error("mean_fit: the censoring table must have strata 1..C and finite times");
    std::vector<double>& ct = d.ct[s[m] - 1];
    if (!ct.empty() && !(t[m] > ct.back())) arg_error("mean_fit: the censoring times must be sorted within strata");
    ct.push_back(t[m]);
    if (counts) {
      d.cD[s[m] - 1].push_back(nc[m]);
      d.cY[s[m] - 1].push_back(nr[m]);
    }
  }
}

// The censoring tables of d as a list(stratum, time, n_cens, n_risk).
Rcpp::List cens_list(const MeanData& d) {
  std::vector<int> s;
  std::vector<double> t, nc, nr;
  for (arma::uword c = 0; c < d.C; ++c)
    for (std::size_t m = 0; m < d.ct[c].size(); ++m) {
      s.push_back(static_cast<int>(c) + 1);
      t.push_back(d.ct[c][m]);
      nc.push_back(d.cD[c][m]);
      nr.push_back(d.cY[c][m]);
    }
  return Rcpp::List::create(Rcpp::Named("stratum") = Rcpp::IntegerVector(s.begin(), s.end()),
                            Rcpp::Named("time") = Rcpp::NumericVector(t.begin(), t.end()),
                            Rcpp::Named("n_cens") = Rcpp::NumericVector(nc.begin(), nc.end()),
                            Rcpp::Named("n_risk") = Rcpp::NumericVector(nr.begin(), nr.end()));
}

// The dead sums as list(R (sum_c M_c), X (sum_c M_c x p)) in the order of
// cens_list(), and back.
Rcpp::List dead_list(const DeadSums& ds, arma::uword p) {
  arma::uword M = 0;
  for (const auto& r : ds.R) M += r.size();
  Rcpp::NumericVector R(M);
  arma::mat X(M, p);
  arma::uword at = 0;
  for (std::size_t c = 0; c < ds.R.size(); ++c)
    for (std::size_t m = 0; m < ds.R[c].size(); ++m, ++at) {
      R[at] = ds.R[c][m];
      X.row(at) = ds.X[c].col(m).t();
    }
  return Rcpp::List::create(Rcpp::Named("R") = R, Rcpp::Named("X") = X);
}

DeadSums read_dead(const MeanData& d, const Rcpp::List& dl) {
  const Rcpp::NumericVector R = dl["dead_R"];
  const arma::mat X = Rcpp::as<arma::mat>(dl["dead_X"]);
  arma::uword M = 0;
  for (const auto& t : d.ct) M += t.size();
  if (static_cast<arma::uword>(R.size()) != M || X.n_rows != M || X.n_cols != d.p)
    arg_error("mean_fit: the dead sums do not match the censoring axis");
  DeadSums ds;
  ds.R.assign(d.C, {});
  ds.X.assign(d.C, arma::mat());
  arma::uword at = 0;
  for (arma::uword c = 0; c < d.C; ++c) {
    ds.X[c].set_size(d.p, d.ct[c].size());
    for (std::size_t m = 0; m < d.ct[c].size(); ++m, ++at) {
      ds.R[c].push_back(R[at]);
      ds.X[c].col(m) = X.row(at).t();
    }
  }
  return ds;
}

// The per-event-time sums of a sweep at b on the natural scale (the layout
// of rows_sums_cpp), which add up over any split of the subjects.
SumsTable mean_table(const MeanData& d, const arma::vec& beta) {
  SumsTable out(d.T, d.p, false);
  mean_sweep(d, beta, true, false, [&](arma::uword k, const TimeSums& s) { out.store(k, s); });
  return out;
}

// The robust and naive variances and the baseline mean's standard errors
// from the (added-up) parts: I^-1 PP I^-1, I^-1 PP0 I^-1, sqrt(var_mu).
Rcpp::List mean_variances(const arma::mat& Iinv, const arma::mat& PP, const arma::mat& PP0,
                          const arma::vec& var_mu) {
  const arma::vec se = arma::sqrt(var_mu);
  return Rcpp::List::create(Rcpp::Named("var") = arma::mat(Iinv * PP * Iinv.t()),
                            Rcpp::Named("var_naive") = arma::mat(Iinv * PP0 * Iinv.t()),
                            Rcpp::Named("se") = Rcpp::NumericVector(se.begin(), se.end()));
}

// Refuses times that are not finite or not sorted.
void check_se_times(const Rcpp::NumericVector& se_times) {
  for (R_xlen_t m = 0; m < se_times.size(); ++m)
    if (!std::isfinite(se_times[m]) || (m > 0 && se_times[m] < se_times[m - 1]))
      arg_error("mean_fit: the times must be finite and sorted");
}

// MeanData of rows, death, cstrat with C censoring strata (0: from the
// data) and the rows' subjects.
void mean_setup(MeanData& d, const Rcpp::List& rows, const Rcpp::NumericVector& death,
                const Rcpp::IntegerVector& cstrat, int C) {
  if (C < 0) arg_error("mean_fit: the number of censoring strata must not be negative");
  if (d.in.has_w || d.in.has_off) arg_error("mean_fit: rows with weights or offsets are not supported");
  const Rcpp::IntegerVector cluster = rows["cluster"];
  const Rcpp::CharacterVector labels = rows["cluster_labels"];
  mean_data(d, death, cstrat, cluster, labels.size(), C);
}

}  // namespace

// A chunk's censoring counts: the rows at risk and the censored subjects
// at the censoring times of the data (axis NULL), or of all the chunks
// (axis: list(stratum, time) sorted by stratum and time).
//   rows: prepared rows; death: 0/1 per row; cstrat: codes 1..C per row.
// Returns list(stratum, time, n_cens, n_risk), additive over the chunks on
// a common axis.
// [[Rcpp::export(rng = false)]]
Rcpp::List mean_cens_cpp(const Rcpp::List& rows, const Rcpp::NumericVector& death,
                         const Rcpp::IntegerVector& cstrat, int C, Rcpp::Nullable<Rcpp::List> axis) {
  const RowsInput in(rows);
  if (C < 1) arg_error("mean_fit: the number of censoring strata must be positive");
  MeanData d{in};
  mean_setup(d, rows, death, cstrat, C);
  if (axis.isNull()) own_cens_times(d);
  else read_cens(d, Rcpp::List(axis.get()), false);
  cens_counts(d);
  return cens_list(d);
}

// A chunk's sums at b given the censoring tables of all the chunks (cens:
// list(stratum, time, n_cens, n_risk), totals): the per-event-time sums of
// the weighted risk sets (rows_sums_cpp layout) and the dead sums per
// censoring time (dead_R, dead_X in the order of cens), additive over the
// chunks.  rows on the event times of all the chunks and their centre.
// [[Rcpp::export(rng = false)]]
Rcpp::List mean_sums_cpp(const Rcpp::List& rows, const Rcpp::NumericVector& death,
                         const Rcpp::IntegerVector& cstrat, int C, const Rcpp::List& cens,
                         const arma::vec& beta) {
  const RowsInput in(rows);
  if (beta.n_elem != in.p) arg_error("mean_fit: beta must have one element per covariate");
  MeanData d{in};
  mean_setup(d, rows, death, cstrat, C);
  read_cens(d, cens, true);
  cens_weights(d);
  Rcpp::List out = mean_table(d, beta).list();
  const Rcpp::List dl = dead_list(dead_sums(d, beta), d.p);
  out["dead_R"] = dl["R"];
  out["dead_X"] = dl["X"];
  return out;
}

// A chunk's variance parts at the estimate b given the totals: cens as in
// mean_sums_cpp, sums (mean_sums_cpp's result added up over the chunks at
// b), Iinv the inverse information, se_times sorted.  Returns list(PP,
// PP0 (p x p), var_mu (M), cov_b (M x p), additive over the chunks; mean,
// se_mean (the baseline mean at the event times and at se_times, the same
// in every chunk); n_events, n_deaths, n_censored of the chunk).
// [[Rcpp::export(rng = false)]]
Rcpp::List mean_parts_cpp(const Rcpp::List& rows, const Rcpp::NumericVector& death,
                          const Rcpp::IntegerVector& cstrat, int C, const Rcpp::List& cens,
                          const arma::vec& beta, const Rcpp::List& sums, const arma::mat& Iinv,
                          const Rcpp::NumericVector& se_times) {
  const RowsInput in(rows);
  if (beta.n_elem != in.p || Iinv.n_rows != in.p || Iinv.n_cols != in.p)
    arg_error("mean_fit: beta and the inverse information must match the covariates");
  check_se_times(se_times);
  MeanData d{in};
  mean_setup(d, rows, death, cstrat, C);
  read_cens(d, cens, true);
  cens_weights(d);
  const SumsTable tab(sums, false);
  if (tab.N != d.T || tab.p != d.p) arg_error("mean_fit: the sums do not match the event times");
  const MeanParts mp = mean_parts(d, beta, tab.S0, tab.S1, tab.d, read_dead(d, sums), Iinv, se_times);
  Rcpp::List out = Rcpp::List::create(
      Rcpp::Named("PP") = mp.PP, Rcpp::Named("PP0") = mp.PP0,
      Rcpp::Named("var_mu") = Rcpp::NumericVector(mp.var_mu.begin(), mp.var_mu.end()),
      Rcpp::Named("cov_b") = arma::mat(mp.cov_b.t()),
      Rcpp::Named("mean") = Rcpp::NumericVector(mp.mu0.begin(), mp.mu0.end()),
      Rcpp::Named("se_mean") = Rcpp::NumericVector(mp.se_mean.begin(), mp.se_mean.end()));
  const Rcpp::List cn = mean_counts(d);
  out["n_events"] = cn["n_events"];
  out["n_deaths"] = cn["n_deaths"];
  out["n_censored"] = cn["n_censored"];
  return out;
}

// The variances of a fit in chunks from the added-up parts (mean_parts_cpp).
// [[Rcpp::export(rng = false)]]
Rcpp::List mean_variances_cpp(const arma::mat& Iinv, const arma::mat& PP, const arma::mat& PP0,
                              const arma::vec& var_mu) {
  if (PP.n_rows != Iinv.n_rows || PP0.n_rows != Iinv.n_rows)
    arg_error("mean_fit: the parts do not match the inverse information");
  return mean_variances(Iinv, PP, PP0, var_mu);
}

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
  MeanData d{in};
  mean_setup(d, rows, death, cstrat, 0);
  own_cens_times(d);
  cens_counts(d);
  cens_weights(d);
  const arma::uword p = d.p;
  check_se_times(se_times);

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
  const SumsTable tab = mean_table(d, beta);
  const MeanParts mp = mean_parts(d, beta, tab.S0, tab.S1, tab.d, dead_sums(d, beta), Iinv, se_times);
  const Rcpp::List v = mean_variances(Iinv, mp.PP, mp.PP0, mp.var_mu);
  const Rcpp::List cn = mean_counts(d);
  return Rcpp::List::create(
      Rcpp::Named("newton") = fit ? static_cast<SEXP>(nwl) : R_NilValue,
      Rcpp::Named("coefficients") = Rcpp::NumericVector(beta.begin(), beta.end()),
      Rcpp::Named("information") = info, Rcpp::Named("var") = v["var"],
      Rcpp::Named("var_naive") = v["var_naive"],
      Rcpp::Named("time") = Rcpp::NumericVector(in.times.begin(), in.times.end()),
      Rcpp::Named("mean") = Rcpp::NumericVector(mp.mu0.begin(), mp.mu0.end()),
      Rcpp::Named("se_times") = se_times,
      Rcpp::Named("se_mean") = Rcpp::NumericVector(mp.se_mean.begin(), mp.se_mean.end()),
      Rcpp::Named("se") = v["se"],
      Rcpp::Named("cov_beta") = arma::mat(mp.cov_b.t()), Rcpp::Named("psi") = arma::mat(mp.psi.t()),
      Rcpp::Named("n_events") = cn["n_events"], Rcpp::Named("n_deaths") = cn["n_deaths"],
      Rcpp::Named("n_censored") = cn["n_censored"]);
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
