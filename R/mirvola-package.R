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
