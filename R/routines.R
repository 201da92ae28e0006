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

#' Two-component fits (low-level routines)
#'
#' The compiled cycles behind [s2_fit()]: `getAG1cohS2()` with constant
#' coefficients, `getLCcohS2()` with coefficients varying over the grid.
#' Arguments are positional and results unnamed lists; [s2_fit()] names
#' both and checks the inputs.
#'
#' @param betaInit1,betaInit2 starting coefficients of the two components
#'   (length p for `getAG1cohS2()`, T x p for `getLCcohS2()`).
#' @param dLInit1,dLInit2 starting baseline increments (length T).
#' @param Xsub nE x p covariates of the event sample.
#' @param X nR x p covariates of the risk sample.
#' @param shareAll,share1 nE x T total and component-1 shares.
#' @param Y T x nR at-risk weights of the risk sample.
#' @param s0shift number added to every baseline denominator.
#' @param maxit cap on the cycles and on every Newton fit.
#' @param tol tolerance of the Newton fits (the cycles stop at 2 `tol`
#'   (constant) or 50 `tol` (time-varying)).
#' @param nTime T.
#' @param dNsub nE x T event counts.
#' @param resolved 0 for subjects whose component-1 share is recomputed.
#' @param eventPt,switchPt per subject: 1-based point of the first event,
#'   and the point from which events count towards component 2.
#' @param robust 1 to compute the sandwich variances.
#' @param nClus number of clusters in the factor K/(K-1).
#' @param bandwidth kernel half-width per grid point (at least 1 at fitted
#'   points).
#' @param startPt1,endPt1,startPt2,endPt2 fitted grid points (1-based) of
#'   the components.
#' @param sameBeta,sameBase non-zero: one coefficient vector (baseline) for
#'   both components.
#' @return `getAG1cohS2()`: an unnamed list of 19 elements (coefficients,
#'   cumulative baselines, variances, scores, shares, score residuals,
#'   inverse Hessians of both components, the number of cycles, S0 and event
#'   totals of both components); `getLCcohS2()`: 10 elements (coefficient
#'   curves, cumulative baselines, shares, split at-risk weights and risk
#'   sums of both components).  [s2_fit()] lists them by name.
#' @seealso [s2_fit()]
#' @examples
#' e <- s2sim$event
#' nT <- ncol(e$dNsub)
#' r <- getAG1cohS2(c(0.1, 0.1), c(0.1, 0.1), rep(0.05, nT), rep(0.1, nT),
#'                  e$Xsub, s2sim$risk$X, e$shareAll, e$share1, s2sim$risk$Y,
#'                  1e-8, 50L, 1e-6, nT, e$dNsub, e$resolved, e$eventPt,
#'                  e$switchPt, 1L, nrow(e$Xsub), 0L, 0L)
#' drop(r[[1]])
#' @usage getAG1cohS2(betaInit1, betaInit2, dLInit1, dLInit2, Xsub, X, shareAll,
#'   share1, Y, s0shift, maxit, tol, nTime, dNsub, resolved, eventPt, switchPt,
#'   robust, nClus, sameBeta, sameBase)
#' @usage getLCcohS2(betaInit1, betaInit2, dLInit1, dLInit2, Xsub, X, shareAll,
#'   share1, Y, s0shift, maxit, tol, nTime, dNsub, resolved, eventPt, switchPt,
#'   bandwidth, startPt1, endPt1, startPt2, endPt2, sameBeta, sameBase)
#' @name s2_routines
#' @aliases getAG1cohS2 getLCcohS2
#' @export getAG1cohS2 getLCcohS2
NULL
