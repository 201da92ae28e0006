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
#' @name getAG1coh
#' @export getAG1coh
NULL
