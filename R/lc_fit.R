#' Time-varying-coefficient fit for recurrent events
#'
#' Fits the proportional-intensity model with coefficients that vary over
#' time, \eqn{\lambda_i(t) = Y_i(t)\lambda_0(t)\exp(x_i(t)'\beta(t))}, on
#' counting-process rows: at every fitted time \eqn{t_0} the coefficients
#' maximise the local log partial likelihood
#' \deqn{\sum_k K_h(t_k - t_0)\,l_k(\beta)}{sum_k K_h(t_k - t0) l_k(b)}
#' over the event times \eqn{t_k}, \eqn{l_k} the log partial likelihood
#' term of \eqn{t_k} (Breslow's \eqn{\sum x'\beta - d_k \log S_0(t_k;
#' \beta)}, or Efron's over the events tied at \eqn{t_k}), by
#' Newton-Raphson with step-halving
#' started from the estimate at the neighbouring fitted time.  The risk-set
#' sums come from the rows engine's sweep, so a local step costs the same
#' whatever the bandwidth.  Covariates may change between the rows of a
#' subject.  Strata, case weights and offsets are not taken (yet) and are
#' refused with an error.
#'
#' **Ties.** `ties = "efron"` (the default, as [survival::coxph()]) takes
#' Efron's approximation inside each kernel-weighted local likelihood, its
#' score, information, variances and baseline hazard.  The two differ on
#' data recorded on a coarse time scale (whole days), and which one is
#' right depends on how the data count the events of a day:
#' \itemize{
#'   \item \emph{every event counted} (a row's event is the number of
#'   events of the subject that day, `counts = TRUE`): with an intensity
#'   constant within a day, Breslow's likelihood is the profile likelihood
#'   of the Poisson model for the daily counts, exact; Efron's treats the
#'   subjects with an event as leaving the risk set in turn, which
#'   recurrent events do not, and over-corrects;
#'   \item \emph{at most one event per subject and day} (visit days, a
#'   second visit on a day not recorded): Breslow's attenuates the effect,
#'   as the lost repeats are more frequent among subjects at higher risk,
#'   and Efron's is close to the grouped-time likelihood.
#' }
#' With a constant effect of 0.45, 1,000 subjects, about 6 events each and
#' 5 percent of events a subject's second on its day (100 replicates),
#' Breslow's gave 0.449 on the daily counts and 0.427 on visit days,
#' Efron's 0.473 and 0.448; on continuous times both gave 0.449.  Choose
#' `ties = "breslow"` for daily counts, Efron's (the default) for visit
#' days.  Efron's over more than 1e6 events tied at one time is refused.
#' Dense designs are fitted with Breslow's.
#'
#' **Local-linear fits at the edges.** Within one half-width of the first
#' or last event time the window is one-sided and the local-constant
#' estimate carries a bias of order \eqn{h\beta'(t_0)}.  With `degree = 1`
#' (the default for formulas with data in memory and a time kernel) the
#' fitted times there are fitted local-linearly (Cai and Sun, 2003):
#' \eqn{\beta(t) = b + c\,(t - t_0)/h} inside the window, the covariates of
#' the risk set at event time \eqn{t_k} augmented by \eqn{x (t_k - t_0)/h},
#' so that the estimate \eqn{b} of \eqn{\beta(t_0)} has the bias of the
#' interior; its standard errors are its block of the sandwiches of
#' \eqn{(b, c)} (`slope` holds \eqn{c/h}, the estimate of
#' \eqn{\beta'(t_0)}).  The local-linear sums are formed directly from the
#' rows at risk at each event time of the window.  Time kernels and
#' formulas in memory only.  A half-width as wide as the follow-up puts
#' every fitted time within one half-width of an end: `degree = 0` then
#' gives the local-constant fits everywhere.  In the calibration study the
#' local-linear edges covered 0.94 to 0.96 where the local-constant ones
#' fell to 0.58 to 0.92 at half-width 25 (see below).
#'
#' **Intervals that allow for smoothing bias.**  A kernel fit estimates a
#' smoothed \eqn{\beta(t)}: its bias, of order \eqn{h^2} in the interior
#' (\eqn{h} at the edges for local-constant fits), is not in its standard
#' error, and intervals centred on it cover less as the half-width grows
#' (the cross-validated half-width targets prediction, not coverage).
#' `interval = "bias-corrected"` (formulas with data in memory and a time
#' kernel) gives robust bias-corrected curves and
#' intervals (Calonico, Cattaneo and Farrell, 2018): the bias of the local
#' fit is estimated from the higher-degree terms of a local-quadratic fit
#' with pilot half-width equal to the half-width in the interior
#' (\eqn{\beta(t) = c_0 + c_1 u + c_2 u^2}, \eqn{u = (t - t_0)/h}, the
#' covariates augmented as for `degree = 1`) and subtracted, and the
#' standard errors are those of the corrected estimator, whose estimating
#' equation is the local-quadratic score: with the pilot at h the corrected
#' estimate is \eqn{c_0} and its variances are the \eqn{c_0} block of the
#' sandwiches of the local-quadratic fit.  At the edges (fitted times within
#' one half-width of the first or last event time) the one-sided
#' local-quadratic fit over h has few events and heavy tails, and the
#' corrected fit there is the local-quadratic one over the pilot half-width
#' 2h (its \eqn{c_0} and sandwich, bias of order \eqn{(2h)^3}).  Curves,
#' standard errors, [confint()], [summary()],
#' `tidy()`, `plot()`, [constancy_test()] and the simultaneous bands are
#' then those of the corrected fits; the standard errors are larger (about
#' 1.4 times in the interior for the Epanechnikov kernel) and the
#' intervals cover at half-widths where the plain ones do not.  The plain
#' fits (`degree` 0 or 1) are kept in `plain`.
#'
#' **Calibration.** In the package's calibration study (`make calibrate`:
#' 300 subjects, about 6 events each, \eqn{\beta(t) = 0.45 + 0.3
#' \sin(t/20)}{beta(t) = 0.45 + 0.3 sin(t/20)}, follow-up ending uniformly
#' on (50, 100]; continuous times, daily counts and visit days; half-widths
#' 8, 15, 25 and "cv"; 450 replicates per cell):
#' \itemize{
#'   \item at interior times the corrected intervals covered 0.93 to 0.96
#'   with root-mean-square robust SE over Monte Carlo SD 0.97 to 0.99 at
#'   every fixed half-width, where the plain ones fell to 0.84 to 0.91 at
#'   half-width 25; with "cv" the corrected ones covered 0.93 to 0.94 and
#'   the plain ones 0.85 to 0.91 (corrected SE over Monte Carlo SD 0.90 to
#'   0.91, the spread including that of the chosen half-width); with 1,000
#'   subjects (continuous times and daily counts, 450 replicates) the
#'   corrected ones covered 0.94 at the cross-validated half-width (SE over
#'   Monte Carlo SD 0.95 to 0.96) and 0.93 to 0.95 at the fixed ones, where
#'   the plain ones covered 0.94 at half-width 8 but 0.91 to 0.92 at 15 and
#'   0.77 to 0.78 at 25: plain intervals at a given half-width hold only
#'   where it is narrow against the curvature of \eqn{\beta(t)};
#'   \item at the start of follow-up (everyone at risk) the corrected and
#'   the local-linear intervals covered 0.94 to 0.97 (SE over Monte Carlo SD
#'   1.02 to 1.06), the local-constant ones 0.58 to 0.86 at half-width 25;
#'   \item at the end of follow-up, where a tenth of the subjects (about
#'   30) remain at risk, they covered 0.935 to 0.96, but the estimates there
#'   are skewed and heavy-tailed and their SE is 0.81 to 0.83 of the Monte
#'   Carlo SD at half-width 8, 0.90 to 0.92 at 15, 0.94 to 0.96 at 25 and
#'   0.85 to 0.87 with "cv"; with 1,000 subjects (about 100 at risk there)
#'   it is 1.00 to 1.04 at every fixed half-width and 0.96 to 1.00 with
#'   "cv", with coverage 0.95 to 0.97: read the last stretch of follow-up
#'   with its numbers at risk in mind;
#'   \item Efron's ties on daily counts carry a bias of 0.04 (see
#'   **Ties**) and cover 0.91 to 0.94 in the interior.
#' }
#' (SE over Monte Carlo SD is the root mean square of the SE over the
#' standard deviation of the estimates, the variance estimate against the
#' variance.)  On the same cohorts, under a constant effect and under the
#' changing one (fitted at 20, 25, ..., 80), [constancy_test()] on the
#' corrected fits kept its size (0.04 to 0.06 at 5 percent, 500
#' replicates) and had power 0.32 to 0.66 against 0.56 to 0.81 on the plain
#' fits (200 replicates); the simultaneous bands of the corrected fits
#' covered 0.92 to 0.96, those of the plain fits 0.81 to 0.83 under the
#' changing effect at half-width 25 and "cv" (`bench/out/calibrate.md`).
#' The local-quadratic sums are formed at each event time of a window from
#' the rows at risk there: at 10 to 20 fitted times (50,000 subjects,
#' half-width 100 days, `make bench-lc-intervals`) the corrected fits cost
#' 4 to 7.5 times the plain local-constant fit with Breslow's ties, the
#' default fit (Efron's ties, local-linear edges) 1.3 to 1.7 times; at all
#' 1,808 event times, a tenth of them within a half-width of an end, the
#' default fit costs 1.8 to 1.9 times and the corrected one 16 times.
#'
#' **Threads.** The local-linear and local-quadratic fits run in chains of
#' consecutive fitted times (at most 20 chains, of at least 5 fits), each
#' fit started from its neighbour's estimate, a chain at a time on each of
#' `getOption("mirvola.threads")` threads (by default `OMP_NUM_THREADS`
#' when set, else 2; one in a process forked from the session); the
#' results do not depend on the number of threads.  The local-constant
#' path runs on one.  In the benchmark above the
#' corrected fit at 20 fitted times took 1.7 seconds on one thread, 1.1 on
#' two and 1.0 on four; at all 1,808 event times it took 122 seconds on
#' one, 69 on two, 36 on four and 24 on eight (10 of them the plain fit's
#' local-constant path), and the default fit 13 seconds on one and 10.5 on
#' two.
#'
#' **Which intervals.** `interval = "plain"` gives the local fits with
#' their own standard errors; it is the only choice for
#' `kernel = "gridbox"`, data in chunks and dense designs.  The plain
#' intervals are calibrated at small half-widths; at large ones, ask for
#' the corrected ones.  With `bandwidth = "cv"` the corrected ones are the
#' default: the cross-validated half-width is of the order of the
#' mean-square-error optimal one, at which the plain intervals under-cover
#' by construction and the robust bias-corrected ones are designed to
#' cover (Calonico, Cattaneo and Farrell, 2018); the plain fits at the
#' chosen half-width stay in `plain`.  A half-width given by the caller
#' keeps the plain default: its curves are the kernel estimates themselves
#' (in the interior, those of a kernel-weighted [survival::coxph()] on the
#' data split at the event times), and at every event
#' time of a large cohort the corrected fits cost an order of magnitude
#' more (above).  `print()` and `summary()` say when the intervals shown
#' make no allowance for smoothing bias.
#'
#' **Kernel and bandwidth.** `bandwidth` is a half-width on the time axis of
#' the data; `kernel` is `"epanechnikov"` (default), `"uniform"` or
#' `"biweight"`, \eqn{K_h(u) = k(u/h)/h} on \eqn{|u| < h}.  `kernel =
#' "gridbox"` is the compiled routine [getLCcoh()]'s kernel: the half-width
#' counts grid points (event times), the event times less than h grid
#' points away get weight 0.75/h; with it, `se = "eventpart"` and `ties =
#' "breslow"` the fit reproduces [getLCcoh()].  `bandwidth = "cv"` chooses the half-width by
#' cross-validated local partial likelihood over subject folds (see
#' `cv`); the chosen half-width is printed and kept in `bandwidth`, the
#' candidates' scores in `cv`.  A half-width that leaves fewer than two event times in the
#' window of a fitted time is refused.  Fitted times within one half-width
#' of the first or last event time have one-sided windows (more bias): they
#' are marked in `edge`, shaded in plots, and left out of
#' [constancy_test()] and the simultaneous bands.
#'
#' **Fitted times and progress.** By default every event time in `range`
#' is fitted; beyond 5000 of them, 200 spaced by their quantiles (see
#' `at`).  The local fits run in blocks of fitted times, and progress
#' (blocks done, cross-validation folds and half-widths) is reported
#' through \pkg{progressr}.
#'
#' **Identification.** The fit runs on covariates standardised internally
#' (centred, divided by their standard deviation over rows) and transforms
#' back, so curves and standard errors do not depend on units.  A
#' coefficient the window does not identify is `NA` at that time: its
#' conditional information is below 1e-6 of the kernel-weighted event count
#' (no variation among those at risk, collinearity, or an estimate running
#' off to infinity), or its standardised value passes 20.  A local-linear
#' or local-quadratic fit (`degree = 1`, `interval = "bias-corrected"`)
#' estimates a covariate's \eqn{\beta(t_0)} only with all of its
#' polynomial terms: not where one of them is not identified, is
#' near-collinear with the others (its information more than 1000 times
#' what is left of it given them) or still moves when the log likelihood
#' has stopped changing.  One-sided windows with few events give such fits
#' (on `survival::cgd`, the corrected treatment effect at half-width 30 in
#' the first weeks, when no treated patient has had an event).  One warning per covariate names the times affected.  Fitted times where the iterations
#' did not converge within `control$maxit` steps have `converged = FALSE`,
#' are counted in `not_converged` and reported in a warning of class
#' `mirvola_warning_convergence` (a time whose fit converges on its last allowed
#' step has converged), for formulas in memory and in chunks and for dense
#' designs (one flag per grid time, `TRUE` outside the fitted range).
#'
#' **Standard errors** (`se`), pointwise:
#' \describe{
#'   \item{`"robust"`}{Lin-Wei cluster-robust sandwich of the
#'   kernel-weighted score with the compensator, subjects as clusters:
#'   \eqn{A^{-1}\sum_i L_i L_i' A^{-1}}.}
#'   \item{`"model"`}{the kernel sandwich \eqn{A^{-1} B A^{-1}} of the
#'   model-based information, weights K in A and \eqn{K^2} in B.}
#'   \item{`"eventpart"`}{the compiled routine's sandwich from the event
#'   part of each subject's score (no compensator), factor K/(K-1).}
#' }
#' All three are stored; `vcov()`, `summary()`, `confint()`, `tidy()` and
#' `plot()` take `se =` to switch.
#'
#' **Data in chunks.** With `data` in chunks, each worker keeps the rows of
#' its chunks for the whole fit.  In each round it returns, for every
#' fitted time still iterating, the risk-set sums of its subjects over that
#' time's window at that time's coefficients; the main session adds them
#' up and takes one Newton step (or step-halving) of every fitted time.
#' Each fitted time starts from the constant-coefficient estimate; fitted
#' times with a coefficient not identified are fitted again from the start
#' the in-memory path gives them.  The variances come from the chunks'
#' cross-products of their subjects' residuals.  The fits are
#' local-constant at every fitted time, edges included, and the result
#' equals the in-memory fit of the concatenated chunks with `degree = 0`
#' and `interval = "plain"` up to the convergence tolerance, except where a coefficient's estimate runs off to infinity
#' (its frozen value depends on the path).  `bandwidth = "cv"` is not
#' available, nor the multiplier bootstrap ([constancy_test()],
#' simultaneous bands), which needs per-subject residuals; progress is
#' reported through \pkg{progressr}.
#'
#' A design from [counting_design()] or [visit_design()] in place of a
#' formula is fitted by the compiled routine [getLCcoh()] on its dense grid
#' (only `kernel = "gridbox"` and `se = "eventpart"`, the defaults there).
#'
#' @inheritParams ag_fit
#' @param data a data frame holding the variables of `formula` and `id`; or
#'   data in chunks, each holding whole subjects, as for [ag_fit()]: a list
#'   of data frames, a character vector of `.rds`, `.csv` or `.parquet`
#'   files, or a database table ([db_source()]), fitted
#'   on the workers of the current [future::plan()] (see Details); `id`
#'   must then name a column.
#' @param formula a formula `Surv(start, stop, event) ~ covariates` (see
#'   [counting_design()]), or a design from [counting_design()] or
#'   [visit_design()], in which case `data`, `id`, `subset` and `na.action`
#'   are not used.
#' @param id the subject identifier: a variable of `data` (unquoted or as
#'   a string) or a vector with one element per row.
#' @param control settings from [mirvola_control()].
#' @param bandwidth kernel half-width: one number (in time units; in grid
#'   points for `kernel = "gridbox"`), one per fitted time, or `"cv"`.
#' @param kernel `"epanechnikov"`, `"uniform"`, `"biweight"` or
#'   `"gridbox"`.
#' @param se pointwise standard errors shown by default: `"robust"`,
#'   `"model"` or `"eventpart"`.
#' @param ties `"efron"` (default) or `"breslow"`: the handling of tied
#'   event times in the local likelihoods (see Details); `"breslow"` only
#'   for a dense design.
#' @param degree `1`: local-linear fits at the fitted times within one
#'   half-width of the first or last event time (see Details), the default
#'   for formulas with data in memory and a kernel in time units; `0`:
#'   local-constant fits everywhere, the default (and the only choice) for
#'   `kernel = "gridbox"`, data in chunks and dense designs.
#' @param interval `"plain"` (the only choice for `kernel = "gridbox"`,
#'   data in chunks and dense designs) or `"bias-corrected"` (formulas with
#'   data in memory and a time kernel): the curves and intervals shown (see
#'   Details).  By default `"bias-corrected"` with `bandwidth = "cv"` and
#'   `"plain"` with a half-width given.
#' @param range two times, the first and last of the fitted range; event
#'   times in it are fitted.  By default all of them.
#' @param at times at which to fit instead of the event times in `range`
#'   (grid times for `kernel = "gridbox"`).  By default every event time in
#'   `range`; when there are more than 5000 of them, 200 of them spaced by
#'   their quantiles (every k-th event time), with a message of class
#'   `mirvola_default_grid`.
#' @param init starting coefficients (length p) of the first fitted time; by
#'   default the constant-coefficient estimates.
#' @param cv settings of `bandwidth = "cv"`: a list with `bandwidths`
#'   (candidate half-widths; by default eight from 1/20 to 1/2 of the span
#'   of the event times) and `folds` (number of subject folds, default 5;
#'   subject j, in order of first appearance, is in fold (j - 1) mod folds +
#'   1).
#' @param timefix merge start and stop times that differ only by rounding
#'   error, as [ag_fit()] does; formula fits only.
#' @param weights case weights, as in [ag_fit()]: not taken yet, refused
#'   with an error of class `mirvola_error` (argument `weights`).
#' @return An object of class `mirvola_lc`: a list with `times` (fitted
#'   times), `coefficients` and `se` (T x p; `NA` where not identified),
#'   `se_all` (list of the three standard-error matrices), `se_type`,
#'   `identified` (T x p logical), `converged` (per time), `not_converged`,
#'   `edge` (per time), `fitted` (all `TRUE`), `kernel`, `ties`, `degree`,
#'   `local_linear` (per time: fitted local-linearly), `slope` (with `degree
#'   = 1`: T x p, the estimates of \eqn{\beta'(t)} of the local-linear fits,
#'   `NA` elsewhere), `interval`, `plain` (with `interval =
#'   "bias-corrected"`: the plain fits' `coefficients`, `se_all` and
#'   `identified`), `bandwidth` (per
#'   fitted time), `cv` (data frame of candidate half-widths and their
#'   cross-validated log partial likelihood, or `NULL`), `range`,
#'   `cumbase` (`time`, `hazard`, `cumhaz` at x = 0, each event time using
#'   the coefficients of the nearest fitted time), `constant` (the
#'   constant-coefficient estimates), `n_subjects`, `n_events`, `n_dropped`,
#'   `control`, `call`, and what [constancy_test()] needs (`state`, and
#'   `cache`, an environment keeping its multiplier replicates).
#' @seealso [ag_fit()], [plot.mirvola_lc()], [constancy_test()],
#'   [getLCcoh()].
#' @examples
#' # fitted from day 10: at the first event time (day 4) the one-sided
#' # window does not identify the treatment effect
#' fit <- lc_fit(Surv(tstart, tstop, status) ~ treat + inherit,
#'               data = survival::cgd, id = id, bandwidth = 60, range = c(10, 350))
#' fit
#' plot(fit, time_unit = "days")
#' @export
lc_fit <- function(formula, data, id, subset, na.action, bandwidth,
                   kernel = c("epanechnikov", "uniform", "biweight", "gridbox"),
                   se = c("robust", "model", "eventpart"), ties = c("efron", "breslow"),
                   degree = NULL, interval = NULL, range = NULL, at = NULL,
                   control = mirvola_control(), init = NULL, cv = list(), counts = FALSE,
                   timefix = TRUE, weights) {
  cl <- match.call()
  check_flag(counts, "counts")
  check_flag(timefix, "timefix")
  # the frame builders read counts from the call
  cl$counts <- if (counts) TRUE
  if (inherits(formula, "mirvola_design")) {
    warn_design_args(cl, "lc_fit", formula)
    if (missing(kernel)) kernel <- "gridbox"
    if (missing(se)) se <- "eventpart"
    if (missing(ties)) ties <- "breslow"
  }
  kernel <- match_choice(kernel, "kernel", lc_kernels)
  se <- match_choice(se, "se", c("robust", "model", "eventpart"))
  ties <- match_choice(ties, "ties", c("efron", "breslow"))
  plain_only <- kernel == "gridbox" || inherits(formula, "mirvola_design") ||
    (!missing(data) && is_chunked(data))
  # local-linear edges wherever they are available
  degree <- degree %||% if (plain_only) 0 else 1
  check_number(degree, "degree", lower = 0, upper = 1, whole = TRUE)
  interval <- lc_interval_choice(interval, if (!missing(bandwidth)) bandwidth, plain_only)
  if (degree == 1 && kernel == "gridbox")
    arg_stop("degree", "1 needs a kernel in time units, not \"gridbox\"")
  control <- as_control(control)
  if (missing(bandwidth)) arg_stop("bandwidth", "is missing: give the kernel half-width")
  check_bandwidth_value(bandwidth)
  if (degree == 1 && (inherits(formula, "mirvola_design") || (!missing(data) && is_chunked(data))))
    arg_stop("degree", "1 is available for formulas with data in memory only")
  if (!missing(data) && is_chunked(data))
    return(chunk_lc_fit(chunk_source(data), formula, cl, bandwidth, kernel, se, ties, range, at, control,
                        init))
  if (inherits(formula, "mirvola_design")) {
    if (ties != "breslow") arg_stop("ties", "must be \"breslow\" for a dense design")
    return(lc_fit_dense(formula, bandwidth, kernel, se, range, control, init, cl))
  }
  if (control$s0shift != 0)
    arg_stop("control", "s0shift must be 0 for formula fits (it applies to dense designs only)")
  fr <- rows_frame(formula, cl, parent.frame(), timefix)
  r <- lc_check_rows(fr)
  nm <- colnames(r$X)
  center <- colMeans(r$X)
  scale <- apply(r$X, 2L, stats::sd)
  st <- lc_state(r$start, r$stop, r$event, sweep(sweep(r$X, 2L, center), 2L, scale, "/"), fr$id,
                 efron = ties == "efron")
  if (length(st$grid) < 2L) arg_stop("formula", "the data need at least two distinct event times")
  if (ties == "efron") check_efron_ties(st$rows)

  constant <- lc_newton(st, numeric(ncol(r$X)), rep(1, nrow(st$et)), control)
  cvtab <- NULL
  if (identical(bandwidth, "cv")) {
    cvtab <- lc_cv(st, kernel, cv, control)
    bandwidth <- cvtab$bandwidth[which.max(cvtab$cv_loglik)]
  }
  times <- lc_fit_times(at, range, st$grid, kernel)
  bandwidth <- lc_check_bandwidth(bandwidth, kernel, times, st)
  start <- if (is.null(init)) constant$coefficients else {
    check_numeric(init, "init", ncol(r$X))
    as.numeric(init) * scale
  }
  edge <- lc_edge(times, bandwidth, kernel, st$grid)
  linear <- degree == 1 & edge
  path <- lc_path_linear(st, times, bandwidth, kernel, start, control, linear)

  unstd <- function(m) `dimnames<-`(sweep(m, 2L, scale, "/"), list(NULL, nm))
  curves <- function(path) {
    beta <- unstd(path$coefficients)
    beta[!path$identified] <- NA
    list(coefficients = beta, se_all = lapply(path$var, function(v) unstd(sqrt(v))),
         identified = path$identified)
  }
  plain <- curves(path)
  shown <- plain
  if (interval == "bias-corrected") {
    corr <- lc_corrected(st, times, bandwidth, kernel, start, control)
    shown <- curves(corr)
    path$converged <- path$converged & corr$converged
    path$iterations <- pmax(path$iterations, corr$iterations)
  }
  beta <- shown$coefficients
  se_all <- shown$se_all
  lc_warn_unidentified(shown$identified, times, nm)
  nc <- lc_warn_not_converged(path$converged, control)
  cumbase <- lc_cumbase(st, path$hazard, times, path$coefficients, center / scale)
  fit <- list(times = times, coefficients = beta, se = se_all[[se]], se_all = se_all,
              se_type = se, identified = shown$identified, converged = path$converged,
              not_converged = nc, iterations = path$iterations,
              edge = edge, fitted = rep(TRUE, length(times)),
              kernel = kernel, ties = ties, degree = degree, local_linear = linear,
              slope = if (!is.null(path$slope)) unstd(path$slope), interval = interval,
              plain = if (interval != "plain") plain, bandwidth = bandwidth, cv = cvtab,
              range = range(times), cumbase = cumbase,
              constant = stats::setNames(constant$coefficients / scale, nm),
              n_subjects = st$n_clusters, n_events = sum(st$d), n_dropped = r$n_dropped,
              control = control, call = cl, cache = new.env(parent = emptyenv()),
              time_unit = fr$time_unit,
              state = list(data = st, center = center, scale = scale,
                           coefficients = path$coefficients, active = path$identified & !linear,
                           constant = constant, start = start))
  class(fit) <- "mirvola_lc"
  fit
}

# The curves and intervals shown: by default the bias-corrected ones with a
# cross-validated half-width (it targets prediction, and the plain
# intervals at it under-cover), the plain ones otherwise and wherever only
# those exist (gridbox kernel, chunks, dense designs).
lc_interval_choice <- function(interval, bandwidth, plain_only) {
  if (is.null(interval))
    return(if (identical(bandwidth, "cv") && !plain_only) "bias-corrected" else "plain")
  interval <- match_choice(interval, "interval", c("plain", "bias-corrected"))
  if (interval == "bias-corrected" && plain_only)
    arg_stop("interval", "\"bias-corrected\" needs a formula with data in memory and a kernel in time units")
  interval
}

# A half-width given as numbers (positive, finite) or "cv", checked before
# the data are read; lc_check_bandwidth() checks it against the fitted
# times.
check_bandwidth_value <- function(bandwidth) {
  if (identical(bandwidth, "cv")) return(invisible())
  if (is.character(bandwidth))
    arg_stop("bandwidth", "must be numeric (one positive half-width, or one per fitted time) or \"cv\", not \"",
             bandwidth[1], "\"")
  check_numeric(bandwidth, "bandwidth")
  if (!length(bandwidth)) arg_stop("bandwidth", "must not be empty")
  if (any(bandwidth <= 0)) arg_stop("bandwidth", "must be positive, not ", bandwidth[bandwidth <= 0][1])
}

# The rows of a frame from rows_frame() that a local fit can take (no
# strata, weights or offset; events; covariates that vary and are not
# collinear): list(start, stop, event, X, n_dropped).
lc_check_rows <- function(fr) {
  for (a in c("strata", "weights", "offset"))
    if (!is.null(fr[[a]])) arg_stop(if (a == "weights") a else "formula", "lc_fit does not take ",
                                    if (a == "weights") "case weights" else paste0(a, "()"), " yet")
  if (!is.null(fr$cluster)) arg_stop("cluster", "lc_fit does not take clusters other than the subjects (id) yet")
  r <- fr$rows
  if (!ncol(r$X)) arg_stop("formula", "the model needs at least one covariate")
  if (sum(r$event) <= 0) arg_stop("formula", "the data have no events")
  check_covariates(r$X)
  list(start = r$start, stop = r$stop, event = r$event, X = r$X, n_dropped = length(fr$na.action))
}

# Fitted times: `at` (checked) or the grid times within `range`.
lc_fit_times <- function(at, range, grid, kernel) {
  if (!is.null(at)) {
    check_numeric(at, "at")
    at <- sort(unique(as.numeric(at)))
    if (kernel == "gridbox" && !all(at %in% grid))
      arg_stop("at", "must be event times (grid times) with kernel = \"gridbox\"")
    if (min(at) < grid[1] || max(at) > grid[length(grid)])
      arg_stop("at", "must lie within the event times, ", grid[1], " to ", grid[length(grid)])
    return(at)
  }
  pts <- fitted_points(range, grid)
  times <- grid[pts[1]:pts[2]]
  n <- length(times)
  if (n <= lc_max_times) return(times)
  # every k-th event time: spaced by the quantiles of the event times
  times <- unique(times[round(seq(1, n, length.out = lc_default_times))])
  message(structure(class = c("mirvola_default_grid", "message", "condition"),
                    list(message = sprintf(paste0("lc_fit: %d distinct event times; fitting at %d of them, ",
                                                  "spaced by their quantiles (give at = to choose the fitted times)\n"),
                                           n, length(times)), call = NULL)))
  times
}

# Beyond lc_max_times event times in the fitted range, lc_fit() fits at
# lc_default_times of them unless told otherwise (at =).
lc_max_times <- 5000L
lc_default_times <- 200L

# Half-widths per fitted time: positive, finite numbers (whole numbers of
# grid points for "gridbox"), one or one per fitted time, each leaving at
# least two event times in its window.
lc_check_bandwidth <- function(bandwidth, kernel, times, st) {
  check_numeric(bandwidth, "bandwidth")
  if (!length(bandwidth) %in% c(1L, length(times)))
    arg_stop("bandwidth", "must have length 1 or ", length(times), " (one per fitted time), not ",
             length(bandwidth))
  if (any(bandwidth <= 0))
    arg_stop("bandwidth", "must be positive, not ", bandwidth[bandwidth <= 0][1])
  if (kernel == "gridbox" && any(bandwidth != round(bandwidth)))
    arg_stop("bandwidth", "must be whole numbers of grid points with kernel = \"gridbox\", not ",
             bandwidth[bandwidth != round(bandwidth)][1])
  bandwidth <- rep_len(as.numeric(bandwidth), length(times))
  n_in <- lc_windows(kernel, times, bandwidth, st$grid)$n
  if (any(n_in < 2L)) {
    j <- which(n_in < 2L)[1]
    arg_stop("bandwidth", bandwidth[j], " leaves ", n_in[j], " event time",
             if (n_in[j] == 1L) "" else "s", " in the window of time ", times[j],
             ": a window needs at least two")
  }
  bandwidth
}

# Edge region: fitted times whose window reaches past the first or last
# event time.
lc_edge <- function(times, bandwidth, kernel, grid) {
  if (kernel == "gridbox") {
    i <- match(times, grid)
    return(i - bandwidth + 1 < 1 | i + bandwidth - 1 > length(grid))
  }
  times - bandwidth < grid[1] | times + bandwidth > grid[length(grid)]
}

# Event-time windows of the fitted times: lo and hi (first and last grid
# time of positive weight) and n, the number of grid times in between.
lc_windows <- function(kernel, times, bandwidth, grid) {
  if (kernel == "gridbox") {
    i <- match(times, grid)
    a <- pmax(1, i - bandwidth + 1)
    b <- pmin(length(grid), i + bandwidth - 1)
  } else {
    a <- findInterval(times - bandwidth, grid) + 1L
    b <- findInterval(times + bandwidth, grid, left.open = TRUE)
  }
  list(lo = grid[pmin(a, length(grid))], hi = grid[pmax(b, 1)], n = pmax(b - a + 1, 0))
}

# The local fits along the fitted times, each started from the previous
# one's estimate, with their variances (lc_fits).  Returns coefficients
# (standardised, frozen values kept), identified, converged, iterations,
# information (p x p x T), var (list of T x p) and hazard: the baseline
# hazard increment of every event time of st (standardised covariates)
# under the fit at its nearest fitted time.
lc_path <- function(st, times, bandwidth, kernel, start, control) {
  win <- lc_window_weights(kernel, times, bandwidth, st)
  near <- lc_nearest(st$et$time, times)
  n <- length(times)
  j <- seq_len(n)
  win$near_lo <- match(j, near)
  win$near_hi <- length(near) + 1L - match(j, rev(near))
  # the fitted times in blocks, progress reported after each
  blocks <- lc_blocks(n)
  progress <- progressr::progressor(steps = length(blocks))
  g <- start
  parts <- vector("list", length(blocks))
  for (b in seq_along(blocks)) {
    k <- blocks[[b]]
    wb <- lc_window_subset(win, k)
    r <- lc_fits(st, wb, g, control)
    # the next block starts where the path left: each coefficient at its
    # last identified estimate, a frozen one where it began
    for (l in seq_along(g)) {
      idf <- which(r$identified[, l])
      if (length(idf)) g[l] <- r$coefficients[max(idf), l]
    }
    parts[[b]] <- r
    progress(sprintf("local fits: %d of %d fitted times", k[length(k)], n))
  }
  rb <- function(el) lc_bind_blocks(parts, el)
  info <- array(unlist(lapply(parts, `[[`, "information")), c(ncol(st$Z), ncol(st$Z), n))
  list(coefficients = rb("coefficients"), identified = rb("identified"),
       var = list(robust = rb("robust"), model = rb("model"), eventpart = rb("eventpart")),
       converged = unlist(lapply(parts, `[[`, "converged")),
       iterations = unlist(lapply(parts, `[[`, "iterations")), information = info,
       hazard = lc_block_hazard(parts))
}

# The results of blocks of consecutive fitted times bound together: a
# per-time matrix `el` row-bound; the baseline increments, each block's at
# the event times nearest to its fitted times (NA elsewhere), merged.
lc_bind_blocks <- function(parts, el) do.call(rbind, lapply(parts, `[[`, el))
lc_block_hazard <- function(parts) {
  hazard <- parts[[1L]]$hazard
  for (r in parts[-1L]) hazard[!is.na(r$hazard)] <- r$hazard[!is.na(r$hazard)]
  hazard
}

# The local fits at the fitted times: those in `linear` (logical) local-linear
# (lc_linear_edges()), the others along the path of lc_path() over them
# only; in the layout of lc_path() (without information), with slope when
# any is local-linear.
lc_path_linear <- function(st, times, bandwidth, kernel, start, control, linear) {
  if (!any(linear)) return(lc_path(st, times, bandwidth, kernel, start, control))
  n <- length(times)
  p <- ncol(st$Z)
  na <- matrix(NA_real_, n, p)
  path <- list(coefficients = na, identified = matrix(FALSE, n, p),
               var = list(robust = na, model = na, eventpart = na), converged = rep(TRUE, n),
               iterations = integer(n), hazard = rep(NA_real_, nrow(st$et)))
  k <- which(!linear)
  if (length(k)) {
    r <- lc_path(st, times[k], bandwidth[k], kernel, start, control)
    path$coefficients[k, ] <- r$coefficients
    path$identified[k, ] <- r$identified
    for (v in names(path$var)) path$var[[v]][k, ] <- r$var[[v]]
    path$converged[k] <- r$converged
    path$iterations[k] <- r$iterations
    path$hazard <- r$hazard
  }
  lc_linear_edges(st, times, bandwidth, kernel, start, control, path, linear)
}

# The path `path` of lc_path() with the fitted times `edge` (logical) fitted
# local-linearly (lc_poly_cpp) from `start`: their coefficients,
# identification, variances, convergence and the baseline hazard of the
# event times nearest to them; slope (T x p, NA elsewhere).
lc_linear_edges <- function(st, times, bandwidth, kernel, start, control, path, edge) {
  e <- which(edge)
  win <- lc_window_weights(kernel, times[e], bandwidth[e], st)
  near <- lc_nearest(st$et$time, times)
  win$near_lo <- match(e, near)
  win$near_hi <- length(near) + 1L - match(e, rev(near))
  r <- lc_poly(st, win, times[e], bandwidth[e], start, 1L, control)
  path$coefficients[e, ] <- r$coefficients
  path$identified[e, ] <- r$identified
  for (v in names(path$var)) path$var[[v]][e, ] <- r[[v]]
  path$converged[e] <- r$converged
  path$iterations[e] <- r$iterations
  ok <- !is.na(r$hazard)
  path$hazard[ok] <- r$hazard[ok]
  path$slope <- matrix(NA_real_, length(times), ncol(st$Z))
  path$slope[e, ] <- ifelse(r$identified, r$slope, NA)
  path
}

# The fitted times 1..n in consecutive blocks, one call of the compiled
# code (and one progress step) each: blocks of at least 50 fitted times,
# at most 20 blocks.
lc_blocks <- function(n) {
  size <- max(50L, ceiling(n / 20))
  j <- seq_len(n)
  unname(split(j, (j - 1L) %/% size))
}

# The windows (lc_window_weights(), with near_lo and near_hi when present)
# of the fitted times k, consecutive.
lc_window_subset <- function(win, k) {
  len <- win$hi - win$lo + 1L
  end <- cumsum(len)
  out <- lapply(win[intersect(c("lo", "hi", "near_lo", "near_hi"), names(win))], `[`, k)
  out$w <- win$w[seq.int(end[k[1L]] - len[k[1L]] + 1L, end[k[length(k)]])]
  out
}

# Cumulative baseline at x = 0 over the event times from the hazard
# increments of lc_path (at the covariate means, standardised covariates),
# moved to x = 0 by exp(-center' beta) = exp(-(center / scale)' g) with the
# coefficients g of the nearest fitted time.
lc_cumbase <- function(st, hazard, times, coef_std, center_over_scale) {
  near <- lc_nearest(st$et$time, times)
  h <- hazard * exp(-drop(coef_std %*% center_over_scale))[near]
  data.frame(time = st$et$time, hazard = h, cumhaz = cumsum(h))
}

# Position in sorted `fitted` of the nearest fitted time for each of `t`.
lc_nearest <- function(t, fitted) {
  i <- pmax(findInterval(t, fitted), 1L)
  up <- pmin(i + 1L, length(fitted))
  ifelse(abs(fitted[up] - t) < abs(t - fitted[i]), up, i)
}

# The number of fitted times whose local fit did not converge within maxit
# steps (`converged`: one flag per fitted time), with the warning when
# there are any.
lc_warn_not_converged <- function(converged, control) {
  nc <- sum(!converged)
  if (nc > 0)
    warn_not_converged("lc_fit", control$maxit,
                       sprintf("Newton-Raphson did not converge in maxit = %%d steps at %d of %d fitted times",
                               nc, length(converged)))
  nc
}

# One warning per covariate that some fitted times do not identify.
lc_warn_unidentified <- function(identified, times, nm) {
  for (j in which(colSums(!identified) > 0)) {
    bad <- times[!identified[, j]]
    mirvola_warning(sprintf(paste0("lc_fit: '%s' is not identified at %d of %d fitted times (from %s to %s): ",
                           "no information in the window (no variation among those at risk, ",
                           "or the estimate runs off to infinity); its coefficient is NA there"),
                    nm[j], length(bad), length(times), format(min(bad)), format(max(bad))), "identifiability")
  }
}

# The fit of a dense design by the compiled routine getLCcoh(): grid-point
# box kernel, event-part standard errors.
lc_fit_dense <- function(des, bandwidth, kernel, se, range, control, init, cl) {
  if (kernel != "gridbox") arg_stop("kernel", "must be \"gridbox\" for a dense design, not \"", kernel, "\"")
  if (se != "eventpart") arg_stop("se", "must be \"eventpart\" for a dense design, not \"", se, "\"")
  check_design(des)
  times <- des$times
  nT <- length(times)
  p <- ncol(des$X)
  N <- nrow(des$Xsub)
  bandwidth <- check_bandwidth(bandwidth, nT)
  pts <- fitted_points(range, times)
  nm <- colnames(des$X) %||% paste0("x", seq_len(p))

  check_at_risk(des, control$s0shift, "lc_fit")
  constant <- constant_start(des, control)
  start <- lc_start(init, constant, nT, p)
  notice_counts(TRUE)
  r <- lc_routine(start, des, control, bandwidth, pts)
  fitted <- seq_len(nT) >= pts[1] & seq_len(nT) <= pts[2]
  converged <- rep(TRUE, nT)
  # the routine counts the points that took all maxit steps (from 3 steps
  # on), converged on the last one or not; each point starts from its own
  # row of `start`, so a point converged within maxit steps has the same
  # estimate when one step more is allowed, and one that needs more moves
  if (notice_counts(TRUE)[["newton"]] > 0 || control$maxit <= 2L) {
    more <- dense_steps_over(function(ctl) quiet_routines(lc_routine(start, des, ctl, bandwidth, pts)),
                             control)
    notice_counts(TRUE)
    moved <- r[[1]][fitted, , drop = FALSE] != more[[1]][fitted, , drop = FALSE]
    moved[is.na(moved)] <- TRUE
    converged[fitted] <- rowSums(moved) == 0
  }
  nc <- sum(!converged)
  if (nc > 0)
    warn_not_converged("lc_fit", control$maxit,
                       sprintf("Newton-Raphson did not converge in maxit = %%d steps at %d of %d grid points",
                               nc, pts[2] - pts[1] + 1L))
  beta <- r[[1]]
  if (any(!is.finite(beta)))
    mirvola_stop(paste0("lc_fit: the fit gave non-finite coefficients; try a larger bandwidth, ",
                        "other starting values (init) or a positive s0shift"), "numeric")
  sev <- sqrt(r[[2]])
  sev[!fitted, ] <- NA
  dimnames(beta) <- dimnames(sev) <- list(NULL, nm)
  fit <- list(times = times, coefficients = beta, se = sev, se_all = list(eventpart = sev),
              se_type = "eventpart", kernel = "gridbox", ties = "breslow", fitted = fitted,
              edge = lc_edge(times, bandwidth, "gridbox", times),
              range = times[pts], bandwidth = bandwidth,
              cumbase = data.frame(time = times, cumhaz = drop(r[[3]])),
              constant = stats::setNames(constant, nm), converged = converged, not_converged = nc,
              n_subjects = N, n_events = sum(des$dNsub), n_dropped = des$n_dropped %||% 0L,
              control = control, call = cl, time_unit = design_time_unit(des))
  class(fit) <- "mirvola_lc"
  fit
}

# Half-widths of the dense fit: one whole number >= 1 recycled, or one per
# grid time.
check_bandwidth <- function(bandwidth, nT) {
  check_numeric(bandwidth, "bandwidth")
  if (!length(bandwidth) %in% c(1L, nT))
    arg_stop("bandwidth", "must have length 1 or ", nT, " (one per grid time), not ", length(bandwidth))
  if (any(bandwidth < 1))
    arg_stop("bandwidth", "must be at least 1 (a half-width in grid points), not ",
             bandwidth[bandwidth < 1][1])
  if (any(bandwidth != round(bandwidth)))
    arg_stop("bandwidth", "must be whole numbers of grid points, not ",
             bandwidth[bandwidth != round(bandwidth)][1])
  rep_len(as.numeric(bandwidth), nT)
}

# 1-based first and last grid points inside `range` (in time units).
fitted_points <- function(range, times) {
  if (is.null(range)) return(c(1L, length(times)))
  check_numeric(range, "range", 2L)
  if (range[1] > range[2]) arg_stop("range", "must be increasing: c(first, last)")
  inside <- which(times >= range[1] & times <= range[2])
  if (!length(inside))
    arg_stop("range", "holds no grid time: the event times run from ", min(times), " to ", max(times))
  c(min(inside), max(inside))
}

# Constant-coefficient estimates used as the default start of the dense
# local fits (getAG1coh with the given control, no variance).
constant_start <- function(des, control) {
  r <- quiet_routines(
    ag_routine(start_values(NULL, des$Xsub, "init"), des, control, 0L, "lc_fit"))
  beta <- drop(r[[1]])
  # a coefficient of exactly 0 would stop the local iterations at once
  beta[beta == 0 | !is.finite(beta)] <- 1e-4
  beta
}

lc_start <- function(init, constant, nT, p) {
  if (is.null(init)) return(matrix(constant, nT, p, byrow = TRUE))
  if (is.matrix(init)) {
    if (!identical(dim(init), c(nT, p))) arg_stop("init", "must be a vector of length ", p,
                                                  " or a ", nT, " x ", p, " matrix")
    check_numeric(init, "init")
  } else {
    check_numeric(init, "init", p)
    init <- matrix(as.numeric(init), nT, p, byrow = TRUE)
  }
  if (any(init == 0)) arg_stop("init", "must not have zeros: the convergence measure is relative ",
                               "to the previous coefficients")
  storage.mode(init) <- "double"
  init
}
