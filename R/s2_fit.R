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
#' `control$maxit` cycles (an R warning then).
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
#' @param event,risk the event sample and the risk sample (see Details).
#' @param type `"constant"` or `"time-varying"` coefficients.
#' @param bandwidth for `"time-varying"`: kernel half-width in grid points,
#'   one whole number or one per grid point, at least 1.
#' @param range1,range2 for `"time-varying"`: first and last grid time
#'   fitted for components 1 and 2 (default the whole grid).
#' @param times the grid times (default 1, ..., T), increasing.
#' @param same_beta,same_base one coefficient vector (one baseline) for both
#'   components.
#' @param init list with any of `beta1`, `beta2` (length p; T x p matrices
#'   also accepted when time-varying), `dL1`, `dL2` (baseline increments,
#'   length T); defaults: small coefficients and crude increments from the
#'   event and risk totals.
#' @param control settings from [mirvola_control()]; `maxit` caps both the
#'   cycles and the Newton steps inside them.  `s0shift` must be positive
#'   here: no one is at risk for component 2 at the first grid point, so
#'   its baseline denominator there is `s0shift` alone.
#' @return An object of class `mirvola_s2`, a list with `type`, `times`,
#'   `component1` and `component2` (each a list of `coefficients` (vector, or
#'   T x p matrix), `cumbase`, and for constant coefficients `var` (the
#'   share-weighted event-part sandwich), `score`, `score_residuals` and
#'   `hinv`), `share1`, `share2` (the final shares), `cycles` (constant
#'   only), `converged`, `n_event_sample`, `n_risk_sample`, `control` and
#'   `call`; time-varying fits also carry `Y1`, `Y2` (split at-risk weights),
#'   `r1`, `r2` (risk sums) and `fitted1`, `fitted2` (fitted grid points).
#' @seealso [s2sim], [getAG1cohS2()], [getLCcohS2()].
#' @examples
#' fit <- s2_fit(s2sim$event, s2sim$risk, init = list(beta1 = c(0.1, 0.1)))
#' fit
#' coef(fit)
#' @export
s2_fit <- function(event, risk, type = c("constant", "time-varying"), bandwidth = NULL,
                   range1 = NULL, range2 = NULL, times = NULL, same_beta = FALSE,
                   same_base = FALSE, init = list(),
                   control = mirvola_control(tol = 1e-6, s0shift = 1e-8)) {
  cl <- match.call()
  type <- match.arg(type)
  control <- as_control(control)
  if (control$s0shift <= 0)
    arg_stop("control", "must have a positive s0shift in two-component fits: the component-2 ",
             "risk set is empty at the first grid point, and 0 / 0 there would spoil the fit")
  check_flag(same_beta, "same_beta")
  check_flag(same_base, "same_base")
  s <- check_s2_samples(event, risk)
  nT <- s$nT
  p <- s$p
  if (is.null(times)) times <- seq_len(nT)
  check_grid(times, "times")
  if (length(times) != nT) arg_stop("times", "must have length ", nT, " (columns of event$dNsub)")
  if (!is.list(init) || length(setdiff(names(init), c("beta1", "beta2", "dL1", "dL2"))) ||
      length(init) && is.null(names(init)))
    arg_stop("init", "must be a list with elements beta1, beta2, dL1, dL2")
  tv <- type == "time-varying"
  b0 <- start_values(NULL, rbind(s$Xsub, s$X), "init")
  beta1 <- s2_beta_start(init$beta1, b0, nT, p, tv, "init$beta1")
  beta2 <- s2_beta_start(init$beta2, b0, nT, p, tv, "init$beta2")
  dL1 <- s2_dl_start(init$dL1, colSums(s$dNsub * s$share1), s$Y, "init$dL1")
  dL2 <- s2_dl_start(init$dL2, colSums(s$dNsub * (s$shareAll - s$share1)), s$Y, "init$dL2")
  nE <- nrow(s$Xsub)
  if (tv) {
    if (is.null(bandwidth)) arg_stop("bandwidth", "is missing: give the kernel half-width in grid points")
    bandwidth <- check_bandwidth(bandwidth, nT)
    p1 <- fitted_points(range1, times)
    p2 <- fitted_points(range2, times)
  } else if (!is.null(bandwidth) || !is.null(range1) || !is.null(range2)) {
    arg_stop("bandwidth", "and the ranges apply to type = \"time-varying\" only")
  }
  out <- utils::capture.output(r <- compiled_call("s2_fit", if (tv) {
    getLCcohS2(beta1, beta2, dL1, dL2, s$Xsub, s$X, s$shareAll, s$share1, s$Y,
               control$s0shift, control$maxit, control$tol, nT, s$dNsub, s$resolved,
               s$eventPt, s$switchPt, bandwidth, p1[1], p1[2], p2[1], p2[2],
               as.integer(same_beta), as.integer(same_base))
  } else {
    getAG1cohS2(beta1, beta2, dL1, dL2, s$Xsub, s$X, s$shareAll, s$share1, s$Y,
                control$s0shift, control$maxit, control$tol, nT, s$dNsub, s$resolved,
                s$eventPt, s$switchPt, 1L, nE, as.integer(same_beta), as.integer(same_base))
  }, sprintf("event sample of %d, risk sample of %d, %d grid times", nE, ncol(s$Y), nT)))
  if (length(out)) cat(out, sep = "\n")
  cycle_cap <- any(grepl("does not converge at m=", out, fixed = TRUE))
  if (!tv) cycle_cap <- cycle_cap || r[[15]] >= control$maxit
  if (cycle_cap)
    warning(sprintf("s2_fit: the cycles did not converge in maxit = %d cycles", control$maxit),
            call. = FALSE)
  inner <- sum(grepl("betaDiff=", out, fixed = TRUE))
  if (inner > 0)
    warning(sprintf("s2_fit: %d Newton-Raphson fits inside the cycles reached maxit = %d steps",
                    inner, control$maxit), call. = FALSE)
  nm <- s$names
  if (tv) {
    curves <- function(b, cum) list(coefficients = `colnames<-`(b, nm),
                                  cumbase = data.frame(time = times, cumhaz = drop(cum)))
    res <- list(component1 = curves(r[[1]], r[[3]]), component2 = curves(r[[2]], r[[4]]),
                share1 = r[[5]], share2 = r[[6]], Y1 = r[[7]], Y2 = r[[8]],
                r1 = drop(r[[9]]), r2 = drop(r[[10]]),
                fitted1 = seq_len(nT) >= p1[1] & seq_len(nT) <= p1[2],
                fitted2 = seq_len(nT) >= p2[1] & seq_len(nT) <= p2[2])
  } else {
    comp <- function(b, cum, V, U, R, H) {
      list(coefficients = stats::setNames(drop(b), nm),
           cumbase = data.frame(time = times, cumhaz = drop(cum)),
           var = `dimnames<-`(V, list(nm, nm)), score = stats::setNames(drop(U), nm),
           score_residuals = `colnames<-`(R, nm), hinv = `dimnames<-`(H, list(nm, nm)))
    }
    res <- list(component1 = comp(r[[1]], r[[3]], r[[5]], r[[7]], r[[11]], r[[13]]),
                component2 = comp(r[[2]], r[[4]], r[[6]], r[[8]], r[[12]], r[[14]]),
                share1 = r[[9]], share2 = r[[10]], cycles = r[[15]],
                S0_1 = drop(r[[16]]), S0_2 = drop(r[[17]]), dN1 = drop(r[[18]]), dN2 = drop(r[[19]]))
  }
  b <- unlist(lapply(res[c("component1", "component2")], `[[`, "coefficients"))
  if (any(!is.finite(b)))
    stop("s2_fit: the fit gave non-finite coefficients; try other starting values (init) ",
         "or a positive s0shift", call. = FALSE)
  fit <- c(list(type = type, times = times), res,
           list(converged = !cycle_cap && inner == 0, same_beta = same_beta, same_base = same_base,
                n_event_sample = nE, n_risk_sample = ncol(s$Y), control = control, call = cl))
  class(fit) <- "mirvola_s2"
  fit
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
  check_covariates(rbind(Xsub, X))
  list(Xsub = Xsub, dNsub = dNsub, share1 = share1, shareAll = shareAll,
       resolved = as.numeric(resolved), eventPt = eventPt, switchPt = switchPt, X = X, Y = Y,
       nT = nT, p = p, names = colnames(Xsub) %||% colnames(X) %||% paste0("x", seq_len(p)))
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

# Baseline increments: given (length T, finite, non-negative) or crude
# event totals over at-risk totals.
s2_dl_start <- function(dL, events, Y, arg) {
  if (is.null(dL)) return(events / pmax(rowSums(Y), 1))
  check_numeric(dL, arg, nrow(Y))
  if (any(dL < 0)) arg_stop(arg, "must not be negative")
  as.numeric(dL)
}
