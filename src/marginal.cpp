// The marginal mean number of recurrent events with death as a terminal
// event (Ghosh and Lin, 2000), its influence-function variance and the
// test of equal groups.
//
// Per group, at the distinct times t_k of recurrent events or deaths, with
// Y_k the subjects at risk (start < t_k <= stop), dN_k the recurrent events
// and dD_k the deaths:
//   S(t_k-) = prod_{j<k} (1 - dD_j / Y_j)            (Kaplan-Meier, deaths)
//   mu(t)   = sum_{t_k <= t} S(t_k-) dN_k / Y_k.
// Subject i's influence, dM^N_i = dN_i - Y_i dN / Y, dM^D_i likewise,
//   phi_i(t) = sum_{t_k <= t} S(t_k-) dM^N_ik / Y_k
//            - sum_{t_k <= t} {mu(t) - mu(t_k)} dM^D_ik / Y_k
//            = P_i(t) - mu(t) B_i(t),
//   P_i(t) = sum_{t_k <= t} {S(t_k-) dM^N_ik + mu(t_k) dM^D_ik} / Y_k,
//   B_i(t) = sum_{t_k <= t} dM^D_ik / Y_k,
// and V(t) = sum_i phi_i(t)^2 = sum P^2 - 2 mu sum P B + mu^2 sum B^2.
// The three sums over subjects are carried through time: at t_k only the
// subjects at risk change, by p_ik = u_ik / Y_k - gP_k and b_ik = dD_ik /
// Y_k - gB_k (u_ik = S(t_k-) dN_ik + mu(t_k) dD_ik, gP_k = sum_i u_ik /
// Y_k^2, gB_k = dD_k / Y_k^2), and between its own events a subject's P
// falls by gP at each time it is at risk, so that P_i(t_k-) = c_row -
// GP_k with GP the running sum of gP and c_row a constant of the row.  The
// sums over the rows at risk of c_row are running sums over time of the
// rows entering and leaving (a difference table), so that everything is
// O(rows + times) after the sort.
#include "mirvola.h"
#include <algorithm>
#include <numeric>

namespace {

// One group's rows (0-based row ids), the times and the curve.
struct MarginalGroup {
  std::vector<double> t, Y, dN, dD, Sm, mu, se;
  std::vector<double> intP, intB;  // per subject: integrated influence parts
  double M_tau = 0;                // integral of mu over [0, tau]
};

// Curve, variance and the integrated influence over [0, tau] (weight 1)
// of the rows `rows` of one group.  start, stop, event, death: row data
// (checked in R: start <= stop, whole counts, death 0/1 only on a
// subject's last row); sub: 0-based subject code per row, < nsub; intP and
// intB get the subject's integral of phi_i over [0, tau] in intP.
void marginal_group(const std::vector<int>& rows, const Rcpp::NumericVector& start,
                    const Rcpp::NumericVector& stop, const Rcpp::NumericVector& event,
                    const Rcpp::NumericVector& death, const Rcpp::IntegerVector& sub,
                    double tau, std::vector<double>& intQ, MarginalGroup& g) {
  std::vector<double>& t = g.t;
  for (int i : rows)
    if (event[i] > 0 || death[i] > 0) t.push_back(stop[i]);
  std::sort(t.begin(), t.end());
  t.erase(std::unique(t.begin(), t.end()), t.end());
  const std::size_t T = t.size();
  const std::size_t n = rows.size();
  std::vector<long> lo(n), hi(n);
  std::vector<double> dY(T + 1, 0.0);
  g.Y.assign(T, 0.0);
  g.dN.assign(T, 0.0);
  g.dD.assign(T, 0.0);
  for (std::size_t j = 0; j < n; ++j) {
    const int i = rows[j];
    lo[j] = std::upper_bound(t.begin(), t.end(), start[i]) - t.begin();
    hi[j] = static_cast<long>(std::upper_bound(t.begin(), t.end(), stop[i]) - t.begin()) - 1;
    if (lo[j] <= hi[j]) {
      dY[lo[j]] += 1;
      dY[hi[j] + 1] -= 1;
    }
    if (event[i] > 0 || death[i] > 0) {
      g.dN[hi[j]] += event[i];
      g.dD[hi[j]] += death[i];
    }
  }
  double y = 0;
  for (std::size_t k = 0; k < T; ++k) g.Y[k] = (y += dY[k]);
  // S(t_k-), mu(t_k), the compensator steps gP, gB and their running sums
  g.Sm.assign(T, 1.0);
  g.mu.assign(T, 0.0);
  std::vector<double> gP(T), gB(T), GP(T + 1, 0.0), GB(T + 1, 0.0);
  double S = 1, m = 0;
  for (std::size_t k = 0; k < T; ++k) {
    const double Y = g.Y[k];
    g.Sm[k] = S;
    m += S * g.dN[k] / Y;
    g.mu[k] = m;
    S *= 1 - g.dD[k] / Y;
    gP[k] = (g.Sm[k] * g.dN[k] + m * g.dD[k]) / (Y * Y);
    gB[k] = g.dD[k] / (Y * Y);
    GP[k + 1] = GP[k] + gP[k];
    GB[k + 1] = GB[k] + gB[k];
  }
  // weights of the integral over [0, tau] of P_i and mu B_i:
  // int P_i = sum_k p_ik (tau - t_k)+,  int mu B_i = sum_k b_ik {M(tau) - M(t_k)}+
  std::vector<double> wP(T, 0.0), wB(T, 0.0), HP(T + 1, 0.0), HB(T + 1, 0.0);
  {
    std::vector<double> M(T, 0.0);  // M(t_k) = int_0^{t_k} mu
    double acc = 0;
    for (std::size_t k = 0; k < T; ++k) {
      if (k > 0) acc += g.mu[k - 1] * (std::min(t[k], tau) - std::min(t[k - 1], tau));
      M[k] = acc;
    }
    if (T > 0) acc += g.mu[T - 1] * std::max(tau - t[T - 1], 0.0);
    g.M_tau = acc;
    for (std::size_t k = 0; k < T; ++k)
      if (t[k] <= tau) {
        wP[k] = tau - t[k];
        wB[k] = g.M_tau - M[k];
      }
    for (std::size_t k = 0; k < T; ++k) {
      HP[k + 1] = HP[k] + gP[k] * wP[k];
      HB[k + 1] = HB[k] + gB[k] * wB[k];
    }
  }
  // per row, in the order of subject and start: c_row for P and B, the
  // difference tables of their sums over the rows at risk, and the sums
  // over the event rows of each time
  std::vector<int> ord(n);
  std::iota(ord.begin(), ord.end(), 0);
  std::sort(ord.begin(), ord.end(), [&](int a, int b) {
    const int sa = sub[rows[a]], sb = sub[rows[b]];
    return sa < sb || (sa == sb && start[rows[a]] < start[rows[b]]);
  });
  std::vector<double> dcP(T + 1, 0.0), dcB(T + 1, 0.0);
  std::vector<double> EnP(T, 0.0), EdP(T, 0.0), EnB(T, 0.0), EdB(T, 0.0), Enn(T, 0.0),
      End(T, 0.0), Edd(T, 0.0);
  double P = 0, B = 0;
  for (std::size_t q = 0; q < n; ++q) {
    const int j = ord[q], i = rows[j];
    if (q == 0 || sub[rows[ord[q - 1]]] != sub[i]) P = B = 0;
    const double cP = P + GP[lo[j]], cB = B + GB[lo[j]];
    double& Q = intQ[sub[i]];
    if (lo[j] <= hi[j]) {
      dcP[lo[j]] += cP;
      dcP[hi[j] + 1] -= cP;
      dcB[lo[j]] += cB;
      dcB[hi[j] + 1] -= cB;
      Q -= (HP[hi[j] + 1] - HP[lo[j]]) - (HB[hi[j] + 1] - HB[lo[j]]);
    }
    P = cP - GP[hi[j] + 1];
    B = cB - GB[hi[j] + 1];
    if (event[i] > 0 || death[i] > 0) {
      const long k = hi[j];
      const double Pm = cP - GP[k], Bm = cB - GB[k], e = event[i], d = death[i];
      EnP[k] += e * Pm;
      EdP[k] += d * Pm;
      EnB[k] += e * Bm;
      EdB[k] += d * Bm;
      Enn[k] += e * e;
      End[k] += e * d;
      Edd[k] += d * d;
      const double u = g.Sm[k] * e + g.mu[k] * d;
      P += u / g.Y[k];
      B += d / g.Y[k];
      Q += u / g.Y[k] * wP[k] - d / g.Y[k] * wB[k];
    }
  }
  // the sums over subjects of P^2, P B, B^2 through time
  g.se.assign(T, 0.0);
  double sP = 0, sB = 0, P2 = 0, PB = 0, B2 = 0;
  for (std::size_t k = 0; k < T; ++k) {
    if ((k & 1023) == 0) poll_interrupt();
    const double Y = g.Y[k], Sk = g.Sm[k], mk = g.mu[k];
    sP += dcP[k];
    sB += dcB[k];
    const double SP = sP - Y * GP[k], SB = sB - Y * GB[k];  // sums of P(t_k-), B(t_k-) at risk
    const double su = Sk * g.dN[k] + mk * g.dD[k], sv = g.dD[k];
    const double suu = Sk * Sk * Enn[k] + 2 * Sk * mk * End[k] + mk * mk * Edd[k];
    const double suv = Sk * End[k] + mk * Edd[k];
    const double svv = Edd[k];
    const double Pu = Sk * EnP[k] + mk * EdP[k], Bu = Sk * EnB[k] + mk * EdB[k];
    // sums over the rows at risk of P p, B p, P b, B b, p p, p b, b b
    const double Pp = Pu / Y - gP[k] * SP, Bp = Bu / Y - gP[k] * SB;
    const double Pb = EdP[k] / Y - gB[k] * SP, Bb = EdB[k] / Y - gB[k] * SB;
    const double pp = suu / (Y * Y) - 2 * gP[k] * su / Y + Y * gP[k] * gP[k];
    const double pb = suv / (Y * Y) - gP[k] * sv / Y - gB[k] * su / Y + Y * gP[k] * gB[k];
    const double bb = svv / (Y * Y) - 2 * gB[k] * sv / Y + Y * gB[k] * gB[k];
    P2 += 2 * Pp + pp;
    PB += Pb + Bp + pb;
    B2 += 2 * Bb + bb;
    g.se[k] = std::sqrt(std::max(P2 - 2 * mk * PB + mk * mk * B2, 0.0));
  }
}

}  // namespace

// Ghosh-Lin marginal mean of each group and the test of equal groups.
//   start, stop, event, death: n rows (validated in R: start <= stop, whole
//   event counts, death 0/1 on a subject's last row only); sub: subject
//   code 1..nsub per row; group: group code 1..G per row (a subject in one
//   group).  The test compares the integrals over [0, tau] of the groups'
//   curves (weight 1), tau the smallest of the groups' last stop times:
//   Q_g = int_0^tau mu_g, D = (Q_g - Q_1)_{g >= 2}, Var D from the
//   subjects' integrated influence (groups independent); statistic D'
//   Var(D)^- D on (G - 1) df (generalised inverse: df its rank).
// Returns list(group, time, n_risk, n_event, n_death, surv (S(t-)), mcf,
//   std_err, tau, integral (G), statistic, df).
// [[Rcpp::export]]
Rcpp::List marginal_mean_cpp(const Rcpp::NumericVector& start, const Rcpp::NumericVector& stop,
                             const Rcpp::NumericVector& event, const Rcpp::NumericVector& death,
                             const Rcpp::IntegerVector& sub, const Rcpp::IntegerVector& group) {
  const R_xlen_t n = stop.size();
  if (start.size() != n || event.size() != n || death.size() != n || sub.size() != n ||
      group.size() != n)
    arg_error("marginal mean: start, stop, event, death, sub and group must have one value per row");
  int nsub = 0, G = 0;
  for (R_xlen_t i = 0; i < n; ++i) {
    if (sub[i] < 1 || group[i] < 1 || sub[i] == NA_INTEGER || group[i] == NA_INTEGER)
      arg_error("marginal mean: subject and group codes must be 1, 2, ...");
    nsub = std::max(nsub, sub[i]);
    G = std::max(G, group[i]);
  }
  if (nsub > n || G > n) arg_error("marginal mean: more subject or group codes than rows");
  Rcpp::IntegerVector sub0 = Rcpp::clone(sub);
  for (R_xlen_t i = 0; i < n; ++i) sub0[i] -= 1;
  std::vector<std::vector<int>> rows(G);
  for (R_xlen_t i = 0; i < n; ++i) rows[group[i] - 1].push_back(static_cast<int>(i));
  double tau = INFINITY;
  for (int g = 0; g < G; ++g) {
    double last = -INFINITY;
    for (int i : rows[g]) last = std::max(last, static_cast<double>(stop[i]));
    if (!rows[g].empty()) tau = std::min(tau, last);
  }
  std::vector<double> intQ(nsub, 0.0);
  std::vector<MarginalGroup> res(G);
  std::size_t total = 0;
  for (int g = 0; g < G; ++g) {
    marginal_group(rows[g], start, stop, event, death, sub0, tau, intQ, res[g]);
    total += res[g].t.size();
  }
  Rcpp::IntegerVector gr(total);
  Rcpp::NumericVector tt(total), Y(total), dN(total), dD(total), Sm(total), mu(total), se(total);
  std::size_t at = 0;
  for (int g = 0; g < G; ++g)
    for (std::size_t k = 0; k < res[g].t.size(); ++k, ++at) {
      gr[at] = g + 1;
      tt[at] = res[g].t[k];
      Y[at] = res[g].Y[k];
      dN[at] = res[g].dN[k];
      dD[at] = res[g].dD[k];
      Sm[at] = res[g].Sm[k];
      mu[at] = res[g].mu[k];
      se[at] = res[g].se[k];
    }
  // the test: variance of each group's integral from its subjects
  Rcpp::NumericVector integral(G);
  arma::vec V(G, arma::fill::zeros);
  std::vector<int> gsub(nsub, 0);
  for (R_xlen_t i = 0; i < n; ++i) gsub[sub0[i]] = group[i] - 1;
  for (int s = 0; s < nsub; ++s) V[gsub[s]] += intQ[s] * intQ[s];
  for (int g = 0; g < G; ++g) integral[g] = res[g].M_tau;
  double stat = NA_REAL;
  int df = 0;
  if (G > 1) {
    arma::vec D(G - 1);
    arma::mat C(G - 1, G - 1);
    C.fill(V[0]);
    for (int g = 1; g < G; ++g) {
      D[g - 1] = integral[g] - integral[0];
      C(g - 1, g - 1) += V[g];
    }
    arma::mat Ci;
    if (arma::pinv(Ci, C)) {
      stat = arma::as_scalar(D.t() * Ci * D);
      df = static_cast<int>(arma::rank(C));
    }
  }
  return Rcpp::List::create(
      Rcpp::Named("group") = gr, Rcpp::Named("time") = tt, Rcpp::Named("n_risk") = Y,
      Rcpp::Named("n_event") = dN, Rcpp::Named("n_death") = dD, Rcpp::Named("surv") = Sm,
      Rcpp::Named("mcf") = mu, Rcpp::Named("std_err") = se, Rcpp::Named("tau") = tau,
      Rcpp::Named("integral") = integral, Rcpp::Named("variance") = Rcpp::NumericVector(V.begin(), V.end()),
      Rcpp::Named("statistic") = stat, Rcpp::Named("df") = df);
}
