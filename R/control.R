#' Control settings of the Newton-Raphson fits
#'
#' One place for the settings that [ag_fit()], [lc_fit()] and [s2_fit()]
#' hand to the compiled routines.  The values are checked here, so a fit
#' never starts with settings the routines cannot use.
#'
#' @param maxit cap on the Newton steps (a whole number, at least 1).  In
#'   the two-component fits it also caps the number of cycles.  A fit that
#'   has not converged within `maxit` steps has `converged = FALSE` and
#'   gives a warning of class `mirvola_warning_convergence`; one that
#'   converges on its last allowed step is converged.
#' @param tol convergence tolerance, positive and below 1: the iterations
#'   end when a Newton step changes the log partial likelihood by at most
#'   `tol` relative to its value, \eqn{|l_{new} - l_{old}| \le tol\,
#'   |l_{new}|} (as `survival::coxph`'s `eps`).  This holds for the fits of
#'   formulas (counting-process rows, in memory and in chunks) by [ag_fit()]
#'   and, with the kernel-weighted local likelihood, [lc_fit()].  The fits
#'   of dense designs (from [counting_design()] or [visit_design()], in
#'   memory or in chunks) run the compiled routines, whose `tol` is the
#'   mean relative change of the coefficients between two steps (see
#'   [getAG1coh()]); [s2_fit()] states its cycles' rule.
#' @param s0shift non-negative number added to the risk-set sum S0 wherever
#'   it divides (0 gives the usual partial-likelihood estimates).
#' @return A list of class `mirvola_control`.
#' @examples
#' mirvola_control(maxit = 100, tol = 1e-8)
#' @export
mirvola_control <- function(maxit = 50L, tol = 1e-9, s0shift = 0) {
  check_number(maxit, "maxit", lower = 1, upper = .Machine$integer.max, whole = TRUE)
  check_number(tol, "tol", lower = 0, upper = 1, lower_open = TRUE)
  if (tol >= 1) arg_stop("tol", "must be below 1, not ", tol)
  check_number(s0shift, "s0shift", lower = 0, upper = Inf)
  if (!is.finite(s0shift)) arg_stop("s0shift", "must be finite")
  structure(list(maxit = as.integer(maxit), tol = as.numeric(tol),
                 s0shift = as.numeric(s0shift)), class = "mirvola_control")
}

# A control list from a mirvola_control object or a plain list of settings.
as_control <- function(control) {
  if (inherits(control, "mirvola_control")) return(control)
  if (!is.list(control)) arg_stop("control", "must come from mirvola_control()")
  bad <- setdiff(names(control), c("maxit", "tol", "s0shift"))
  if (length(bad) || is.null(names(control)) && length(control))
    arg_stop("control", "has unknown settings: ", paste(bad, collapse = ", "))
  do.call(mirvola_control, control)
}

# The warning of a fit that did not converge within `maxit` steps; `fun`
# names the fitting function, `what` says where (local fits, cycles).
warn_not_converged <- function(fun, maxit, what = "Newton-Raphson did not converge in maxit = %d steps") {
  warning(warningCondition(paste0(fun, ": ", sprintf(what, maxit)),
                           class = c("mirvola_warning_convergence", "mirvola_warning")))
}
