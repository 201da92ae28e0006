// The shared gamma frailty model on counting-process rows:
//   lambda_ij(t) = Z_i Y_ij(t) lambda_0s(t) exp(x_ij' beta + o_ij),
// Z_i ~ Gamma(shape 1/theta, rate 1/theta) per cluster i (mean 1, variance
// theta), fitted by maximum likelihood of the marginal (integrated)
// likelihood with the baseline profiled out (Breslow; Efron's version as
// coxph's gamma frailty takes it).
//
// For fixed theta (nu = 1/theta) the baseline and the frailties are
// profiled out through the log-frailties omega_i (offsets): the fit at
// theta maximises
//   P(beta, omega) = PL(beta, omega) + nu sum_i (omega_i - exp(omega_i) + 1),
// PL the log partial likelihood with offsets o + omega (rows engine).  Its
// stationary point in omega is exp(omega_i) = (D_i + nu) / (H_i + nu), the
// posterior mean of Z_i given the cumulative intensity H_i of cluster i
// (D_i its weighted events): the EM fixed point.  There the marginal log
// likelihood is, up to a constant free of (beta, theta),
//   l(theta) = P(beta, omega) + sum_i g(D_i, nu),
//   g(D, nu) = lgamma(D + nu) - lgamma(nu) - (D + nu) log(nu + D) + nu log(nu) + D,
// with l(0) = PL of the fit without frailty (g -> 0, omega -> 0 as theta -> 0).
// The profile over theta is maximised where its derivative in log(theta)
// vanishes (Brent's root finder);
// the variance of (beta, theta) is the inverse of minus the Hessian of the
// profile l(beta, theta) = max_omega P + sum g, by central differences of
// its exact gradient
//   dl/dbeta = U(beta, omega),
//   dl/dtheta = -nu^2 sum_i (omega_i - exp(omega_i) + 1 + psi(D_i + nu) - psi(nu) - log1p(D_i / nu)),
// at the optimal omega for the perturbed (beta, theta).
#include "mirvola.h"
#include <cfloat>
#include <numeric>

// [[Rcpp::depends(RcppArmadillo)]]

namespace {

// g(D, nu) above and its derivative in nu.  For whole D (up to 1e5)
// lgamma(D + nu) - lgamma(nu) = sum_{l < D} log(nu + l) and
// psi(D + nu) - psi(nu) = sum_{l < D} 1 / (nu + l), so that both keep
// their precision for large nu (theta near 0).
bool whole_count(double D) { return D == std::floor(D) && D <= 1e5; }

double gamma_term(double D, double nu) {
  if (D <= 0) return 0.0;
  double a = 0;
  if (whole_count(D)) {
    for (int l = 0; l < static_cast<int>(D); ++l) a += std::log1p((l - D) / (nu + D));
  } else {
    a = std::lgamma(D + nu) - std::lgamma(nu) - D * std::log(nu + D);
  }
  return a + D - nu * std::log1p(D / nu);
}

double gamma_term_dnu(double D, double nu) {
  if (D <= 0) return 0.0;
  double a = 0;
  if (whole_count(D)) {
    for (int l = 0; l < static_cast<int>(D); ++l) a += 1.0 / (nu + l);
  } else {
    a = R::digamma(D + nu) - R::digamma(nu);
  }
  return a - std::log1p(D / nu);
}

// The data of a frailty fit: the prepared rows (their offsets replaced by
// o + omega of the row's cluster), the clusters, their weighted events D
// and the connected components of clusters linked through strata (a
// common shift of omega within one leaves PL unchanged).
struct FrailtyData {
  RowsInput& in;
  bool efron;
  std::vector<int> cl;   // 0-based cluster of each row
  arma::uword K;
  arma::vec D;           // weighted events per cluster
  std::vector<int> comp; // component of each cluster
  int ncomp = 0;
  std::vector<double> base;  // the rows' own offsets
  Rcpp::NumericVector off;   // o + omega, read by the engine

  FrailtyData(RowsInput& in_, const Rcpp::IntegerVector& cluster, int K_, const Rcpp::IntegerVector& stratum,
              bool efron_)
      : in(in_), efron(efron_), K(static_cast<arma::uword>(K_)) {
    const arma::uword n = in.n;
    if (K_ < 1 || static_cast<arma::uword>(cluster.size()) != n || static_cast<arma::uword>(stratum.size()) != n)
      arg_error("frailty: cluster and stratum must have one code per row");
    cl.resize(n);
    for (arma::uword i = 0; i < n; ++i) {
      if (cluster[i] < 1 || cluster[i] > K_ || stratum[i] < 1 || stratum[i] > static_cast<int>(in.S))
        arg_error("frailty: cluster codes must lie in 1 .. K and stratum codes in 1 .. S");
      cl[i] = cluster[i] - 1;
    }
    D.zeros(K);
    base.resize(n);
    for (arma::uword i = 0; i < n; ++i) {
      if (in.w(i) > 0) D[cl[i]] += in.w(i) * in.event[i];
      base[i] = in.off(i);
    }
    // union-find of the clusters, each stratum joining the clusters it holds
    std::vector<int> parent(K);
    std::iota(parent.begin(), parent.end(), 0);
    auto find = [&](int a) {
      while (parent[a] != a) a = parent[a] = parent[parent[a]];
      return a;
    };
    std::vector<int> first(in.S, -1);
    for (arma::uword i = 0; i < n; ++i) {
      const int s = stratum[i] - 1;
      if (first[s] < 0) {
        first[s] = cl[i];
        continue;
      }
      const int a = find(first[s]), b = find(cl[i]);
      if (a != b) parent[b] = a;
    }
    comp.assign(K, -1);
    std::vector<int> label(K, -1);
    for (arma::uword c = 0; c < K; ++c) {
      const int r = find(static_cast<int>(c));
      if (label[r] < 0) label[r] = ncomp++;
      comp[c] = label[r];
    }
    off = Rcpp::NumericVector(n);
    in.offset = off;
    in.has_off = true;
    in.tab.reset();
  }

  // offsets o + omega[cluster] for the engine (the sweep's table too)
  void set_omega(const arma::vec& omega) {
    for (arma::uword i = 0; i < in.n; ++i) off[i] = base[i] + omega[cl[i]];
    if (in.has_table())
      for (arma::uword j = 0; j < in.n_sweep(); ++j) in.tab(in.tab_off, j) = off[in.order_stop[j]];
  }

  // omega shifted within each component so that the mean of exp(omega) is
  // 1 there (true at the optimum: sum_i exp(omega_i) H_i = D there); PL is
  // unchanged and the penalty cannot decrease.
  void recenter(arma::vec& omega) const {
    std::vector<double> s(ncomp, 0.0), m(ncomp, 0.0);
    for (arma::uword c = 0; c < K; ++c) {
      s[comp[c]] += std::exp(omega[c]);
      m[comp[c]] += 1;
    }
    for (arma::uword c = 0; c < K; ++c) omega[c] -= std::log(s[comp[c]] / m[comp[c]]);
  }
};

// Everything at (beta, omega): the engine's terms, per-cluster expected
// counts and score compensators, the penalised objective P.
struct Point {
  arma::vec beta, omega;
  Terms terms{0};
  arma::vec expected;
  arma::mat comp;
  double P = 0;
};

double penalty(const arma::vec& omega, double nu) {
  if (nu == 0 || omega.is_empty()) return 0.0;
  double s = 0;
  for (arma::uword c = 0; c < omega.n_elem; ++c) s += omega[c] - std::expm1(omega[c]);
  return nu * s;
}

void evaluate(FrailtyData& fd, Point& pt, double nu) {
  fd.set_omega(pt.omega);
  pt.terms = rows_terms_clusters(fd.in, pt.beta, fd.efron, fd.cl, fd.K, pt.expected, pt.comp);
  pt.P = pt.terms.loglik + penalty(pt.omega, nu);
}

// The fit at nu = 1/theta > 0 from `pt` (evaluated at nu on return): a
// Newton iteration on P in (beta, omega) with the omega-omega block of the
// information replaced by its diagonal part e_i + nu exp(omega_i) (the
// cross terms are of the order of a cluster's share of a risk set), the
// beta-omega block exact (comp).  With the Schur complement
//   A = I - C' diag(1/d) C,  b = U - C' (u / d),   u_i = D_i - e_i + nu (1 - exp(omega_i)),
// the step is A^-1 b for beta (info_solve: aliased columns do not move)
// and (u - C step_beta) / d for omega; halved until P does not decrease;
// omega recentred after every step.  fix_beta: beta held (omega alone).
// Converged when no step exceeds tol.  Returns the steps taken.
int fit_at(FrailtyData& fd, double nu, Point& pt, bool fix_beta, int maxit, double tol, bool& converged,
           std::vector<char>* aliased = nullptr) {
  const arma::uword p = pt.beta.n_elem, K = fd.K;
  converged = false;
  int it = 0;
  Point cand;
  while (it < maxit) {
    ++it;
    const arma::vec Z = arma::exp(pt.omega);
    const arma::vec u = fd.D - pt.expected + nu * (1 - Z);
    const arma::vec d = pt.expected + nu * Z;
    arma::vec sb(p, arma::fill::zeros);
    if (!fix_beta && p > 0) {
      const arma::mat Cd = each_col_times(pt.comp, 1 / d);
      const arma::mat A = pt.terms.info - pt.comp.t() * Cd;
      const arma::vec b = pt.terms.score - Cd.t() * u;
      const InfoSolve s = info_solve(A, b, newton_chol_tol());
      sb = s.step;
      if (aliased) *aliased = s.aliased;
    }
    arma::vec sw = (u - (p > 0 ? arma::vec(pt.comp * sb) : arma::vec(K, arma::fill::zeros))) / d;
    const double size = std::max(sb.is_empty() ? 0.0 : arma::abs(sb).max(), arma::abs(sw).max());
    int halving = 0;
    while (true) {
      cand.beta = pt.beta + sb;
      cand.omega = pt.omega + sw;
      fd.recenter(cand.omega);
      evaluate(fd, cand, nu);
      if (std::isfinite(cand.P) && cand.P >= pt.P - 1e-12 * std::fabs(pt.P)) break;
      if (++halving > 30) break;
      sb /= 2;
      sw /= 2;
    }
    if (halving > 30) {
      evaluate(fd, pt, nu);
      break;
    }
    std::swap(pt, cand);
    poll_interrupt();
    if (size * std::pow(0.5, halving) <= tol) {
      converged = true;
      break;
    }
  }
  return it;
}

// Start of a fit after beta moves by db (empty: not at all) and nu from nu0
// to nu1, from the pieces of the fit pt: the first-order change of its
// optimal omega from the omega rows of the Newton system,
//   (e + nu0 Z) domega = (1 - Z) (nu1 - nu0) - C db,
// recentred.  pt's pieces are left as they were (to be evaluated).
void predict_omega(const FrailtyData& fd, Point& pt, const arma::vec& db, double nu0, double nu1) {
  // from the fit without frailty (nu0 = 0) omega stays at 0: a subject
  // without time at risk has no curvature there
  if (nu0 == 0) return;
  const arma::vec Z = arma::exp(pt.omega);
  arma::vec r = (1 - Z) * (nu1 - nu0);
  if (!db.is_empty()) r -= pt.comp * db;
  pt.omega += r / (pt.expected + nu0 * Z);
  fd.recenter(pt.omega);
}

// Marginal log likelihood at the fit pt of nu (> 0; 0 = no frailty).
double marginal(const FrailtyData& fd, const Point& pt, double nu) {
  if (nu == 0) return pt.terms.loglik;
  double s = pt.P;
  for (arma::uword c = 0; c < fd.K; ++c) s += gamma_term(fd.D[c], nu);
  return s;
}

// Its derivative in theta at the optimal omega (pt).
double marginal_dtheta(const FrailtyData& fd, const Point& pt, double nu) {
  double s = 0;
  for (arma::uword c = 0; c < fd.K; ++c)
    s += pt.omega[c] - std::expm1(pt.omega[c]) + gamma_term_dnu(fd.D[c], nu);
  return -nu * nu * s;
}

// Brent's root finder (the algorithm of R's uniroot()) for f on [a, b]
// with f(a) = fa and f(b) = fb of opposite signs, to tolerance tol in the
// argument; returns a point at which f was evaluated.
template <class F>
double zeroin(double a, double b, double fa, double fb, F f, double tol) {
  double c = a, fc = fa;
  for (int it = 0; it < 100; ++it) {
    const double prev = b - a;
    if (std::fabs(fc) < std::fabs(fb)) {
      a = b; b = c; c = a;
      fa = fb; fb = fc; fc = fa;
    }
    const double tol_act = 2 * DBL_EPSILON * std::fabs(b) + tol / 2;
    double step = (c - b) / 2;
    if (std::fabs(step) <= tol_act || fb == 0) return b;
    if (std::fabs(prev) >= tol_act && std::fabs(fa) > std::fabs(fb)) {
      double p, q;
      const double cb = c - b;
      if (a == c) {
        const double t1 = fb / fa;
        p = cb * t1;
        q = 1.0 - t1;
      } else {
        const double qa = fa / fc, t1 = fb / fc, t2 = fb / fa;
        p = t2 * (cb * qa * (qa - t1) - (b - a) * (t1 - 1.0));
        q = (qa - 1.0) * (t1 - 1.0) * (t2 - 1.0);
      }
      if (p > 0) q = -q; else p = -p;
      if (p < (0.75 * cb * q - std::fabs(tol_act * q) / 2) && p < std::fabs(prev * q / 2)) step = p / q;
    }
    if (std::fabs(step) < tol_act) step = step > 0 ? tol_act : -tol_act;
    a = b;
    fa = fb;
    b += step;
    fb = f(b);
    if ((fb > 0 && fc > 0) || (fb < 0 && fc < 0)) {
      c = a;
      fc = fa;
    }
  }
  return b;
}

Rcpp::LogicalVector logical_of(const std::vector<char>& v) {
  Rcpp::LogicalVector out(v.size());
  for (std::size_t j = 0; j < v.size(); ++j) out[j] = v[j] != 0;
  return out;
}

}  // namespace

// The shared gamma frailty fit of prepared rows (rows_data; their offsets
// are the model's own).
//   cluster, stratum: 1-based codes per row (K clusters; the rows' strata);
//   init: starting beta (p); efron: Efron ties; maxit: steps of each fit at
//   a theta; tol: largest step of a converged fit in the search (the fit at
//   the estimate and those of the Hessian go to tol / 1000); theta_tol: tolerance of
//   log(theta) in the search; theta_range: c(lo, hi), the search interval
//   of theta (an estimate below lo is 0).
// Returns list(theta, coefficients, omega (K log-frailties), frailty
// (exp(omega), posterior means), offset (n, o + omega per row), loglik
// (marginal at 0 and at theta), loglik_fit (PL at the fit), loglik_cox
// (the fit without frailty: PL at 0 and at its estimate), lrt, p_value
// (the 50:50 mixture of chi2_0 and chi2_1), information and var
// ((p + 1) x (p + 1), beta then theta; NA where not identified or theta
// on the boundary), var_cox (inverse information of the fit without
// frailty), aliased (p), iterations (fits' steps), evaluations (thetas
// visited), converged, boundary ("none", "lower", "upper"), history
// (theta, loglik of the search)).
// [[Rcpp::export(rng = false)]]
Rcpp::List frailty_fit_cpp(const Rcpp::List& rows, const Rcpp::IntegerVector& cluster, int K,
                           const Rcpp::IntegerVector& stratum, const arma::vec& init, bool efron, int maxit,
                           double tol, double theta_tol, const arma::vec& theta_range) {
  RowsInput in(rows);
  const arma::uword p = in.p;
  if (init.n_elem != p) arg_error("frailty: init must have one element per covariate");
  if (theta_range.n_elem != 2 || !(theta_range[0] > 0) || !(theta_range[1] > theta_range[0]))
    arg_error("frailty: theta_range must be c(lo, hi) with 0 < lo < hi");
  FrailtyData fd(in, cluster, K, stratum, efron);
  int iterations = 0;
  bool ok = true, conv;
  std::vector<char> aliased(p, 0);

  // the fit without frailty
  Point cox;
  cox.beta = init;
  cox.omega.zeros(fd.K);
  evaluate(fd, cox, 0.0);
  const double loglik_null = cox.terms.loglik;
  {
    Newton nw(init, maxit, 1e-12);
    while (!nw.done()) {
      Terms t = rows_terms(in, nw.next(), efron, nullptr, -INFINITY, INFINITY);
      nw.feed(t);
      poll_interrupt();
    }
    if (!nw.start_finite) arg_error("frailty: the log likelihood at init is not finite");
    cox.beta = nw.beta;
    ok = ok && nw.converged;
    iterations += nw.iterations;
    aliased = nw.aliased;
    evaluate(fd, cox, 0.0);
  }
  const arma::mat var_cox = info_solve(cox.terms.info, cox.terms.score, newton_chol_tol()).inverse;
  const double l0 = cox.terms.loglik;

  // the profile over theta, fits started from the nearest theta visited
  std::vector<double> hx, hl, hd;
  std::vector<Point> fits;
  auto profile = [&](double x) {
    std::size_t best = 0;
    for (std::size_t k = 1; k < hx.size(); ++k)
      if (std::fabs(hx[k] - x) < std::fabs(hx[best] - x)) best = k;
    Point pt = hx.empty() ? cox : fits[best];
    const double nu = std::exp(-x);
    predict_omega(fd, pt, arma::vec(), hx.empty() ? 0.0 : std::exp(-hx[best]), nu);
    evaluate(fd, pt, nu);
    iterations += fit_at(fd, nu, pt, false, maxit, tol, conv);
    ok = ok && conv;
    const double l = marginal(fd, pt, nu);
    hx.push_back(x);
    hl.push_back(l);
    hd.push_back(std::exp(x) * marginal_dtheta(fd, pt, nu));
    fits.push_back(pt);
    return l;
  };
  // the search on the profile's derivative in x = log(theta): steps of
  // log(4) from theta = 1 until its sign changes (or the range ends), then
  // Brent's root finder within the bracket
  const double xlo = std::log(theta_range[0]), xhi = std::log(theta_range[1]), stepx = std::log(4.0);
  double x = 0.0;
  profile(x);
  double dx = hd.back();
  std::string boundary = "none";
  double a = x, fa = dx, b = x, fb = dx;
  const double dir = dx > 0 ? 1.0 : -1.0;
  while (dx != 0) {
    const double xn = x + dir * stepx;
    if (xn > xhi || xn < xlo) {
      boundary = dir > 0 ? "upper" : "lower";
      break;
    }
    profile(xn);
    const double dn = hd.back();
    if (dn == 0 || (dn > 0) != (dx > 0)) {
      a = x;
      fa = dx;
      b = xn;
      fb = dn;
      break;
    }
    x = xn;
    dx = dn;
  }
  double theta = 0, lhat = l0;
  Point fit = cox;
  if (boundary == "none") {
    const double xr = dx == 0 ? x : zeroin(a, b, fa, fb, [&](double z) {
      profile(z);
      return hd.back();
    }, theta_tol);
    std::size_t k = hx.size() - 1;
    while (k > 0 && hx[k] != xr) --k;
    theta = std::exp(hx[k]);
    lhat = hl[k];
    fit = fits[k];
  } else if (boundary == "upper") {
    theta = std::exp(x);
    lhat = hl.back();
    fit = fits.back();
    ok = false;
  }
  const double nu_hat = theta > 0 ? 1 / theta : 0.0;
  if (theta > 0) {
    evaluate(fd, fit, nu_hat);
    iterations += fit_at(fd, nu_hat, fit, false, maxit, tol * 1e-3, conv, &aliased);
    ok = ok && conv;
    lhat = std::max(lhat, marginal(fd, fit, nu_hat));
  }

  // the information of (beta, theta): central differences of the profile
  // gradient, omega refitted at every perturbed point
  const arma::uword q = p + 1;
  arma::mat info(q, q);
  info.fill(NA_REAL);
  arma::mat var(q, q);
  var.fill(NA_REAL);
  if (theta > 0) {
    const arma::vec Z = arma::exp(fit.omega);
    const arma::vec dd = fit.expected + nu_hat * Z;
    const arma::mat Cd = each_col_times(fit.comp, 1 / dd);
    const arma::mat A = fit.terms.info - fit.comp.t() * Cd;
    const arma::mat Ainv = info_solve(A, arma::vec(p, arma::fill::zeros), newton_chol_tol()).inverse;
    std::vector<arma::uword> act;
    for (arma::uword j = 0; j < p; ++j)
      if (!aliased[j]) act.push_back(j);
    act.push_back(p);
    arma::mat J(q, q, arma::fill::zeros);
    for (arma::uword j : act) {
      const double h = j < p ? 1e-3 * std::sqrt(std::max(Ainv(j, j), 0.0)) : 1e-4 * theta;
      arma::vec g[2];
      for (int side = 0; side < 2; ++side) {
        Point pt = fit;
        double th = theta;
        arma::vec db(p, arma::fill::zeros);
        if (j < p) db[j] = side ? h : -h;
        else th += side ? h : -h;
        const double nu = 1 / th;
        pt.beta += db;
        predict_omega(fd, pt, db, nu_hat, nu);
        evaluate(fd, pt, nu);
        fit_at(fd, nu, pt, true, maxit * 4, tol * 1e-3, conv);
        ok = ok && conv;
        g[side].set_size(q);
        for (arma::uword k = 0; k < p; ++k) g[side][k] = pt.terms.score[k];
        g[side][p] = marginal_dtheta(fd, pt, nu);
      }
      J.col(j) = (g[1] - g[0]) / (2 * h);
    }
    const arma::uvec ia = arma::conv_to<arma::uvec>::from(act);
    arma::mat I = -(J.submat(ia, ia) + J.submat(ia, ia).t()) / 2;
    info.submat(ia, ia) = I;
    arma::mat V;
    if (arma::inv_sympd(V, I)) var.submat(ia, ia) = V;
  }
  fd.set_omega(fit.omega);
  const double lrt = std::max(0.0, 2 * (lhat - l0));
  const double pval = lrt > 0 ? 0.5 * R::pchisq(lrt, 1.0, 0, 0) : 1.0;
  const arma::vec Zhat = arma::exp(fit.omega);
  return Rcpp::List::create(
      Rcpp::Named("theta") = theta, Rcpp::Named("coefficients") = Rcpp::NumericVector(fit.beta.begin(), fit.beta.end()),
      Rcpp::Named("omega") = Rcpp::NumericVector(fit.omega.begin(), fit.omega.end()),
      Rcpp::Named("frailty") = Rcpp::NumericVector(Zhat.begin(), Zhat.end()),
      Rcpp::Named("offset") = Rcpp::clone(fd.off),
      Rcpp::Named("loglik") = Rcpp::NumericVector::create(l0, lhat),
      Rcpp::Named("loglik_fit") = fit.terms.loglik,
      Rcpp::Named("loglik_cox") = Rcpp::NumericVector::create(loglik_null, l0),
      Rcpp::Named("lrt") = lrt, Rcpp::Named("p_value") = pval, Rcpp::Named("information") = info,
      Rcpp::Named("var") = var, Rcpp::Named("var_cox") = var_cox,
      Rcpp::Named("coefficients_cox") = Rcpp::NumericVector(cox.beta.begin(), cox.beta.end()),
      Rcpp::Named("aliased") = logical_of(aliased), Rcpp::Named("iterations") = iterations,
      Rcpp::Named("evaluations") = static_cast<int>(hx.size()), Rcpp::Named("converged") = ok,
      Rcpp::Named("boundary") = boundary,
      Rcpp::Named("history") = Rcpp::List::create(Rcpp::Named("theta") = arma::exp(arma::vec(hx)),
                                                  Rcpp::Named("loglik") = arma::vec(hl)));
}
