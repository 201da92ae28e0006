# Documentation and exports of the compiled routines.  Their R wrappers are
# generated into RcppExports.R by Rcpp::compileAttributes(); the blocks here
# document them and export them by name.

#' Constant-coefficient fit to one cohort (low-level routine)
#'
#' The compiled Andersen-Gill fit behind [ag_fit()], with positional
#' arguments and an unnamed result.  Most users want [ag_fit()], which
#' builds these matrices from a formula, checks them and names the results.
#'
#' @param beta0 starting coefficients, length p.
#' @param Xsub N x p covariates of the subjects whose events are in `dNsub`.
#' @param X n x p covariates of the rows entering the risk sets.
#' @param Xaux any matrix; not read.
#' @param Y T x n at-risk matrix (grid times by rows of `X`).
#' @param s0shift number added to the risk-set sum S0 wherever it divides.
#' @param maxit cap on the Newton steps.
#' @param tol tolerance on the mean relative change of the coefficients.
#' @param nTime T, the number of grid times.
#' @param robust 1 to compute the event-part sandwich variance.
#' @param nClus K, the number of clusters in the factor K/(K-1).
#' @param dNsub N x T event counts (subjects by grid times).
#' @return An unnamed list: 1 coefficients (p x 1); 2 event-part sandwich
#'   variance (p x p, zeros unless `robust` is 1); 3 cumulative baseline
#'   (T x 1); 4 S0 at the estimate (T x 1); 5 S1 (T x p); 6 inverse Hessian
#'   (p x p; its negative is the model-based variance); 7 Newton steps
#'   (integer); 8 score at the estimate (p x 1).
#' @seealso [ag_fit()]
#' @examples
#' des <- counting_design(Surv(tstart, tstop, status) ~ treat + steroids,
#'                        data = survival::cgd, id = id)
#' r <- getAG1coh(c(0.01, 0.01), des$Xsub, des$X, matrix(0), des$Y, 0, 50L,
#'                1e-9, nrow(des$Y), 1L, nrow(des$Xsub), des$dNsub)
#' drop(r[[1]])
#' @usage getAG1coh(beta0, Xsub, X, Xaux, Y, s0shift, maxit, tol, nTime, robust,
#'   nClus, dNsub)
#' @name getAG1coh
#' @export getAG1coh
NULL

#' Time-varying-coefficient fit to one cohort (low-level routine)
#'
#' The compiled kernel-weighted fit behind [lc_fit()]: for every grid point
#' in `startPt` ... `endPt` a local Newton-Raphson fit of the coefficients
#' from a time kernel of integer half-width `bandwidth[t]` (weight 0.75 / h
#' inside the window, 0 at its ends), pointwise sandwich variances, and the
#' cumulative baseline over the whole grid.  Most users want [lc_fit()].
#'
#' @param betaInit T x p starting coefficients, row t for grid point t.
#' @param Xsub N x p covariates of the subjects whose events are in `dNsub`.
#' @param X n x p covariates of the rows entering the risk sets.
#' @param Xaux any matrix; no result depends on it.
#' @param Y T x n at-risk matrix (grid times by rows of `X`).
#' @param s0shift number added to the risk-set sum S0 wherever it divides.
#' @param maxit cap on the Newton steps at each grid point.
#' @param tol tolerance on the mean relative change of the coefficients.
#' @param nTime T, the number of grid times.
#' @param nClus K, the number of clusters in the factor K/(K-1).
#' @param dNsub N x T event counts (subjects by grid times).
#' @param bandwidth kernel half-width of every grid point (truncated to a
#'   whole number; at least 1 at fitted points).
#' @param startPt,endPt first and last fitted grid point (1-based).
#' @param robust 1 to compute the pointwise sandwich variances.
#' @return An unnamed list: 1 coefficients (T x p; rows outside the fitted
#'   range copy the nearest fitted row); 2 pointwise variances (T x p, zero
#'   outside the fitted range); 3 cumulative baseline (T x 1).
#' @seealso [lc_fit()]
#' @examples
#' des <- counting_design(Surv(tstart, tstop, status) ~ treat,
#'                        data = survival::cgd, id = id)
#' nT <- length(des$times)
#' r <- getLCcoh(matrix(-1, nT, 1), des$Xsub, des$X, matrix(0), des$Y, 0, 50L,
#'               1e-9, nT, rep(20, nT), 1L, nT, 1L, nrow(des$Xsub), des$dNsub)
#' range(r[[1]])
#' @usage getLCcoh(betaInit, Xsub, X, Xaux, Y, s0shift, maxit, tol, nTime,
#'   bandwidth, startPt, endPt, robust, nClus, dNsub)
#' @name getLCcoh
#' @export getLCcoh
NULL

#' Visit data expansion (low-level routines)
#'
#' The compiled expansion behind [expand_visits()].  `getmoredata()` turns
#' birth dates, an observation window and visit dates (whole day numbers,
#' visits grouped by subject) into subject-by-age-period tables;
#' `getmoredataComb2()` does the same for birth dates known only to an
#' interval, averaging over `nimpute` random draws of the birth dates (R's
#' random number generator, so `set.seed()` fixes the result).  The age
#' period of a date d for a subject born on day b is
#' `ceiling((d - b) / 365.25 * peryear)`.  Most users want
#' [expand_visits()], which groups the visits and names the results.
#'
#' @param birthdate birth date of each subject (day number).
#' @param birthlow,birthhigh interval of the birth date of each subject: the
#'   drawn date is one of `birthlow` ... `birthhigh - 1`.
#' @param startdate,enddate first and last day of the observation window.
#' @param visitdate visit dates, grouped by subject.
#' @param p1stvt 1-based position of each subject's first visit in
#'   `visitdate`.
#' @param nimpute number of draws of the birth dates.
#' @param nsubj,nvisit numbers of subjects and visits.
#' @param nage number of age periods.
#' @param nvt number of visits of each subject.
#' @param peryear age periods per year (12: months).
#' @return `getmoredata()`: an unnamed list of the visit counts (nsubj x
#'   nage), the under-observation table (0/1), the age period of every
#'   visit (nvisit x 1) and the under-observation-until-first-visit table.
#'   `getmoredataComb2()`: an unnamed list of six averages over the draws:
#'   visit counts, under observation, the rounded age period of every
#'   visit, under observation until the first visit, visits in periods
#'   under observation, and visits in periods under observation until the
#'   first visit.
#' @seealso [expand_visits()]
#' @examples
#' # two subjects born on day 0 and day 100, observed on days 0-1000
#' r <- getmoredata(c(0, 100), 0L, 1000L, c(50, 400, 700, 300), c(1, 4), 2L,
#'                  4L, 3L, c(3, 1), 1L)
#' r[[1]]
#' @usage getmoredata(birthdate, startdate, enddate, visitdate, p1stvt, nsubj,
#'   nvisit, nage, nvt, peryear)
#' @usage getmoredataComb2(birthlow, birthhigh, startdate, enddate, visitdate,
#'   p1stvt, nimpute, nsubj, nvisit, nage, nvt, peryear)
#' @name visit_routines
#' @aliases getmoredata getmoredataComb2
#' @export getmoredata getmoredataComb2
NULL
