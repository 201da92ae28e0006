// Stacked estimating functions of the constant-coefficient two-component
// fit, for a sandwich variance that accounts for the estimated shares and
// risk split.
//
// The shares W_k of the event sample and the split Y_k of the risk sample
// are functions of the cycle's coefficients and baselines (beta1, beta2,
// dL1, dL2); with r_k(t) = sum_j Y_k(t, j) exp(x_j'beta_k), the refit of
// component k solves the Cox score with its own Breslow increments g_k,
//   U_beta_k = sum_i sum_t dNsub(i, t) W_k(i, t) x_i
//            - sum_j sum_t Y_k(t, j) exp(x_j'beta_k) g_k(t) x_j          = 0,
//   U_g_k(t) = sum_i dNsub(i, t) W_k(i, t) - g_k(t) (r_k(t) + s0shift)   = 0,
// and the baseline step sets dL_k by the same Breslow equation U_dL_k.  With
// separate components g_k = dL_k and the fit solves these at its fixed
// point; a shared coefficient vector or a shared baseline adds up the two
// components' equations of the shared part (the caller's map).  Each
// event-sample subject contributes its event terms and each risk-sample
// subject its risk terms; the s0shift term belongs to no subject.
#include "mirvola.h"

#include <array>
#include <vector>

// [[Rcpp::depends(RcppArmadillo)]]

// Coefficients beta1, beta2 (p), cycle baselines dL1, dL2 and score
// baselines g1, g2 (T each); `steps` forms the shares and the split.
// Output: `total`, the equations in the order (U_beta1, U_beta2, U_dL1,
// U_dL2, U_g1, U_g2) (q = 2p + 4T), and with per_unit the per-subject terms
// `event` (nE x q) and `risk` (nR x q), whose column sums add up to
// total + s0shift (0, 0, dL1, dL2, g1, g2); the risk sums r1, r2 (T).
// Shapes are the caller's.
S2EstFun s2_estfun(const S2Data& d, const S2Steps& steps, const arma::vec& beta1,
                   const arma::vec& beta2, const arma::vec& dL1, const arma::vec& dL2,
                   const arma::vec& g1, const arma::vec& g2, bool per_unit) {
  const arma::mat E1 = arma::exp(d.Xsub * beta1), E2 = arma::exp(d.Xsub * beta2);
  const arma::mat ER1 = arma::exp(d.X * beta1);
  arma::mat W1, W2, Y1, Y2;
  steps.shares(E1, E2, dL1, dL2, W1, W2);
  steps.split(ER1, dL1, Y1, Y2);

  // event terms: D_k(i, t) = dNsub(i, t) W_k(i, t)
  const arma::mat D1 = d.dNsub % W1, D2 = d.dNsub % W2;
  const arma::vec n1 = arma::sum(D1, 1), n2 = arma::sum(D2, 1);
  const arma::vec e1 = arma::sum(D1, 0).t(), e2 = arma::sum(D2, 0).t();
  // risk terms summed over the risk sample: r_k = S0 and sum_t g_k(t) S1_k(t)
  const S2Sums q1 = s2_grid_sums(Y1, d.X, beta1, true), q2 = s2_grid_sums(Y2, d.X, beta2, true);
  const arma::vec& r1 = q1.S0;
  const arma::vec& r2 = q2.S0;

  S2EstFun out;
  out.r1 = r1;
  out.r2 = r2;
  out.total = arma::join_cols(
      arma::join_cols(d.Xsub.t() * n1 - q1.S1.t() * g1, d.Xsub.t() * n2 - q2.S1.t() * g2),
      arma::join_cols(e1 - dL1 % (r1 + d.s0shift), e2 - dL2 % (r2 + d.s0shift)),
      arma::join_cols(e1 - g1 % (r1 + d.s0shift), e2 - g2 % (r2 + d.s0shift)));
  if (per_unit) {
    // per subject j and time t: R_k(t, j) = Y_k(t, j) exp(x_j'beta_k)
    arma::mat& R1 = Y1;
    arma::mat& R2 = Y2;
    R1.each_row() %= ER1.col(0).t();
    R2.each_row() %= arma::exp(d.X * beta2).t();
    const arma::rowvec s1 = g1.t() * R1, s2 = g2.t() * R2;  // per subject, sum_t g_k R_k
    out.event = arma::join_rows(arma::join_rows(d.Xsub.each_col() % n1, d.Xsub.each_col() % n2),
                                arma::join_rows(D1, D2), arma::join_rows(D1, D2));
    out.risk = -arma::join_rows(
        arma::join_rows(d.X.each_col() % s1.t(), d.X.each_col() % s2.t()),
        arma::join_rows(arma::mat((R1.each_col() % dL1).t()), arma::mat((R2.each_col() % dL2).t())),
        arma::join_rows(arma::mat((R1.each_col() % g1).t()), arma::mat((R2.each_col() % g2).t())));
  }
  return out;
}

// Whether the samples' shapes agree: nE x p event covariates, nR x p risk
// covariates, nE x T shares and counts (T >= 1, p >= 1), nE-vectors of
// marks and points, and in grouped time (exact false) T x nR weights Y.
static bool samples_fit(const arma::mat& Xsub, const arma::mat& X, const arma::mat& shareAll,
                        const arma::mat& share1, const arma::mat& dNsub,
                        const arma::vec& resolved, const arma::vec& eventPt,
                        const arma::vec& switchPt, const arma::mat& Y, bool exact) {
  const arma::uword T = dNsub.n_cols, nE = Xsub.n_rows, p = X.n_cols;
  return T >= 1 && p >= 1 && Xsub.n_cols == p && dNsub.n_rows == nE &&
         shareAll.n_rows == nE && shareAll.n_cols == T && share1.n_rows == nE &&
         share1.n_cols == T && resolved.n_elem == nE && eventPt.n_elem == nE &&
         switchPt.n_elem == nE && (exact || (Y.n_rows == T && Y.n_cols == X.n_rows));
}

// Forward-difference Jacobian of the stacked equations, reduced:
//   A(, j) = E' (U(theta + h_j L(, j)) - U(theta)) / h_j,
// theta = (beta1, beta2, dL1, dL2, g1, g2) (q = 2p + 4T), L: q x m
// directions, h: m steps, E: q x r equation map.  The risk split depends on
// beta1 and dL1 only, so directions that leave those unchanged reuse the
// split at theta.  Output r x m.  Shapes are the caller's.
static arma::mat s2_estfun_jacobian(const S2Data& d, const S2Steps& steps, const arma::vec& theta,
                                    arma::uword p, arma::uword T, const arma::mat& L,
                                    const arma::vec& h, const arma::mat& E) {
  const auto part = [&](const arma::vec& th, arma::uword from, arma::uword n) {
    return arma::vec(th.subvec(from, from + n - 1));
  };
  const auto eval = [&](const arma::vec& th, const S2Steps& st) {
    return s2_estfun(d, st, part(th, 0, p), part(th, p, p), part(th, 2 * p, T),
                     part(th, 2 * p + T, T), part(th, 2 * p + 2 * T, T),
                     part(th, 2 * p + 3 * T, T), false).total;
  };
  arma::mat Y1, Y2;
  steps.split(arma::exp(d.X * part(theta, 0, p)), part(theta, 2 * p, T), Y1, Y2);
  S2Steps cached = steps;
  cached.split = [&Y1, &Y2](const arma::mat&, const arma::vec&, arma::mat& y1, arma::mat& y2) {
    y1 = Y1;
    y2 = Y2;
  };
  const arma::vec U0 = eval(theta, cached);
  arma::mat A(E.n_cols, L.n_cols);
  for (arma::uword j = 0; j < L.n_cols; ++j) {
    poll_interrupt();
    const arma::vec dir = L.col(j);
    const bool moves_split = arma::any(dir.subvec(0, p - 1) != 0.0) ||
                             arma::any(dir.subvec(2 * p, 2 * p + T - 1) != 0.0);
    const arma::vec U = eval(theta + h(j) * dir, moves_split ? steps : cached);
    A.col(j) = E.t() * (U - U0) / h(j);
  }
  return A;
}

// The stacked equations of the samples of a two-component fit at theta =
// (beta1, beta2, dL1, dL2, g1, g2) (q = 2p + 4T), in continuous time (exact
// = true: the records breaks .. first_event are read, Y and switchPt are
// not) or in grouped time (exact = false: Y (T x nR) and switchPt are read,
// the records are not).  L (q x m directions), h (m steps) and E (q x r
// equation map) ask for the reduced Jacobian (s2_estfun_jacobian; m = 0
// for none).  Output: a named list with `total` (q), the risk sums r1, r2
// (T), with per_unit the per-subject terms `event` (nE x q) and `risk`
// (nR x q) (empty otherwise), and `jacobian` (r x m).  Shapes are checked (R error).
// [[Rcpp::export(rng = false)]]
Rcpp::List s2_stacked_cpp(const arma::vec& theta, const arma::mat& L, const arma::vec& h,
                          const arma::mat& E, const arma::mat& Xsub, const arma::mat& X,
                          const arma::mat& shareAll, const arma::mat& share1,
                          const arma::mat& dNsub, const arma::vec& resolved,
                          const arma::vec& eventPt, const arma::vec& switchPt, const arma::mat& Y,
                          const arma::vec& breaks, const arma::vec& entry_risk,
                          const arma::vec& exit_risk, const arma::vec& entry_event,
                          const arma::vec& first_event, double s0shift, bool exact,
                          bool per_unit) {
  const arma::uword T = dNsub.n_cols, p = X.n_cols, q = 2 * p + 4 * T;
  if (!samples_fit(Xsub, X, shareAll, share1, dNsub, resolved, eventPt, switchPt, Y, exact) ||
      theta.n_elem != q || L.n_rows != q || E.n_rows != q || h.n_elem != L.n_cols)
    arg_error("s2_stacked_cpp: inconsistent shapes");
  const S2Data d{Xsub, X, shareAll, share1, Y, dNsub, resolved, eventPt, switchPt,
                 s0shift, 0};
  const S2Times tm{breaks, entry_risk, exit_risk, entry_event, first_event};
  if (exact) s2_check_times(d, tm, T);
  const S2Steps steps = exact ? s2_exact_steps(d, tm) : s2_grouped_steps(d);
  const auto part = [&theta](arma::uword from, arma::uword n) {
    return arma::vec(theta.subvec(from, from + n - 1));
  };
  const S2EstFun f = s2_estfun(d, steps, part(0, p), part(p, p), part(2 * p, T),
                               part(2 * p + T, T), part(2 * p + 2 * T, T),
                               part(2 * p + 3 * T, T), per_unit);
  const arma::mat A = L.n_cols ? s2_estfun_jacobian(d, steps, theta, p, T, L, h, E)
                               : arma::mat(E.n_cols, 0);
  return Rcpp::List::create(Rcpp::Named("total") = f.total, Rcpp::Named("r1") = f.r1,
                            Rcpp::Named("r2") = f.r2, Rcpp::Named("event") = f.event,
                            Rcpp::Named("risk") = f.risk, Rcpp::Named("jacobian") = A);
}

// x E for a 0/1 map E (q x r) whose columns pick and add up a few columns of
// x (n x q); n x r.  Shapes are the caller's.
static arma::mat map_columns(const arma::mat& x, const arma::mat& E) {
  arma::mat out(x.n_rows, E.n_cols, arma::fill::zeros);
  for (arma::uword j = 0; j < E.n_cols; ++j)
    for (arma::uword k = 0; k < E.n_rows; ++k)
      if (E(k, j) != 0.0) out.col(j) += x.col(k);
  return out;
}

// The middle factor of the sandwich from per-unit terms x (n x r): their
// cross-products about their mean times n / (n - 1), eventpart_meat with one
// cluster per unit; 0 for fewer than two units.
static arma::mat unit_meat(const arma::mat& x) {
  if (x.n_rows < 2) return arma::zeros(x.n_cols, x.n_cols);
  return eventpart_meat(x.t() * x, arma::sum(x, 0).t(), static_cast<int>(x.n_rows));
}

// The stacked sandwich of the coefficients.
//   A (r x r): Jacobian of the reduced equations E'U in the free parameters;
//   event (nE x q), risk (nR x q): per-subject terms of the full equations;
//   E (q x r): the 0/1 equation map; link: 1-based row of the risk sample
//   of each event-sample subject (length nE), or empty when the samples are
//   independent; Lb (2p x r): the coefficients as maps of the free
//   parameters.
// M = meat of the risk terms with each subject's event terms added to its
// risk row (link), or the sum of the two samples' meats (no link);
// V = Lb A^-1 M A^-T Lb', symmetrised.  Output: list(var = V, singular):
// singular when A's reciprocal condition number (1-norm) is below 1e-12 or
// it cannot be inverted; var is then all NA.  Shapes and links are checked
// (R error).
// [[Rcpp::export(rng = false)]]
Rcpp::List s2_stacked_var_cpp(const arma::mat& A, const arma::mat& event, const arma::mat& risk,
                              const arma::mat& E, const Rcpp::IntegerVector& link,
                              const arma::mat& Lb) {
  const arma::uword r = E.n_cols;
  if (A.n_rows != r || A.n_cols != r || event.n_cols != E.n_rows || risk.n_cols != E.n_rows ||
      Lb.n_cols != r || (link.size() != 0 && static_cast<arma::uword>(link.size()) != event.n_rows))
    arg_error("s2_stacked_var_cpp: inconsistent shapes");
  for (R_xlen_t i = 0; i < link.size(); ++i)
    if (link[i] == NA_INTEGER || link[i] < 1 || static_cast<arma::uword>(link[i]) > risk.n_rows)
      arg_error("s2_stacked_var_cpp: link out of range");
  arma::mat V(Lb.n_rows, Lb.n_rows);
  V.fill(NA_REAL);
  arma::mat Ainv;
  const bool singular = !(arma::rcond(A) >= 1e-12) || !arma::inv(Ainv, A);
  if (singular) return Rcpp::List::create(Rcpp::Named("var") = V, Rcpp::Named("singular") = true);
  const arma::mat ev = map_columns(event, E);
  arma::mat rk = map_columns(risk, E);
  arma::mat M;
  if (link.size() != 0) {
    for (arma::uword i = 0; i < ev.n_rows; ++i) rk.row(link[i] - 1) += ev.row(i);
    M = unit_meat(rk);
  } else {
    M = unit_meat(ev) + unit_meat(rk);
  }
  V = Lb * (Ainv * M * Ainv.t()) * Lb.t();
  V = (V + V.t()) / 2.0;
  return Rcpp::List::create(Rcpp::Named("var") = V, Rcpp::Named("singular") = false);
}

// ---- time-varying coefficients in continuous time ----------------------------
//
// Coefficients beta_k(t) constant within grid interval t and fitted at the
// intervals pts_k by the kernel-weighted local Breslow score of the cycle
// (s2_varying_exact_cpp): with Kw(., t) the weights of the fit centred on
// interval t, D_k = dNsub % W_k, dN_k its column sums and, over the split
// at-risk weights Y_k, xbar_k(t, u) = S1_k(u; beta_k(t)) / S0_k(u; beta_k(t)),
//   U_beta_k(t) = sum_u Kw(u, t) [ Xsub' D_k(., u) - dN_k(u) xbar_k(t, u) ] = 0,
// and the cycle's Breslow step
//   U_dL_k(t) = dN_k(t) - dL_k(t) (r_k(t) + s0shift) = 0,
//   r_k(t) = sum_j Y_k(t, j) exp(x_j'beta_k(t)).
// The local score profiles out a Breslow increment of its own per window
// interval, dN_k(u) / S0_k(u; beta_k(t)); eliminating those from the stacked
// equations leaves, per subject, the local score residuals
//   event subject i: sum_u Kw(u, t) D_k(i, u) (x_i - xbar_k(t, u)),
//   risk subject j: -sum_u Kw(u, t) dN_k(u) / S0_k(u) R_k(t; u, j) (x_j - xbar_k(t, u)),
// R_k(t; u, j) = Y_k(u, j) exp(x_j'beta_k(t)), which add up to U_beta_k(t)
// (the risk terms of a window interval sum to 0), and for U_dL_k(t) the
// event terms D_k(i, t) and the risk terms -dL_k(t) Y_k(t, j) exp(x_j'beta_k(t)).
// Parameter and equation order: theta = (vec beta1 (p x T, by interval),
// vec beta2, dL1, dL2), q = 2pT + 2T; unfitted intervals' score equations
// are 0.
//
// One curve for both components (same_beta): the cycle fits beta(t) at the
// union of the fitted intervals.  With separate baselines, by the sum of
// the two components' local scores, each with its own profiled Breslow
// increments: both components' local scores above are formed at every
// interval of the union (the caller's map adds them up and moves both
// components' coefficients together).  With one baseline (pooled), by the
// local score of the pooled components, with one profiled Breslow
// increment per window interval over both risk sets,
//   U_beta(t) = sum_u Kw(u, t) [ Xsub' D(., u) - dN(u) xbar(t, u) ],
// D = D_1 + D_2, dN = dN_1 + dN_2, xbar over Y = Y_1 + Y_2; it sits in
// component 1's slots (component 2's are 0) and its per-subject terms are
// the local score residuals above with D, dN and Y pooled.  The Breslow
// equations stay per component, at beta_2 = beta_1 (the caller's map).

// The continuous-time risk split (s2_exact.cpp), from interval `from` on.
void s2_split_exact(const arma::mat& ER, const arma::vec& dL1, const arma::vec& breaks,
                    const arma::vec& entry, const arma::vec& exit, arma::mat& Y1,
                    arma::mat& Y2, arma::uword from);

namespace {

// Risk-set means of one component at beta over the window intervals a..b:
// e = exp(X beta - shift) (nR, shift the largest x'beta), G = [e, X % e]
// (nR x (1 + p)), S0(u) = sum_j Yt(j, u) e_j (w = b - a + 1, on that scale)
// and xbar (p x w, 0 where S0 is 0).
struct LocalMeans {
  arma::vec S0, e;
  arma::mat G, xbar;
  arma::uword a = 0;
};

// Fills the means of m (its a set) for the intervals from..b, from the
// transposed split weights Yt (nR x T), read in place, and G.
void window_means(const arma::mat& Yt, const arma::mat& G, arma::uword from, arma::uword b,
                  LocalMeans& m) {
  const arma::mat Yw(const_cast<double*>(Yt.colptr(from)), Yt.n_rows, b - from + 1, false, true);
  const arma::mat S = G.t() * Yw;  // (1 + p) x (b - from + 1): S0 and S1
  const arma::uword p = G.n_cols - 1;
  for (arma::uword u = from; u <= b; ++u) {
    const arma::uword c = u - from, w = u - m.a;
    m.S0(w) = S(0, c);
    m.xbar.col(w) = S(0, c) > 0.0 ? arma::vec(S.col(c).tail(p) / S(0, c))
                                  : arma::vec(p, arma::fill::zeros);
  }
}

LocalMeans local_means(const arma::mat& Yt, const arma::mat& X, const arma::vec& beta,
                       arma::uword a, arma::uword b) {
  LocalMeans m;
  const arma::vec eta = X * beta;
  m.e = arma::exp(eta - (eta.n_elem ? eta.max() : 0.0));
  m.G = arma::join_rows(m.e, arma::mat(X.each_col() % m.e));
  m.a = a;
  m.S0.zeros(b - a + 1);
  m.xbar.zeros(X.n_cols, b - a + 1);
  window_means(Yt, m.G, a, b, m);
  return m;
}

// The stacked equations of the time-varying fit at theta, for samples `d`
// with the continuous-time `steps`, kernel weights Kw (T x T) and 0-based
// fitted intervals pts1, pts2 (same_beta: both at their union; pooled
// moreover one local fit of both components, in slot 0).  A sweep keeps the exponentiated predictors,
// the split and the window means it formed, so that a sweep at a nearby
// theta (the Jacobian's directions) recomputes only what that direction
// moves.
class VaryingEquations {
 public:
  VaryingEquations(const S2Data& d, const S2Times& tm, const S2Steps& steps, const arma::mat& Kw,
                   const arma::uvec& pts1, const arma::uvec& pts2, bool same_beta, bool pooled)
      : d_(d), tm_(tm), steps_(steps), Kw_(Kw), T_(d.dNsub.n_cols), p_(d.X.n_cols),
        pooled_(same_beta && pooled) {
    fitted_[0].zeros(T_);
    fitted_[1].zeros(T_);
    for (const arma::uword t : pts1) fitted_[0](t) = 1;
    for (const arma::uword t : pts2) fitted_[pooled_ ? 0 : 1](t) = 1;
    if (same_beta && !pooled_) {
      const arma::uvec joint = arma::conv_to<arma::uvec>::from((fitted_[0] + fitted_[1]) > 0);
      fitted_[0] = joint;
      fitted_[1] = joint;
    }
    for (arma::uword t = 0; t < T_; ++t) {
      const arma::uvec pos = arma::find(Kw.col(t) > 0.0);
      lo_.push_back(pos.is_empty() ? 1 : pos.min());
      hi_.push_back(pos.is_empty() ? 0 : pos.max());
    }
  }

  arma::uword size() const { return 2 * p_ * T_ + 2 * T_; }

  // Equations at theta, all formed here and kept.
  arma::vec sweep(const arma::vec& theta) {
    unpack(theta, B_, dL_);
    for (int k = 0; k < 2; ++k) {
      Esub_[k] = arma::exp(d_.Xsub * B_[k]);
      ER_[k] = arma::exp(d_.X * B_[k]);
    }
    split(ER_[0], dL_[0], Y_, 0);
    Yt_[0] = Y_[0].t();
    Yt_[1] = Y_[1].t();
    if (pooled_) Ypool_ = Yt_[0] + Yt_[1];
    const std::array<const arma::mat*, 2> local = local_weights({&Yt_[0], &Yt_[1]}, Ypool_);
    std::vector<const LocalMeans*> m[2];
    for (int k = 0; k < 2; ++k) {
      means_[k].resize(T_);
      m[k].assign(T_, nullptr);
      for (arma::uword t = 0; t < T_; ++t)
        if (fitted_[k](t) && lo_[t] <= hi_[t]) {
          means_[k][t] = local_means(*local[k], d_.X, B_[k].col(t), lo_[t], hi_[t]);
          m[k][t] = &means_[k][t];
        }
    }
    return equations(B_, dL_, {&Esub_[0], &Esub_[1]}, {&ER_[0], &ER_[1]}, {&Yt_[0], &Yt_[1]}, m,
                     D_, dN_, r_);
  }

  // Equations at theta near the kept sweep's: moved[k] (T) marks the
  // intervals whose coefficients of component k differ from it, and the
  // split is the kept one before interval split_from (recomputed from there
  // on; kept whole for split_from >= T).  What the direction leaves alone
  // is read from the kept sweep, not copied; nothing is kept.
  arma::vec sweep_near(const arma::vec& theta, arma::uword split_from,
                       const arma::uvec* moved) const {
    arma::mat B[2], Esub[2], ER[2], Yt[2], D[2], Ypool;
    arma::vec dL[2], dN[2], r[2];
    unpack(theta, B, dL);
    std::array<const arma::mat*, 2> pE{&Esub_[0], &Esub_[1]}, pR{&ER_[0], &ER_[1]},
        pY{&Yt_[0], &Yt_[1]};
    for (int k = 0; k < 2; ++k) {
      if (!arma::any(moved[k])) continue;
      Esub[k] = Esub_[k];
      ER[k] = ER_[k];
      const arma::uvec mv = arma::find(moved[k]);
      for (const arma::uword t : mv) {
        Esub[k].col(t) = arma::exp(d_.Xsub * B[k].col(t));
        ER[k].col(t) = arma::exp(d_.X * B[k].col(t));
      }
      pE[k] = &Esub[k];
      pR[k] = &ER[k];
    }
    if (split_from < T_) {
      arma::mat Y[2] = {Y_[0], Y_[1]};
      split(*pR[0], dL[0], Y, split_from);
      for (int k = 0; k < 2; ++k) {
        Yt[k] = Yt_[k];
        Yt[k].cols(split_from, T_ - 1) = Y[k].rows(split_from, T_ - 1).t();
      }
      pY = {&Yt[0], &Yt[1]};
      if (pooled_) {
        Ypool = Ypool_;
        Ypool.cols(split_from, T_ - 1) =
            Yt[0].cols(split_from, T_ - 1) + Yt[1].cols(split_from, T_ - 1);
      }
    }
    const std::array<const arma::mat*, 2> local =
        local_weights(pY, split_from < T_ ? Ypool : Ypool_);
    std::vector<LocalMeans> fresh[2];
    std::vector<const LocalMeans*> m[2];
    for (int k = 0; k < 2; ++k) {
      fresh[k].resize(T_);
      m[k].assign(T_, nullptr);
      for (arma::uword t = 0; t < T_; ++t) {
        if (!fitted_[k](t) || lo_[t] > hi_[t]) continue;
        m[k][t] = &fresh[k][t];
        if (moved[k](t)) {
          fresh[k][t] = local_means(*local[k], d_.X, B[k].col(t), lo_[t], hi_[t]);
        } else if (hi_[t] >= split_from) {
          const LocalMeans& kept = means_[k][t];
          LocalMeans& now = fresh[k][t];
          now.a = kept.a;
          now.S0 = kept.S0;
          now.xbar = kept.xbar;
          window_means(*local[k], kept.G, std::max(lo_[t], split_from), hi_[t], now);
        } else {
          m[k][t] = &means_[k][t];
        }
      }
    }
    return equations(B, dL, pE, pR, pY, m, D, dN, r);
  }

  // Per-subject terms of the last sweep: event (nE x q), risk (nR x q).
  void per_unit(arma::mat& event, arma::mat& risk) const {
    const arma::uword nE = d_.Xsub.n_rows, nR = d_.X.n_rows;
    event.zeros(nE, size());
    risk.zeros(nR, size());
    const std::array<const arma::mat*, 2> local = local_weights({&Yt_[0], &Yt_[1]}, Ypool_);
    for (int k = 0; k < 2; ++k) {
      arma::mat Dl;
      arma::vec dNl;
      if (arma::any(fitted_[k])) local_events(D_, k, Dl, dNl);
      for (arma::uword t = 0; t < T_; ++t) {
        poll_interrupt();
        if (!fitted_[k](t) || lo_[t] > hi_[t]) continue;
        const LocalMeans& m = means_[k][t];
        const arma::uword a = lo_[t], b = hi_[t], col = k * p_ * T_ + t * p_;
        arma::vec K = Kw_.col(t).subvec(a, b);
        K.elem(arma::find(m.S0 <= 0.0)).zeros();
        const arma::mat Dab = Dl.cols(a, b);
        const arma::mat xbar = m.xbar.t();  // w x p
        // event: x_i (D_i K) - D_i diag(K) xbar
        event.cols(col, col + p_ - 1) =
            d_.Xsub.each_col() % (Dab * K) - Dab * arma::mat(xbar.each_col() % K);
        // risk: -e_j [x_j (Y_j' c) - Y_j' diag(c) xbar], c = K dN / S0
        arma::vec c = K % dNl.subvec(a, b);
        for (arma::uword u = 0; u < c.n_elem; ++u) c(u) = c(u) > 0.0 ? c(u) / m.S0(u) : 0.0;
        const arma::mat Yab = local[k]->cols(a, b);  // nR x w
        const arma::vec yc = Yab * c;
        arma::mat term = Yab * arma::mat(xbar.each_col() % c) - arma::mat(d_.X.each_col() % yc);
        term.each_col() %= m.e;
        risk.cols(col, col + p_ - 1) = term;
      }
      const arma::uword at = 2 * p_ * T_ + k * T_;
      event.cols(at, at + T_ - 1) = D_[k];
      arma::mat term = ER_[k] % Yt_[k];
      term.each_row() %= -dL_[k].t();
      risk.cols(at, at + T_ - 1) = term;
    }
  }

  const arma::vec& r(int k) const { return r_[k]; }
  arma::uword p() const { return p_; }
  arma::uword T() const { return T_; }

 private:
  void unpack(const arma::vec& theta, arma::mat* B, arma::vec* dL) const {
    for (int k = 0; k < 2; ++k) {
      B[k] = arma::reshape(theta.subvec(k * p_ * T_, (k + 1) * p_ * T_ - 1), p_, T_);
      dL[k] = theta.subvec(2 * p_ * T_ + k * T_, 2 * p_ * T_ + (k + 1) * T_ - 1);
    }
  }

  // The transposed at-risk weights of each local fit: the component's own
  // (Yt), or both components' (pooled, in slot 0).
  std::array<const arma::mat*, 2> local_weights(const std::array<const arma::mat*, 2>& Yt,
                                                const arma::mat& pooled) const {
    if (pooled_) return {&pooled, &pooled};
    return Yt;
  }

  // The share-weighted events of local fit k (nE x T) and their totals: the
  // component's own, or both components' (pooled).
  void local_events(const arma::mat* D, int k, arma::mat& Dl, arma::vec& dNl) const {
    Dl = pooled_ ? arma::mat(D[0] + D[1]) : D[k];
    dNl = arma::sum(Dl, 0).t();
  }

  // The split weights Y (T x nR each) from exp(X beta1) and dL1, from
  // interval `from` on (the rows before it are left as they are).
  void split(const arma::mat& ER1, const arma::vec& dL1, arma::mat* Y, arma::uword from) const {
    s2_split_exact(ER1, dL1, tm_.breaks, tm_.entry_risk, tm_.exit_risk, Y[0], Y[1], from);
  }

  // The equations from the coefficients B, increments dL, exp(Xsub B),
  // exp(X B), the transposed split and the window means m (null where a
  // component does not fit an interval); writes the event counts D, their
  // totals dN and the risk sums r.
  arma::vec equations(const arma::mat* B, const arma::vec* dL,
                      const std::array<const arma::mat*, 2>& Esub,
                      const std::array<const arma::mat*, 2>& ER,
                      const std::array<const arma::mat*, 2>& Yt,
                      const std::vector<const LocalMeans*>* m, arma::mat* D, arma::vec* dN,
                      arma::vec* r) const {
    arma::mat W1, W2;
    steps_.shares(*Esub[0], *Esub[1], dL[0], dL[1], W1, W2);
    D[0] = d_.dNsub % W1;
    D[1] = d_.dNsub % W2;
    dN[0] = arma::sum(D[0], 0).t();
    dN[1] = arma::sum(D[1], 0).t();
    arma::vec out(size(), arma::fill::zeros);
    for (int k = 0; k < 2; ++k) {
      if (arma::any(fitted_[k])) {
        arma::mat Dl;
        arma::vec dNl;
        local_events(D, k, Dl, dNl);
        const arma::mat XD = d_.Xsub.t() * Dl;
        for (arma::uword t = 0; t < T_; ++t) {
          const LocalMeans* mt = m[k][t];
          if (!mt) continue;
          arma::vec U(p_, arma::fill::zeros);
          for (arma::uword u = lo_[t]; u <= hi_[t]; ++u) {
            const double K = Kw_(u, t);
            if (K == 0.0 || mt->S0(u - lo_[t]) <= 0.0) continue;
            U += K * (XD.col(u) - dNl(u) * mt->xbar.col(u - lo_[t]));
          }
          out.subvec(k * p_ * T_ + t * p_, k * p_ * T_ + (t + 1) * p_ - 1) = U;
        }
      }
      // r_k(t) = sum_j Y_k(t, j) exp(x_j'beta_k(t))
      r[k].set_size(T_);
      for (arma::uword t = 0; t < T_; ++t) r[k](t) = arma::dot(Yt[k]->col(t), ER[k]->col(t));
      out.subvec(2 * p_ * T_ + k * T_, 2 * p_ * T_ + (k + 1) * T_ - 1) =
          dN[k] - dL[k] % (r[k] + d_.s0shift);
    }
    return out;
  }

  const S2Data& d_;
  const S2Times& tm_;
  const S2Steps& steps_;
  const arma::mat& Kw_;
  arma::uword T_, p_;
  bool pooled_;
  arma::uvec fitted_[2];
  std::vector<arma::uword> lo_, hi_;
  arma::mat B_[2], Esub_[2], ER_[2];  // p x T; exp(Xsub B) nE x T; exp(X B) nR x T
  arma::vec dL_[2], dN_[2], r_[2];
  arma::mat D_[2], Y_[2], Yt_[2];     // nE x T; T x nR; nR x T
  arma::mat Ypool_;                   // pooled: Yt_[0] + Yt_[1]
  std::vector<LocalMeans> means_[2];
};

// Forward-difference Jacobian of the time-varying stacked equations,
// reduced as s2_estfun_jacobian does: A(, j) = E'(U(theta + h_j L(, j)) -
// U(theta)) / h_j; `at` holds the sweep at theta.  A direction moves the
// split from the first interval where it changes beta1 or dL1 on (none:
// the split at theta is kept), and the window means of the centres whose
// coefficients it changes or whose windows reach a moved split interval.
arma::mat varying_jacobian(const VaryingEquations& at, const arma::vec& U0,
                           const arma::vec& theta, const arma::mat& L, const arma::vec& h,
                           const arma::mat& E) {
  const arma::uword p = at.p(), T = at.T();
  arma::mat A(E.n_cols, L.n_cols);
  arma::uvec moved[2];
  for (arma::uword j = 0; j < L.n_cols; ++j) {
    poll_interrupt();
    const arma::vec dir = L.col(j);
    arma::uword from = T;
    for (arma::uword t = 0; t < T && from == T; ++t)
      if (arma::any(dir.subvec(t * p, (t + 1) * p - 1) != 0.0) || dir(2 * p * T + t) != 0.0)
        from = t;
    for (int k = 0; k < 2; ++k) {
      moved[k].zeros(T);
      for (arma::uword t = 0; t < T; ++t)
        moved[k](t) = arma::any(dir.subvec(k * p * T + t * p, k * p * T + (t + 1) * p - 1) != 0.0);
    }
    const arma::vec U = at.sweep_near(theta + h(j) * dir, from, moved);
    A.col(j) = E.t() * (U - U0) / h(j);
  }
  return A;
}

}  // namespace

// The stacked equations of a time-varying two-component fit in continuous
// time at theta = (vec beta1, vec beta2, dL1, dL2) (beta_k: p x T by
// interval; q = 2pT + 2T), with the fit's kernel weights Kw (T x T) and
// 1-based fitted intervals fit1, fit2; the samples and records as
// s2_varying_exact_cpp.  same_beta: one curve, fitted at the union of fit1
// and fit2: with same_base by the pooled local score (in component 1's
// slots), otherwise by the sum of both components' local scores (each in
// its own slots, at every interval of the union).  L (q x m directions), h (m steps) and E (q x r
// equation map) ask for the reduced Jacobian (m = 0 for none).  Output: a
// named list with `total` (q), the risk sums r1, r2 (T, at theta), the
// per-subject terms `event` (nE x q) and `risk` (nR x q) when per_unit,
// and `jacobian` (r x m).  Shapes are checked (R error).
// [[Rcpp::export(rng = false)]]
Rcpp::List s2_stacked_varying_cpp(const arma::vec& theta, const arma::mat& L, const arma::vec& h,
                                  const arma::mat& E, const arma::mat& Xsub, const arma::mat& X,
                                  const arma::mat& shareAll, const arma::mat& share1,
                                  const arma::mat& dNsub, const arma::vec& resolved,
                                  const arma::vec& eventPt, const arma::vec& breaks,
                                  const arma::vec& entry_risk, const arma::vec& exit_risk,
                                  const arma::vec& entry_event, const arma::vec& first_event,
                                  const arma::mat& Kw, const arma::uvec& fit1,
                                  const arma::uvec& fit2, double s0shift, bool same_beta,
                                  bool same_base, bool per_unit) {
  const arma::uword T = dNsub.n_cols, p = X.n_cols, q = 2 * p * T + 2 * T;
  const arma::mat Y0;
  if (!samples_fit(Xsub, X, shareAll, share1, dNsub, resolved, eventPt, eventPt, Y0, true) ||
      theta.n_elem != q || L.n_rows != q || E.n_rows != q || h.n_elem != L.n_cols ||
      Kw.n_rows != T || Kw.n_cols != T)
    arg_error("s2_stacked_varying_cpp: inconsistent shapes");
  for (const arma::uvec* f : {&fit1, &fit2})
    if (!f->is_empty() && (f->min() < 1 || f->max() > T))
      arg_error("s2_stacked_varying_cpp: fitted intervals out of range");
  const S2Data d{Xsub, X, shareAll, share1, Y0, dNsub, resolved, eventPt, eventPt, s0shift, 0};
  const S2Times tm{breaks, entry_risk, exit_risk, entry_event, first_event};
  s2_check_times(d, tm, T);
  const S2Steps steps = s2_exact_steps(d, tm);
  const arma::uvec pts1 = fit1 - 1, pts2 = fit2 - 1;
  VaryingEquations at(d, tm, steps, Kw, pts1, pts2, same_beta, same_base);
  const arma::vec U0 = at.sweep(theta);
  arma::mat event, risk;
  if (per_unit) at.per_unit(event, risk);
  arma::mat A(E.n_cols, 0);
  if (L.n_cols) A = varying_jacobian(at, U0, theta, L, h, E);
  return Rcpp::List::create(Rcpp::Named("total") = U0, Rcpp::Named("r1") = at.r(0),
                            Rcpp::Named("r2") = at.r(1), Rcpp::Named("event") = event,
                            Rcpp::Named("risk") = risk, Rcpp::Named("jacobian") = A);
}
