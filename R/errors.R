# The interface's side of the compiled routines' failures: checks that find
# what in the data would make the numerics fail before the call, covariate
# scaling that keeps the pseudo-inverse's fixed tolerance away from the
# data's units, and the translation of the failures that remain (C++
# exceptions of the dense routines) into errors that say what happened.

# Evaluates `expr` with the compiled routines' console lines held back
# (their notices are still counted: notice_counts()).
quiet_routines <- function(expr) {
  old <- notice_printing(FALSE)
  on.exit(notice_printing(old))
  expr
}

# Runs `expr`, a call of a compiled routine made by `fun` (the exported
# function's name); a C++ failure becomes a package error saying what in
# the data caused it.  `data` describes the data of the call (e.g. "6
# subjects, 40 grid times").
compiled_call <- function(fun, expr, data) {
  tryCatch(expr, "C++Error" = function(e) routine_stop(fun, e, data))
}

# The error for a C++ exception `e` of a compiled routine, told apart by the
# exception's class (Rcpp gives the condition the C++ type as its first
# class): the matrix library throws a failed decomposition (svd, eig_sym,
# pinv of a non-finite matrix) as std::runtime_error, a refused allocation
# as std::bad_alloc, and the request-size check throws std::length_error;
# the checks of the engine's inputs throw the other logic errors.
routine_stop <- function(fun, e, data) {
  if (inherits(e, c("std::bad_alloc", "std::length_error"))) {
    kind <- "numeric"
    what <- "the data need more memory than this machine has"
  } else if (inherits(e, "std::runtime_error")) {
    kind <- "numeric"
    what <- paste0("the information matrix has non-finite entries: the Newton iterations diverged ",
                   "(coefficients so large that exp(x'beta) overflows), as they do when too few ",
                   "events inform a fit or a covariate separates the subjects with events from ",
                   "those without.  Use a larger bandwidth, fewer covariates, other starting ",
                   "values or a positive s0shift")
  } else {
    kind <- "data"
    what <- "the data are inconsistent with each other"
  }
  mirvola_stop(sprintf("%s: %s (%s; from the compiled routine: %s)", fun, what, data,
                       conditionMessage(e)), kind, parent = e)
}

# Grid times at which nobody is at risk: with s0shift = 0 the risk-set sums
# divide 0 by 0 there (even without events), so the fit would end in NaN.
check_at_risk <- function(des, s0shift, fun) {
  if (s0shift > 0) return(invisible(des))
  empty <- which(rowSums(des$Y) <= 0)
  if (length(empty)) {
    shown <- paste(utils::head(signif(des$times[empty], 6), 5), collapse = ", ")
    if (length(empty) > 5) shown <- paste0(shown, " and ", length(empty) - 5, " more")
    mirvola_stop(sprintf(paste0("%s: nobody is at risk at grid time%s %s; leave %s out ",
                        "(for visit designs: visit_design(periods = )) or set ",
                        "mirvola_control(s0shift = ) > 0"),
                 fun, if (length(empty) > 1) "s" else "", shown,
                 if (length(empty) > 1) "them" else "it"), "data")
  }
  invisible(des)
}

# Column scales of the covariates: the routines invert the information
# matrix with a fixed absolute tolerance (1e-8; 1e-4 in the local fits), so
# a covariate measured in units that make its information tiny would be
# treated as not identified.  The fits run on x / scale (a change of units
# that leaves the estimates unchanged in exact arithmetic) and the results
# are taken back: beta = beta' / s, variances / (s s'), scores and S1 * s.
covariate_scale <- function(Xsub) {
  s <- apply(Xsub, 2L, function(x) max(abs(x)))
  s[!is.finite(s) | s <= 0] <- 1
  s
}

# getAG1coh on the design `des` in scaled units; the result list in the
# original units.
ag_routine <- function(init, des, control, robust = 1L, fun = "ag_fit") {
  s <- covariate_scale(des$Xsub)
  sc <- function(M) sweep(M, 2L, s, "/")
  r <- compiled_call(fun, getAG1coh(init * s, sc(des$Xsub), sc(des$X), matrix(0, 0, 0), des$Y,
                                    control$s0shift, control$maxit, control$tol,
                                    length(des$times), robust, nrow(des$Xsub), des$dNsub),
                     design_text(des))
  ss <- outer(s, s)
  r[[1]] <- r[[1]] / s
  r[[2]] <- r[[2]] / ss
  r[[5]] <- sweep(r[[5]], 2L, s, "*")
  r[[6]] <- r[[6]] / ss
  r[[8]] <- r[[8]] * s
  r
}

# getLCcoh on the design in scaled units; coefficients (T x p) and their
# variances in the original units.  When a local fit fails, the fits are
# rerun point by point to name the first grid time that fails.
lc_routine <- function(start, des, control, bandwidth, pts, fun = "lc_fit") {
  s <- covariate_scale(des$Xsub)
  sc <- function(M) sweep(M, 2L, s, "/")
  run <- function(from, to)
    getLCcoh(sweep(start, 2L, s, "*"), sc(des$Xsub), sc(des$X), matrix(0, 0, 0), des$Y,
             control$s0shift, control$maxit, control$tol, length(des$times), bandwidth,
             from, to, 1L, nrow(des$Xsub), des$dNsub)
  r <- tryCatch(run(pts[1], pts[2]), "C++Error" = function(e) {
    at <- NA
    for (i in seq.int(pts[1], pts[2])) {
      if (inherits(tryCatch(run(i, i), "C++Error" = identity), "error")) { at <- i; break }
    }
    where <- if (is.na(at)) "" else
      sprintf("at grid time %s (point %d; %g events in its kernel window of half-width %d)",
              format(des$times[at]), at,
              sum(des$dNsub[, abs(seq_along(des$times) - at) < bandwidth[at], drop = FALSE]),
              as.integer(bandwidth[at]))
    routine_stop(fun, e, paste(c(where, design_text(des)), collapse = "; "))
  })
  r[[1]] <- sweep(r[[1]], 2L, s, "/")
  r[[2]] <- sweep(r[[2]], 2L, s^2, "/")
  r
}

design_text <- function(des) {
  sprintf("%d subjects, %d grid times, %d covariates, %g events", nrow(des$Xsub),
          length(des$times), ncol(des$Xsub), sum(des$dNsub))
}
