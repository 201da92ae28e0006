// The cycle shared by the two-component fits (the routines getAG1cohS2 and
// getLCcohS2, and the interface's own fits): component shares of the event
// sample, the split of the risk sample between the components, the grid
// risk-set sums, event totals, baselines and the stop rules.  Only the refit
// of the coefficients differs between the fits.
#include "mirvola.h"

// exp(Z beta)(i, t) for coefficients with one column (constant over time)
// or one column per time point.
static inline double lin_exp(const arma::mat& E, arma::uword i, arma::uword t) {
  return E(i, E.n_cols == 1 ? 0 : t);
}

// Component shares, one pass over the marked subjects, O(nE T).
//
// W1 := share1; for each subject i with resolved(i) == 0 and e = eventPt(i)
// (1-based), k = e - 1:
//   a = sum_{j < e} lambda1(i, j)
//   b = sum_{j < e, j < switchPt(i)} lambda1(i, j)     (onset before the switch)
//   c = sum_{j < e, j >= switchPt(i)} lambda2(i, j)
//   f1 = lambda1(i, k) exp(-a)                        (the event is the onset)
//   f  = (1 - exp(-b)) lambda2(i, k) exp(-c) + f1     (or a component-2 event)
//   row i of W1 := row i of share1 * f1 / f.
// W2 := shareAll - W1.
// E1, E2: exp(Xsub beta_k), nE x 1 or nE x T.  A marked eventPt that is NaN
// or outside (0, T] raises the bounds error; so do resolved, eventPt or
// switchPt shorter than a subject that reads them.  f = 0 is not guarded.
void s2_shares(const S2Data& d, const arma::mat& E1, const arma::mat& E2,
               const arma::vec& dL1, const arma::vec& dL2, arma::mat& W1, arma::mat& W2) {
  // lambda_k = exp(Xsub beta_k) % (1 dL_k'): T columns of coefficients need T increments.
  if (E1.n_cols != 1 && E1.n_cols != dL1.n_elem)
    size_error("element-wise multiplication", E1.n_rows, E1.n_cols, E1.n_rows, dL1.n_elem);
  if (E2.n_cols != 1 && E2.n_cols != dL2.n_elem)
    size_error("element-wise multiplication", E2.n_rows, E2.n_cols, E2.n_rows, dL2.n_elem);
  W1 = d.share1;
  const arma::uword nE = d.Xsub.n_rows;
  for (arma::uword i = 0; i < nE; ++i) {
    if (d.resolved(i) != 0.0) continue;  // NaN is "resolved" too
    const double e = d.eventPt(i);
    const double sw = d.switchPt(i);
    // Points 0 .. ceil(e) - 1 are read; e must lie in (0, T].
    if (!(e <= static_cast<double>(dL1.n_elem))) index_error();
    const arma::uword k = checked_pos(e - 1.0, dL1.n_elem);
    double a = 0.0, b = 0.0, c = 0.0;
    for (arma::uword j = 0; static_cast<double>(j) < e; ++j) {
      const double l1 = lin_exp(E1, i, j) * dL1(j);
      a += l1;
      if (sw > static_cast<double>(j)) b += l1;
      else c += lin_exp(E2, i, j) * dL2(j);
    }
    const double f1 = lin_exp(E1, i, k) * dL1(k) * std::exp(-a);
    const double f = ((1.0 - std::exp(-b)) * (lin_exp(E2, i, k) * dL2(k))) * std::exp(-c) + f1;
    if (i >= W1.n_rows) index_error("Mat::row(): index out of bounds");
    if (W1.n_cols > 0) W1.row(i) *= f1 / f;  // no row view of a matrix without elements
  }
  W2 = d.shareAll - W1;
}

// Risk split, one running sum per risk-sample subject:
//   P1(i, 0) = 1,  P1(i, t) = exp(-(lambdaR(i, 0) + ... + lambdaR(i, t - 1))),
//   Y1(t, i) = P1(i, t) Y(t, i),  Y2(t, i) = (1 - P1(i, t)) Y(t, i),
// lambdaR(i, t) = ER(i, t or 0) dL1(t), ER = exp(X beta1) (nR x 1 or nR x T).
// Y must be T x nR with T = length of dL1 (size error otherwise).
void s2_split_risk(const arma::mat& ER, const arma::vec& dL1, const arma::mat& Y,
                   arma::mat& Y1, arma::mat& Y2) {
  const arma::uword T = dL1.n_elem, nR = ER.n_rows;
  if (Y.n_rows != T || Y.n_cols != nR)
    size_error("element-wise multiplication", T, nR, Y.n_rows, Y.n_cols);
  if (ER.n_cols != 1 && ER.n_cols != T)
    size_error("element-wise multiplication", nR, ER.n_cols, nR, T);
  Y1.set_size(T, nR);
  Y2.set_size(T, nR);
  for (arma::uword i = 0; i < nR; ++i) {
    double cum = 0.0;
    for (arma::uword t = 0; t < T; ++t) {
      const double P1 = (t == 0) ? 1.0 : std::exp(-cum);
      Y1(t, i) = P1 * Y(t, i);
      Y2(t, i) = (1.0 - P1) * Y(t, i);
      cum += lin_exp(ER, i, t) * dL1(t);
    }
  }
}

// Grid risk-set sums of one component over its split at-risk weights Yk
// (T x nR), at coefficients beta (p x 1: constant; p x T: column t at point
// t), w(i, t) = exp(x_i' beta(t)):
//   S0(t) = sum_i Yk(t, i) w(i, t),   S1(t, ) = sum_i Yk(t, i) w(i, t) x_i'.
// S1 (T x p) only with with_S1 and constant coefficients (R error
// otherwise).  Constant: S0 alone is the matrix-vector product Yk w, with S1
// both come from risk_sums; varying: grid_risk_sum, which forms no nR x T
// temporary.  Shape faults give the size errors of the products.
S2Sums s2_grid_sums(const arma::mat& Yk, const arma::mat& X, const arma::mat& beta,
                    bool with_S1) {
  S2Sums out;
  if (beta.n_cols != 1) {
    if (with_S1) arg_error("s2_grid_sums: S1 needs constant coefficients");
    out.S0 = grid_risk_sum(transposed(beta), X, Yk);
    return out;
  }
  const arma::vec w = arma::exp(X * beta);
  if (with_S1)
    risk_sums(X, Yk, w, out.S0, out.S1);
  else
    out.S0 = Yk * w;
  return out;
}

// Breslow increments dN(t) / (S0(t) + s0shift); lengths are the caller's.
arma::vec breslow(const arma::vec& dN, const arma::vec& S0, double s0shift) {
  return dN / (S0 + s0shift);
}

// Mean over all entries (p, or p x T) of |(old - new) / old|; Inf or NaN
// where old is 0.
static double mean_relative_change(const arma::mat& old, const arma::mat& now) {
  if (old.n_rows != now.n_rows || old.n_cols != now.n_cols)
    size_error("subtraction", old.n_rows, old.n_cols, now.n_rows, now.n_cols);
  return relative_change(arma::vectorise(old), arma::vectorise(now),
                         static_cast<double>(old.n_elem));
}

// Largest change of a coefficient relative to its size,
//   max_j |now_j - old_j| / max(|old_j|, 1),
// over all entries (p, or p x T); NaN when an entry is NaN.  Shapes must
// agree (size error otherwise).
static double largest_change(const arma::mat& old, const arma::mat& now) {
  if (old.n_rows != now.n_rows || old.n_cols != now.n_cols)
    size_error("subtraction", old.n_rows, old.n_cols, now.n_rows, now.n_cols);
  double out = 0.0;
  for (arma::uword j = 0; j < old.n_elem; ++j) {
    const double c = std::abs(now(j) - old(j)) / std::max(std::abs(old(j)), 1.0);
    if (std::isnan(c)) return c;
    out = std::max(out, c);
  }
  return out;
}

// Largest change of a cumulative baseline from increments `old` to `now`
// relative to its old total,
//   max_t |sum_{u <= t} (now_u - old_u)| / sum_u old_u,
// 0 when nothing changes; NaN when an increment is NaN.  Lengths are the
// caller's.
static double baseline_change(const arma::vec& old, const arma::vec& now) {
  const arma::vec diff = arma::cumsum(now - old);
  if (diff.has_nan()) return std::numeric_limits<double>::quiet_NaN();
  const double moved = diff.n_elem ? arma::abs(diff).max() : 0.0;
  return moved == 0.0 ? 0.0 : moved / arma::accu(old);
}

// Whether a cycle from (b1, b2) to (f1, f2) settles, and its change.
//   routine:   each component's mean relative change (mean_relative_change)
//              at most theta; a NaN change counts as settled; the change
//              reported is the larger of the two;
//   interface: the largest change of any coefficient of either component
//              (largest_change), and with rule.baselines of either
//              cumulative baseline from increments (l1, l2) to (m1, m2)
//              (baseline_change), at most tol; NaN does not settle.
static bool settles(const S2Rule& rule, const arma::mat& b1, const arma::mat& f1,
                    const arma::mat& b2, const arma::mat& f2, const arma::vec& l1,
                    const arma::vec& m1, const arma::vec& l2, const arma::vec& m2,
                    double& change) {
  if (rule.routine_rule) {
    const double d1 = mean_relative_change(b1, f1), d2 = mean_relative_change(b2, f2);
    change = std::max(d1, d2);
    return !(d1 > rule.tol || d2 > rule.tol);
  }
  double d1 = largest_change(b1, f1), d2 = largest_change(b2, f2);
  if (rule.baselines) {
    d1 = std::max(d1, baseline_change(l1, m1));
    d2 = std::max(d2, baseline_change(l2, m2));
  }
  change = (std::isnan(d1) || std::isnan(d2)) ? std::numeric_limits<double>::quiet_NaN()
                                              : std::max(d1, d2);
  return change <= rule.tol;
}

// Breslow baselines from the cycle's event totals and risk sums:
//   separate: dL1 = dN1 / (r1 + s), dL2 = dN2 / (r2 + s), dL2(0) = 0 (if
//             clear_first2);
//   shared:   dL1 = dL2 = (dN1 + dN2) / (r1 + r2 + s).
static void baselines(const S2Cycle& c, double s0shift, int sameBase, bool clear_first2,
                      arma::vec& dL1, arma::vec& dL2) {
  if (sameBase == 0) {
    dL1 = breslow(c.dN1, c.r1, s0shift);
    dL2 = breslow(c.dN2, c.r2, s0shift);
    if (clear_first2) dL2(0) = 0.0;
  } else {
    dL1 = breslow(c.dN1 + c.dN2, c.r1 + c.r2, s0shift);
    dL2 = dL1;
  }
}

// Estimated component-1 events per subject at risk of an onset, per grid
// point, at coefficients beta1 (p x 1 or p x T) and increments dL1 (T):
//   dL1(t) r1(t) / y1(t),  r1 = S0 of the split Y1 at beta1, y1(t) =
//   sum_i Y1(t, i) (S0 at beta = 0); 0 where y1(t) = 0.
// Y1 is the split of `steps` at beta1 and dL1.
arma::vec s2_onset_rate(const S2Data& d, const S2Steps& steps, const arma::mat& beta1,
                        const arma::vec& dL1) {
  arma::mat Y1, Y2;
  steps.split(arma::exp(d.X * beta1), dL1, Y1, Y2);
  const arma::vec r1 = s2_grid_sums(Y1, d.X, beta1, false).S0;
  const arma::vec y1 = s2_grid_sums(Y1, d.X, arma::zeros(d.X.n_cols, 1), false).S0;
  arma::vec out(dL1.n_elem, arma::fill::zeros);
  for (arma::uword t = 0; t < out.n_elem; ++t)
    if (y1(t) > 0.0) out(t) = dL1(t) * r1(t) / y1(t);
  return out;
}

S2Steps s2_grouped_steps(const S2Data& d) {
  return S2Steps{
      [&d](const arma::mat& E1, const arma::mat& E2, const arma::vec& dL1, const arma::vec& dL2,
           arma::mat& W1, arma::mat& W2) { s2_shares(d, E1, E2, dL1, dL2, W1, W2); },
      [&d](const arma::mat& ER, const arma::vec& dL1, arma::mat& Y1, arma::mat& Y2) {
        s2_split_risk(ER, dL1, d.Y, Y1, Y2);
      },
      true};
}

S2Run s2_cycles(const S2Data& d, const S2Steps& steps, arma::mat beta1, arma::mat beta2,
                arma::mat& fit1, arma::mat& fit2, arma::vec& dL1, arma::vec& dL2,
                const S2Rule& rule, int maxit, const S2Fit& fit, S2Cycle& cyc) {
  S2Run run;
  while (!run.settled && run.cycles < maxit) {
    poll_interrupt();
    if (run.cycles > 0) {
      beta1 = fit1;
      beta2 = fit2;
    }
    // Intensities lambda_k(i, t) = exp(Z beta_k)(i, t) dL_k(t), in factored form.
    const arma::mat E1 = arma::exp(d.Xsub * beta1);
    const arma::mat E2 = arma::exp(d.Xsub * beta2);
    const arma::mat ER = arma::exp(d.X * beta1);
    steps.shares(E1, E2, dL1, dL2, cyc.W1, cyc.W2);
    steps.split(ER, dL1, cyc.Y1, cyc.Y2);

    // Share-weighted events and their totals per time point.
    cyc.D1 = d.dNsub % cyc.W1;
    cyc.D2 = d.dNsub % cyc.W2;
    cyc.dN1 = arma::sum(cyc.D1, 0).t();
    cyc.dN2 = arma::sum(cyc.D2, 0).t();

    fit(cyc, beta1, beta2, fit1, fit2);

    cyc.r1 = s2_grid_sums(cyc.Y1, d.X, fit1, false).S0;
    cyc.r2 = s2_grid_sums(cyc.Y2, d.X, fit2, false).S0;
    const arma::vec old1 = dL1, old2 = dL2;
    baselines(cyc, d.s0shift, d.sameBase, steps.clear_first2, dL1, dL2);

    run.settled = settles(rule, beta1, fit1, beta2, fit2, old1, dL1, old2, dL2, run.change);
    ++run.cycles;
  }
  if (rule.routine_rule && run.cycles >= maxit && run.cycles > 2) {
    ++notice_log.cycles;
    if (notice_log.print)
      Rcpp::Rcout << "getting AG beta does not converge at m=" << run.cycles << std::endl;
  }
  return run;
}

// The cycle as a fixed-point map F of the state x = (beta1, beta2, dL1, dL2),
// accelerated by SQUAREM (Varadhan and Roland 2008, Scand. J. Statist. 35,
// scheme S3): from x0, x1 = F(x0), x2 = F(x1), r = x1 - x0,
// v = x2 - x1 - r, alpha = min(-|r| / |v|, -1), and the next x0 is
//   x0 - 2 alpha r + alpha^2 v,
// or x2 (alpha = -1) when that would give a negative or non-finite baseline
// increment.  Every evaluation of F is one cycle and counts towards maxit;
// the cycles stop at the first evaluation whose coefficients settle by
// `rule`.  Coefficients p x 1 (constant) or p x T (varying), packed by
// columns.  Same contract as s2_cycles otherwise; prints no notice.
S2Run s2_cycles_squarem(const S2Data& d, const S2Steps& steps, arma::mat beta1,
                        arma::mat beta2, arma::mat& fit1, arma::mat& fit2, arma::vec& dL1,
                        arma::vec& dL2, const S2Rule& rule, int maxit, const S2Fit& fit,
                        S2Cycle& cyc) {
  const arma::uword p = beta1.n_rows, q = beta1.n_cols, n = beta1.n_elem, T = dL1.n_elem;
  const auto pack = [&](const arma::mat& b1, const arma::mat& b2, const arma::vec& l1,
                        const arma::vec& l2) {
    return arma::vec(arma::join_cols(arma::join_cols(arma::vectorise(b1), arma::vectorise(b2)),
                                     arma::join_cols(l1, l2)));
  };
  S2Run run;
  // One cycle from x; returns F(x) and records whether the coefficients settled.
  const auto F = [&](const arma::vec& x) {
    arma::mat b1 = arma::reshape(x.subvec(0, n - 1), p, q);
    arma::mat b2 = arma::reshape(x.subvec(n, 2 * n - 1), p, q);
    arma::vec l1 = x.subvec(2 * n, 2 * n + T - 1), l2 = x.subvec(2 * n + T, 2 * n + 2 * T - 1);
    fit1 = b1;
    fit2 = b2;
    // one cycle: no notice (that needs more than two)
    const S2Run one = s2_cycles(d, steps, b1, b2, fit1, fit2, l1, l2, rule, 1, fit, cyc);
    ++run.cycles;
    run.settled = one.settled;
    run.change = one.change;
    dL1 = l1;
    dL2 = l2;
    return pack(fit1, fit2, l1, l2);
  };
  arma::vec x0 = pack(beta1, beta2, dL1, dL2);
  while (run.cycles < maxit) {
    const arma::vec x1 = F(x0);
    if (run.settled || run.cycles >= maxit) break;
    const arma::vec x2 = F(x1);
    if (run.settled || run.cycles >= maxit) break;
    const arma::vec r = x1 - x0, v = x2 - x1 - r;
    const double nv = arma::norm(v);
    double alpha = (nv > 0.0) ? -arma::norm(r) / nv : -1.0;
    if (!(alpha < -1.0)) alpha = -1.0;
    arma::vec next = x0 - 2.0 * alpha * r + alpha * alpha * v;
    const arma::vec inc = next.subvec(2 * n, next.n_elem - 1);
    if (!next.is_finite() || inc.min() < 0.0) next = x2;
    x0 = next;
  }
  return run;
}

// Crude starting increments of the two baselines: the event totals at the
// given shares over the at-risk totals (at least 1),
//   dL1(t) = sum_i dNsub(i, t) share1(i, t) / max(S0(t), 1),
//   dL2(t) = sum_i dNsub(i, t) (shareAll - share1)(i, t) / max(S0(t), 1),
// S0 the grid sum of Y (T x nR) at coefficients 0.  dNsub, share1, shareAll
// nE x T, X nR x p.  Shapes are checked (R error).  Output: list(dL1, dL2).
// [[Rcpp::export(rng = false)]]
Rcpp::List s2_crude_start_cpp(const arma::mat& dNsub, const arma::mat& share1,
                              const arma::mat& shareAll, const arma::mat& Y,
                              const arma::mat& X) {
  const arma::uword T = dNsub.n_cols;
  if (share1.n_rows != dNsub.n_rows || share1.n_cols != T || shareAll.n_rows != dNsub.n_rows ||
      shareAll.n_cols != T || Y.n_rows != T || Y.n_cols != X.n_rows)
    arg_error("s2_crude_start_cpp: inconsistent shapes");
  const arma::vec at_risk =
      arma::clamp(s2_grid_sums(Y, X, arma::zeros(X.n_cols, 1), false).S0, 1.0, arma::datum::inf);
  const arma::vec e1 = arma::sum(dNsub % share1, 0).t();
  const arma::vec e2 = arma::sum(dNsub % (shareAll - share1), 0).t();
  return Rcpp::List::create(Rcpp::Named("dL1") = arma::vec(e1 / at_risk),
                            Rcpp::Named("dL2") = arma::vec(e2 / at_risk));
}
