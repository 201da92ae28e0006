#' Mirvola: regression analysis of recurrent events in cohorts
#'
#' Mirvola fits Andersen-Gill proportional-intensity models to recurrent
#' events: with constant coefficients ([ag_fit()]), with coefficients that
#' vary smoothly over time ([lc_fit()]), and builds the data these fits take,
#' either from counting-process rows ([counting_design()]) or from birth
#' dates and visit records expanded into subject-by-age-period tables
#' ([expand_visits()]).
#'
#' The numerical work is done by compiled routines ([getAG1coh()] and its
#' relatives), which take dense matrices and positional arguments; the
#' functions above prepare those matrices, check the data, call the
#' routines and return fitted-model objects with the usual methods
#' (`print`, `summary`, `coef`, `vcov`, `confint`, `nobs`, `plot`, `tidy`,
#' `glance`), and for constant-coefficient fits of counting-process rows
#' the tools used after a coxph fit: `predict`, `residuals`, `logLik`,
#' `anova`, `survfit`, `augment`.  [mcf()] gives the nonparametric mean
#' cumulative function of recurrent events.
#'
#' @section Errors and warnings:
#' Every error the package raises is a condition of class `mirvola_error`
#' and of one of
#' - `mirvola_error_argument`: an argument is malformed or out of range;
#' - `mirvola_error_data`: the data are at fault (inconsistent rows,
#'   overlapping intervals, subjects split across chunks, ...);
#' - `mirvola_error_numeric`: the numerics failed on data that passed the
#'   checks (a diverging fit, more memory than the machine has).
#'
#' Each carries the fields `argument` (the argument at fault), `subject`
#' (the ids of the subjects at fault) and `row` (the rows at fault), `NULL`
#' where they do not apply, so that code can handle them with
#' `tryCatch(mirvola_error_data = function(e) e$subject)` without reading
#' the message, whose language follows R's.  Warnings are of class
#' `mirvola_warning` and of one of `mirvola_warning_convergence`,
#' `mirvola_warning_identifiability`, `mirvola_warning_data`,
#' `mirvola_warning_bootstrap` and `mirvola_warning_argument` (an argument
#' that is ignored).  An elapsed time or CPU limit
#' ([setTimeLimit()]) ends a fit with R's own error, a user interrupt with
#' R's interrupt.
#'
#' @keywords internal
#' @useDynLib Mirvola, .registration = TRUE
#' @importFrom Rcpp evalCpp
#' @importFrom stats coef vcov confint nobs pnorm qnorm model.frame
#'   model.matrix model.response terms delete.response na.pass
#' @importFrom graphics plot lines polygon abline par rect
"_PACKAGE"

#' @importFrom survival Surv
#' @export
survival::Surv

#' @importFrom generics tidy
#' @export
generics::tidy

#' @importFrom generics glance
#' @export
generics::glance

#' @importFrom generics augment
#' @export
generics::augment

#' @importFrom survival survfit
#' @export
survival::survfit
