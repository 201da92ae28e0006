// The module-level estimation records and the shared error helpers.
#include "mirvola.h"

#include <sstream>
#ifdef _OPENMP
#include <omp.h>
#endif

#include <R_ext/Utils.h>
#if !defined(_WIN32)
#include <pthread.h>
#include <sys/resource.h>
#include <unistd.h>
#endif

// Created in this order at load time, destroyed in reverse at unload.
AGreturn AGreturnv;
AGreturn AGreturnva;
AGreturn AGreturnva1;
AGreturn AGreturnva2;
LCreturn LCreturnv;
LCreturn LCreturnva;
LCreturn LCreturnva1;
LCreturn LCreturnva2;

NoticeCounts notice_log;

// The notices counted since the last reset: c(newton, cycles); `reset`
// sets both counts back to 0 after reading them.
// [[Rcpp::export]]
Rcpp::IntegerVector notice_counts(bool reset) {
  Rcpp::IntegerVector out = Rcpp::IntegerVector::create(Rcpp::Named("newton") = notice_log.newton,
                                                        Rcpp::Named("cycles") = notice_log.cycles);
  if (reset) notice_log = NoticeCounts();
  return out;
}

// Sets whether the routines print their console lines (notices and
// diagnostics; the notices are counted either way); returns the setting
// it replaces.
// [[Rcpp::export]]
bool notice_printing(bool print) {
  const bool was = notice_log.print;
  notice_log.print = print;
  return was;
}

void index_error(const char* what) { throw std::out_of_range(what); }

void size_error(const char* op, arma::uword r1, arma::uword c1,
                arma::uword r2, arma::uword c2) {
  std::ostringstream s;
  s << op << ": incompatible matrix dimensions: " << r1 << "x" << c1 << " and "
    << r2 << "x" << c2;
  throw std::logic_error(s.str());
}

void arg_error(const std::string& msg) { throw std::invalid_argument(msg); }

static SEXP check_interrupt(void*) {
  R_CheckUserInterrupt();
  return R_NilValue;
}

void poll_interrupt() { Rcpp::unwindProtect(check_interrupt, nullptr); }

namespace {
std::atomic<bool> forked_child{false};

// In the child of a fork: our loops go serial, and so do the matrix
// library's element-wise loops (OpenMP's default team size).
void on_fork_child() {
  forked_child.store(true);
#ifdef _OPENMP
  omp_set_num_threads(1);
#endif
}
}  // namespace

// Registered when the package's library is loaded.
// [[Rcpp::init]]
void watch_forks(DllInfo* dll) {
  (void)dll;
#if !defined(_WIN32)
  pthread_atfork(nullptr, nullptr, on_fork_child);
#endif
}

int usable_threads(int wanted) {
#ifdef _OPENMP
  return forked_child.load() || wanted < 1 ? 1 : wanted;
#else
  (void)wanted;
  return 1;
#endif
}

int team_thread() {
#ifdef _OPENMP
  return omp_get_thread_num();
#else
  return 0;
#endif
}

bool TeamStop::poll() {
  if (team_thread() == 0 && !stop_.load()) {
    try {
      poll_interrupt();
    } catch (...) {
      fail(std::current_exception());
    }
  }
  return !stop_.load();
}

void TeamStop::fail(std::exception_ptr e) {
  std::lock_guard<std::mutex> lock(m_);
  if (!err_) err_ = e;
  stop_.store(true);
}

void TeamStop::rethrow() {
  if (err_) std::rethrow_exception(err_);
}

// Physical memory of the machine, and the address-space limit of the
// process when it is lower; 0 when neither can be read.
static double machine_bytes() {
  double bytes = 0.0;
#if !defined(_WIN32) && defined(_SC_PHYS_PAGES) && defined(_SC_PAGESIZE)
  const long pages = sysconf(_SC_PHYS_PAGES), size = sysconf(_SC_PAGESIZE);
  if (pages > 0 && size > 0) bytes = static_cast<double>(pages) * static_cast<double>(size);
#endif
#if !defined(_WIN32) && defined(RLIMIT_AS)
  struct rlimit lim;
  if (getrlimit(RLIMIT_AS, &lim) == 0 && lim.rlim_cur != RLIM_INFINITY) {
    const double as = static_cast<double>(lim.rlim_cur);
    if (bytes == 0.0 || as < bytes) bytes = as;
  }
#endif
  return bytes;
}

void check_request_size(const char* routine, const char* arg, double value,
                        const std::string& what, double bytes) {
  const double have = machine_bytes();
  if (have == 0.0 || bytes <= have) return;
  std::ostringstream s;
  s.precision(15);
  s << routine << ": '" << arg << "' = " << value << " asks for " << what << ", "
    << bytes << " bytes; this machine can hold " << have << " bytes";
  throw std::length_error(s.str());
}
