#' Constant-coefficient Andersen-Gill fit for recurrent events
#'
#' Fits the proportional-intensity model
#' \eqn{\lambda_i(t) = Y_i(t) \lambda_{0s}(t) \exp(x_i(t)'\beta + o_i(t))}
#' to recurrent events in counting-process form by Newton-Raphson with
#' step-halving on the Andersen-Gill log partial likelihood, starting from
#' zero.  A formula is fitted on its rows (one row per interval (start,
#' stop] of a subject): covariates may change between the rows of a
#' subject, and nothing of size event times x subjects is formed.
#'
#' The formula takes survival's specials: `strata()` (one baseline per
#' stratum), `cluster()` (the clusters of the robust variance, see below)
#' and `offset()`.  A strata() variable may enter interactions
#' (`z:strata(s)`, `strata(s) * z`): as in coxph, the interaction's columns
#' are coded against the strata's main term, which is then left out (the
#' strata are its baselines), and a column the strata leave without
#' information is aliased (`NA`).  `pspline()` and `ridge()` are refused with
#' an error naming them; `frailty(id)` fits a shared gamma frailty per
#' subject (see \link{ag_frailty}).
#'
#' Subjects and clusters are two roles.  `id` names the subject of every
#' row: the rows of one subject are one history, and must not overlap
#' within a stratum (rows of one subject in different strata, as in the
#' marginal data of Wei, Lin and Weissfeld with `strata(enum)`, may cover
#' the same times).  `cluster()` in the formula, or `cluster =`, names the
#' units that are independent: the robust variance sums the score
#' residuals within clusters, which may hold several subjects (centres,
#' families), as `coxph(..., id = id, cluster = centre)` does.  Given only
#' one of them, it plays both roles: `cluster(id)` alone names the
#' subjects as well.  With data in chunks, each cluster must lie within one
#' chunk, as each subject must.
#'
#' `tt()` terms are covariates transformed by the time of each risk set,
#' as in coxph: every row is split at the event times of its stratum that
#' it is at risk at, and the function `tt` is applied to the term's
#' variable on the pieces, `tt(x, t, riskset, weights)` with `t` the event
#' time the piece ends at and `riskset` the index of that event time.  The
#' fit is then that of the pieces (its `y`, `x`, residuals and linear
#' predictors are per piece).  Survival curves and predictions for new
#' data, which hold the covariates fixed over time, are refused for such
#' fits, and data in chunks cannot have tt() terms.  `weights` are case weights as in `survival::coxph`.  Ties are
#' handled by Breslow's method (the default) or Efron's.  A formula
#' without covariates (`~ 1`, `~ offset(o)`, with `strata()` if wanted)
#' fits the null model as coxph does: no coefficients, the log partial
#' likelihood at the offset (null and fitted alike), its baseline,
#' residuals and predictions.
#'
#' Three variances of the coefficients are returned:
#' \describe{
#'   \item{`"linwei"`}{the cluster-robust (Lin-Wei) sandwich over the
#'   clusters (the subjects unless `cluster` is given), from score
#'   residuals that include the compensator,
#'   \eqn{dM_i(t) = dN_i(t) - Y_i(t)\exp(x_i'\beta)d\Lambda_0(t)}; this is
#'   the robust variance that `coxph(..., cluster = )` reports, and the
#'   default.}
#'   \item{`"model"`}{the inverse observed information.}
#'   \item{`"eventpart"`}{the sandwich of the compiled dense routine, built
#'   from the event part of each subject's score only (covariates at the
#'   subject's events minus the risk-set means there, no compensator term)
#'   and the factor K/(K-1).  It is not the cluster-robust variance: on
#'   `cgd` its diagonal is 1.3 to 1.9 times Lin-Wei's in the usual
#'   six-covariate model.}
#' }
#' `summary()`, `vcov()`, `confint()` and `tidy()` use the variance named by
#' `se` unless told otherwise.
#'
#' With data in memory, the per-row passes of large fits run on
#' `getOption("mirvola.threads")` threads (by default `OMP_NUM_THREADS`
#' when set, else 2); every row's terms are formed by one thread and summed
#' in a fixed order, so the results do not depend on the number of threads.
#' A process forked from the session (`parallel::mclapply()`, a multicore
#' future) fits on one thread.
#'
#' With `data` in chunks, each worker of the current [future::plan()]
#' reads its chunks once and keeps the engine's rows for the whole fit; a
#' Newton step sends the coefficients to the workers and gets back sums per
#' event time, so that the main session never holds the data.  The fit is
#' the one of the concatenated chunks; the per-row and per-subject parts of
#' the result (`linear.predictors`, `y`, `x`, `strata`,
#' `weights`, `offset`, `id`, `rows`) are not kept.  Progress (chunks done,
#' Newton steps) is reported through \pkg{progressr}.  A chunk that cannot
#' be read or a worker that dies ends the fit with an error naming the
#' chunk.
#'
#' A covariate that is aliased (an exact linear combination of the
#' covariates before it, as `x2 = 2 * x`, an unused factor level or an
#' empty cell of an interaction, or one without information given the
#' strata) gets coefficient `NA`, as in `survival::coxph`, and the fit goes
#' on with the others, with a warning of class `mirvola_warning_aliased` naming it.
#' Aliasing is judged on the equilibrated information matrix by a pivoted
#' Cholesky factorisation (pivots below `.Machine$double.eps^0.75`), the
#' same for data in memory and in chunks, so that a nearly collinear but
#' identified design is fitted as coxph fits it.  The compiled routine of
#' dense designs cannot leave a coefficient out: a dense design with
#' aliased covariates (judged the same way on the centred cross-products of
#' the covariates) is refused, in memory and in chunks alike.
#'
#' Non-convergence within `control$maxit` steps gives `converged = FALSE`
#' and a warning of class `mirvola_warning_convergence`.  An estimate running off to infinity
#' (monotone likelihood, e.g. a covariate that separates events from
#' non-events) gives a warning naming the covariate, and the summary gives
#' no test for it.
#'
#' A dense design (from [counting_design()] or [visit_design()]) is fitted
#' by the compiled routine [getAG1coh()] with Breslow ties, as before.
#'
#' @param formula a formula `Surv(start, stop, event) ~ covariates` (or
#'   `Surv(time, event)` for follow-up from 0), or a design from
#'   [counting_design()] or [visit_design()], in which case `data`, `id`,
#'   `subset`, `na.action` and `weights` are not used; or visit data in
#'   chunks from [visit_chunks()].
#' @param data a data frame; or data in chunks, each holding whole
#'   subjects: a list of data frames, a character vector of `.rds`, `.csv`
#'   or `.parquet` files each holding one data frame, with the same
#'   columns, or a database table described by [db_source()].  The
#'   chunks are read and fitted on the workers of the current
#'   [future::plan()] (see Details); `id` and `weights` must then name
#'   columns.
#' @inheritParams counting_design
#' @param id the subject of every row: a variable of `data` (unquoted or
#'   as a string) or a vector; without `cluster`, also the cluster of the
#'   robust variance.
#' @param cluster the cluster of every row (the units of the robust
#'   variance), given in the same ways as `id`, or as `cluster()` in the
#'   formula; without `id`, also the subject.
#' @param weights optional case weights (finite, not negative), a variable
#'   of `data` or a vector.
#' @param ties `"breslow"` (default) or `"efron"`.  Efron's correction
#'   averages over the events tied at a time; with `counts = TRUE` it is
#'   refused when more than 1e6 events are tied at one time.
#' @param counts `FALSE` (default): the event column of `Surv()` is a
#'   status, 0 (censored) or 1 (event), or survival's 1/2 coding; other
#'   values are refused with an error naming their rows (a column coding
#'   several kinds of events is given as `status == 1`).  `TRUE`: the column
#'   counts the events at `stop` of each row (whole numbers).
#' @param control settings from [mirvola_control()]; for formula fits `tol`
#'   is the relative change of the log partial likelihood that ends the
#'   iteration, and `s0shift` must be 0.
#' @param init starting coefficients (length p); by default 0 for formula
#'   fits, and 0.01 divided by each covariate's standard deviation over
#'   subjects for dense designs.
#' @param se which variance the standard errors use by default: `"linwei"`,
#'   `"model"` or `"eventpart"` (see Details).
#' @param tt for `tt()` terms of the formula: a function `function(x, t,
#'   ...)` of the term's variable and the event times (arguments `riskset`
#'   and `weights` are given too), or a list of such functions, one per
#'   `tt()` term.
#' @param timefix merge start and stop times that differ only by rounding
#'   error (relative difference below \code{sqrt(.Machine$double.eps)}),
#'   as `coxph(timefix = TRUE)` does (survival's `aeqSurv()`); formula fits
#'   only (fits of data in chunks always merge them).
#' @param x,y keep the covariate rows (the model matrix, `x`) and the
#'   response (`y`) on the fit, as in `coxph`.  By default the fit keeps its
#'   response and not its covariates: residuals, predictions, survival
#'   curves, `anova()`, `model.matrix()` and the tidiers form the covariate
#'   rows again from the call's data, in the environment `ag_fit()` was
#'   called from (an error of class `mirvola_refit_error` when the data are
#'   gone or no longer give the fit's response).  With `x = TRUE` they use
#'   the kept rows instead.
#' @return An object of class `mirvola_ag`: a list with `coefficients`,
#'   `var` (the variance named by `se`), `var_linwei`, `var_model`,
#'   `var_eventpart`, `se_type`, `cumbase` (data frame of `strata`, `time`,
#'   `hazard` and cumulative baseline `cumhaz` at x = 0, offset 0),
#'   `score` (the score at the estimate), `loglik` (log partial likelihood at 0 and at the
#'   estimate), `iterations`, `halvings`, `converged`, `infinite` and
#'   `aliased` (per covariate), `n` (rows used), `n_subjects`, `n_clusters`, `n_events`, `n_dropped`,
#'   `ties`, `means` and `linear.predictors` (as coxph defines them), `y`
#'   (unless `y = FALSE`), `x` (with `x = TRUE`), `strata`, `weights`, `offset`, `id`, `cluster` (when
#'   clusters other than the subjects are given), `tt` (the tt() terms),
#'   `terms`, `formula`,
#'   `xlevels`, `contrasts`, `assign`, `na.action`, `control`, `call`, `timefix`
#'   and `surv_type` (`"right"` for `Surv(time, event)`,
#'   `"counting"` for `Surv(start, stop, event)`).  The per-cluster score
#'   residuals (with the compensator, times the case weights), from which
#'   the Lin-Wei variance is formed, are
#'   `residuals(fit, "score", weighted = TRUE, collapse = <cluster of each row>)`
#'   (`collapse = TRUE` when the subjects are the clusters).  Fits of dense
#'   designs have the fields of the compiled routine's results, among them
#'   `score_residuals`.
#' @seealso [lc_fit()] for time-varying coefficients, [summary.mirvola_ag()],
#'   [plot.mirvola_ag()].
#' @examples
#' fit <- ag_fit(Surv(tstart, tstop, status) ~ treat + inherit + steroids,
#'               data = survival::cgd, id = id)
#' fit
#' summary(fit)
#' confint(fit)
#' # time-varying covariate, strata, Efron ties
#' ag_fit(Surv(start, stop, event) ~ age + transplant + strata(surgery),
#'        data = survival::heart, id = id, ties = "efron")
#' # subjects (id) within centres (the clusters of the robust variance)
#' ag_fit(Surv(tstart, tstop, status) ~ treat + inherit + cluster(center),
#'        data = survival::cgd, id = id)
#' # a covariate transformed by the time of each risk set
#' vet <- transform(survival::veteran, id = seq_along(time))
#' ag_fit(Surv(time, status) ~ trt + karno + tt(karno), data = vet, id = id,
#'        tt = function(x, t, ...) x * log(t + 20))
#' @export
ag_fit <- function(formula, data, id, subset, na.action, weights, ties = c("breslow", "efron"),
                   control = mirvola_control(), init = NULL,
                   se = c("linwei", "model", "eventpart"), counts = FALSE, timefix = TRUE,
                   cluster, tt, x = FALSE, y = TRUE) {
  cl <- match.call()
  check_flag(timefix, "timefix")
  check_flag(x, "x")
  check_flag(y, "y")
  se <- match_choice(se, "se", c("linwei", "model", "eventpart"))
  ties <- match_choice(ties, "ties", c("breslow", "efron"))
  check_flag(counts, "counts")
  # the frame builders read counts from the call
  cl$counts <- if (counts) TRUE
  control <- as_control(control)
  ft <- frailty_term(formula)
  if (!is.null(ft)) {
    if (!missing(data) && is_chunked(data))
      stop_classed(arg_stop("data", "is in chunks: a frailty fit needs all the rows in memory"),
                   "mirvola_frailty_error", argument = "data")
    return(ag_fit_frailty(formula, ft, cl, parent.frame(), ties, control, init, timefix))
  }
  if (inherits(formula, "mirvola_visit_chunks"))
    return(ag_fit_visit_chunks(formula, control, init, se, cl))
  if (!missing(data) && is_chunked(data))
    return(chunk_rows_fit(chunk_source(data), formula, cl, ties, control, init, se))
  if (inherits(formula, "mirvola_design")) {
    if (ties != "breslow") arg_stop("ties", "must be \"breslow\" for a dense design")
    warn_design_args(cl, "ag_fit", formula)
    return(visit_route_fit(ag_fit_design(formula, cl, control, init, se), formula))
  }
  fr <- rows_frame(formula, cl, parent.frame(), timefix, columns = !x)
  fit <- ag_fit_rows(fr, cl, ties, control, init, se)
  if (x) fit$x <- fr$rows$X
  if (!y) fit$y <- NULL
  fit$time_unit <- fr$time_unit
  fit$tt <- fr$tt
  fit
}

# Fit of a dense design through the compiled routine getAG1coh().
ag_fit_design <- function(des, cl, control, init, se) {
  check_design(des)
  p <- ncol(des$X)
  init <- start_values(init, des$Xsub, "init")
  N <- nrow(des$Xsub)
  nT <- length(des$times)
  check_at_risk(des, control$s0shift, "ag_fit")
  r <- ag_routine(init, des, control)
  beta <- drop(r[[1]])
  iterations <- r[[7]]
  if (any(!is.finite(beta)))
    mirvola_stop(paste0("ag_fit: the fit gave non-finite coefficients; try other starting values (init) ",
                        "or a positive s0shift"), "numeric")
  converged <- iterations < control$maxit ||
    dense_converged_at_cap(function(ctl) quiet_routines(ag_routine(init, des, ctl, 0L))[[7]], control)
  if (!converged) warn_not_converged("ag_fit", control$maxit)
  S0 <- drop(r[[4]])
  S1 <- r[[5]]
  Hinv <- r[[6]]
  ev <- dense_events_cpp(des$Xsub, des$dNsub)
  res <- dense_residuals_cpp(des$X, des$Xsub, des$Y, des$dNsub, beta, S0, S1, ev$dN, control$s0shift)
  resid <- res$linwei
  nm <- colnames(des$X) %||% paste0("x", seq_len(p))
  name2 <- function(m) `dimnames<-`(m, list(nm, nm))
  sw <- rows_sandwich_cpp(-Hinv, resid, res$event, drop(r[[8]]))
  # the event-part sandwich is the routine's own
  V <- list(linwei = name2(sw$linwei), model = name2(sw$model), eventpart = name2(r[[2]]))
  rownames(resid) <- as.character(des$ids)
  colnames(resid) <- nm
  fit <- list(coefficients = stats::setNames(beta, nm),
              var = V[[se]], var_linwei = V$linwei, var_model = V$model,
              var_eventpart = V$eventpart, se_type = se,
              cumbase = data.frame(time = des$times, cumhaz = drop(r[[3]])),
              score = stats::setNames(drop(r[[8]]), nm),
              score_residuals = resid,
              loglik = c(null = dense_loglik_cpp(ev$Xobs, numeric(p), ev$dN, rowSums(des$Y), control$s0shift),
                         fit = dense_loglik_cpp(ev$Xobs, beta, ev$dN, S0, control$s0shift)),
              iterations = iterations, converged = converged,
              infinite = stats::setNames(logical(p), nm),
              n_subjects = N, n_events = sum(ev$dN), n_dropped = des$n_dropped %||% 0L,
              terms = des$terms, xlevels = des$xlevels, control = control, call = cl,
              time_unit = design_time_unit(des))
  class(fit) <- "mirvola_ag"
  fit
}

# Shapes and values of a design: Xsub N x p, X and Y for the same N
# subjects, dNsub N x T, a strictly increasing grid of length T, no missing
# values, covariates that vary and are not collinear.
check_design <- function(des) {
  need <- c("Xsub", "X", "Y", "dNsub", "times", "ids")
  if (!is.list(des) || !all(need %in% names(des)))
    arg_stop("formula", "must be a formula or a design with ", paste(need, collapse = ", "))
  for (m in c("Xsub", "X", "Y", "dNsub")) {
    if (!is.matrix(des[[m]]) || !is.numeric(des[[m]])) arg_stop(m, "must be a numeric matrix")
    if (anyNA(des[[m]]) || any(is.infinite(des[[m]]))) arg_stop(m, "has missing or infinite values")
  }
  N <- nrow(des$Xsub)
  p <- ncol(des$Xsub)
  nT <- length(des$times)
  if (!identical(dim(des$X), dim(des$Xsub))) arg_stop("X", "must have the shape of Xsub")
  if (!identical(dim(des$Y), c(nT, N))) arg_stop("Y", "must be ", nT, " x ", N, " (grid times x subjects)")
  if (!identical(dim(des$dNsub), c(N, nT))) arg_stop("dNsub", "must be ", N, " x ", nT, " (subjects x grid times)")
  check_grid(des$times, "times")
  if (length(des$ids) != N) arg_stop("ids", "must have one element per subject")
  if (any(des$dNsub < 0)) subject_stop("negative event counts", des$ids[rowSums(des$dNsub < 0) > 0])
  if (any(des$Y < 0)) arg_stop("Y", "has negative at-risk weights")
  if (N < 2L) arg_stop("formula", "the data must have at least two subjects")
  if (p < 1L) arg_stop("formula", "the model needs at least one covariate")
  if (sum(des$dNsub) <= 0) arg_stop("formula", "the data have no events")
  # events must fall where their subject is at risk
  off <- des$dNsub > 0 & t(des$Y) <= 0
  if (any(off)) subject_stop("events outside follow-up (at grid times where the subject is not at risk)",
                             des$ids[rowSums(off) > 0])
  check_covariates(des$Xsub)
  invisible(des)
}

check_grid <- function(times, arg) {
  check_numeric(times, arg)
  if (length(times) > 1L && any(diff(times) <= 0)) {
    if (anyDuplicated(times)) arg_stop(arg, "has duplicated grid times (", times[anyDuplicated(times)], ")")
    arg_stop(arg, "must be sorted increasingly")
  }
}

# Covariates must vary between subjects and not be collinear (with the
# intercept); otherwise the Hessian is singular and the pseudo-inverse of
# the dense routines would hide it.  The rule of data in chunks, on the
# centred cross-products of the rows of Xsub (check_pooled_covariates()).
check_covariates <- function(Xsub, arg = "formula") {
  nm <- colnames(Xsub) %||% paste0("x", seq_len(ncol(Xsub)))
  m <- colMeans(Xsub)
  mo <- pool_moments(list(list(n = nrow(Xsub), mean = m, cross = crossprod(sweep(Xsub, 2L, m)))))
  check_pooled_covariates(mo$cross, nm, arg)
}

# Whether a dense routine that took all maxit steps converged on the last
# one: the routine's own rule reports only the steps taken, so it runs once
# more with one step more allowed, `steps(control)` giving the steps it
# takes; it stops within maxit exactly when the maxit-th step converged.
dense_converged_at_cap <- function(steps, control) dense_steps_over(steps, control) <= control$maxit

# `run(control)` with maxit one above control$maxit.
dense_steps_over <- function(run, control) {
  ctl <- control
  ctl$maxit <- control$maxit + 1L
  run(ctl)
}

# Starting values: the given ones, checked, or 0.01 / sd of each covariate
# (small, never zero: the routines' relative change divides by the previous
# coefficients, and a coefficient left exactly at 0 would stop the
# iteration at once).
start_values <- function(init, Xsub, arg) {
  p <- ncol(Xsub)
  if (is.null(init)) return(0.01 / apply(Xsub, 2L, stats::sd))
  check_numeric(init, arg, p)
  if (any(init == 0)) arg_stop(arg, "must not have zeros: the convergence measure is relative ",
                               "to the previous coefficients")
  as.numeric(init)
}
