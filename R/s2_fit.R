#' Two-component fit from an event sample and a risk sample
#'
#' Fits two proportional-intensity components at once (component 1, for
#' example the onset of a condition, and component 2, the events after it),
#' each with its own coefficients and baseline, through the compiled
#' routines [getAG1cohS2()] (constant coefficients) and [getLCcohS2()]
#' (coefficients varying over the grid, kernel-weighted).  Cycles alternate
#' between recomputing each unresolved subject's share of its first event
#' between the components, splitting the risk sample's at-risk weights by
#' the probability of no component-1 event so far, and refitting both
#' components; they stop when the coefficients settle or after
#' `control$maxit` cycles (see Convergence).
#'
#' The event sample `event` is a list with
#' \describe{
#'   \item{`Xsub`}{nE x p covariates of the subjects with events;}
#'   \item{`dNsub`}{nE x T event counts on the grid;}
#'   \item{`share1`}{nE x T component-1 share of each event count (for a
#'     resolved subject, 1 at its onset and 0 elsewhere);}
#'   \item{`shareAll`}{nE x T total share (optional, default 1);}
#'   \item{`resolved`}{per subject, 1 when its shares are known, 0 when the
#'     share of its first observed event is to be estimated (optional,
#'     default all 1);}
#'   \item{`eventPt`}{for unresolved subjects, the grid point (1-based) of
#'     the first observed event;}
#'   \item{`switchPt`}{for unresolved subjects, the grid points before
#'     `switchPt` (typically the entry point) count towards component 1.}
#' }
#' The risk sample `risk` is a list with `X` (nR x p covariates) and `Y`
#' (T x nR at-risk weights).  [s2sim] has this layout.
#'
#' The samples can also be given in continuous time, as an [s2_data()]
#' object in `event` (and no `risk`): [s2_grid()] then maps them to the grid
#' `grid`, so the same records can be fitted on a finer grid.
#'
#' @section Grid and time scale: Given records in continuous time (an
#'   [s2_data()] object), the fit works in continuous time: both baseline
#'   intensities (and time-varying coefficients) are taken as constant
#'   within each grid interval (the grid sets the resolution of the
#'   baselines), a subject's expected time at risk of an onset within an
#'   interval is the integral of its chance of no onset so far over the part
#'   of the interval it is observed, and the share of an unknown first
#'   event is worked out at its exact time and the subject's exact entry.
#'   The estimates then do not depend on the grid beyond the shape of the
#'   baselines.
#'
#'   Time-varying coefficients in continuous time are refitted in every
#'   cycle by a kernel-weighted local fit per grid interval (the local
#'   Breslow partial likelihood of lc_fit's local step, over the grid
#'   intervals' expected at-risk weights and share-weighted events), with
#'   Epanechnikov weights \eqn{K((m_k - m_t)/h)/h} of the interval
#'   midpoints \eqn{m} and the half-width `bandwidth` in time units; the
#'   curves are centred on the midpoints (`curve_times`).  The cycles start
#'   from the constant-coefficient fit and take one Newton step of each
#'   local fit per cycle until the coefficients settle.
#'
#'   Samples already on a grid (lists `event`, `risk`) are fitted in grouped
#'   time by the compiled routines (time-varying coefficients with the
#'   grid-point kernel of [getLCcohS2()], half-width in grid points).
#'   They take a grid point's baseline increment as an expected count and
#'   split the at-risk weight of a grid point by the chance of no onset
#'   before its start, so a subject counts wholly towards component 1 over
#'   the interval in which its onset falls.  The bias this causes shrinks in
#'   proportion to the grid step.  In grouped time `s2_fit` warns when the
#'   estimated component-1 events per subject at risk of an onset exceed
#'   0.01 at some grid point; refine the grid until the estimates settle (see
#'   the vignette).  `time_scale` in the result says which was used.
#'
#' @section Convergence: `control$tol` is a bound on the relative change of
#'   the coefficients from one cycle to the next: the cycles stop after the
#'   first cycle in which no coefficient of either component (of any grid
#'   point, for time-varying coefficients) changes by more than `tol` times
#'   the larger of its previous absolute value and 1, that is, relative to
#'   its size for coefficients above 1 and absolutely for smaller ones.
#'   With `same_beta = TRUE` the cycles also wait until neither cumulative
#'   baseline changes by more than `tol` times its total (the pooled fit of
#'   one coefficient vector, see `same_beta`, is not moved by the shares and
#'   the split, so the coefficient rule alone would stop too early).
#'   The refits inside a cycle take at most `control$maxit` Newton steps
#'   each, with `tol` as their step tolerance; each cycle restarts them from
#'   the last refit, so cycles that settle leave the refits settled too.  A
#'   fit whose cycles reach `control$maxit` without settling has `converged
#'   = FALSE` and raises a warning of class `mirvola_warning_convergence`; a
#'   fit that settles on its last allowed cycle has converged.  (The
#'   registered routines [getAG1cohS2()] and [getLCcohS2()] keep their own
#'   rule.)
#'
#' @section Late entry: At a grid point where nobody is under observation,
#'   there are no events and no risk set: the fit sets both baseline
#'   increments there to 0.  Component 1's cumulative baseline then misses
#'   those increments, later subjects' chance of an onset so far is
#'   understated and the risk split is biased.  `s2_fit` warns when such
#'   points precede observed ones; start the grid where observation starts
#'   only if the onset intensity before it is known to be negligible.
#'
#' @section Variances: `variance = "bootstrap"` (the default for constant
#'   coefficients) resamples subjects with replacement and refits, `B`
#'   times: when both samples carry subject ids (`event$id`, `risk$id`, as
#'   from [s2_grid()]) and the event sample's ids are among the risk
#'   sample's, a drawn subject brings its rows in both samples; otherwise the
#'   two samples are resampled independently.  Each refit starts from the
#'   estimates, with progress reported through \pkg{progressr}.  The refits run with [future.apply::future_lapply()] on the
#'   workers of the current [future::plan()], with parallel-safe random
#'   streams from `seed`, so the result does not depend on the plan.  The
#'   bootstrap accounts for the estimated shares and the estimated risk
#'   split.  `variance = "stacked-sandwich"` (constant coefficients) is the
#'   sandwich of the stacked estimating equations: the coefficients and the
#'   baseline increments of both components solve the share-weighted Cox
#'   score and Breslow equations, with the shares and the risk split as
#'   functions of them, and every subject adds one term to these equations.
#'   Their Jacobian, by forward differences, carries the estimation of the
#'   shares and of the split; the subjects' terms are paired as the
#'   bootstrap pairs its draws.  It needs no refits: one evaluation of the
#'   shares per coefficient and baseline increment, and of the risk split
#'   per component-1 coefficient and increment.  For time-varying coefficients
#'   in continuous time, `variance = "stacked-sandwich"` stacks each
#'   component's kernel-weighted local score at each fitted interval (with
#'   the local fit's own Breslow increments profiled out, so that each
#'   subject adds its local score residuals) and the cycle's Breslow
#'   equations, again with the shares and the split as functions of all
#'   curves and increments; it gives the covariance of the curves over the
#'   intervals (`stacked_var`, 2pT x 2pT, in the order of
#'   `as.vector(coef(fit))`) and pointwise standard errors in `tidy()`.
#'   With `same_beta = TRUE` the equation of the one coefficient vector
#'   (curve) that the fit solves is stacked (see `same_beta`: in continuous
#'   time with separate baselines the sum of the two components' scores,
#'   each with its own Breslow increments; with one baseline the pooled
#'   score), with both components' Breslow equations; both components'
#'   rows of `stacked_var` are then the one vector's (curve's).  It needs continuous-time
#'   records; grouped samples take the bootstrap.  Over the first intervals,
#'   where component 2 has few events, the local fits' sampling distribution
#'   is far from normal and both standard errors are rough.  `variance = "event-sandwich"` is the routine's share-weighted
#'   sandwich of the event part alone (shares and split held fixed); it is
#'   kept for comparison and is always stored in `component1$var`,
#'   `component2$var`.
#'
#' @param event,risk the event sample and the risk sample (see Details), or
#'   an [s2_data()] object in `event` and no `risk`.
#' @param type `"constant"` or `"time-varying"` coefficients.
#' @param bandwidth for `"time-varying"`: kernel half-width, one value or
#'   one per grid point: in time units for continuous-time records
#'   (positive), in grid points for samples on a grid (whole, at least 1).
#' @param range1,range2 for `"time-varying"`: first and last grid time
#'   fitted for components 1 and 2 (default the whole grid).
#' @param times the grid times (default 1, ..., T, or the right ends of the
#'   grid intervals for continuous-time records), increasing.
#' @param grid for continuous-time records: the breakpoints of the grid
#'   (default the records' own grid); it must cover every event time.
#' @param same_beta,same_base one coefficient vector (one baseline) for both
#'   components.  Continuous-time records with separate baselines
#'   (`same_base = FALSE`): the one coefficient vector maximises the
#'   stratified partial likelihood, as `coxph` with `strata(component)` and
#'   common coefficients: its score is the sum over the components of their
#'   share-weighted Cox scores, each over its own split risk set, and each
#'   component keeps its own Breslow baseline at the common coefficients
#'   (time-varying: the kernel-weighted local scores of both components
#'   added up at each fitted interval).  With one baseline (`same_base =
#'   TRUE`), and for samples on a grid (grouped time, as the registered
#'   routine [getAG1cohS2()] fits them), the one coefficient vector is the
#'   pooled fit of both components' events over both risk sets together,
#'   with one baseline of the fit, which the shares and the split do not
#'   move.  The pooled fit estimates a common coefficient vector only when
#'   the baselines are equal: with separate baselines, subjects with high
#'   intensities reach component 2, whose baseline differs, sooner, and it
#'   is biased (in simulated cohorts whose component-2 baseline is 4 to 7
#'   times component 1's, a true 0.6 came out near 0.8); give such samples
#'   as continuous-time records.
#' @param init list with any of `beta1`, `beta2` (length p; T x p matrices
#'   also accepted when time-varying), `dL1`, `dL2` (baseline increments,
#'   length T); defaults: small coefficients and crude increments from the
#'   event and risk totals.
#' @param variance `"bootstrap"`, `"stacked-sandwich"` (constant
#'   coefficients, and time-varying ones in continuous time),
#'   `"event-sandwich"` (constant coefficients only) or `"none"`; default
#'   `"bootstrap"` for constant and `"none"` for time-varying coefficients
#'   (for those the bootstrap gives pointwise standard errors in grouped and
#'   in continuous time, the stacked sandwich in continuous time).
#' @param B number of bootstrap refits, at least 100.
#' @param seed integer seed of the bootstrap's random streams; the session's
#'   random numbers are left as they were.  `NULL`: drawn from the session's
#'   random numbers.
#' @param control settings from [mirvola_control()]; `maxit` caps both the
#'   cycles and the Newton steps inside them, and `tol` bounds the cycles'
#'   relative change of the coefficients (see Convergence).  `s0shift` must
#'   be positive here: no one is at risk for component 2 at the first grid
#'   point, so its baseline denominator there is `s0shift` alone.
#' @return An object of class `mirvola_s2`, a list with `type`, `times`,
#'   `component1` and `component2` (each a list of `coefficients` (vector, or
#'   T x p matrix), `cumbase`, and for constant coefficients `var` (the
#'   share-weighted event-part sandwich), `score`, `score_residuals` and
#'   `hinv`), `share1`, `share2` (the final shares), `cycles` (the number
#'   of cycles run), `converged` (whether the last one settled, see
#'   Convergence), `variance` (the default standard-error type),
#'   `bootstrap` (when run: `replicates`, a B x 2p (constant) or B x 2pT
#'   matrix of refitted coefficients, `var` or `se`, `B_used`, `seed`),
#'   `stacked_var` (when asked for: the 2p x 2p stacked sandwich, 2pT x 2pT
#'   for time-varying coefficients),
#'   `time_scale` (`"continuous"` or `"grouped"`, see the Grid section),
#'   `onset_rate` (estimated component-1 events per subject at risk of an
#'   onset, per grid point), `n_event_sample`, `n_risk_sample`, `control`
#'   and `call`; time-varying fits also carry `Y1`, `Y2` (split at-risk
#'   weights), `r1`, `r2` (risk sums), `fitted1`, `fitted2` (fitted grid
#'   points), `bandwidth` (per grid point), `kernel` (`"epanechnikov"` in
#'   continuous time, `"gridbox"` in grouped time) and `curve_times` (the
#'   times the local fits are centred on: the interval midpoints in
#'   continuous time, `times` in grouped time); in continuous time also
#'   `identified` (per component, a T x p logical matrix: whether the last
#'   local fit identified the coefficient).
#' @seealso [s2sim], [s2_data()], [getAG1cohS2()], [getLCcohS2()].
#' @examples
#' # the records on a grid four times finer than the simulation's unit grid
#' # (on the unit grid itself the risk split is too coarse, and s2_fit says so)
#' fit <- s2_fit(s2sim$data, grid = seq(0, 20, by = 0.25), variance = "event-sandwich")
#' coef(fit)
#' \donttest{
#' # bootstrap standard errors
#' fine <- s2_fit(s2sim$data, grid = seq(0, 20, by = 0.25), B = 100, seed = 1)
#' fine
#' }
#' @export
s2_fit <- function(event, risk = NULL, type = c("constant", "time-varying"), bandwidth = NULL,
                   range1 = NULL, range2 = NULL, times = NULL, grid = NULL, same_beta = FALSE,
                   same_base = FALSE, init = list(), variance = NULL, B = 200L, seed = NULL,
                   control = mirvola_control(tol = 1e-6, s0shift = 1e-8)) {
  cl <- match.call()
  type <- match_choice(type, "type", c("constant", "time-varying"))
  tv <- type == "time-varying"
  control <- as_control(control)
  if (control$s0shift <= 0)
    arg_stop("control", "must have a positive s0shift in two-component fits: the component-2 ",
             "risk set is empty at the first grid point, and 0 / 0 there would spoil the fit")
  check_flag(same_beta, "same_beta")
  check_flag(same_base, "same_base")
  variance <- s2_variance_type(variance, tv)
  if (variance == "bootstrap") {
    check_number(B, "B", lower = 100, upper = 1e6, whole = TRUE)
    if (!is.null(seed)) check_number(seed, "seed", whole = TRUE)
  }
  if (inherits(event, "mirvola_s2data")) {
    if (!is.null(risk)) arg_stop("risk", "must be left out when event holds continuous-time records")
    g <- s2_grid(event, grid %||% event$grid)
    event <- g$event
    risk <- g$risk
    records <- g$records
    if (is.null(times)) times <- g$times
  } else {
    if (!is.null(grid))
      arg_stop("grid", "needs continuous-time records in event (see s2_data()); ",
               "samples already on a grid cannot be regrouped")
    records <- NULL
  }
  s <- check_s2_samples(event, risk)
  s$records <- records
  nT <- s$nT
  p <- s$p
  if (is.null(times)) times <- seq_len(nT)
  check_grid(times, "times")
  if (length(times) != nT) arg_stop("times", "must have length ", nT, " (columns of event$dNsub)")
  if (!is.list(init) || length(setdiff(names(init), c("beta1", "beta2", "dL1", "dL2"))) ||
      length(init) && is.null(names(init)))
    arg_stop("init", "must be a list with elements beta1, beta2, dL1, dL2")
  b0 <- start_values(NULL, rbind(s$Xsub, s$X), "init")
  start <- list(beta1 = s2_beta_start(init$beta1, b0, nT, p, tv, "init$beta1"),
                beta2 = s2_beta_start(init$beta2, b0, nT, p, tv, "init$beta2"),
                dL1 = s2_dl_start(init$dL1, nT, "init$dL1"),
                dL2 = s2_dl_start(init$dL2, nT, "init$dL2"))
  crude <- s2_crude_start_cpp(s$dNsub, s$share1, s$shareAll, s$Y, s$X)
  if (is.null(start$dL1)) start$dL1 <- drop(crude$dL1)
  if (is.null(start$dL2)) start$dL2 <- drop(crude$dL2)
  set <- list(tv = tv, same_beta = same_beta, same_base = same_base, control = control)
  if (tv) {
    if (is.null(bandwidth))
      arg_stop("bandwidth", "is missing: give the kernel half-width (in time units for ",
               "continuous-time records, in grid points for samples on a grid)")
    set$p1 <- fitted_points(range1, times)
    set$p2 <- fitted_points(range2, times)
    if (is.null(records)) {
      set$bandwidth <- check_bandwidth(bandwidth, nT)
    } else {
      set$bandwidth <- s2_check_halfwidth(bandwidth, nT)
      set$kernel <- s2_kernel_weights(records$breaks, set$bandwidth)
    }
  } else if (!is.null(bandwidth) || !is.null(range1) || !is.null(range2)) {
    arg_stop("bandwidth", "and the ranges apply to type = \"time-varying\" only")
  }
  if (tv && variance == "stacked-sandwich") s2_check_stacked_varying(s, set)
  if (tv && s2_continuous(s, set)) start <- s2_constant_start(s, start, init, set)
  run <- s2_run(s, start, set)
  if (!run$converged)
    mirvola_warning(
      sprintf("s2_fit: the cycles did not converge in maxit = %d cycles (last relative change %s, tol %g)",
              control$maxit, format(run$r$change, digits = 3), control$tol), "convergence")
  res <- s2_name_results(run$r, tv, times, s$names, set)
  b <- unlist(lapply(res[c("component1", "component2")], `[[`, "coefficients"))
  if (any(!is.finite(b)))
    mirvola_stop(paste0("s2_fit: the fit gave non-finite coefficients; try other starting values (init) ",
         "or a positive s0shift"), "numeric")
  fit <- c(list(type = type, times = times), res,
           list(same_beta = same_beta, same_base = same_base, n_event_sample = nrow(s$Xsub),
                n_risk_sample = ncol(s$Y), control = control, call = cl))
  fit$time_scale <- if (s2_continuous(s, set)) "continuous" else "grouped"
  if (tv) {
    fit$bandwidth <- set$bandwidth
    fit$kernel <- if (fit$time_scale == "continuous") "epanechnikov" else "gridbox"
    fit$curve_times <- if (fit$time_scale == "continuous") s2_midpoints(records$breaks) else times
  }
  s2_check_grid_fit(fit, s)
  fit$variance <- variance
  if (variance == "bootstrap")
    fit$bootstrap <- if (is.null(seed)) s2_bootstrap(s, fit, set, B, seed)
                     else keeping_random_seed(s2_bootstrap(s, fit, set, B, seed))
  if (variance == "stacked-sandwich") fit$stacked_var <- s2_stacked_sandwich(s, fit, set)
  class(fit) <- "mirvola_s2"
  fit
}

# The default standard-error type, or the one asked for, checked against
# the type of fit.
s2_se_types <- c("bootstrap", "stacked-sandwich", "event-sandwich", "none")

s2_variance_type <- function(variance, tv) {
  if (is.null(variance)) return(if (tv) "none" else "bootstrap")
  if (!is.character(variance) || length(variance) != 1L || !variance %in% s2_se_types)
    arg_stop("variance", "must be \"bootstrap\", \"stacked-sandwich\", \"event-sandwich\" or \"none\"")
  if (tv && variance == "event-sandwich")
    arg_stop("variance", "\"", variance, "\" needs constant coefficients")
  variance
}

# Whether the stacked sandwich applies to a time-varying fit of samples `s`
# with settings `set`: continuous-time records.
s2_check_stacked_varying <- function(s, set) {
  if (!s2_continuous(s, set))
    arg_stop("variance", "\"stacked-sandwich\" of time-varying coefficients needs continuous-time ",
             "records (an s2_data() object); samples on a grid take the bootstrap")
}

# One fit of checked samples `s` from the starting values `start` (beta1,
# beta2, dL1, dL2), with the settings `set`, by the compiled cycles:
# s2_constant_cpp for constant coefficients, s2_varying_exact_cpp for
# time-varying ones, both in continuous time when the samples carry their
# records (s$records from s2_grid()); s2_constant_cpp (grouped) and
# s2_varying_cpp otherwise.  Returns the named result list `r`,
# with the status of the cycles (`cycles`, `converged`) as data; the
# compiled code prints nothing.
s2_run <- function(s, start, set) {
  ctl <- set$control
  what <- sprintf("event sample of %d, risk sample of %d, %d grid times", nrow(s$Xsub),
                  nrow(s$X), s$nT)
  r <- compiled_call("s2_fit", if (set$tv && s2_continuous(s, set)) {
    tm <- s$records
    s2_varying_exact_cpp(start$beta1, start$beta2, start$dL1, start$dL2, s$Xsub, s$X,
                         s$shareAll, s$share1, s$dNsub, s$resolved, s$eventPt, s$switchPt,
                         tm$breaks, tm$entry_risk, tm$exit_risk, tm$entry_event,
                         tm$first_event, set$kernel, seq(set$p1[1], set$p1[2]),
                         seq(set$p2[1], set$p2[2]), ctl$s0shift, ctl$maxit, 0L, ctl$tol,
                         lc_info_tol, lc_runaway, as.integer(set$same_beta),
                         as.integer(set$same_base))
  } else if (set$tv) {
    s2_varying_cpp(start$beta1, start$beta2, start$dL1, start$dL2, s$Xsub, s$X, s$shareAll,
                   s$share1, s$Y, ctl$s0shift, ctl$maxit, ctl$tol, s$dNsub, s$resolved,
                   s$eventPt, s$switchPt, set$bandwidth, set$p1[1], set$p1[2], set$p2[1],
                   set$p2[2], as.integer(set$same_beta), as.integer(set$same_base))
  } else {
    exact <- s2_continuous(s, set)
    tm <- if (exact) s$records else list()
    none <- numeric(0)
    s2_constant_cpp(start$beta1, start$beta2, start$dL1, start$dL2, s$Xsub, s$X, s$shareAll,
                    s$share1, s$dNsub, s$resolved, s$eventPt, s$switchPt,
                    if (exact) matrix(0, 0, 0) else s$Y, tm$breaks %||% none,
                    tm$entry_risk %||% none, tm$exit_risk %||% none, tm$entry_event %||% none,
                    tm$first_event %||% none, exact, ctl$s0shift, ctl$maxit, ctl$tol,
                    nrow(s$Xsub), as.integer(set$same_beta), as.integer(set$same_base))
  }, what)
  list(r = r, converged = r$converged, cycles = r$cycles)
}

# Starting values of a time-varying fit in continuous time: those of the
# constant-coefficient fit (coefficients as T x p matrices; its cycles
# stopped at a relative change of 1e-3 or tol, whichever is larger: a
# start, not an estimate) wherever `init` gives none.  The local fits then
# take one Newton step per cycle.
s2_constant_start <- function(s, start, init, set) {
  if (all(c("beta1", "beta2", "dL1", "dL2") %in% names(init))) return(start)
  b <- function(x) matrix(x, s$nT, s$p, byrow = TRUE)
  ctl <- set$control
  ctl$tol <- max(ctl$tol, 1e-3)
  r <- s2_run(s, list(beta1 = start$beta1[1, ], beta2 = start$beta2[1, ], dL1 = start$dL1,
                      dL2 = start$dL2), utils::modifyList(set, list(tv = FALSE, control = ctl)))$r
  if (any(!is.finite(c(r$beta1, r$beta2, r$cum1, r$cum2)))) return(start)
  const <- list(beta1 = b(r$beta1), beta2 = b(r$beta2), dL1 = diff(c(0, r$cum1)),
                dL2 = diff(c(0, r$cum2)))
  for (k in setdiff(names(const), names(init))) start[[k]] <- const[[k]]
  start
}

# Whether samples `s` are fitted by the continuous-time cycle: the records
# in continuous time at hand.
s2_continuous <- function(s, set) !is.null(s$records)

# Whether the one coefficient vector of a same_beta fit solves the
# stratified partial likelihood (continuous time, separate baselines; the
# compiled fits decide the same way) rather than the pooled one.
s2_stratified <- function(s, set) set$same_beta && !set$same_base && s2_continuous(s, set)

# Kernel half-widths in time units for continuous-time records: one
# positive number or one per grid interval.
s2_check_halfwidth <- function(bandwidth, nT) {
  check_bandwidth_value(bandwidth)
  if (identical(bandwidth, "cv")) arg_stop("bandwidth", "must be numeric in two-component fits")
  if (!length(bandwidth) %in% c(1L, nT))
    arg_stop("bandwidth", "must have length 1 or ", nT, " (one per grid interval), not ", length(bandwidth))
  rep_len(as.numeric(bandwidth), nT)
}

# Midpoints of the grid intervals with breakpoints `breaks`.
s2_midpoints <- function(breaks) (breaks[-1L] + breaks[-length(breaks)]) / 2

# Kernel weights of the continuous-time local fits: column t holds the
# Epanechnikov weights K((m_k - m_t) / h_t) / h_t of every grid interval k,
# m the intervals' midpoints and h_t the half-width of interval t's fit.
s2_kernel_weights <- function(breaks, h) {
  m <- s2_midpoints(breaks)
  u <- outer(m, m, `-`) / rep(h, each = length(m))
  w <- lc_kernel("epanechnikov", u) / rep(h, each = length(m))
  w[abs(u) >= 1] <- 0
  w
}

# Names the compiled fit's result: the two components and the shared parts.
s2_name_results <- function(r, tv, times, nm, set) {
  nT <- length(times)
  common <- list(cycles = r$cycles, converged = r$converged, onset_rate = drop(r$onset_rate))
  if (tv) {
    if (!is.null(r$identified1))
      common$identified <- lapply(list(component1 = r$identified1, component2 = r$identified2),
                                  function(m) `colnames<-`(m == 1L, nm))
    curves <- function(b, cum) list(coefficients = `colnames<-`(b, nm),
                                  cumbase = data.frame(time = times, cumhaz = drop(cum)))
    return(c(list(component1 = curves(r$beta1, r$cum1), component2 = curves(r$beta2, r$cum2),
                  share1 = r$W1, share2 = r$W2, Y1 = r$Y1, Y2 = r$Y2,
                  r1 = drop(r$r1), r2 = drop(r$r2),
                  fitted1 = seq_len(nT) >= set$p1[1] & seq_len(nT) <= set$p1[2],
                  fitted2 = seq_len(nT) >= set$p2[1] & seq_len(nT) <= set$p2[2]), common))
  }
  comp <- function(b, cum, V, U, R, H) {
    list(coefficients = stats::setNames(drop(b), nm),
         cumbase = data.frame(time = times, cumhaz = drop(cum)),
         var = `dimnames<-`(V, list(nm, nm)), score = stats::setNames(drop(U), nm),
         score_residuals = `colnames<-`(R, nm), hinv = `dimnames<-`(H, list(nm, nm)))
  }
  c(list(component1 = comp(r$beta1, r$cum1, r$V1, r$U1, r$R1, r$Hinv1),
         component2 = comp(r$beta2, r$cum2, r$V2, r$U2, r$R2, r$Hinv2),
         share1 = r$W1, share2 = r$W2,
         S0_1 = drop(r$S0_1), S0_2 = drop(r$S0_2), dN1 = drop(r$dN1), dN2 = drop(r$dN2),
         score_base = list(drop(r$g1), drop(r$g2))), common)
}

# Evaluates `expr` and puts the caller's random number state back as it
# was (also when there was none), so that a fit with a seed of its own
# leaves the session's random numbers where they were.
keeping_random_seed <- function(expr) {
  env <- globalenv()
  had <- exists(".Random.seed", envir = env, inherits = FALSE)
  old <- if (had) get(".Random.seed", envir = env, inherits = FALSE)
  on.exit(if (had) assign(".Random.seed", old, envir = env)
          else if (exists(".Random.seed", envir = env, inherits = FALSE))
            rm(".Random.seed", envir = env))
  expr
}

# Largest onset rate per grid point below which the grouping bias of the
# risk split is small against sampling error (see the grid section).
s2_onset_rate_limit <- 0.01

# Warnings about the grid: grid points without anyone under observation
# ahead of observed ones, and, in grouped time, grid steps too coarse for the
# risk split (the continuous-time fit splits exactly within a grid interval).
s2_check_grid_fit <- function(fit, s) {
  seen <- rowSums(s$Y) > 0
  empty <- which(!seen & seq_along(seen) < max(which(seen), 0L))
  if (length(empty))
    mirvola_warning(sprintf(paste0("s2_fit: nobody is under observation at %d grid point%s (first at time %s): ",
                           "the baseline increments there are set to 0, so the chance of an onset ",
                           "before later points is understated and the risk split and the ",
                           "cumulative baselines are biased"),
                    length(empty), if (length(empty) > 1) "s" else "", format(fit$times[empty[1]])), "data")
  q <- max(fit$onset_rate)
  if (fit$time_scale == "grouped" && q > s2_onset_rate_limit)
    mirvola_warning(sprintf(paste0("s2_fit: up to %.3f component-1 events per subject at risk of an onset ",
                           "per grid point (above %g): the risk split of so coarse a grid biases ",
                           "the estimates; refine the grid (for example by a factor of %d) ",
                           "until they settle"),
                    q, s2_onset_rate_limit, ceiling(q / s2_onset_rate_limit)), "data")
}

# Shapes and values of the two samples; returns them as double matrices and
# vectors with defaults filled in.
check_s2_samples <- function(event, risk) {
  if (!is.list(event)) arg_stop("event", "must be a list (Xsub, dNsub, share1, ...)")
  if (!is.list(risk)) arg_stop("risk", "must be a list (X, Y)")
  mat <- function(x, arg, nr, nc) {
    if (is.null(x)) arg_stop(arg, "is missing")
    if (!is.matrix(x) || !(is.numeric(x) || is.logical(x))) arg_stop(arg, "must be a numeric matrix")
    if (!is.null(nr) && nrow(x) != nr) arg_stop(arg, "must have ", nr, " rows, not ", nrow(x))
    if (!is.null(nc) && ncol(x) != nc) arg_stop(arg, "must have ", nc, " columns, not ", ncol(x))
    if (anyNA(x) || any(is.infinite(x))) arg_stop(arg, "has missing or infinite values")
    storage.mode(x) <- "double"
    x
  }
  Xsub <- mat(event$Xsub, "event$Xsub", NULL, NULL)
  nE <- nrow(Xsub)
  p <- ncol(Xsub)
  dNsub <- mat(event$dNsub, "event$dNsub", nE, NULL)
  nT <- ncol(dNsub)
  X <- mat(risk$X, "risk$X", NULL, p)
  Y <- mat(risk$Y, "risk$Y", nT, nrow(X))
  share1 <- mat(event$share1, "event$share1", nE, nT)
  shareAll <- if (is.null(event$shareAll)) matrix(1, nE, nT) else mat(event$shareAll, "event$shareAll", nE, nT)
  if (nE < 2L) arg_stop("event", "must hold at least two subjects")
  if (p < 1L) arg_stop("event$Xsub", "must have at least one covariate column")
  if (any(dNsub < 0)) arg_stop("event$dNsub", "has negative event counts (subject ",
                               which(rowSums(dNsub < 0) > 0)[1], ")")
  if (sum(dNsub) <= 0) arg_stop("event$dNsub", "has no events: nothing to fit")
  if (any(Y < 0)) arg_stop("risk$Y", "has negative at-risk weights")
  if (any(share1 < 0) || any(share1 > shareAll))
    arg_stop("event$share1", "must lie between 0 and event$shareAll (subject ",
             which(rowSums(share1 < 0 | share1 > shareAll) > 0)[1], ")")
  resolved <- if (is.null(event$resolved)) rep(1, nE) else event$resolved
  check_numeric(resolved, "event$resolved", nE)
  if (!all(resolved %in% c(0, 1))) arg_stop("event$resolved", "must be 0 or 1 (or TRUE/FALSE)")
  open <- which(resolved == 0)
  pt <- function(x, arg, lower) {
    if (!length(open)) return(if (is.null(x)) rep(0, nE) else as.numeric(x))
    if (is.null(x)) arg_stop(arg, "is needed for the unresolved subjects")
    check_numeric(x, arg, nE)
    bad <- open[x[open] < lower | x[open] > nT | x[open] != round(x[open])]
    if (length(bad)) arg_stop(arg, "must be a whole grid point from ", lower, " to ", nT,
                              " for unresolved subjects (subject ", bad[1], ")")
    as.numeric(x)
  }
  eventPt <- pt(event$eventPt, "event$eventPt", 1)
  switchPt <- pt(event$switchPt, "event$switchPt", 0)
  check_onsets(share1, dNsub, resolved)
  check_covariates(rbind(Xsub, X), "event$Xsub")
  id_event <- event$id
  id_risk <- risk$id
  if (!is.null(id_event)) check_ids(id_event, "event$id", nE)
  if (!is.null(id_risk)) check_ids(id_risk, "risk$id", nrow(X))
  list(Xsub = Xsub, dNsub = dNsub, share1 = share1, shareAll = shareAll,
       resolved = as.numeric(resolved), eventPt = eventPt, switchPt = switchPt, X = X, Y = Y,
       id_event = id_event, id_risk = id_risk,
       nT = nT, p = p, names = colnames(Xsub) %||% colnames(X) %||% paste0("x", seq_len(p)))
}

# At most one onset per subject: the component-1 shares of a subject's
# events, sum_t share1(i, t) dNsub(i, t), are its expected number of onsets.
# They must sum to 1 for an unresolved subject (its candidate onset, which
# the fit rescales by the chance that it is the onset) and to at most 1 for
# a resolved one.  Several events at the onset's grid point therefore share
# the one onset (share 1/n each), not carry one each.
check_onsets <- function(share1, dNsub, resolved) {
  n1 <- rowSums(share1 * dNsub)
  tol <- 1e-8
  bad <- which(resolved == 0 & abs(n1 - 1) > tol | resolved != 0 & n1 > 1 + tol)
  if (length(bad))
    arg_stop("event$share1", "rows, weighted by event$dNsub, must sum to 1 for subjects with ",
             "an unknown first event and to at most 1 for the others (one onset per subject); ",
             "subject ", bad[1], " sums to ", format(n1[bad[1]], digits = 4),
             " (with n events at the onset's grid point, give each the share 1/n)")
}

# Subject-level bootstrap of a fit on samples `s`: B refits on resampled
# subjects (jointly through the ids when the event sample's ids are among
# the risk sample's, else each sample on its own), each started from the
# fit's estimates, on the workers of the current future plan with the
# parallel-safe random streams of future.apply.  Refits with non-finite
# coefficients are dropped.
s2_bootstrap <- function(s, fit, set, B, seed) {
  tv <- fit$type == "time-varying"
  start <- list(beta1 = fit$component1$coefficients, beta2 = fit$component2$coefficients,
                dL1 = diff(c(0, fit$component1$cumbase$cumhaz)),
                dL2 = diff(c(0, fit$component2$cumbase$cumhaz)))
  start[1:2] <- lapply(start[1:2], function(b) { b[b == 0] <- 1e-8; unname(b) })
  nE <- nrow(s$Xsub)
  nR <- nrow(s$X)
  link <- if (!is.null(s$id_event) && !is.null(s$id_risk)) match(s$id_event, s$id_risk)
  joint <- !is.null(link) && !anyNA(link)
  progress <- progressr::progressor(steps = B)
  one <- function(b) {
    done <- sprintf("bootstrap refit %d of %d", as.integer(b), as.integer(B))
    on.exit(progress(done))
    r <- sample.int(nR, nR, replace = TRUE)
    e <- if (joint) rep(seq_len(nE), tabulate(r, nR)[link]) else sample.int(nE, nE, replace = TRUE)
    d <- s
    for (k in c("Xsub", "dNsub", "share1", "shareAll")) d[[k]] <- s[[k]][e, , drop = FALSE]
    for (k in c("resolved", "eventPt", "switchPt")) d[[k]] <- s[[k]][e]
    d$X <- s$X[r, , drop = FALSE]
    # the continuous-time fit reads the times, not the at-risk weights
    if (is.null(s$records)) d$Y <- s$Y[, r, drop = FALSE]
    else d$records <- c(s$records["breaks"], lapply(s$records[c("entry_risk", "exit_risk")], `[`, r),
                        lapply(s$records[c("entry_event", "first_event")], `[`, e))
    run <- s2_run(d, start, set)
    b <- if (tv) c(as.vector(run$r[[1]]), as.vector(run$r[[2]]))
         else c(as.vector(run$r$beta1), as.vector(run$r$beta2))
    c(b, converged = run$converged)
  }
  reps <- future.apply::future_lapply(seq_len(B), one, future.seed = if (is.null(seed)) TRUE else as.integer(seed),
                                      future.packages = "Mirvola")
  reps <- do.call(rbind, reps)
  conv <- reps[, ncol(reps)] == 1
  reps <- reps[, -ncol(reps), drop = FALSE]
  ok <- rowSums(!is.finite(reps)) == 0
  if (sum(ok) < B)
    mirvola_warning(sprintf("s2_fit: %d of %d bootstrap refits gave non-finite coefficients and were dropped",
                    B - sum(ok), B), "bootstrap")
  reps <- reps[ok, , drop = FALSE]
  nm <- if (tv) NULL else names(c(stats::setNames(fit$component1$coefficients,
                                                  paste0("component1:", s$names)),
                                  stats::setNames(fit$component2$coefficients,
                                                  paste0("component2:", s$names))))
  colnames(reps) <- nm
  out <- list(replicates = reps, B = B, B_used = sum(ok), not_converged = sum(!conv[ok]),
              seed = seed, joint = joint)
  if (tv) out$se <- matrix(apply(reps, 2, stats::sd), s$nT, 2L * s$p,
                           dimnames = list(NULL, paste0(rep(c("component1:", "component2:"), each = s$p),
                                                        s$names)))
  else out$var <- stats::cov(reps)
  out
}

s2_beta_start <- function(b, default, nT, p, tv, arg) {
  if (is.null(b)) b <- default
  if (is.matrix(b)) {
    if (!tv || !identical(dim(b), c(nT, p))) arg_stop(arg, "must be a vector of length ", p,
                                                      if (tv) paste0(" or a ", nT, " x ", p, " matrix"))
    check_numeric(b, arg)
  } else {
    check_numeric(b, arg, p)
  }
  if (any(b == 0)) arg_stop(arg, "must not have zeros: the convergence measure is relative ",
                            "to the previous coefficients")
  b <- as.numeric(b)
  if (tv && length(b) == p) b <- matrix(b, nT, p, byrow = TRUE)
  if (tv) dim(b) <- c(nT, p)
  b
}

# Baseline increments given in `init` (length T, finite, non-negative), or
# NULL (the crude start of s2_crude_start_cpp).
s2_dl_start <- function(dL, nT, arg) {
  if (is.null(dL)) return(NULL)
  check_numeric(dL, arg, nT)
  if (any(dL < 0)) arg_stop(arg, "must not be negative")
  as.numeric(dL)
}
