// Entry points of the six registered routines.  Rcpp::compileAttributes()
// generates their registration from the exports below; each export takes
// R's objects as they come and converts them from the last argument to the
// first, so that when several are bad the error is the last one's.  Vectors
// and matrices of doubles are read in place (Armadillo views on R's memory,
// other R types are coerced to a new R vector first); nothing is copied.
// The routines themselves (declared here, defined with their subsystems)
// never write their inputs.
#include "mirvola.h"

// [[Rcpp::depends(RcppArmadillo)]]

namespace {
using VecArg = Rcpp::traits::input_parameter<const arma::vec&>::type;
using MatArg = Rcpp::traits::input_parameter<const arma::mat&>::type;
}  // namespace

// These typed overloads share their names with the exports below but take converted arguments. No
// export mark precedes them, so compileAttributes() registers the SEXP versions alone. The
// parameter types have to match the definitions exactly: a changed type would declare another
// overload, which shows up as an undefined symbol at link or load time and not as a compile error
// here.
Rcpp::List getmoredata(const arma::vec& birthdate, int startdate, int enddate,
                       const arma::vec& visitdate, const arma::vec& p1stvt, int nsubj,
                       int nvisit, int nage, const arma::vec& nvt, int peryear);
// A pair of birth vectors replaces getmoredata's single one and nimpute is inserted before nsubj;
// the remaining arguments keep getmoredata's order.
Rcpp::List getmoredataComb2(const arma::vec& birthlow, const arma::vec& birthhigh,
                            int startdate, int enddate, const arma::vec& visitdate,
                            const arma::vec& p1stvt, int nimpute, int nsubj, int nvisit,
                            int nage, const arma::vec& nvt, int peryear);
Rcpp::List getAG1coh(const arma::vec& beta0, const arma::mat& Xsub, const arma::mat& X,
                     const arma::mat& Xaux, const arma::mat& Y, double s0shift, int maxit,
                     double tol, int nTime, int robust, int nClus, const arma::mat& dNsub);
// The last four parameters are all int, so two of them swapped in a call would compile silently;
// the same holds for neighbouring vectors and matrices.
Rcpp::List getAG1cohS2(const arma::vec& betaInit1, const arma::vec& betaInit2,
                       const arma::vec& dLInit1, const arma::vec& dLInit2,
                       const arma::mat& Xsub, const arma::mat& X, const arma::mat& shareAll,
                       const arma::mat& share1, const arma::mat& Y, double s0shift, int maxit,
                       double tol, int nTime, const arma::mat& dNsub,
                       const arma::vec& resolved, const arma::vec& eventPt,
                       const arma::vec& switchPt, int robust, int nClus, int sameBeta,
                       int sameBase);
// The starting coefficients are a matrix here but a vector in getAG1coh, so the R caller has to
// supply dimensions for them.
Rcpp::List getLCcoh(const arma::mat& betaInit, const arma::mat& Xsub, const arma::mat& X,
                    const arma::mat& Xaux, const arma::mat& Y, double s0shift, int maxit,
                    double tol, int nTime, const arma::vec& bandwidth, int startPt, int endPt,
                    int robust, int nClus, const arma::mat& dNsub);
// Unlike getAG1cohS2, this takes neither robust nor nClus, and its betaInit1 and betaInit2 are
// matrices while dLInit1 and dLInit2 stay vectors.
Rcpp::List getLCcohS2(const arma::mat& betaInit1, const arma::mat& betaInit2,
                      const arma::vec& dLInit1, const arma::vec& dLInit2,
                      const arma::mat& Xsub, const arma::mat& X, const arma::mat& shareAll,
                      const arma::mat& share1, const arma::mat& Y, double s0shift, int maxit,
                      double tol, int nTime, const arma::mat& dNsub, const arma::vec& resolved,
                      const arma::vec& eventPt, const arma::vec& switchPt,
                      const arma::vec& bandwidth, int startPt1, int endPt1, int startPt2,
                      int endPt2, int sameBeta, int sameBase);

// [[Rcpp::export]]
Rcpp::List getmoredata(SEXP birthdate, SEXP startdate, SEXP enddate, SEXP visitdate,
                       SEXP p1stvt, SEXP nsubj, SEXP nvisit, SEXP nage, SEXP nvt,
                       SEXP peryear) {
  // One statement per argument fixes the conversion order; inside the call below, C++ would leave
  // it unspecified. With both nvt and startdate bad, nvt_ throws first and startdate is not
  // reached. as<int> requires length one and cuts a double toward zero, so 12.9 arrives as 12,
  // while NA arrives as the smallest int.
  const int peryear_ = Rcpp::as<int>(peryear);
  // The VecArg object holds the R vector behind its view, a coerced one included, and so protects
  // it from garbage collection until the export returns.
  VecArg nvt_(nvt);
  const int nage_ = Rcpp::as<int>(nage);
  const int nvisit_ = Rcpp::as<int>(nvisit);
  const int nsubj_ = Rcpp::as<int>(nsubj);
  VecArg p1stvt_(p1stvt);
  VecArg visitdate_(visitdate);
  const int enddate_ = Rcpp::as<int>(enddate);
  const int startdate_ = Rcpp::as<int>(startdate);
  // Dates stored as integers take the coercion path: the view then lies on the new double vector,
  // in which an integer NA has become a double NA.
  VecArg birthdate_(birthdate);
  // The arguments are now ints and Armadillo views, neither of which converts to SEXP, so overload
  // resolution picks the typed routine. Both overloads take ten arguments; the types alone keep
  // this from calling itself.
  return getmoredata(birthdate_, startdate_, enddate_, visitdate_, p1stvt_, nsubj_, nvisit_,
                     nage_, nvt_, peryear_);
}

// [[Rcpp::export]]
Rcpp::List getmoredataComb2(SEXP birthlow, SEXP birthhigh, SEXP startdate, SEXP enddate,
                            SEXP visitdate, SEXP p1stvt, SEXP nimpute, SEXP nsubj, SEXP nvisit,
                            SEXP nage, SEXP nvt, SEXP peryear) {
  const int peryear_ = Rcpp::as<int>(peryear);
  VecArg nvt_(nvt);
  const int nage_ = Rcpp::as<int>(nage);
  const int nvisit_ = Rcpp::as<int>(nvisit);
  const int nsubj_ = Rcpp::as<int>(nsubj);
  const int nimpute_ = Rcpp::as<int>(nimpute);
  VecArg p1stvt_(p1stvt);
  VecArg visitdate_(visitdate);
  const int enddate_ = Rcpp::as<int>(enddate);
  const int startdate_ = Rcpp::as<int>(startdate);
  VecArg birthhigh_(birthhigh);
  VecArg birthlow_(birthlow);
  // The order is the declaration's again, the reverse of the conversions above. birthlow_ and
  // birthhigh_ have the same type, so only their position tells them apart.
  return getmoredataComb2(birthlow_, birthhigh_, startdate_, enddate_, visitdate_, p1stvt_,
                          nimpute_, nsubj_, nvisit_, nage_, nvt_, peryear_);
}

// [[Rcpp::export]]
Rcpp::List getAG1coh(SEXP beta0, SEXP Xsub, SEXP X, SEXP Xaux, SEXP Y, SEXP s0shift,
                     SEXP maxit, SEXP tol, SEXP nTime, SEXP robust, SEXP nClus, SEXP dNsub) {
  // A MatArg needs a dim attribute. A plain vector, such as X[, 1] in R, is refused with an error
  // and not read as one column; X[, 1, drop = FALSE] keeps its dimensions and passes.
  MatArg dNsub_(dNsub);
  const int nClus_ = Rcpp::as<int>(nClus);
  const int robust_ = Rcpp::as<int>(robust);
  const int nTime_ = Rcpp::as<int>(nTime);
  const double tol_ = Rcpp::as<double>(tol);
  const int maxit_ = Rcpp::as<int>(maxit);
  const double s0shift_ = Rcpp::as<double>(s0shift);
  MatArg Y_(Y);
  MatArg Xaux_(Xaux);
  // R and Armadillo both store matrices by column, so the view needs just a pointer and the two
  // dimensions. With 5 rows, zero-based element (2, 1) is at offset 2 + 1 * 5 = 7 in both.
  MatArg X_(X);
  MatArg Xsub_(Xsub);
  // A VecArg ignores dimensions: a single number becomes a vector of length one, and a matrix is
  // read column after column.
  VecArg beta0_(beta0);
  return getAG1coh(beta0_, Xsub_, X_, Xaux_, Y_, s0shift_, maxit_, tol_, nTime_, robust_,
                   nClus_, dNsub_);
}

// [[Rcpp::export]]
Rcpp::List getAG1cohS2(SEXP betaInit1, SEXP betaInit2, SEXP dLInit1, SEXP dLInit2, SEXP Xsub,
                       SEXP X, SEXP shareAll, SEXP share1, SEXP Y, SEXP s0shift, SEXP maxit,
                       SEXP tol, SEXP nTime, SEXP dNsub, SEXP resolved, SEXP eventPt,
                       SEXP switchPt, SEXP robust, SEXP nClus, SEXP sameBeta, SEXP sameBase) {
  // A logical from R also converts: TRUE gives 1 and FALSE 0, but NA gives the smallest int, which
  // is nonzero and would test as true.
  const int sameBase_ = Rcpp::as<int>(sameBase);
  const int sameBeta_ = Rcpp::as<int>(sameBeta);
  const int nClus_ = Rcpp::as<int>(nClus);
  const int robust_ = Rcpp::as<int>(robust);
  VecArg switchPt_(switchPt);
  VecArg eventPt_(eventPt);
  VecArg resolved_(resolved);
  MatArg dNsub_(dNsub);
  const int nTime_ = Rcpp::as<int>(nTime);
  const double tol_ = Rcpp::as<double>(tol);
  const int maxit_ = Rcpp::as<int>(maxit);
  const double s0shift_ = Rcpp::as<double>(s0shift);
  MatArg Y_(Y);
  // If R passes the same double matrix for share1 and shareAll, both views lie on the same memory,
  // which is one reason the routines must not write to their inputs.
  MatArg share1_(share1);
  MatArg shareAll_(shareAll);
  MatArg X_(X);
  MatArg Xsub_(Xsub);
  VecArg dLInit2_(dLInit2);
  VecArg dLInit1_(dLInit1);
  VecArg betaInit2_(betaInit2);
  VecArg betaInit1_(betaInit1);
  return getAG1cohS2(betaInit1_, betaInit2_, dLInit1_, dLInit2_, Xsub_, X_, shareAll_, share1_,
                     Y_, s0shift_, maxit_, tol_, nTime_, dNsub_, resolved_, eventPt_,
                     switchPt_, robust_, nClus_, sameBeta_, sameBase_);
}

// [[Rcpp::export]]
Rcpp::List getLCcoh(SEXP betaInit, SEXP Xsub, SEXP X, SEXP Xaux, SEXP Y, SEXP s0shift,
                    SEXP maxit, SEXP tol, SEXP nTime, SEXP bandwidth, SEXP startPt, SEXP endPt,
                    SEXP robust, SEXP nClus, SEXP dNsub) {
  MatArg dNsub_(dNsub);
  const int nClus_ = Rcpp::as<int>(nClus);
  const int robust_ = Rcpp::as<int>(robust);
  const int endPt_ = Rcpp::as<int>(endPt);
  const int startPt_ = Rcpp::as<int>(startPt);
  // Kept as a vector even when R passes a single number, which then has length one.
  VecArg bandwidth_(bandwidth);
  const int nTime_ = Rcpp::as<int>(nTime);
  const double tol_ = Rcpp::as<double>(tol);
  const int maxit_ = Rcpp::as<int>(maxit);
  const double s0shift_ = Rcpp::as<double>(s0shift);
  MatArg Y_(Y);
  MatArg Xaux_(Xaux);
  MatArg X_(X);
  MatArg Xsub_(Xsub);
  MatArg betaInit_(betaInit);
  // startPt_ and endPt_ go on with the values R gave; no shift to zero-based indices happens here.
  return getLCcoh(betaInit_, Xsub_, X_, Xaux_, Y_, s0shift_, maxit_, tol_, nTime_, bandwidth_,
                  startPt_, endPt_, robust_, nClus_, dNsub_);
}

// [[Rcpp::export]]
Rcpp::List getLCcohS2(SEXP betaInit1, SEXP betaInit2, SEXP dLInit1, SEXP dLInit2, SEXP Xsub,
                      SEXP X, SEXP shareAll, SEXP share1, SEXP Y, SEXP s0shift, SEXP maxit,
                      SEXP tol, SEXP nTime, SEXP dNsub, SEXP resolved, SEXP eventPt,
                      SEXP switchPt, SEXP bandwidth, SEXP startPt1, SEXP endPt1, SEXP startPt2,
                      SEXP endPt2, SEXP sameBeta, SEXP sameBase) {
  const int sameBase_ = Rcpp::as<int>(sameBase);
  const int sameBeta_ = Rcpp::as<int>(sameBeta);
  const int endPt2_ = Rcpp::as<int>(endPt2);
  const int startPt2_ = Rcpp::as<int>(startPt2);
  const int endPt1_ = Rcpp::as<int>(endPt1);
  const int startPt1_ = Rcpp::as<int>(startPt1);
  VecArg bandwidth_(bandwidth);
  VecArg switchPt_(switchPt);
  VecArg eventPt_(eventPt);
  VecArg resolved_(resolved);
  MatArg dNsub_(dNsub);
  const int nTime_ = Rcpp::as<int>(nTime);
  const double tol_ = Rcpp::as<double>(tol);
  const int maxit_ = Rcpp::as<int>(maxit);
  const double s0shift_ = Rcpp::as<double>(s0shift);
  MatArg Y_(Y);
  MatArg share1_(share1);
  MatArg shareAll_(shareAll);
  MatArg X_(X);
  MatArg Xsub_(Xsub);
  VecArg dLInit2_(dLInit2);
  VecArg dLInit1_(dLInit1);
  MatArg betaInit2_(betaInit2);
  MatArg betaInit1_(betaInit1);
  // The four window ints go in pairs by suffix, start then end for 1 and then for 2, not both
  // starts first.
  return getLCcohS2(betaInit1_, betaInit2_, dLInit1_, dLInit2_, Xsub_, X_, shareAll_, share1_,
                    Y_, s0shift_, maxit_, tol_, nTime_, dNsub_, resolved_, eventPt_, switchPt_,
                    bandwidth_, startPt1_, endPt1_, startPt2_, endPt2_, sameBeta_, sameBase_);
}
