// Visit data expansion: subject-by-age-period tables from birth dates, an
// observation window and visit dates, with known birth dates (getmoredata)
// or birth dates drawn from intervals and averaged over the draws
// (getmoredataComb2).  Both run the same expansion core below.  The
// interface's own expansion (visit_tables_cpp, with a window per subject)
// and its counting-process rows (visit_rows_cpp) follow at the end, on the
// same period rule and birth-date draws.
//
// Layout: subject i (0-based) owns the visits at the 0-based positions
// p1stvt[i] - 1 + k, k = 0, 1, ... while k < nvt[i].  Dates are whole day
// numbers; the age period of a date d for a subject born on day b is
//   ceil((d - b) / 365.25 * peryear),
// evaluated in exactly this order (period 1 runs up to 1 / peryear year after
// the birth day; the birth day and earlier days give 0 or less).  Periods
// q = 1 .. nage are the columns q - 1 of the subject-by-period tables.
#include "mirvola.h"

#include <R_ext/Print.h>
#include <Rmath.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <climits>
#include <sstream>
#include <cstddef>
#include <cstdint>
#include <vector>

#if defined(__linux__)
#include <sys/mman.h>
#endif

// [[Rcpp::depends(RcppArmadillo)]]

namespace {

const double days_per_year = 365.25;

// Age period of a day `days` days after the birth day:
// ceil(days / 365.25 * peryear), evaluated in this order.
inline double age_period(double days, double peryear) {
  return std::ceil(days / days_per_year * peryear);
}

// Birth day drawn from the interval low .. high - 1 with the uniform u:
// floor((u / 1.00001) (high - low) + low).  The product is rounded before
// the addition (volatile keeps the compiler from fusing them into one
// multiply-add), as in R's own arithmetic.
inline double drawn_birth(double u, double low, double high) {
  volatile double spread = (u / 1.00001) * (high - low);
  return std::floor(spread + low);
}

// Element i of a caller's vector, with the library's bounds message when it
// does not exist.
inline double elem(const arma::vec& v, std::size_t i) {
  if (i >= v.n_elem) index_error();
  return v[i];
}

// The caller's visit layout and window; the vectors are R's own memory (not
// copied, never written).
struct Layout {
  const arma::vec& visitdate;  // nvisit dates, grouped by subject
  const arma::vec& p1stvt;     // 1-based first position per subject
  const arma::vec& nvt;        // visits per subject (a double count)
  double startdate, enddate, peryear;
  int nsubj, nvisit, nage;
};

// Working values of one expansion, allocated once per call and reused by
// every draw.  The observed periods of row i are the interval lo..hi of
// 1-based periods (empty when lo > hi); those up to the first visit are
// lo..hi1.
struct Work {
  std::vector<double> visitbirth;  // nvisit: birth date of each visit's owner
  double* tmp;                     // nvisit: TMPvisitage, the age period of each visit
  std::vector<double> startage;    // one per birth date
  std::vector<double> endage;
  std::vector<int> lo, hi, hi1;    // nsubj

  Work(const Layout& L, double* tmp_)
      : visitbirth(L.nvisit), tmp(tmp_), lo(L.nsubj, 1), hi(L.nsubj, 0), hi1(L.nsubj, 0) {}
};

// Calls f(k, p1, pos) for the visits of subject i: k = 0, 1, ... while
// k < nvt[i] (a double comparison: 2.5 runs k = 0, 1, 2; NaN or <= 0 runs
// none), p1 = p1stvt[i], pos = p1 - 1 + k truncated toward zero.  nvt[i] and,
// for a subject with visits, p1stvt[i] must exist and every pos lie in
// 0 .. nvisit - 1, otherwise the bounds error.  Since pos grows by one per
// visit, an infinite or huge count ends in the bounds error after at most
// nvisit + 1 steps.
template <class F>
inline void each_visit(const Layout& L, int i, F&& f) {
  const double n = elem(L.nvt, i);
  if (!(0.0 < n)) return;
  const double p1 = elem(L.p1stvt, i);
  // A valid position bounds k by nvisit, so k always fits an int when f runs.
  for (std::int64_t k = 0; k < n; ++k) {
    const arma::uword pos =
        checked_pos(p1 - 1.0 + static_cast<double>(k), static_cast<arma::uword>(L.nvisit));
    f(static_cast<int>(k), p1, pos);
  }
}

// Column (0-based) in which a visit of age period t is counted, or -1 when
// it is not counted: t truncated toward zero must lie in 1 .. nage.  A NaN
// or out-of-int-range t is never counted.
inline int counted_column(double t, int nage) {
  bool ok;
  const int a = trunc_to_int(t, ok);
  return (ok && a >= 1 && a <= nage) ? a - 1 : -1;
}

// Steps shared by both routines for one set of birth dates `birth` (at least
// nsubj elements are read; a shorter vector ends in the bounds error):
//   spread:  visitbirth[pos] = birth[i] for every visit of subject i
//            (positions owned by no subject stay 0);
//   tmp:     TMPvisitage = ceil((visitdate - visitbirth) / 365.25 * peryear),
//            size error when visitdate does not have nvisit elements;
//   ages:    startage/endage = ceil((startdate|enddate - birth) / 365.25 * peryear)
//            over all of `birth`, then for i < nsubj startage < 1 becomes 1
//            and endage > nage - 1 becomes nage.
// Products are never followed by an addition here, so no contraction into a
// fused multiply-add can change the rounding.
void expand_periods(const arma::vec& birth, const Layout& L, Work& w) {
  std::fill(w.visitbirth.begin(), w.visitbirth.end(), 0.0);
  for (int i = 0; i < L.nsubj; ++i) {
    each_visit(L, i, [&](int, double, arma::uword pos) { w.visitbirth[pos] = elem(birth, i); });
  }

  if (L.visitdate.n_elem != static_cast<arma::uword>(L.nvisit))
    size_error("subtraction", L.visitdate.n_elem, 1, L.nvisit, 1);
  const double* vd = L.visitdate.memptr();
  for (int j = 0; j < L.nvisit; ++j)
    w.tmp[j] = age_period(vd[j] - w.visitbirth[j], L.peryear);

  const arma::uword nb = birth.n_elem;
  w.startage.resize(nb);
  w.endage.resize(nb);
  for (arma::uword i = 0; i < nb; ++i) {
    w.startage[i] = age_period(L.startdate - birth[i], L.peryear);
    w.endage[i] = age_period(L.enddate - birth[i], L.peryear);
  }
  const double lastq = static_cast<double>(L.nage - 1);
  for (int i = 0; i < L.nsubj; ++i) {
    if (static_cast<arma::uword>(i) >= nb) index_error();
    if (w.startage[i] < 1.0) w.startage[i] = 1.0;
    if (w.endage[i] > lastq) w.endage[i] = L.nage;
  }
}

// Counts the visits, subject by subject and visit by visit: a visit of
// period t (TMPvisitage at its position) is passed to count(i, column) when
// counted_column accepts it; a period above nage is skipped silently; a
// period of zero or less, and a NaN period, is reported on the console with
// three lines and not counted.  In the first line j is the truncated period;
// a NaN period, or one below the int range, prints j = -2147483648 (INT_MIN);
// the third line shows the value itself.
template <class F>
void count_visits(const Layout& L, const Work& w, F&& count) {
  for (int i = 0; i < L.nsubj; ++i) {
    if ((i & 0xFFFF) == 0xFFFF) poll_interrupt();
    each_visit(L, i, [&](int k, double p1, arma::uword pos) {
      const double t = w.tmp[pos];
      const int col = counted_column(t, L.nage);
      if (col >= 0) {
        count(i, col);
        return;
      }
      bool ok;
      const int a = trunc_to_int(t, ok);
      if (ok ? a > 0 : t > 0.0) return;  // beyond the last period
      if (!notice_log.print) return;
      const double where = p1 - 1.0 + k;
      Rprintf("\n\ni=%d j=%d k=%d\n", i, ok ? a : INT_MIN, k);
      Rprintf("p1stvt(%d)=%.0f, p1stvt(i)-1+k=%.0f\n", i, p1, where);
      Rprintf("TMPvisitage(%.0f)=%.0f\n", where, t);
    });
  }
}

// Periods under observation of every subject (only when nage >= 1): the
// q in 1 .. nage with startage[i] <= q <= endage[i] (a NaN bound admits no q),
// and among them those with q <= f, f = TMPvisitage at the first-visit
// position p1stvt[i] - 1.  f is read, bounds-checked, only for a subject
// with at least one observed period, also when it has no visits.  Integer
// bounds are formed only from values already inside [1, nage].
void observed_periods(const Layout& L, Work& w) {
  if (L.nage < 1) return;
  const double nage = L.nage;
  for (int i = 0; i < L.nsubj; ++i) {
    w.lo[i] = 1;
    w.hi[i] = w.hi1[i] = 0;
    const double s = w.startage[i], e = w.endage[i];
    if (!(s <= nage) || !(e >= 1.0)) continue;
    const double l = s <= 1.0 ? 1.0 : std::ceil(s);
    const double h = e >= nage ? nage : std::floor(e);
    if (l > h) continue;
    w.lo[i] = static_cast<int>(l);
    w.hi[i] = static_cast<int>(h);
    const arma::uword first = checked_pos(elem(L.p1stvt, i) - 1.0, static_cast<arma::uword>(L.nvisit));
    const double f = w.tmp[first];
    w.hi1[i] = !(f >= l) ? w.lo[i] - 1 : (f >= h ? w.hi[i] : static_cast<int>(std::floor(f)));
  }
}

// ---- checks of the size arguments against the data ------------------------
// Raised before anything is sized from nsubj or nvisit, with the error the
// expansion itself would raise first: every fault of the spread (step one
// of expand_periods) is the same bounds error, then comes the size error of
// the subtraction, then the bounds error of the ages.  Afterwards nsubj is
// at most the length of nvt (and of birth where a subject with visits reads
// it) and nvisit is the length of visitdate.

// Whether all visit positions p1 - 1 + k, k = 0 .. ceil(n) - 1, pass
// checked_pos against nvisit.  They grow by one per visit, so the first and
// the last decide; a count beyond nvisit + 2 always runs past the end.
bool visit_positions_fit(double n, double p1, int nvisit) {
  const double first = p1 - 1.0, nv = static_cast<double>(nvisit);
  if (!(first > -1.0) || !(std::trunc(first) < nv)) return false;
  if (!(n <= nv + 2.0)) return false;
  const double last = first + (std::ceil(n) - 1.0);
  return std::trunc(last) < nv;
}

// The spread's faults, birth read only when `birth` is given.
void check_spread(const Layout& L, const arma::vec* birth) {
  for (int i = 0; i < L.nsubj; ++i) {
    const double n = elem(L.nvt, i);
    if (!(0.0 < n)) continue;
    if (!visit_positions_fit(n, elem(L.p1stvt, i), L.nvisit)) index_error();
    if (birth) elem(*birth, i);
  }
}

void check_layout(const Layout& L, const arma::vec* birth) {
  check_spread(L, birth);
  if (L.visitdate.n_elem != static_cast<arma::uword>(L.nvisit))
    size_error("subtraction", L.visitdate.n_elem, 1, L.nvisit, 1);
  if (birth && static_cast<arma::uword>(L.nsubj) > birth->n_elem) index_error();
}

// Refuses tables the machine cannot hold: `tables` nsubj x nage tables and
// `vectors` nvisit-long ones, plus the per-subject work (about five values
// per subject).
void check_tables(const char* routine, const Layout& L, int tables, int vectors) {
  const double ns = L.nsubj, na = L.nage, nv = L.nvisit;
  const double bytes = 8.0 * (tables * ns * na + vectors * nv + 5.0 * ns);
  std::ostringstream what;
  what << tables << " tables of " << L.nsubj << " x " << L.nage << " and " << vectors
       << " of " << L.nvisit << " doubles";
  const char* arg = tables * ns * na < vectors * nv ? "nvisit" : (ns > na ? "nsubj" : "nage");
  const double value = arg[1] == 'v' ? nv : (arg[1] == 's' ? ns : na);
  check_request_size(routine, arg, value, what.str(), bytes);
}

// The sums of atrisk and atrisk1st over the draws are kept as differences
// along each row: an observed interval lo..hi of row i adds 1 at column
// lo - 1 and -1 at column hi (when hi < nage), so each draw costs O(nsubj)
// instead of O(nsubj x nage); cumulate_rows turns the differences into the
// sums (whole numbers, so exactly).  s is ns x nage, column-major.
inline void add_interval(double* s, std::size_t ns, int i, int lo, int hi, int nage) {
  if (lo > hi) return;
  s[i + ns * (lo - 1)] += 1.0;
  if (hi < nage) s[i + ns * hi] -= 1.0;
}

void cumulate_rows(double* s, std::size_t ns, int nage) {
  if (ns == 0) return;
  for (int q = 1; q < nage; ++q) {
    const double* prev = s + ns * (q - 1);
    double* c = s + ns * q;
    for (std::size_t i = 0; i < ns; ++i) c[i] += prev[i];
  }
}

// Checks shared by both routines before anything is allocated: negative
// sizes are refused, and nsubj x nage must fit the matrix library's 32-bit
// element count.
void check_sizes(int nsubj, int nvisit, int nage) {
  if (nsubj < 0) arg_error("'nsubj' must not be negative");
  if (nvisit < 0) arg_error("'nvisit' must not be negative");
  if (nage < 0) arg_error("'nage' must not be negative");
  if (static_cast<std::uint64_t>(nsubj) * static_cast<std::uint64_t>(nage) > 4294967295ULL)
    throw std::logic_error("Mat::init(): requested size is too large; suggest to enable ARMA_64BIT_WORD");
}

// A results table of nrow x ncol doubles in R's memory, zero-filled when
// `zero` is set and otherwise left for the caller to write in full.
//
// The tables of a large cohort run to hundreds of MB, and the time to
// provide them is mostly the kernel's: one fault per 4 KB page on first
// touch (about 10 us each on a virtual machine, 1.4 s for 518 MB here),
// against about 0.03 s for the same memory in 2 MB pages.  A fresh table of
// this size is its own untouched mapping, so before anything is written we
// ask the kernel to back the 2 MB-aligned inside of it with huge pages.  The
// advice is only a hint: where the kernel has transparent huge pages off,
// or the call fails, nothing changes but the speed.
Rcpp::NumericMatrix result_table(int nrow, int ncol, bool zero) {
  Rcpp::NumericMatrix m = Rcpp::no_init(nrow, ncol);
  const std::size_t bytes = static_cast<std::size_t>(nrow) * static_cast<std::size_t>(ncol) *
                            sizeof(double);
#if defined(__linux__) && defined(MADV_HUGEPAGE)
  const std::uintptr_t huge = std::uintptr_t(1) << 21;
  if (bytes >= 8 * huge) {
    const std::uintptr_t p = reinterpret_cast<std::uintptr_t>(m.begin());
    const std::uintptr_t b = (p + huge - 1) & ~(huge - 1);
    const std::uintptr_t e = (p + bytes) & ~(huge - 1);
    if (e > b) (void)madvise(reinterpret_cast<void*>(b), e - b, MADV_HUGEPAGE);
  }
#endif
  if (zero && bytes > 0) std::fill(m.begin(), m.end(), 0.0);
  return m;
}

}  // namespace

// Visit counts and observation tables by age period for known birth dates.
//
// Inputs: birthdate (>= nsubj elements used), startdate, enddate (the
// observation window), visitdate (nvisit), p1stvt and nvt (>= nsubj, the
// visit layout), nsubj, nvisit, nage, peryear (periods per year).
// Output, an unnamed list:
//   visitcount (nsubj x nage): visits of subject i in period q, column q - 1;
//     periods above nage or <= 0 are not counted;
//   atrisk (nsubj x nage): 1 where startage[i] <= q <= endage[i];
//   TMPvisitage (nvisit x 1): the age period of every visit, not clamped;
//   atrisk1st (nsubj x nage): atrisk and q <= the period of the first visit.
// Errors: negative sizes; positions outside the visit vector or subjects
// beyond the end of birthdate/p1stvt/nvt (bounds error); visitdate not of
// length nvisit (size error).  Visits of period <= 0 are reported on the
// console and not counted.
Rcpp::List getmoredata(const arma::vec& birthdate, int startdate, int enddate,
                       const arma::vec& visitdate, const arma::vec& p1stvt, int nsubj,
                       int nvisit, int nage, const arma::vec& nvt, int peryear) {
  check_sizes(nsubj, nvisit, nage);
  const Layout L{visitdate, p1stvt, nvt, static_cast<double>(startdate),
                 static_cast<double>(enddate), static_cast<double>(peryear),
                 nsubj, nvisit, nage};
  check_layout(L, &birthdate);
  check_tables("getmoredata", L, 3, 2);
  // Results live in R's memory from the start: no copy on return.
  Rcpp::NumericMatrix visitcount = result_table(nsubj, nage, true);
  Rcpp::NumericMatrix atrisk = result_table(nsubj, nage, false);
  Rcpp::NumericMatrix tmpR = result_table(nvisit, 1, false);
  Rcpp::NumericMatrix atrisk1st = result_table(nsubj, nage, false);

  Work w(L, tmpR.begin());
  expand_periods(birthdate, L, w);

  double* vc = visitcount.begin();
  const std::size_t ns = static_cast<std::size_t>(nsubj);
  count_visits(L, w, [&](int i, int col) { vc[i + ns * col] += 1.0; });

  observed_periods(L, w);
  const int *lo = w.lo.data(), *hi = w.hi.data(), *hi1 = w.hi1.data();
  double* ar = atrisk.begin();
  double* ar1 = atrisk1st.begin();
  // Column col holds period q = col + 1 (q <= nage never overflows).
  for (int col = 0; nsubj > 0 && col < nage; ++col) {
    if ((col & 63) == 63) poll_interrupt();
    const int q = col + 1;
    double* c = ar + ns * col;
    double* c1 = ar1 + ns * col;
    for (int i = 0; i < nsubj; ++i) {
      c[i] = (lo[i] <= q) & (q <= hi[i]);
      c1[i] = (lo[i] <= q) & (q <= hi1[i]);
    }
  }
  return Rcpp::List::create(visitcount, atrisk, tmpR, atrisk1st);
}

// The expansion averaged over nimpute draws of birth dates known to an
// interval: in every draw birth date i is
//   floor((u_i / 1.00001) * (birthhigh[i] - birthlow[i]) + birthlow[i]),
// u_i from R's uniform generator, one call per subject, draw by draw and
// subject by subject (nimpute x nsubj calls in all).  In each draw the
// periods of the visits are clamped to nage after entering their sum, so a
// visit after the last period is counted in period nage.
//
// Inputs: birthlow, birthhigh (nsubj each), the rest as in getmoredata,
// nimpute (draws; <= 0 draws nothing).
// Output, an unnamed list of averages over the draws (sums / nimpute, NaN
// for nimpute = 0): visitcount, atrisk (nsubj x nage), TMPvisitage (nvisit
// x 1, rounded half away from zero), atrisk1st, atrisk % visitcount and
// atrisk1st % visitcount (nsubj x nage).
// Errors as getmoredata, raised in the first draw that meets them; besides:
// birthlow and birthhigh of different lengths (size error before any draw)
// and birthhigh not of length nsubj (size error after the first draw's
// nsubj uniforms).
Rcpp::List getmoredataComb2(const arma::vec& birthlow, const arma::vec& birthhigh,
                            int startdate, int enddate, const arma::vec& visitdate,
                            const arma::vec& p1stvt, int nimpute, int nsubj, int nvisit,
                            int nage, const arma::vec& nvt, int peryear) {
  check_sizes(nsubj, nvisit, nage);
  const Layout L{visitdate, p1stvt, nvt, static_cast<double>(startdate),
                 static_cast<double>(enddate), static_cast<double>(peryear),
                 nsubj, nvisit, nage};
  if (nimpute >= 1) {
    // The first draw's faults, raised after its nsubj uniforms as the draw
    // itself raises them (R's stream advances by them).
    if (birthhigh.n_elem != birthlow.n_elem)
      size_error("subtraction", birthhigh.n_elem, 1, birthlow.n_elem, 1);
    try {
      if (birthhigh.n_elem != static_cast<arma::uword>(nsubj))
        size_error("element-wise multiplication", nsubj, 1, birthhigh.n_elem, 1);
      check_layout(L, nullptr);
    } catch (...) {
      for (int i = 0; i < nsubj; ++i) {
        Rf_runif(0.0, 1.0);
        if ((i & 0xFFFFF) == 0xFFFFF) poll_interrupt();
      }
      throw;
    }
  }
  check_tables("getmoredataComb2", L, 6, 3);
  // The six sums, in R's memory; divided in place at the end.
  Rcpp::NumericMatrix sumcount = result_table(nsubj, nage, true),
                      sumrisk = result_table(nsubj, nage, true),
                      sumtmp = result_table(nvisit, 1, true),
                      sumrisk1st = result_table(nsubj, nage, true),
                      sumriskcount = result_table(nsubj, nage, true),
                      sumrisk1stcount = result_table(nsubj, nage, true);

  std::vector<double> tmp(nvisit);
  Work w(L, tmp.data());
  arma::vec u(nsubj), birthdraw(nsubj);

  const std::size_t ns = static_cast<std::size_t>(nsubj);
  double* sc = sumcount.begin();
  double* sr = sumrisk.begin();
  double* sr1 = sumrisk1st.begin();
  double* src = sumriskcount.begin();
  double* sr1c = sumrisk1stcount.begin();
  double* st = sumtmp.begin();

  for (int m = 1; m <= nimpute; ++m) {
    poll_interrupt();
    if (birthhigh.n_elem != birthlow.n_elem)
      size_error("subtraction", birthhigh.n_elem, 1, birthlow.n_elem, 1);
    for (int i = 0; i < nsubj; ++i) u[i] = Rf_runif(0.0, 1.0);
    if (birthhigh.n_elem != static_cast<arma::uword>(nsubj))
      size_error("element-wise multiplication", nsubj, 1, birthhigh.n_elem, 1);
    for (int i = 0; i < nsubj; ++i) birthdraw[i] = drawn_birth(u[i], birthlow[i], birthhigh[i]);

    expand_periods(birthdraw, L, w);
    for (int j = 0; j < nvisit; ++j) {
      st[j] += tmp[j];
      if (tmp[j] > nage) tmp[j] = nage;
    }

    count_visits(L, w, [&](int i, int col) { sc[i + ns * col] += 1.0; });

    observed_periods(L, w);
    for (int i = 0; i < nsubj; ++i) {
      add_interval(sr, ns, i, w.lo[i], w.hi[i], nage);
      add_interval(sr1, ns, i, w.lo[i], w.hi1[i], nage);
    }
    // atrisk % visitcount and atrisk1st % visitcount: each counted visit
    // again, kept where its period is observed (up to the first visit).
    for (int i = 0; i < nsubj; ++i) {
      if (w.lo[i] > w.hi[i]) continue;
      each_visit(L, i, [&](int, double, arma::uword pos) {
        const int col = counted_column(tmp[pos], nage);
        const int q = col + 1;
        if (col < 0 || q < w.lo[i] || q > w.hi[i]) return;
        src[i + ns * col] += 1.0;
        if (q <= w.hi1[i]) sr1c[i + ns * col] += 1.0;
      });
    }
  }

  cumulate_rows(sr, ns, nage);
  cumulate_rows(sr1, ns, nage);
  const double d = static_cast<double>(nimpute);
  for (double* s : {sc, sr, sr1, src, sr1c}) {
    for (std::size_t e = 0, n = ns * static_cast<std::size_t>(nage); e < n; ++e) s[e] /= d;
  }
  for (int j = 0; j < nvisit; ++j) st[j] = std::round(st[j] / d);

  return Rcpp::List::create(sumcount, sumrisk, sumtmp, sumrisk1st, sumriskcount,
                            sumrisk1stcount);
}

// ---- the interface's expansion ---------------------------------------------
// expand_visits() and visit_rows() run on the routines' period rule with
// windows of their own for every subject, and return what they leave out as
// counts rather than console lines.

namespace {

// Last day (counted from the birth day, 0) of each period q = 0 .. nage:
// the largest whole e with age_period(e) <= q.
std::vector<double> period_last_days(int nage, double peryear) {
  std::vector<double> e(static_cast<std::size_t>(nage) + 1);
  for (int q = 0; q <= nage; ++q) {
    double d = std::floor(q * days_per_year / peryear);
    while (age_period(d + 1.0, peryear) <= q) d += 1.0;
    while (age_period(d, peryear) > q) d -= 1.0;
    e[q] = d;
  }
  return e;
}

// Sums by cell (row, period) of a subject-by-period table kept sparse,
// ordered by period and row; zero values are left out on return.
struct CellSums {
  std::map<std::uint64_t, double> sums;
  std::uint64_t nrow;
  explicit CellSums(std::size_t n) : nrow(n) {}
  void add(int row, int period, double value) {
    if (value != 0.0) sums[static_cast<std::uint64_t>(period - 1) * nrow + row] += value;
  }
  Rcpp::List result() const {
    std::vector<int> row, period;
    std::vector<double> value;
    for (const auto& kv : sums) {
      if (kv.second == 0.0) continue;
      row.push_back(static_cast<int>(kv.first % nrow) + 1);
      period.push_back(static_cast<int>(kv.first / nrow) + 1);
      value.push_back(kv.second);
    }
    return Rcpp::List::create(Rcpp::Named("row") = row, Rcpp::Named("period") = period,
                              Rcpp::Named("value") = value);
  }
};

// Checks shared by the two expansions: birth (or low), entry and exit of
// one length N; sub (1-based subject row of each visit) as long as
// visitdate, in 1 .. N and non-decreasing, the dates non-decreasing within
// a subject.  Returns the first position of each subject's visits (N + 1
// entries).
std::vector<std::size_t> subject_starts(arma::uword N, const arma::vec& entry,
                                        const arma::vec& exit, const arma::vec& visitdate,
                                        const Rcpp::IntegerVector& sub) {
  if (entry.n_elem != N || exit.n_elem != N)
    arg_error("'entry' and 'exit' must have one element per subject");
  const std::size_t nv = visitdate.n_elem;
  if (static_cast<std::size_t>(sub.size()) != nv)
    arg_error("'sub' must have one element per visit");
  std::vector<std::size_t> start(N + 1, nv);
  for (std::size_t j = nv; j-- > 0;) {
    const int s = sub[j];
    if (s == NA_INTEGER || s < 1 || static_cast<arma::uword>(s) > N)
      arg_error("'sub' must hold subject rows 1 .. N");
    if (j + 1 < nv && (sub[j + 1] < s || (sub[j + 1] == s && visitdate[j + 1] < visitdate[j])))
      arg_error("the visits must be ordered by subject and date");
    start[s - 1] = j;
  }
  // subjects without visits start where the next subject starts
  for (std::size_t i = N; i-- > 0;) start[i] = std::min(start[i], start[i + 1]);
  return start;
}

}  // namespace

// Subject-by-age-period tables for subjects each observed from its own
// entry day to its own exit day (both included).
//
// Inputs: low, high (N): birth days, exact (draws = 0: low is the birth
// day, high is not read) or drawn from low .. high - 1 (draws >= 1, with
// the draws of getmoredataComb2: R's uniforms draw by draw, subject by
// subject); entry, exit (N); visitdate with sub (1-based subject rows),
// ordered by subject and date; nage >= 0 periods of 1 / peryear year;
// keep_duplicates: count every record of a subject on one day (otherwise
// the first); progress: NULL or an R function called after every draw.
// A visit counts when it lies in its subject's window, is not a duplicate
// and its period is 1 .. nage.  A subject is observed on the day offsets
// a = max(entry - b, 1) .. z = min(exit - b, last day of period nage), and
// until its first visit up to z1 = min(z, first visit - b).
// Output, sums over the draws (one draw for exact dates): `visits`,
// `atrisk`, `atrisk1st` (N x nage); `first`, `partial`, `partial1st`
// (lists row, period, value: the first visits, and the days of the first
// and last observed period outside a..z, a..z1); `visit_period` (per
// visit, sum of its periods over the draws), `kept` (per visit: in the
// window and not a duplicate); `period_days` (nage); the counts
// `n_outside`, `n_duplicates` (records) and `n_past`, `n_early` (kept
// visits beyond period nage, on or before the birth day; summed over the
// draws).  Visits before an exact birth day are not checked here.
// [[Rcpp::export]]
Rcpp::List visit_tables_cpp(const arma::vec& low, const arma::vec& high, const arma::vec& entry,
                            const arma::vec& exit, const arma::vec& visitdate,
                            const Rcpp::IntegerVector& sub, int nage, int peryear, int draws,
                            bool keep_duplicates, Rcpp::Nullable<Rcpp::Function> progress) {
  const arma::uword N = low.n_elem;
  if (draws > 0 && high.n_elem != N) arg_error("'high' must have one element per subject");
  if (N > static_cast<arma::uword>(INT_MAX) || static_cast<double>(N) * nage > 4294967295.0)
    arg_error("the tables of subjects x periods are too large");
  if (nage < 0 || peryear < 1 || draws < 0)
    arg_error("'nage' and 'draws' must not be negative, 'peryear' at least 1");
  const std::vector<std::size_t> start = subject_starts(N, entry, exit, visitdate, sub);
  const std::size_t nv = visitdate.n_elem, ns = N;
  check_request_size("expand_visits", "nage", nage, "3 tables of subjects x periods",
                     8.0 * (3.0 * static_cast<double>(N) * nage + 3.0 * nv + 8.0 * N));

  Rcpp::LogicalVector kept(nv);
  int n_outside = 0, n_duplicates = 0;
  for (std::size_t j = 0; j < nv; ++j) {
    const int i = sub[j] - 1;
    const bool outside = visitdate[j] < entry[i] || visitdate[j] > exit[i];
    const bool dup = !keep_duplicates && j > 0 && sub[j - 1] == sub[j] &&
                     visitdate[j - 1] == visitdate[j];
    n_outside += outside;
    n_duplicates += dup && !outside;
    kept[j] = !outside && !dup;
  }

  const double py = peryear;
  const std::vector<double> E = period_last_days(nage, py);
  const int n = static_cast<int>(N);
  Rcpp::NumericMatrix visits = result_table(n, nage, true), atrisk = result_table(n, nage, true),
                      atrisk1st = result_table(n, nage, true);
  Rcpp::NumericVector vperiod(nv);
  CellSums first(N), partial(N), partial1st(N);
  double n_past = 0, n_early = 0;
  double *vc = visits.begin(), *ar = atrisk.begin(), *ar1 = atrisk1st.begin();
  std::vector<double> birth(N);
  const int rounds = draws > 0 ? draws : 1;
  for (int m = 0; m < rounds; ++m) {
    poll_interrupt();
    if (draws > 0) {
      for (std::size_t i = 0; i < ns; ++i) birth[i] = Rf_runif(0.0, 1.0);
      for (std::size_t i = 0; i < ns; ++i) birth[i] = drawn_birth(birth[i], low[i], high[i]);
    } else {
      std::copy(low.begin(), low.end(), birth.begin());
    }
    for (std::size_t i = 0; i < ns; ++i) {
      if ((i & 0xFFFF) == 0xFFFF) poll_interrupt();
      const double b = birth[i];
      double fd = NAN;
      for (std::size_t j = start[i]; j < start[i + 1]; ++j) {
        if (!kept[j]) continue;
        const double t = age_period(visitdate[j] - b, py);
        vperiod[j] += t;
        if (std::isnan(fd)) fd = visitdate[j] - b;
        if (t > nage) n_past += 1;
        else if (t < 1) n_early += 1;
        else vc[i + ns * static_cast<std::size_t>(t - 1)] += 1.0;
      }
      if (nage < 1) continue;
      if (fd >= 1 && fd <= E[nage]) first.add(i, static_cast<int>(age_period(fd, py)), 1.0);
      const double a = std::max(entry[i] - b, 1.0), z = std::min(exit[i] - b, E[nage]);
      if (!(a <= z)) continue;
      const int lo = static_cast<int>(age_period(a, py)), hi = static_cast<int>(age_period(z, py));
      int hi1 = hi;
      if (!std::isnan(fd)) {
        const double f = age_period(fd, py);
        hi1 = f < lo ? lo - 1 : (f >= hi ? hi : static_cast<int>(f));
      }
      add_interval(ar, ns, i, lo, hi, nage);
      add_interval(ar1, ns, i, lo, hi1, nage);
      // days of the first and last observed period outside a .. z (a .. z1)
      partial.add(i, lo, a - E[lo - 1] - 1.0);
      partial.add(i, hi, E[hi] - z);
      const double z1 = std::isnan(fd) ? z : std::min(z, fd);
      if (a <= z1) {
        const int h1 = static_cast<int>(age_period(z1, py));
        partial1st.add(i, lo, a - E[lo - 1] - 1.0);
        partial1st.add(i, h1, E[h1] - z1);
      }
    }
    if (draws > 0 && progress.isNotNull()) Rcpp::Function(progress.get())();
  }
  cumulate_rows(ar, ns, nage);
  cumulate_rows(ar1, ns, nage);
  Rcpp::NumericVector period_days(nage);
  for (int q = 0; q < nage; ++q) period_days[q] = E[q + 1] - E[q];
  return Rcpp::List::create(
      Rcpp::Named("visits") = visits, Rcpp::Named("atrisk") = atrisk,
      Rcpp::Named("atrisk1st") = atrisk1st, Rcpp::Named("first") = first.result(),
      Rcpp::Named("partial") = partial.result(), Rcpp::Named("partial1st") = partial1st.result(),
      Rcpp::Named("visit_period") = vperiod, Rcpp::Named("kept") = kept,
      Rcpp::Named("period_days") = period_days, Rcpp::Named("n_outside") = n_outside,
      Rcpp::Named("n_duplicates") = n_duplicates, Rcpp::Named("n_past") = n_past,
      Rcpp::Named("n_early") = n_early);
}

// Counting-process rows of visits on the age scale: for subject i (birth
// day b, window entry .. exit, both included) the time of day d is
// (d - b) / unit, day d covering the time from (d - 1 - b) / unit to
// (d - b) / unit.  Follow-up runs from (max(entry - b, 1) - 1) / unit to
// (exit - b) / unit; every day with visits in the window ends a row whose
// count is the number of visits on that day, and the time after the last
// such day is a row without visits.  Subjects observed on no day after
// birth have no rows.
// Inputs: birth, entry, exit (N); visitdate and sub (1-based subject rows)
// ordered by subject and date, no visit on or before its subject's birth
// day inside its window (not checked); unit > 0 days per time unit.
// Output: `row` (subject row), `start`, `stop`, `visits` per row;
// `n_outside`, the visits outside their subject's window.
// [[Rcpp::export]]
Rcpp::List visit_rows_cpp(const arma::vec& birth, const arma::vec& entry, const arma::vec& exit,
                          const arma::vec& visitdate, const Rcpp::IntegerVector& sub,
                          double unit) {
  const arma::uword N = birth.n_elem;
  const std::vector<std::size_t> start = subject_starts(N, entry, exit, visitdate, sub);
  if (!(unit > 0)) arg_error("'unit' must be positive");
  std::vector<int> row;
  std::vector<double> t0, t1, count;
  int n_outside = 0;
  for (std::size_t i = 0; i < N; ++i) {
    if ((i & 0xFFFF) == 0xFFFF) poll_interrupt();
    const double b = birth[i], a = std::max(entry[i] - b, 1.0), z = exit[i] - b;
    const bool observed = a <= z;
    double cur = (a - 1.0) / unit, last = a - 1.0;
    for (std::size_t j = start[i]; j < start[i + 1];) {
      const double d = visitdate[j];
      std::size_t k = j;
      while (k < start[i + 1] && visitdate[k] == d) ++k;
      if (d < entry[i] || d > exit[i] || !observed) {
        n_outside += static_cast<int>(k - j);
      } else {
        const double stop = (d - b) / unit;
        row.push_back(static_cast<int>(i) + 1);
        t0.push_back(cur);
        t1.push_back(stop);
        count.push_back(static_cast<double>(k - j));
        cur = stop;
        last = d - b;
      }
      j = k;
    }
    if (observed && last < z) {
      row.push_back(static_cast<int>(i) + 1);
      t0.push_back(cur);
      t1.push_back(z / unit);
      count.push_back(0.0);
    }
  }
  return Rcpp::List::create(Rcpp::Named("row") = row, Rcpp::Named("start") = t0,
                            Rcpp::Named("stop") = t1, Rcpp::Named("visits") = count,
                            Rcpp::Named("n_outside") = n_outside);
}
