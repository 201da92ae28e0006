// The two-component fit on records in continuous time: the cycle of
// getAG1cohS2 with the shares and the risk split worked out from the exact
// entry, exit and first-event times instead of from grid points.
//
// Model: on grid interval t, (g_t, g_{t+1}] of length len_t (0-based), both
// baseline intensities are constant, alpha_k = dL_k(t) / len_t, so the
// cumulative baselines Lambda_k are linear between the breakpoints and the
// increments dL_k are what the Breslow step estimates.  A subject is in
// state 1 (no onset yet) from the origin g_0; its onset intensity is
// exp(x'beta1) alpha1, and after it its component-2 intensity is
// exp(x'beta2) alpha2.
#include "mirvola.h"

#include <vector>

// [[Rcpp::depends(RcppArmadillo)]]

namespace {

// Integral over s in (u, u + len] of S exp(-r (s - u)): S (1 - e^{-r len}) / r.
double exp_integral(double S, double r, double len) {
  if (r <= 0.0) return S * len;
  return S * (-std::expm1(-r * len)) / r;
}

// Lambda(s) from increments dL on the breakpoints `breaks` (T + 1), for s
// within interval k: the sum of the increments before k plus the share of
// interval k up to s.  `before` holds the running sums (T + 1, from 0).
double cum_at(const arma::vec& before, const arma::vec& dL, const arma::vec& breaks,
              arma::uword k, double s) {
  const double len = breaks(k + 1) - breaks(k);
  const double frac = std::min(std::max((s - breaks(k)) / len, 0.0), 1.0);
  return before(k) + dL(k) * frac;
}

arma::vec running_sums(const arma::vec& dL) {
  arma::vec before(dL.n_elem + 1, arma::fill::zeros);
  for (arma::uword t = 0; t < dL.n_elem; ++t) before(t + 1) = before(t) + dL(t);
  return before;
}

}  // namespace

// Risk split in continuous time.  For risk-sample subject i observed on
// (entry_i, exit_i] and interval t, with u, v the observed part of the
// interval and A(s) = int_0^s exp(x_i'beta1(r)) dLambda1(r) (beta1
// constant within an interval):
//   Y1(t, i) = (1 / len_t) int_u^v exp(-A(s)) ds   (expected time without onset),
//   Y2(t, i) = (v - u) / len_t - Y1(t, i)          (expected time after it).
// ER: nR x 1 (exp(X beta1)) or nR x T (column t for interval t); dL1: T;
// breaks: T + 1 increasing; entry, exit: nR.  from > 0: only the intervals
// from on are formed, the rows before `from` of Y1, Y2 (T x nR on entry)
// are left as they are.  Shapes are checked by the caller.  O(nR T).
void s2_split_exact(const arma::mat& ER, const arma::vec& dL1, const arma::vec& breaks,
                    const arma::vec& entry, const arma::vec& exit, arma::mat& Y1,
                    arma::mat& Y2, arma::uword from) {
  const arma::uword T = dL1.n_elem, nR = ER.n_rows;
  const bool varying = ER.n_cols > 1;
  const arma::vec before = running_sums(dL1);
  if (from == 0) {
    Y1.zeros(T, nR);
    Y2.zeros(T, nR);
  } else if (from < T) {
    Y1.rows(from, T - 1).zeros();
    Y2.rows(from, T - 1).zeros();
  }
  for (arma::uword i = 0; i < nR; ++i) {
    if ((i & 0x3FF) == 0) poll_interrupt();
    const double in = entry(i), out = exit(i);
    // first interval observed (from `from` on); S = exp(-A) at its start
    arma::uword t = static_cast<arma::uword>(
        std::upper_bound(breaks.begin(), breaks.end(), in) - breaks.begin());
    t = std::max<arma::uword>((t == 0) ? 0 : t - 1, from);
    double A = 0.0;
    if (varying)
      for (arma::uword j = 0; j < t && j < T; ++j) A += ER(i, j) * dL1(j);
    else
      A = ER(i, 0) * before(t);
    double S = std::exp(-A);
    for (; t < T && breaks(t) < out; ++t) {
      const double lo = breaks(t), hi = breaks(t + 1), len = hi - lo;
      const double x = ER(i, varying ? t : 0) * dL1(t);  // the interval's cumulative onset intensity
      const double q = -std::expm1(-x);
      double y1;
      if (in <= lo && out >= hi) {
        y1 = (x > 0.0) ? S * q / x : S;
      } else {
        const double r = x / len, u = std::max(lo, in), v = std::min(hi, out);
        y1 = (v > u) ? exp_integral(S * std::exp(-r * (u - lo)), r, v - u) / len : 0.0;
      }
      Y1(t, i) = y1;
      Y2(t, i) = std::max((std::min(hi, out) - std::max(lo, in)) / len - y1, 0.0);
      S *= 1.0 - q;
    }
  }
}

// Component shares in continuous time.  W1 := share1; for each subject with
// resolved == 0, first observed event at time s in interval k = eventPt - 1,
// entry e0, A_k(s) = int_0^s exp(x'beta_k(r)) dLambda_k(r) (beta_k constant
// within an interval):
//   f1 = exp(x'beta1(k)) dL1(k) exp(-A_1(s))                    (the onset at s)
//   f2 = (1 - exp(-A_1(e0))) exp(x'beta2(k)) dL2(k) exp(-(A_2(s) - A_2(e0)))
//                       (onset before entry, no component-2 event in (e0, s))
// (both densities at s times len_k), and row i of W1 is scaled by
// f1 / (f1 + f2); a row whose f1 + f2 is 0 or not finite keeps its shares.
// W2 := shareAll - W1.  E1, E2: nE x 1 or nE x T.  eventPt is checked by
// the caller.
void s2_shares_exact(const S2Data& d, const arma::vec& breaks, const arma::vec& entry,
                     const arma::vec& first, const arma::mat& E1, const arma::mat& E2,
                     const arma::vec& dL1, const arma::vec& dL2, arma::mat& W1,
                     arma::mat& W2) {
  W1 = d.share1;
  const arma::vec before1 = running_sums(dL1), before2 = running_sums(dL2);
  const arma::uword T = dL1.n_elem;
  const auto interval = [&breaks, T](double s) {
    const arma::uword j = static_cast<arma::uword>(
        std::upper_bound(breaks.begin(), breaks.end(), s) - breaks.begin());
    return std::min<arma::uword>(j == 0 ? 0 : j - 1, T - 1);
  };
  // A(s) of subject i for exp(x'beta) E (1 or T columns) and increments dL,
  // s within interval k.
  const auto cum = [&breaks](const arma::mat& E, const arma::vec& before, const arma::vec& dL,
                             arma::uword i, arma::uword k, double s) {
    if (E.n_cols == 1) return E(i, 0) * cum_at(before, dL, breaks, k, s);
    double a = 0.0;
    for (arma::uword j = 0; j < k; ++j) a += E(i, j) * dL(j);
    const double len = breaks(k + 1) - breaks(k);
    return a + E(i, k) * dL(k) * std::min(std::max((s - breaks(k)) / len, 0.0), 1.0);
  };
  for (arma::uword i = 0; i < d.Xsub.n_rows; ++i) {
    if (d.resolved(i) != 0.0) continue;
    const arma::uword k = static_cast<arma::uword>(d.eventPt(i)) - 1;
    const double s = first(i), e0 = entry(i);
    const arma::uword k0 = interval(e0);
    const double a1s = cum(E1, before1, dL1, i, k, s);
    const double a1e = cum(E1, before1, dL1, i, k0, e0);
    const double a2 = cum(E2, before2, dL2, i, k, s) - cum(E2, before2, dL2, i, k0, e0);
    const double f1 = E1(i, E1.n_cols == 1 ? 0 : k) * dL1(k) * std::exp(-a1s);
    const double f2 = -std::expm1(-a1e) * E2(i, E2.n_cols == 1 ? 0 : k) * dL2(k) * std::exp(-a2);
    const double f = f1 + f2;
    if (f > 0.0 && std::isfinite(f)) W1.row(i) *= f1 / f;
  }
  W2 = d.shareAll - W1;
}

// Shapes of the continuous-time inputs against the data `d` (T grid
// intervals): breaks T + 1, entry and exit of the risk sample nR, entry and
// first-event times of the event sample nE, and the event interval of every
// subject whose share is recomputed within 1..T.  R error otherwise.
void s2_check_times(const S2Data& d, const S2Times& tm, arma::uword T) {
  const arma::uword nE = d.Xsub.n_rows, nR = d.X.n_rows;
  if (tm.breaks.n_elem != T + 1 || tm.entry_risk.n_elem != nR || tm.exit_risk.n_elem != nR ||
      tm.entry_event.n_elem != nE || tm.first_event.n_elem != nE)
    arg_error("s2: the continuous-time records do not match the samples");
  for (arma::uword i = 0; i < nE; ++i)
    if (d.resolved(i) == 0.0 && !(d.eventPt(i) >= 1 && d.eventPt(i) <= T))
      arg_error("s2: eventPt out of range");
}

S2Steps s2_exact_steps(const S2Data& d, const S2Times& tm) {
  return S2Steps{
      [&d, &tm](const arma::mat& E1, const arma::mat& E2, const arma::vec& l1,
                const arma::vec& l2, arma::mat& W1, arma::mat& W2) {
        s2_shares_exact(d, tm.breaks, tm.entry_event, tm.first_event, E1, E2, l1, l2, W1, W2);
      },
      [&tm](const arma::mat& ER, const arma::vec& l1, arma::mat& Y1, arma::mat& Y2) {
        s2_split_exact(ER, l1, tm.breaks, tm.entry_risk, tm.exit_risk, Y1, Y2, 0);
      },
      false, true};
}

// The interface's constant-coefficient two-component fit, in continuous
// time (exact = true) or grouped time (exact = false).
//   The arguments of getAG1cohS2 (maxit >= 1; tol the cycles' and the
//   Newton steps' tolerance), and breaks (T + 1, increasing: the grid),
//   entry_risk, exit_risk (nR: observation windows of the risk sample),
//   entry_event, first_event (nE: entry and first observed event time of
//   the event sample, read for resolved == 0 only; eventPt must be the
//   interval of first_event).  In continuous time Y and switchPt are not
//   read (the at-risk weights come from the times); in grouped time the
//   times are not read.
// The cycles stop once the largest change of a coefficient relative to
// max(|b|, 1) is at most tol (SQUAREM in continuous time).  sameBeta with
// separate baselines (sameBase = 0): in continuous time the one
// coefficient vector solves the stratified partial likelihood (the sum of
// the components' scores, each over its own risk set, see s2_constant_fit);
// in grouped time, and with one baseline, the pooled fit of getAG1cohS2.
// Output: a named list (coefficients beta1, beta2; cumulative baselines
// cum1, cum2; event-part sandwiches V1, V2; final-pass scores U1, U2; shares
// W1, W2; score residuals R1, R2; Hinv1, Hinv2; cycles; S0_1, S0_2; event
// totals dN1, dN2), then converged (the last cycle settled), change (its
// change), g1, g2 (score baselines of the final pass) and onset_rate (T,
// at the fitted beta1 and increments).  No console output.  Shapes are
// checked (R error); the times' consistency with the grid is the caller's.
// [[Rcpp::export(rng = false)]]
Rcpp::List s2_constant_cpp(const arma::vec& beta1, const arma::vec& beta2, const arma::vec& dL1,
                           const arma::vec& dL2, const arma::mat& Xsub, const arma::mat& X,
                           const arma::mat& shareAll, const arma::mat& share1,
                           const arma::mat& dNsub, const arma::vec& resolved,
                           const arma::vec& eventPt, const arma::vec& switchPt,
                           const arma::mat& Y, const arma::vec& breaks,
                           const arma::vec& entry_risk, const arma::vec& exit_risk,
                           const arma::vec& entry_event, const arma::vec& first_event,
                           bool exact, double s0shift, int maxit, double tol, int nClus,
                           int sameBeta, int sameBase) {
  const arma::uword T = dL1.n_elem, nE = Xsub.n_rows, p = X.n_cols;
  if (T < 1 || dL2.n_elem != T || beta1.n_elem != p || beta2.n_elem != p ||
      Xsub.n_cols != p || shareAll.n_rows != nE || shareAll.n_cols != T ||
      share1.n_rows != nE || share1.n_cols != T || dNsub.n_rows != nE || dNsub.n_cols != T ||
      resolved.n_elem != nE || eventPt.n_elem != nE || switchPt.n_elem != nE ||
      (!exact && (Y.n_rows != T || Y.n_cols != X.n_rows)))
    arg_error("s2_constant_cpp: inconsistent shapes");
  if (maxit < 1) arg_error("s2_constant_cpp: maxit must be at least 1");
  const S2Data d{Xsub, X, shareAll, share1, Y, dNsub, resolved, eventPt, switchPt,
                 s0shift, sameBase};
  const S2Times tm{breaks, entry_risk, exit_risk, entry_event, first_event};
  if (exact) s2_check_times(d, tm, T);
  const S2Steps steps = exact ? s2_exact_steps(d, tm) : s2_grouped_steps(d);
  QuietNotices quiet;
  const S2ConstantFit f = s2_constant_fit(d, steps, beta1, beta2, dL1, dL2, maxit, tol,
                                          static_cast<int>(T), 1, nClus, sameBeta,
                                          exact && sameBase == 0, S2Rule{false, tol, sameBeta != 0});
  const arma::vec onset = s2_onset_rate(d, steps, f.beta1, f.dL1);
  Rcpp::List out = Rcpp::List::create(
      Rcpp::Named("beta1") = f.beta1, Rcpp::Named("beta2") = f.beta2,
      Rcpp::Named("cum1") = f.cum1, Rcpp::Named("cum2") = f.cum2, Rcpp::Named("V1") = f.V1,
      Rcpp::Named("V2") = f.V2, Rcpp::Named("U1") = f.U1, Rcpp::Named("U2") = f.U2,
      Rcpp::Named("W1") = f.W1, Rcpp::Named("W2") = f.W2, Rcpp::Named("R1") = f.R1,
      Rcpp::Named("R2") = f.R2, Rcpp::Named("Hinv1") = f.Hinv1,
      Rcpp::Named("Hinv2") = f.Hinv2, Rcpp::Named("cycles") = f.run.cycles,
      Rcpp::Named("S0_1") = f.S0_1, Rcpp::Named("S0_2") = f.S0_2,
      Rcpp::Named("dN1") = f.dN1, Rcpp::Named("dN2") = f.dN2);
  out.push_back(f.run.settled, "converged");
  out.push_back(f.run.change, "change");
  out.push_back(f.g1, "g1");
  out.push_back(f.g2, "g2");
  out.push_back(onset, "onset_rate");
  return out;
}

namespace {

// The kernel-weighted terms of one component's local log partial likelihood
// (Breslow) at g over the intervals a..b, with weights K (T):
//   l(g) = sum_k K_k [ E1_k'g - dN_k log S0_k(g) ],
//   S0_k = sum_i Y(k, i) exp(x_i'g), S1_k, S2_k likewise with x_i, x_i x_i',
//   E1_k = sum_j D(j, k) xsub_j (XD, p x T), dN_k (T),
// added up per interval by add_time_terms (the local step of lc_fit) into
// acc (p).  Yt: nR x T (the transposed split weights); X: nR x p.  Sizes
// are the caller's.
void s2_local_terms(const arma::mat& Yt, const arma::mat& X, const arma::mat& XD,
                    const arma::vec& dN, const arma::vec& K, arma::uword a, arma::uword b,
                    const arma::vec& g, Terms& acc) {
  const arma::uword p = X.n_cols, nR = X.n_rows;
  const arma::vec eta = X * g;
  const double shift = nR ? eta.max() : 0.0;
  const arma::vec e = arma::exp(eta - shift);
  // columns e, x_j e, and x_j x_l e for j <= l
  arma::mat M(nR, 1 + p + p * (p + 1) / 2);
  M.col(0) = e;
  for (arma::uword j = 0; j < p; ++j) M.col(1 + j) = X.col(j) % e;
  arma::uword c2 = 1 + p;
  for (arma::uword l = 0; l < p; ++l)
    for (arma::uword j = 0; j <= l; ++j) M.col(c2++) = X.col(j) % M.col(1 + l);
  const arma::mat R = M.t() * Yt.cols(a, b);  // columns of M x (b - a + 1)
  TimeSums s;
  for (arma::uword k = a; k <= b; ++k) {
    if (K(k) == 0.0 || dN(k) == 0.0) continue;
    s.reset(p, true, false);
    const arma::uword c = k - a;
    s.S0 = R(0, c);
    s.S1 = R.col(c).subvec(1, p);
    arma::uword r2 = 1 + p;
    for (arma::uword l = 0; l < p; ++l)
      for (arma::uword j = 0; j <= l; ++j) s.S2(j, l) = s.S2(l, j) = R(r2++, c);
    s.E1 = XD.col(k);
    s.d = dN(k);
    s.Eeta = arma::dot(s.E1, g);
    s.shift = shift;
    add_time_terms(s, false, K(k), acc);
  }
}

// One stratum of a local fit: transposed at-risk weights Yt (nR x T), the
// events' covariate totals XD (p x T) and event totals dN (T).
struct LocalStratum {
  arma::mat Yt, XD;
  arma::vec dN;
};

// The local fits of one coefficient vector at its fitted intervals pts
// (0-based) over the strata `parts` (one component, or both components with
// one curve and separate baselines: the local log partial likelihoods of
// the strata added up), each by the Newton iteration of lc_fit's local step
// (newton.cpp, with the local identification rule; kd the kernel-weighted
// events of all strata) on s2_local_terms, from column t of
// `start` (p x T), with at most `maxit` steps; maxit = 0: one Newton step
// without step-halving, each coefficient's step cut to at most 1 in
// absolute value (the cycles then iterate the steps to the root).  Kw: T x T kernel weights, column t those of fitted
// interval t (its window: the intervals of positive weight).  Writes the
// fits into the columns pts of `fit`; the intervals before the first
// fitted one take its coefficients, those after the last the last one's.
// ident (p x T) counts the identified coefficients.  Sizes are the
// caller's.
void s2_local_component(const std::vector<LocalStratum>& parts, const arma::mat& X,
                        const arma::mat& Kw, const arma::uvec& pts,
                        const arma::mat& start, int maxit, double tol, double info_tol,
                        double runaway, arma::mat& fit, arma::umat& ident) {
  if (pts.is_empty()) return;
  const arma::uword T = Kw.n_rows;
  for (const arma::uword t : pts) {
    poll_interrupt();
    const arma::vec K = Kw.col(t);
    const arma::uvec pos = arma::find(K > 0.0);
    if (pos.is_empty()) continue;
    const arma::uword a = pos.min(), b = pos.max();
    double kd = 0.0;
    for (const LocalStratum& s : parts) kd += arma::dot(K.subvec(a, b), s.dN.subvec(a, b));
    const LocalRule rule{kd, info_tol, runaway};
    Newton nw(start.col(t), maxit, tol, &rule);
    while (!nw.done()) {
      Terms acc(X.n_cols);
      for (const LocalStratum& s : parts)
        s2_local_terms(s.Yt, X, s.XD, s.dN, K, a, b, nw.next(), acc);
      nw.feed(acc);
    }
    fit.col(t) = maxit > 0 ? nw.beta : arma::vec(nw.beta + arma::clamp(nw.step, -1.0, 1.0));
    for (arma::uword j = 0; j < nw.active.size(); ++j) ident(j, t) = nw.active[j] != 0;
  }
  for (arma::uword t = 0; t < pts.min(); ++t) fit.col(t) = fit.col(pts.min());
  for (arma::uword t = pts.max() + 1; t < T; ++t) fit.col(t) = fit.col(pts.max());
}

}  // namespace

// The interface's time-varying two-component fit in continuous time: the
// cycle of s2_constant_cpp (exact shares and risk split, SQUAREM), with
// coefficients constant within each grid interval and refitted per
// interval by kernel-weighted local fits (s2_local_component).
//   beta1, beta2: T x p starting coefficients; dL1, dL2 (T); Xsub, X,
//   shareAll, share1, dNsub, resolved, eventPt, switchPt, breaks,
//   entry_risk, exit_risk, entry_event, first_event as s2_constant_cpp
//   (switchPt not read); Kw: T x T kernel weights (column t: the weights
//   over the intervals of the local fit centred on interval t); fit1, fit2:
//   1-based fitted intervals of each component (with sameBeta, the union
//   is fitted jointly: with sameBase on the pooled components, one risk
//   set, otherwise on the two components as strata, the sum of their local
//   log partial likelihoods); s0shift, maxit (cycles),
//   steps (Newton steps of each local fit per cycle, 0 for one undamped
//   step, see s2_local_component), tol (cycles and Newton steps), info_tol, runaway
//   (the local identification rule), sameBeta, sameBase.
// Output: a named list beta1, beta2 (T x p), cum1, cum2 (T), W1, W2, Y1,
// Y2, r1, r2 (last cycle), identified1, identified2 (T x p, 1 where the
// last local fit identified the coefficient; fitted intervals only),
// cycles, converged, change and onset_rate.  Shapes are checked (R error).
// [[Rcpp::export(rng = false)]]
Rcpp::List s2_varying_exact_cpp(const arma::mat& beta1, const arma::mat& beta2,
                                const arma::vec& dL1, const arma::vec& dL2,
                                const arma::mat& Xsub, const arma::mat& X,
                                const arma::mat& shareAll, const arma::mat& share1,
                                const arma::mat& dNsub, const arma::vec& resolved,
                                const arma::vec& eventPt, const arma::vec& switchPt,
                                const arma::vec& breaks, const arma::vec& entry_risk,
                                const arma::vec& exit_risk, const arma::vec& entry_event,
                                const arma::vec& first_event, const arma::mat& Kw,
                                const arma::uvec& fit1, const arma::uvec& fit2, double s0shift,
                                int maxit, int steps, double tol, double info_tol,
                                double runaway, int sameBeta, int sameBase) {
  const arma::uword T = dL1.n_elem, nE = Xsub.n_rows, p = X.n_cols;
  if (T < 1 || dL2.n_elem != T || beta1.n_rows != T || beta1.n_cols != p ||
      beta2.n_rows != T || beta2.n_cols != p || Xsub.n_cols != p || shareAll.n_rows != nE ||
      shareAll.n_cols != T || share1.n_rows != nE || share1.n_cols != T ||
      dNsub.n_rows != nE || dNsub.n_cols != T || resolved.n_elem != nE ||
      eventPt.n_elem != nE || switchPt.n_elem != nE || Kw.n_rows != T || Kw.n_cols != T)
    arg_error("s2_varying_exact_cpp: inconsistent shapes");
  if (maxit < 1) arg_error("s2_varying_exact_cpp: maxit must be at least 1");
  for (const arma::uvec* f : {&fit1, &fit2})
    if (!f->is_empty() && (f->min() < 1 || f->max() > T))
      arg_error("s2_varying_exact_cpp: fitted intervals out of range");
  const arma::mat Y0;
  const S2Data d{Xsub, X, shareAll, share1, Y0, dNsub, resolved, eventPt, switchPt,
                 s0shift, sameBase};
  const S2Times tm{breaks, entry_risk, exit_risk, entry_event, first_event};
  s2_check_times(d, tm, T);
  const S2Steps cycle = s2_exact_steps(d, tm);
  const arma::uvec pts1 = fit1 - 1, pts2 = fit2 - 1;
  const arma::uvec joint = arma::unique(arma::join_cols(pts1, pts2));
  arma::umat ident1(p, T, arma::fill::zeros), ident2(p, T, arma::fill::zeros);
  const S2Fit refit = [&](const S2Cycle& c, const arma::mat& b1, const arma::mat& b2,
                          arma::mat& f1, arma::mat& f2) {
    f1 = b1;
    f2 = b2;
    const auto stratum = [&](const arma::mat& Y, const arma::mat& D, const arma::vec& dN) {
      return LocalStratum{Y.t(), Xsub.t() * D, dN};
    };
    if (sameBeta == 0) {
      s2_local_component({stratum(c.Y1, c.D1, c.dN1)}, X, Kw, pts1, b1, steps, tol, info_tol,
                         runaway, f1, ident1);
      s2_local_component({stratum(c.Y2, c.D2, c.dN2)}, X, Kw, pts2, b2, steps, tol, info_tol,
                         runaway, f2, ident2);
    } else {
      const std::vector<LocalStratum> parts =
          sameBase != 0 ? std::vector<LocalStratum>{stratum(c.Y1 + c.Y2, c.D1 + c.D2,
                                                            c.dN1 + c.dN2)}
                        : std::vector<LocalStratum>{stratum(c.Y1, c.D1, c.dN1),
                                                    stratum(c.Y2, c.D2, c.dN2)};
      s2_local_component(parts, X, Kw, joint, b1, steps, tol, info_tol, runaway, f1, ident1);
      f2 = f1;
      ident2 = ident1;
    }
  };
  arma::mat fit1m, fit2m;
  arma::vec l1 = dL1, l2 = dL2;
  S2Cycle cyc;
  QuietNotices quiet;
  const S2Run run = s2_cycles_squarem(d, cycle, beta1.t(), beta2.t(), fit1m, fit2m, l1, l2,
                                      S2Rule{false, tol, sameBeta != 0}, maxit, refit, cyc);
  const arma::vec onset = s2_onset_rate(d, cycle, fit1m, l1);
  return Rcpp::List::create(
      Rcpp::Named("beta1") = transposed(fit1m), Rcpp::Named("beta2") = transposed(fit2m),
      Rcpp::Named("cum1") = arma::vec(arma::cumsum(l1)),
      Rcpp::Named("cum2") = arma::vec(arma::cumsum(l2)), Rcpp::Named("W1") = cyc.W1,
      Rcpp::Named("W2") = cyc.W2, Rcpp::Named("Y1") = cyc.Y1, Rcpp::Named("Y2") = cyc.Y2,
      Rcpp::Named("r1") = cyc.r1, Rcpp::Named("r2") = cyc.r2,
      Rcpp::Named("identified1") = arma::umat(ident1.t()),
      Rcpp::Named("identified2") = arma::umat(ident2.t()),
      Rcpp::Named("cycles") = run.cycles, Rcpp::Named("converged") = run.settled,
      Rcpp::Named("change") = run.change, Rcpp::Named("onset_rate") = onset);
}
