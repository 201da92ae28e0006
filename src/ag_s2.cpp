// Constant-coefficient fit of the two-component design, getAG1cohS2, and
// its share-weighted sandwich variances.
#include "mirvola.h"

#include <sstream>

// [[Rcpp::depends(RcppArmadillo)]]

// The AGcoh fits of one cycle (cap = maxit) or of the final pass (cap = 1),
// assigned to AGreturnva1 (component 1, or the joint fit) and AGreturnva2
// (component 2; not written by the joint fit).  The covariate totals of the
// events are Xobs_k = Xsub' (row sums of dNsub % W_k), p x 1.  Joint fit
// (sameBeta): pooled, both components' events over Y1 + Y2 (one baseline);
// stratified, the two components' grid times stacked as separate times of
// one fit (Y = [Y1; Y2], 2T x nR, dN = [dN1; dN2]), so that the score is
//   U = sum_k sum_t [ Xobs_k - S1_k(t) dN_k(t) / (S0_k(t) + s) ]
// and the information the sum of the components' (the stratified partial
// likelihood); its S0, S1 then hold component 1's times, then component 2's.
static void fit_components(const S2Cycle& c, const arma::mat& Xsub, const arma::mat& X,
                           const arma::vec& b1, const arma::vec& b2, double s0shift,
                           int cap, double tol, int nTime, int sameBeta, bool stratified) {
  const arma::mat Xobs1 = Xsub.t() * arma::sum(c.D1, 1);
  const arma::mat Xobs2 = Xsub.t() * arma::sum(c.D2, 1);
  if (sameBeta == 0) {
    AGreturnva1 = AGcoh(b1, X, c.Y1, c.dN1, Xobs1, s0shift, cap, tol, nTime);
    AGreturnva2 = AGcoh(b2, X, c.Y2, c.dN2, Xobs2, s0shift, cap, tol, nTime);
  } else if (stratified) {
    AGreturnva1 = AGcoh(b1, X, arma::join_cols(c.Y1, c.Y2), arma::join_cols(c.dN1, c.dN2),
                        Xobs1 + Xobs2, s0shift, cap, tol, 2 * nTime);
  } else {
    AGreturnva1 = AGcoh(b1, X, c.Y1 + c.Y2, c.dN1 + c.dN2, Xobs1 + Xobs2, s0shift, cap,
                        tol, nTime);
  }
}

// The stratified joint fit's record split into the two components' (times
// 0 .. T - 1 and T .. 2T - 1 of its S0 and S1); Hinv, U and beta are the
// joint fit's in both.
static void split_strata(arma::uword T) {
  AGreturnva2 = AGreturnva1;
  AGreturnva1.S0 = AGreturnva2.S0.head(T);
  AGreturnva1.S1 = AGreturnva2.S1.head_rows(T);
  AGreturnva2.S0 = AGreturnva2.S0.tail(T);
  AGreturnva2.S1 = AGreturnva2.S1.tail_rows(T);
}

// Share-weighted score residuals of the event sample, one row per subject:
//   R_k(j, ) = sum_{t: dNsub(j,t) > 0} W_k(j,t) dNsub(j,t) (Xsub(j, ) - Ebar_k(t, )),
//   Ebar_k(t, ) = S1_k(t, ) / (S0_k(t) + s0shift),
// accumulated over ascending t as sum(W x dN) - sum(Ebar W dN).  With
// sameBeta the weight is W1 + W2 and R2 = R1.  Only positive event counts
// enter.  Shapes are those the final pass has already checked.
static void score_residuals(const arma::mat& Xsub, const arma::mat& dNsub,
                            const arma::mat& W1, const arma::mat& W2, double s0shift,
                            int sameBeta, arma::mat& R1, arma::mat& R2) {
  const arma::uword nE = Xsub.n_rows, p = Xsub.n_cols, T = dNsub.n_cols;
  // Without subjects or coefficients the residuals stay zero (and no row of
  // a matrix without elements is taken).
  if (nE == 0 || p == 0) return;
  // Risk-set means S1 / (S0 + s); no each_col() view of an empty S1.
  const auto mean_cov = [s0shift](const AGreturn& r) {
    return r.S1.is_empty() ? r.S1 : arma::mat(r.S1.each_col() / (r.S0 + s0shift));
  };
  const arma::mat Ebar1 = mean_cov(AGreturnva1);
  const arma::mat Ebar2 = (sameBeta == 0) ? mean_cov(AGreturnva2) : Ebar1;
  arma::vec a1(p), b1(p), a2(p), b2(p);
  for (arma::uword j = 0; j < nE; ++j) {
    a1.zeros(); b1.zeros(); a2.zeros(); b2.zeros();
    for (arma::uword t = 0; t < T; ++t) {
      const double dn = dNsub(j, t);
      if (!(dn > 0.0)) continue;
      if (sameBeta == 0) {
        const double w1 = W1(j, t), w2 = W2(j, t);
        for (arma::uword c = 0; c < p; ++c) {
          a1(c) += (Ebar1(t, c) * w1) * dn;
          b1(c) += (w1 * Xsub(j, c)) * dn;
          a2(c) += (Ebar2(t, c) * w2) * dn;
          b2(c) += (w2 * Xsub(j, c)) * dn;
        }
      } else {
        const double w = W1(j, t) + W2(j, t);
        for (arma::uword c = 0; c < p; ++c) {
          a1(c) += (w * Ebar1(t, c)) * dn;
          b1(c) += (w * Xsub(j, c)) * dn;
        }
      }
    }
    R1.row(j) = (b1 - a1).t();
    R2.row(j) = (sameBeta == 0) ? arma::rowvec((b2 - a2).t()) : arma::rowvec(R1.row(j));
  }
}

// The constant-coefficient fit on inputs `d` with the cycle's steps `steps`
// (see getAG1cohS2 for the arguments): cycles until they settle by `rule`
// (SQUAREM when steps.accelerate), cumulative baselines, the final
// single-step pass, its Breslow increments g1, g2, and with robust == 1 the
// score residuals and event-part sandwiches.  tol is the Newton steps'
// tolerance.  stratified (with sameBeta): the joint fit is the stratified
// one of fit_components, whose score residuals are each subject's terms of
// both components (R1 = R2) and whose score baselines are the components'
// own.  maxit >= 1 and tol are not checked here.
S2ConstantFit s2_constant_fit(const S2Data& d, const S2Steps& steps, const arma::vec& betaInit1,
                              const arma::vec& betaInit2, const arma::vec& dLInit1,
                              const arma::vec& dLInit2, int maxit, double tol, int nTime,
                              int robust, int nClus, int sameBeta, bool stratified,
                              const S2Rule& rule) {
  const arma::mat& Xsub = d.Xsub;
  const arma::mat& X = d.X;
  const double s0shift = d.s0shift;
  arma::vec dL1 = dLInit1, dL2 = dLInit2;
  arma::mat fit1, fit2;
  S2Cycle cyc;
  S2ConstantFit out;
  const S2Fit refit = [&](const S2Cycle& c, const arma::mat& b1, const arma::mat& b2,
                          arma::mat& f1, arma::mat& f2) {
    fit_components(c, Xsub, X, arma::vec(b1), arma::vec(b2), s0shift, maxit, tol, nTime,
                   sameBeta, stratified);
    f1 = AGreturnva1.beta;
    f2 = (sameBeta == 0) ? AGreturnva2.beta : AGreturnva1.beta;
  };
  out.run = steps.accelerate
                ? s2_cycles_squarem(d, steps, betaInit1, betaInit2, fit1, fit2, dL1, dL2, rule,
                                    maxit, refit, cyc)
                : s2_cycles(d, steps, betaInit1, betaInit2, fit1, fit2, dL1, dL2, rule, maxit,
                            refit, cyc);

  out.beta1 = fit1;
  out.beta2 = fit2;
  out.dL1 = dL1;
  out.dL2 = dL2;
  out.cum1 = arma::cumsum(dL1);
  out.cum2 = arma::cumsum(dL2);

  // Final pass: one step from the fitted coefficients, so that Hinv, S1, U
  // and S0 are evaluated there.  Its own beta is not used.
  const bool strata = sameBeta != 0 && stratified;
  fit_components(cyc, Xsub, X, out.beta1, out.beta2, s0shift, 1, tol, nTime, sameBeta,
                 stratified);
  if (strata)
    split_strata(d.dNsub.n_cols);
  else if (sameBeta != 0)
    AGreturnva2 = AGreturnva1;

  const arma::uword p = X.n_cols;
  out.R1.zeros(Xsub.n_rows, p);
  out.R2.zeros(Xsub.n_rows, p);
  out.V1.zeros(p, p);
  out.V2.zeros(p, p);
  if (robust == 1) {
    score_residuals(Xsub, d.dNsub, cyc.W1, cyc.W2, s0shift, strata ? 0 : sameBeta, out.R1,
                    out.R2);
    if (strata) out.R1 = out.R2 = out.R1 + out.R2;
    out.V1 = eventpart_sandwich(AGreturnva1.Hinv, out.R1, AGreturnva1.U, nClus);
    out.V2 = eventpart_sandwich(AGreturnva2.Hinv, out.R2, AGreturnva2.U, nClus);
  }
  out.U1 = AGreturnva1.U;
  out.U2 = AGreturnva2.U;
  out.W1 = cyc.W1;
  out.W2 = cyc.W2;
  out.Hinv1 = AGreturnva1.Hinv;
  out.Hinv2 = AGreturnva2.Hinv;
  out.S0_1 = AGreturnva1.S0;
  out.S0_2 = AGreturnva2.S0;
  out.dN1 = cyc.dN1;
  out.dN2 = cyc.dN2;
  if (sameBeta == 0 || strata) {
    out.g1 = breslow(cyc.dN1, out.S0_1, s0shift);
    out.g2 = breslow(cyc.dN2, out.S0_2, s0shift);
  } else {
    out.g1 = breslow(cyc.dN1 + cyc.dN2, out.S0_1, s0shift);
    out.g2 = out.g1;
  }
  return out;
}

// Two-component constant-coefficient fit from an event sample and a risk
// sample.
//
// Inputs: betaInit1, betaInit2 (p), dLInit1, dLInit2 (T), Xsub (nE x p),
// X (nR x p), shareAll, share1 (nE x T), Y (T x nR), s0shift, maxit (cap on
// cycles and on every Newton fit inside them), tol (of the fits; the cycles
// stop at 2 tol), nTime (T), dNsub (nE x T, events already weighted by the
// shares), resolved, eventPt, switchPt (>= nE; share recomputation of the
// subjects with resolved == 0), robust (1: sandwich variances), nClus (K),
// sameBeta, sameBase (non-zero: one coefficient vector / one baseline).
// Output, an unnamed list of 19: beta1, beta2 (p x 1, last cycle),
// cumulative baselines (T x 1 each), V1, V2 (p x p), U1, U2 (final pass),
// W1, W2 (nE x T), score residuals R1, R2 (nE x p), Hinv1, Hinv2, cycles m,
// S0_1, S0_2 (final pass), dN1, dN2 (last cycle).
// Raises an R error when no cycle can run (maxit <= 0, tol >= 500 or NaN);
// shape mismatches raise the matrix library's size and bounds errors.
Rcpp::List getAG1cohS2(const arma::vec& betaInit1, const arma::vec& betaInit2,
                       const arma::vec& dLInit1, const arma::vec& dLInit2,
                       const arma::mat& Xsub, const arma::mat& X, const arma::mat& shareAll,
                       const arma::mat& share1, const arma::mat& Y, double s0shift, int maxit,
                       double tol, int nTime, const arma::mat& dNsub,
                       const arma::vec& resolved, const arma::vec& eventPt,
                       const arma::vec& switchPt, int robust, int nClus, int sameBeta,
                       int sameBase) {
  const double theta = tol + tol;
  if (maxit <= 0 || !(theta < 1000.0)) {
    std::ostringstream msg;
    msg << "getAG1cohS2: at least one cycle is needed (the final pass starts from "
           "the coefficients of the last cycle), but ";
    if (maxit <= 0)
      msg << "maxit = " << maxit << " allows none";
    else
      msg << "tol = " << tol << " stops the cycles before the first (2 * tol must be below 1000)";
    arg_error(msg.str());
  }

  const S2Data d{Xsub, X, shareAll, share1, Y, dNsub, resolved, eventPt, switchPt,
                 s0shift, sameBase};
  const S2ConstantFit f = s2_constant_fit(d, s2_grouped_steps(d), betaInit1, betaInit2,
                                          dLInit1, dLInit2, maxit, tol, nTime, robust, nClus,
                                          sameBeta, false, S2Rule{true, theta});
  Rcpp::List out(19);
  out[0] = f.beta1;
  out[1] = f.beta2;
  out[2] = f.cum1;
  out[3] = f.cum2;
  out[4] = f.V1;
  out[5] = f.V2;
  out[6] = f.U1;
  out[7] = f.U2;
  out[8] = f.W1;
  out[9] = f.W2;
  out[10] = f.R1;
  out[11] = f.R2;
  out[12] = f.Hinv1;
  out[13] = f.Hinv2;
  out[14] = f.run.cycles;
  out[15] = f.S0_1;
  out[16] = f.S0_2;
  out[17] = f.dN1;
  out[18] = f.dN2;
  return out;
}
