#' Time-varying-coefficient fit for recurrent events
#'
#' Fits the proportional-intensity model with coefficients that vary over
#' time, \eqn{\lambda_i(t) = Y_i(t)\lambda_0(t)\exp(x_i'\beta(t))}, through
#' the compiled routine [getLCcoh()]: at every grid time in `range` the
#' coefficients are estimated by Newton-Raphson on a local log partial
#' likelihood that weighs the event times of a window around it with a
#' time kernel, and the cumulative baseline is computed over the whole grid
#' from the coefficient curves.
#'
#' The grid is the sorted distinct event times of the design.  The kernel
#' half-width `bandwidth` is counted in grid points (event times), not in
#' time units: with half-width h, the h - 1 event times on either side of a
#' grid time enter its fit with weight 0.75 / h, and the times h points away
#' get weight 0.  Larger half-widths give smoother, less variable curves; a
#' half-width of at least the number of grid times gives, at every point,
#' the constant-coefficient estimate of [ag_fit()].
#'
#' Grid times outside `range` are not fitted: their coefficients copy those
#' of the nearest fitted time (so that the cumulative baseline can be
#' computed everywhere) and their standard errors are `NA`.  The pointwise
#' standard errors are the routine's sandwich of the kernel-weighted score
#' built from the event part of each subject's score (no compensator term)
#' with the factor K/(K-1).
#'
#' The fits start from the constant-coefficient estimates unless `init` is
#' given.  Grid points whose Newton iterations reach `maxit` are reported
#' in an R warning (besides the routine's notices on the console).
#'
#' @inheritParams ag_fit
#' @param formula a formula `Surv(start, stop, event) ~ covariates` (see
#'   [counting_design()]), or a design from [counting_design()] or
#'   [visit_design()], in which case `data`, `id`, `subset` and `na.action`
#'   are not used.
#' @param id the subject identifier: a variable of `data` (unquoted or as
#'   a string) or a vector with one element per row.
#' @param control settings from [mirvola_control()].
#' @param bandwidth kernel half-width in grid points: one whole number
#'   (used at every grid time) or one per grid time; at least 1.
#' @param range two times, the first and last of the fitted range; grid
#'   times from `range[1]` to `range[2]` are fitted.  By default the whole
#'   grid.
#' @param init starting coefficients: a vector of length p used at every
#'   grid time, or a T x p matrix; by default the constant-coefficient
#'   estimates.
#' @return An object of class `mirvola_lc`: a list with `times` (grid),
#'   `coefficients` (T x p matrix), `se` (T x p pointwise standard errors,
#'   `NA` outside the fitted range), `fitted` (logical per grid time),
#'   `range` (first and last fitted time), `bandwidth` (per grid time),
#'   `cumbase` (data frame of `time` and `cumhaz`), `constant` (the
#'   constant-coefficient estimates), `not_converged` (number of grid
#'   points whose iterations reached `maxit`), `n_subjects`, `n_events`,
#'   `n_dropped`, `control` and `call`.
#' @seealso [ag_fit()], [plot.mirvola_lc()], [getLCcoh()].
#' @examples
#' fit <- lc_fit(Surv(tstart, tstop, status) ~ treat + inherit,
#'               data = survival::cgd, id = id, bandwidth = 20)
#' fit
#' plot(fit)
#' @export
lc_fit <- function(formula, data, id, subset, na.action, bandwidth, range = NULL,
                   control = mirvola_control(), init = NULL) {
  cl <- match.call()
  control <- as_control(control)
  des <- design_for_fit(formula, cl, parent.frame())
  check_design(des)
  times <- des$times
  nT <- length(times)
  p <- ncol(des$X)
  N <- nrow(des$Xsub)
  if (missing(bandwidth)) arg_stop("bandwidth", "is missing: give the kernel half-width in grid points")
  bandwidth <- check_bandwidth(bandwidth, nT)
  pts <- fitted_points(range, times)
  nm <- colnames(des$X) %||% paste0("x", seq_len(p))

  check_at_risk(des, control$s0shift, "lc_fit")
  constant <- constant_start(des, control)
  start <- lc_start(init, constant, nT, p)
  out <- utils::capture.output(
    r <- lc_routine(start, des, control, bandwidth, pts))
  if (length(out)) cat(out, sep = "\n")
  nc <- sum(grepl("does not converge", out, fixed = TRUE))
  if (nc > 0)
    warning(sprintf("lc_fit: Newton-Raphson did not converge in maxit = %d steps at %d of %d grid points",
                    control$maxit, nc, pts[2] - pts[1] + 1L), call. = FALSE)
  beta <- r[[1]]
  if (any(!is.finite(beta)))
    stop("lc_fit: the fit gave non-finite coefficients; try a larger bandwidth, ",
         "other starting values (init) or a positive s0shift", call. = FALSE)
  fitted <- seq_len(nT) >= pts[1] & seq_len(nT) <= pts[2]
  se <- sqrt(r[[2]])
  se[!fitted, ] <- NA
  dimnames(beta) <- dimnames(se) <- list(NULL, nm)
  fit <- list(times = times, coefficients = beta, se = se, fitted = fitted,
              range = times[pts], bandwidth = bandwidth,
              cumbase = data.frame(time = times, cumhaz = drop(r[[3]])),
              constant = stats::setNames(constant, nm), not_converged = nc,
              n_subjects = N, n_events = sum(des$dNsub), n_dropped = des$n_dropped %||% 0L,
              control = control, call = cl)
  class(fit) <- "mirvola_lc"
  fit
}

# Half-widths: one whole number >= 1 recycled, or one per grid time.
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

# Constant-coefficient estimates used as the default start of the local
# fits (getAG1coh with the given control, no variance).
constant_start <- function(des, control) {
  out <- utils::capture.output(
    r <- ag_routine(start_values(NULL, des$Xsub, "init"), des, control, 0L, "lc_fit"))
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
