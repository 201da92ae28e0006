// The Newton-Raphson iteration of every fit on the log partial likelihood
// outside the dense routines: one solve with identification, one
// step-halving rule and one stopping rule.  The terms (log likelihood l,
// score U, information I) come from the caller: the rows engine's sweep
// (in-memory fits), sums added up over chunks (fits over data in chunks),
// or the kernel-weighted terms of a local fit.  The iteration is a state
// machine (Newton): it names the coefficients it wants the terms at
// (next()) and takes them (feed()), so that a loop in C++ and a loop in R
// over chunk rounds drive the very same iteration.
//
//   step:      s = I^-1 U over the identified coefficients (0 elsewhere);
//   halving:   a trial beta + s is taken when its l is finite and at least
//              l(beta) - 1e-12 |l(beta)| (the rounding level of the sums);
//              otherwise s is halved, at most 30 times (then the fit stops
//              at beta with the flag halving_cap);
//   stopping:  after a taken step, converged when
//              |l(new) - l(old)| <= tol |l(new)|   (relative change of l),
//              within maxit steps; a fit that converges on its last
//              allowed step is converged;
//   infinite:  at a converged fit, a coefficient whose next step is still
//              above sqrt(tol) (1 + |beta|) (monotone likelihood).
#include "mirvola.h"
#include <cfloat>

// [[Rcpp::depends(RcppArmadillo)]]

double newton_chol_tol() { return std::pow(DBL_EPSILON, 0.75); }

// Solves I x = U for a symmetric positive semi-definite information I by
// a Cholesky (L D L') factorisation of the equilibrated D I D, D =
// diag(I)^(-1/2), so that the result does not depend on the covariates'
// units.  A column whose pivot falls below tol (the equilibrated diagonal
// is 1: collinearity, not scale) is aliased: an exact linear combination
// of the columns before it; so is one whose diagonal is at most tol times
// its ref (Terms::ref: no information given the risk sets, as a covariate
// constant within strata).  An aliased column's step and its rows and
// columns of the inverse are 0.  x = D (D I D)^-1 D U.
//   I p x p, U p, ref null or p (checked); tol > 0.
InfoSolve info_solve(const arma::mat& I, const arma::vec& U, double tol, const arma::vec* ref) {
  const arma::uword p = I.n_rows;
  if (I.n_cols != p || U.n_elem != p) arg_error("information: must be p x p with a score of length p");
  if (ref && ref->n_elem != p) arg_error("information: ref must have one element per column");
  arma::vec d(p);
  for (arma::uword i = 0; i < p; ++i)
    d[i] = I(i, i) > 0 && std::isfinite(I(i, i)) ? 1 / std::sqrt(I(i, i)) : 1.0;
  arma::mat L = I % (d * d.t());
  InfoSolve out;
  out.aliased.assign(p, 0);
  double eps = 0;
  for (arma::uword i = 0; i < p; ++i) eps = std::max(eps, std::fabs(L(i, i)));
  eps = eps > 0 ? eps * tol : tol;
  for (arma::uword i = 0; i < p; ++i) {
    const double piv = L(i, i);
    const bool flat = ref && (*ref)[i] > 0 && !(I(i, i) > tol * (*ref)[i]);
    if (flat || !(piv >= eps) || !std::isfinite(piv)) {
      out.aliased[i] = 1;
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
    for (arma::uword i = 0; i < p; ++i) b[i] = out.aliased[i] ? 0.0 : b[i] / L(i, i);
    for (arma::uword i = p; i-- > 0;)
      for (arma::uword j = i + 1; j < p; ++j) b[i] -= L(j, i) * b[j];
    for (arma::uword i = 0; i < p; ++i)
      if (out.aliased[i]) b[i] = 0.0;
    return b;
  };
  out.inverse.set_size(p, p);
  for (arma::uword j = 0; j < p; ++j) {
    arma::vec e(p, arma::fill::zeros);
    e[j] = 1;
    out.inverse.col(j) = solve(e);
  }
  out.inverse = (out.inverse + out.inverse.t()) / 2;
  out.inverse %= d * d.t();
  out.step = d % solve(d % U);
  return out;
}

namespace {
arma::uvec which_set(const std::vector<char>& v) {
  std::vector<arma::uword> a;
  for (arma::uword j = 0; j < v.size(); ++j)
    if (v[j]) a.push_back(j);
  return arma::uvec(a);
}
}  // namespace

// Identification of a local fit's covariates by its information A: each
// active one needs its diagonal and conditional information (1 / [A^-1]_jj)
// at least info_tol * kd (kd = sum_k K_k d_k) and |g_j| <= runaway.  Drops
// the least informed one at a time (an A without a usable inverse, one
// whose reciprocal condition number is below the machine epsilon, drops
// the one of least diagonal).  Updates `active`; returns the inverse of A
// over the active ones (empty when none is).
arma::mat local_identify(const arma::mat& A, double kd, const arma::vec& g, std::vector<char>& active,
                         double info_tol, double runaway) {
  for (arma::uword j = 0; j < g.n_elem; ++j)
    if (!(std::fabs(g[j]) <= runaway)) active[j] = 0;
  const double thr = info_tol * kd;
  while (true) {
    const arma::uvec a = which_set(active);
    if (a.is_empty()) return arma::mat();
    const arma::mat Aa = A.submat(a, a);
    arma::vec cond = Aa.diag();
    if (arma::all(cond >= thr)) {
      arma::mat inv;
      const bool ok = arma::rcond(Aa) >= DBL_EPSILON && arma::inv(inv, Aa);
      if (ok) {
        cond = 1 / inv.diag();
        if (arma::all(cond >= thr)) return inv;
      } else {
        const arma::uword m = Aa.diag().index_min();
        cond.zeros();
        cond[m] = -1;
      }
    }
    active[a[cond.index_min()]] = 0;
  }
}

Newton::Newton(const arma::vec& start, int maxit_, double tol_, const LocalRule* rule)
    : beta(start), cand(start), step(start.n_elem, arma::fill::zeros), terms(start.n_elem),
      inverse(start.n_elem, start.n_elem, arma::fill::zeros), maxit(maxit_), tol(tol_),
      local(rule != nullptr) {
  if (rule) this->rule = *rule;
  active.assign(start.n_elem, 1);
  aliased.assign(start.n_elem, 0);
  infinite.assign(start.n_elem, 0);
}

// The step at beta from the accepted terms: identification and solve.
// Returns false when no coefficient is identified (a local fit).
bool Newton::solve() {
  const arma::uword p = beta.n_elem;
  step.zeros(p);
  inverse.zeros(p, p);
  if (!local) {
    const InfoSolve s = info_solve(terms.info, terms.score, newton_chol_tol(), &terms.ref);
    step = s.step;
    inverse = s.inverse;
    aliased = s.aliased;
    return true;
  }
  const arma::mat Ainv = local_identify(terms.info, rule.kd, beta, active, rule.info_tol, rule.runaway);
  const arma::uvec a = which_set(active);
  if (a.is_empty()) return false;
  step.elem(a) = Ainv * terms.score.elem(a);
  inverse.submat(a, a) = Ainv;
  return true;
}

void Newton::advance() {
  if (!solve()) {
    converged = true;
    finish();
    return;
  }
  if (iterations >= maxit) {
    finish();
    return;
  }
  ++iterations;
  halving = 0;
  cand = beta + step;
}

void Newton::finish() {
  finished = true;
  cand = beta;
  if (!start_finite) return;
  solve();
  if (converged && !local)
    for (arma::uword j = 0; j < beta.n_elem; ++j)
      infinite[j] = std::fabs(step[j]) > std::sqrt(tol) * (1 + std::fabs(beta[j]));
}

void Newton::feed(const Terms& t) {
  if (finished) return;
  ++evaluations;
  if (!started) {
    started = true;
    terms = t;
    loglik0 = t.loglik;
    if (!std::isfinite(t.loglik)) {
      start_finite = false;
      finish();
      return;
    }
    advance();
    return;
  }
  if (!(std::isfinite(t.loglik) && t.loglik >= terms.loglik - 1e-12 * std::fabs(terms.loglik))) {
    if (++halving > 30) {
      halving_cap = true;
      halvings += 30;
      finish();
      return;
    }
    step /= 2;
    cand = beta + step;
    return;
  }
  halvings += halving;
  const bool small = std::fabs(t.loglik - terms.loglik) <= tol * std::fabs(t.loglik);
  beta = cand;
  terms = t;
  if (small) {
    converged = true;
    finish();
    return;
  }
  advance();
}

namespace {
Rcpp::LogicalVector as_logical(const std::vector<char>& v) {
  Rcpp::LogicalVector out(v.size());
  for (std::size_t j = 0; j < v.size(); ++j) out[j] = v[j] != 0;
  return out;
}

Terms terms_from(double loglik, const arma::vec& score, const arma::mat& info) {
  const arma::uword p = score.n_elem;
  if (info.n_rows != p || info.n_cols != p) arg_error("terms: the information must be p x p, p the score's length");
  Terms t(p);
  t.loglik = loglik;
  t.score = score;
  t.info = info;
  return t;
}

Rcpp::XPtr<Newton> newton_ptr(SEXP x) {
  Rcpp::XPtr<Newton> nw(x);
  if (!nw) arg_error("newton: the iteration is no longer available");
  return nw;
}
}  // namespace

// The state and result of an iteration as an R list: coefficients,
// loglik (at the start and at the estimate), score and information at the
// estimate, var_model (the inverse information, 0 in aliased or frozen
// rows and columns), iterations, halvings, evaluations, converged,
// halving_cap, start_finite, aliased, infinite and active (logical p),
// n_times.
Rcpp::List newton_list(const Newton& nw) {
  return Rcpp::List::create(
      Rcpp::Named("coefficients") = Rcpp::NumericVector(nw.beta.begin(), nw.beta.end()),
      Rcpp::Named("loglik") = Rcpp::NumericVector::create(nw.loglik0, nw.terms.loglik),
      Rcpp::Named("score") = Rcpp::NumericVector(nw.terms.score.begin(), nw.terms.score.end()),
      Rcpp::Named("information") = nw.terms.info, Rcpp::Named("var_model") = nw.inverse,
      Rcpp::Named("iterations") = nw.iterations, Rcpp::Named("halvings") = nw.halvings,
      Rcpp::Named("evaluations") = nw.evaluations, Rcpp::Named("converged") = nw.converged,
      Rcpp::Named("halving_cap") = nw.halving_cap, Rcpp::Named("start_finite") = nw.start_finite,
      Rcpp::Named("aliased") = as_logical(nw.aliased), Rcpp::Named("infinite") = as_logical(nw.infinite),
      Rcpp::Named("active") = as_logical(nw.active), Rcpp::Named("n_times") = nw.terms.n_times);
}

// The fit of prepared rows (rows_data) from `start` (p): the iteration on
// the terms of the rows engine's sweep (Breslow or Efron ties).  maxit >= 1
// and 0 < tol < 1 are checked in R (mirvola_control).  Returns
// newton_list().
// [[Rcpp::export(rng = false)]]
Rcpp::List rows_newton_cpp(const Rcpp::List& rows, const arma::vec& start, bool efron, int maxit,
                           double tol) {
  const RowsInput in(rows);
  if (start.n_elem != in.p) arg_error("rows: init must have one element per covariate");
  Newton nw(start, maxit, tol);
  while (!nw.done()) {
    nw.feed(rows_terms(in, nw.next(), efron, nullptr, -INFINITY, INFINITY));
    Rcpp::checkUserInterrupt();
  }
  return newton_list(nw);
}

// An iteration driven from R (fits over data in chunks): created at
// `start` (p); with kd, info_tol and runaway given (not NA), a local fit
// with the identification of local_identify().  Returns an external
// pointer for newton_next_cpp, newton_feed_*_cpp and newton_result_cpp.
// [[Rcpp::export(rng = false)]]
SEXP newton_start_cpp(const arma::vec& start, int maxit, double tol, double kd, double info_tol,
                      double runaway) {
  const bool local = !R_IsNA(kd);
  const LocalRule rule{kd, info_tol, runaway};
  return Rcpp::XPtr<Newton>(new Newton(start, maxit, tol, local ? &rule : nullptr), true);
}

// The coefficients at which the iteration wants the terms next; NULL when
// it has ended.
// [[Rcpp::export(rng = false)]]
SEXP newton_next_cpp(SEXP newton) {
  const Rcpp::XPtr<Newton> nw = newton_ptr(newton);
  if (nw->done()) return R_NilValue;
  return Rcpp::NumericVector(nw->next().begin(), nw->next().end());
}

// Feeds the terms at next(): from added-up per-time sums (the layout of
// rows_sums_cpp, sums_terms()), or given directly (loglik, score p,
// information p x p).
// [[Rcpp::export(rng = false)]]
void newton_feed_sums_cpp(SEXP newton, const Rcpp::List& sums, bool efron) {
  Rcpp::XPtr<Newton> nw = newton_ptr(newton);
  nw->feed(sums_terms(sums, efron, Rcpp::NumericVector()));
}

// [[Rcpp::export(rng = false)]]
void newton_feed_terms_cpp(SEXP newton, double loglik, const arma::vec& score, const arma::mat& information) {
  Rcpp::XPtr<Newton> nw = newton_ptr(newton);
  if (score.n_elem != nw->beta.n_elem) arg_error("terms: the score must have one element per coefficient");
  nw->feed(terms_from(loglik, score, information));
}

// [[Rcpp::export(rng = false)]]
Rcpp::List newton_result_cpp(SEXP newton) { return newton_list(*newton_ptr(newton)); }

// The identification and step of the information I (p x p) and score U
// (p) alone (info_solve, tolerance of the iteration): list(step, inverse,
// aliased).  Pooled cross-products of the covariates are judged with it
// too, so that a design is aliased by one rule wherever it is fitted.
// [[Rcpp::export(rng = false)]]
Rcpp::List info_solve_cpp(const arma::mat& I, const arma::vec& U) {
  const InfoSolve s = info_solve(I, U, newton_chol_tol());
  return Rcpp::List::create(Rcpp::Named("step") = Rcpp::NumericVector(s.step.begin(), s.step.end()),
                            Rcpp::Named("inverse") = s.inverse, Rcpp::Named("aliased") = as_logical(s.aliased));
}

// One step of the dense routine (dense_score, dense_update; ag.cpp) from the risk-set
// sums of all chunks at beta: S0 (T), S1 (T x p), S2 (T x p*p, column
// j*p + l holding entry (l, j)), events per time dN (T), covariate totals
// at the events Xobs (p), s0shift.  A = sum_t r(t) S2(t), r = dN / (S0 + s).
// Returns list(beta, P (pseudo-inverse of the Hessian), U, change (mean
// relative change from beta)).
// [[Rcpp::export(rng = false)]]
Rcpp::List dense_step_cpp(const arma::vec& S0, const arma::mat& S1, const arma::mat& S2,
                          const arma::vec& beta, const arma::vec& dN, const arma::vec& Xobs,
                          double s0shift) {
  const arma::uword T = S0.n_elem, p = beta.n_elem;
  if (S1.n_rows != T || S1.n_cols != p || S2.n_rows != T || S2.n_cols != p * p || dN.n_elem != T ||
      Xobs.n_elem != p)
    arg_error("dense sums: S0, S1, S2, dN and Xobs must share the grid and the covariates");
  DenseStep st = dense_score(S0, S1, dN, Xobs, s0shift, p);
  dense_update(beta, arma::reshape(S2.t() * st.r, p, p), st);
  return Rcpp::List::create(Rcpp::Named("beta") = Rcpp::NumericVector(st.beta.begin(), st.beta.end()),
                            Rcpp::Named("P") = st.P,
                            Rcpp::Named("U") = Rcpp::NumericVector(st.U.begin(), st.U.end()),
                            Rcpp::Named("change") = relative_change(beta, st.beta, static_cast<double>(p)));
}
