# The shared gamma frailty fit of ag_fit(): the frailty() term of the
# formula, the rows with the frailty as the subject, the compiled fit
# (src/frailty.cpp) and the methods of its result.

# Names under which survival writes a frailty term.
frailty_specials <- c("frailty", "frailty.gamma", "frailty.gaussian", "frailty.t")

# The frailty() term of `formula`: NULL when there is none; otherwise
# list(label, variable (the grouping expression)).  Refuses more than one
# term, other distributions and arguments other than the grouping and
# distribution.
frailty_term <- function(formula) {
  if (!inherits(formula, "formula") || length(formula) != 3L) return(NULL)
  tt <- terms(formula, specials = frailty_specials)
  sp <- attr(tt, "specials")[frailty_specials]
  idx <- unlist(sp)
  if (!length(idx)) return(NULL)
  vars <- as.list(attr(tt, "variables"))[-1L]
  if (length(idx) > 1L)
    frailty_stop("has more than one frailty() term; one shared frailty is fitted")
  e <- vars[[idx]]
  fun <- sub("^survival::", "", deparse1(e[[1L]]))
  dist <- switch(fun, frailty.gamma = "gamma", frailty.gaussian = "gaussian", frailty.t = "t", NULL)
  args <- as.list(e)[-1L]
  nm <- names(args) %||% rep("", length(args))
  if (!length(args) || nzchar(nm[1L]) && nm[1L] != "x")
    frailty_stop("has frailty() without its grouping variable")
  given <- match(c("distribution", "dist"), nm, 0L)
  if (any(given > 0L)) {
    d <- args[[given[given > 0L][1L]]]
    if (!is.character(d) || length(d) != 1L) frailty_stop("has a frailty distribution that is not a string")
    dist <- match.arg(d, c("gamma", "gaussian", "t"))
  }
  dist <- dist %||% "gamma"
  if (dist != "gamma")
    stop_classed(arg_stop("formula", "has a ", dist, " frailty: ag_fit fits the gamma frailty only; ",
                          "for a ", dist, " frailty use survival::coxph(... + frailty(id, distribution = \"",
                          dist, "\"))"),
                 "mirvola_frailty_error", argument = "formula")
  other <- setdiff(nm[-1L], c("distribution", "dist"))
  if (length(other))
    stop_classed(arg_stop("formula", "has frailty() with the argument(s) ",
                          paste0("'", other, "'", collapse = ", "),
                          ": ag_fit estimates theta by maximum marginal likelihood and takes ",
                          "only the grouping and distribution = \"gamma\""),
                 "mirvola_frailty_error", argument = "formula")
  list(label = attr(tt, "term.labels")[attr(tt, "factors")[idx, ] > 0][1L], variable = args[[1L]],
       term = e)
}

frailty_stop <- function(...) {
  stop_classed(arg_stop("formula", ...), "mirvola_frailty_error", argument = "formula")
}

# The formula with the frailty term replaced by cluster() of its grouping.
frailty_as_cluster <- function(formula, ft) {
  swap <- function(e) {
    if (identical(e, ft$term)) return(call("cluster", ft$variable))
    if (is.call(e)) for (k in seq_along(e)[-1L]) if (!is.null(e[[k]])) e[[k]] <- swap(e[[k]])
    e
  }
  formula[[3L]] <- swap(formula[[3L]])
  formula
}

#' Shared gamma frailty in ag_fit()
#'
#' `ag_fit(Surv(start, stop, event) ~ x + frailty(id), data)` fits the
#' shared gamma frailty model
#' \eqn{\lambda_{ij}(t) = Z_i Y_{ij}(t) \lambda_{0s}(t) \exp(x_{ij}'\beta + o_{ij})},
#' the frailties \eqn{Z_i} of the subjects independent gamma variables of
#' mean 1 and variance \eqn{\theta}, as
#' `survival::coxph(... + frailty(id, distribution = "gamma"))` writes it,
#' by maximum likelihood of the marginal (integrated) likelihood, the
#' baseline profiled out (Breslow; with `ties = "efron"` Efron's partial
#' likelihood takes its place, as in coxph).
#'
#' For a fixed \eqn{\theta} the log-frailties \eqn{\omega_i} enter as
#' offsets of the rows engine: the fit maximises the partial likelihood with
#' offsets plus \eqn{\theta^{-1}\sum_i(\omega_i - e^{\omega_i})}, whose
#' solution is the EM fixed point \eqn{e^{\omega_i} = E(Z_i \mid data)}
#' (Newton steps on the coefficients and the log-frailties jointly, the
#' frailties' block of the information taken by its diagonal).  There the
#' marginal log likelihood is the penalised partial likelihood plus a term
#' in \eqn{\theta} and the subjects' event counts; its profile in
#' \eqn{\theta} is maximised where its exact derivative in
#' \eqn{\log\theta} vanishes (Brent's root finder).
#' An estimate below 1e-6 is reported as 0 (the fit without frailty), with
#' a likelihood-ratio statistic of 0.
#'
#' `vcov()` is the inverse of the observed information of the marginal
#' likelihood in \eqn{(\beta, \theta)} with the baseline and the
#' frailties profiled out: the Hessian of the profile log likelihood by
#' central differences of its exact gradient (the score of the partial
#' likelihood and the derivative in \eqn{\theta}), the frailties refitted
#' at each perturbed point.  A numerical Hessian of compiled pieces is used
#' rather than Louis' formula because the latter needs the information of
#' the baseline's jumps, a matrix of the size of the event times; the
#' profile keeps the work linear in the rows.  Unlike coxph's variance
#' (the penalised fit's, \eqn{\theta} held fixed), it accounts for
#' \eqn{\theta} being estimated.  With \eqn{\hat\theta = 0} it is the
#' inverse information of the fit without frailty, and theta has no
#' standard error.
#'
#' The likelihood-ratio test of \eqn{\theta = 0} compares the marginal log
#' likelihoods at \eqn{\hat\theta} and 0; as 0 is on the boundary, its
#' p-value is that of the 50:50 mixture of \eqn{\chi^2_0} and
#' \eqn{\chi^2_1}.
#'
#' The frailty's grouping is the subject: `id =` may be left out, and an
#' `id` or `cluster()` of another grouping is refused, as are other
#' frailty distributions (use coxph), other arguments of `frailty()` and
#' data in chunks (errors of class `mirvola_frailty_error`).  Strata, case
#' weights (the subjects' events counted with their weights) and offsets
#' are taken as in the fit without frailty.  The result has class
#' `mirvola_frailty` (see [frailty_methods]): `coefficients`, `var`,
#' `theta`, `se_theta`, `var_theta` (the variance of
#' \eqn{(\beta, \theta)}), `frail` (the predicted frailties, [ranef()]),
#' `loglik` (marginal, at \eqn{\theta = 0} and at the estimate), `lrt`,
#' `loglik_partial`, `cumbase` (the baseline at frailty 1),
#' `coefficients_cox` and `loglik_cox` (the fit without frailty),
#' `history` (the thetas visited), `iterations`, `converged` and
#' `boundary`.
#' @examples
#' fit <- ag_fit(Surv(tstart, tstop, status) ~ treat + age + frailty(id),
#'               data = survival::cgd, ties = "efron")
#' fit
#' vcov(fit)
#' @name ag_frailty
NULL

# The frailty fit of an ag_fit() call: the frailty's grouping is the
# subject (a different `id` or cluster() is refused); data in chunks and
# dense designs are refused.
ag_fit_frailty <- function(formula, ft, cl, env, ties, control, init, timefix) {
  tt <- terms(formula, specials = "cluster")
  if (!is.null(attr(tt, "specials")$cluster))
    stop_classed(arg_stop("formula", "has both frailty() and cluster(): the frailty's grouping is the ",
                          "cluster; leave cluster() out (a frailty with clusters of another grouping ",
                          "is not fitted)"),
                 "mirvola_frailty_error", argument = "formula")
  if (!is.null(cl$cluster) || !is.null(cl$tt))
    stop_classed(arg_stop(if (!is.null(cl$cluster)) "cluster" else "tt",
                          "is not taken by a frailty fit: the frailty's grouping is the cluster, ",
                          "and tt() terms are not fitted with a frailty"),
                 "mirvola_frailty_error", argument = if (!is.null(cl$cluster)) "cluster" else "tt")
  data <- if (!is.null(cl$data)) eval(cl$data, env) else NULL
  if (!is.null(cl$id)) {
    ev <- function(e) {
      if (is.character(e) && length(e) == 1L && !is.null(data) && e %in% names(data)) e <- as.name(e)
      eval(e, data, env)
    }
    g <- ev(ft$variable)
    id <- ev(cl$id)
    same <- length(g) == length(id) &&
      identical(group_codes(as.character(g))$code, group_codes(as.character(id))$code)
    if (!same)
      stop_classed(arg_stop("id", "groups the rows otherwise than the frailty term ", ft$label,
                            ": the frailty is shared within the subjects of id; give the same grouping ",
                            "(a frailty with clusters of another grouping is not fitted)"),
                   "mirvola_frailty_error", argument = "id")
    cl$id <- NULL
  }
  fr <- rows_frame(frailty_as_cluster(formula, ft), cl, env, timefix)
  rows <- fr$rows
  if (!any(rows$event > 0)) arg_stop("formula", "the data have no events")
  if (control$s0shift != 0) arg_stop("control", "s0shift applies to fits of dense designs only")
  if (ties == "efron") check_efron_ties(rows)
  p <- ncol(rows$X)
  if (!is.null(init)) check_numeric(init, "init", p)
  r <- frailty_fit_cpp(rows, rows$cluster, length(rows$cluster_labels), rows_stratum(rows),
                       if (is.null(init)) numeric(p) else as.double(init), ties == "efron",
                       control$maxit, 1e-7, 1e-7, c(1e-6, 1e4))
  nm <- colnames(rows$X)
  qn <- c(nm, "theta")
  dimnames(r$var) <- dimnames(r$information) <- list(qn, qn)
  if (!r$converged)
    mirvola_warning(paste0("ag_fit: the frailty fit did not converge",
                           if (r$boundary == "upper") " (theta at the upper end of the search, 1e4)"),
                    "convergence")
  if (any(r$aliased))
    mirvola_warning(sprintf("ag_fit: %s aliased; coefficient set to NA",
                            paste0("'", nm[r$aliased], "'", collapse = ", ")),
                    "identifiability", class = "mirvola_warning_aliased")
  beta <- stats::setNames(r$coefficients, nm)
  V <- r$var[seq_len(p), seq_len(p), drop = FALSE]
  # theta on its lower boundary: the fit without frailty and its variance
  if (r$theta == 0) V[] <- r$var_cox
  frows <- rows
  frows$offset <- r$offset
  hz <- rows_hazard(frows, beta, ties)
  fit <- list(coefficients = aliased_na(beta, r$aliased), var = aliased_na(V, r$aliased),
              theta = r$theta, se_theta = sqrt(r$var[p + 1L, p + 1L]),
              var_theta = r$var, information = r$information,
              frail = stats::setNames(r$frailty, rows$cluster_labels),
              loglik = c(null = r$loglik[1L], fit = r$loglik[2L]),
              loglik_partial = r$loglik_fit, loglik_cox = r$loglik_cox,
              lrt = c(statistic = r$lrt, p.value = r$p_value),
              coefficients_cox = stats::setNames(r$coefficients_cox, nm),
              iterations = r$iterations, evaluations = r$evaluations, converged = r$converged,
              boundary = r$boundary, history = as.data.frame(r$history), aliased = r$aliased,
              n = length(rows$stop), n_events = rows_n_events(rows),
              n_subjects = length(rows$cluster_labels), n_dropped = length(fr$na.action),
              ties = ties, se_type = "marginal",
              cumbase = data.frame(strata = hz$stratum, time = hz$time, hazard = hz$hazard,
                                   cumhaz = hz$cumhaz),
              terms = fr$terms, formula = fr$formula, call = cl, xlevels = fr$xlevels,
              contrasts = fr$contrasts, na.action = fr$na.action, control = control,
              time_unit = fr$time_unit)
  class(fit) <- "mirvola_frailty"
  fit
}

#' Predicted frailties
#'
#' `ranef()` returns the predicted random effects of a fit.  For a shared
#' gamma frailty fit of [ag_fit()] they are the posterior means
#' \eqn{E(Z_i \mid data) = (D_i + 1/\theta) / (H_i + 1/\theta)} of the
#' subjects' frailties (\eqn{D_i} the subject's events, \eqn{H_i} its
#' cumulative intensity at the estimates), named by subject.
#'
#' @param object a fit.
#' @param ... not used.
#' @return A named numeric vector, one element per subject.
#' @examples
#' fit <- ag_fit(Surv(tstart, tstop, status) ~ treat + frailty(id), data = survival::cgd)
#' head(ranef(fit))
#' @export
ranef <- function(object, ...) UseMethod("ranef")

#' @rdname ranef
#' @export
ranef.mirvola_frailty <- function(object, ...) object$frail

#' Methods for shared gamma frailty fits
#'
#' Print, summarise and extract results from an [ag_fit()] fit with a
#' `frailty()` term (class `mirvola_frailty`).
#'
#' `coef()` and `vcov()` are the fixed effects and their variance with
#' theta estimated: the inverse of the observed information of the
#' marginal likelihood in (beta, theta), the baseline and frailties
#' profiled out.  `summary()` gives the coefficient table, theta with its
#' standard error, and the likelihood-ratio test of theta = 0 (a boundary
#' value: p from the 50:50 mixture of chi-square(0) and chi-square(1)).
#' `glance()` gives one row with theta, its standard error, the test, the
#' marginal log likelihood and the numbers of rows, events and subjects.
#'
#' @param object,x a `mirvola_frailty` fit.
#' @param parm coefficients (names or positions); all by default.
#' @param level confidence level.
#' @param conf.int,conf.level confidence limits in `tidy()`.
#' @param exponentiate logical: report exp(estimate) and exp(limits).
#' @param digits significant digits to print.
#' @param ... not used.
#' @name frailty_methods
NULL

#' @rdname frailty_methods
#' @export
vcov.mirvola_frailty <- function(object, ...) object$var

#' @rdname frailty_methods
#' @export
nobs.mirvola_frailty <- function(object, ...) object$n_events

#' @rdname frailty_methods
#' @export
logLik.mirvola_frailty <- function(object, ...) {
  structure(object$loglik[["fit"]], df = sum(!is.na(object$coefficients)) + 1L,
            nobs = object$n_events, class = "logLik")
}

#' @rdname frailty_methods
#' @export
confint.mirvola_frailty <- function(object, parm, level = 0.95, ...) {
  confint.mirvola_ag(object, parm, level, type = "marginal")
}

#' @rdname frailty_methods
#' @export
summary.mirvola_frailty <- function(object, ...) {
  b <- object$coefficients
  s <- sqrt(diag(object$var))
  z <- b / s
  tab <- cbind(coef = b, `exp(coef)` = exp(b), `se(coef)` = s, z = z, `Pr(>|z|)` = 2 * stats::pnorm(-abs(z)))
  structure(list(call = object$call, coefficients = tab, theta = object$theta, se_theta = object$se_theta,
                 lrt = object$lrt, loglik = object$loglik, n_subjects = object$n_subjects,
                 n_events = object$n_events, n_dropped = object$n_dropped, converged = object$converged,
                 boundary = object$boundary, ties = object$ties),
            class = "summary.mirvola_frailty")
}

#' @rdname frailty_methods
#' @export
print.summary.mirvola_frailty <- function(x, digits = max(3L, getOption("digits") - 3L), ...) {
  fit_header(x, "Andersen-Gill fit with a shared gamma frailty")
  if (nrow(x$coefficients))
    stats::printCoefmat(x$coefficients, digits = digits, P.values = TRUE, has.Pvalue = TRUE,
                        cs.ind = 1:3, tst.ind = 4L, signif.stars = FALSE)
  cat("\nse(coef): inverse observed information of the marginal likelihood in (beta, theta)\n")
  cat(sprintf("Frailty variance theta = %s (se %s)%s\n", format(x$theta, digits = digits + 1L),
              format(x$se_theta, digits = digits), if (x$boundary == "lower") ", on the boundary 0" else ""))
  cat(sprintf("Likelihood ratio test of theta = 0: %.3f, p = %.3g (50:50 mixture of chi2(0) and chi2(1))\n",
              x$lrt[["statistic"]], x$lrt[["p.value"]]))
  cat(sprintf("Marginal log likelihood %.4f (theta = 0: %.4f)\n", x$loglik[["fit"]], x$loglik[["null"]]))
  if (!x$converged) cat("NOT converged\n")
  invisible(x)
}

#' @rdname frailty_methods
#' @export
print.mirvola_frailty <- function(x, digits = max(3L, getOption("digits") - 3L), ...) {
  print(summary(x), digits = digits)
  invisible(x)
}

#' @rdname frailty_methods
#' @method tidy mirvola_frailty
#' @export
tidy.mirvola_frailty <- function(x, exponentiate = FALSE, conf.int = FALSE, conf.level = 0.95, ...) {
  b <- x$coefficients
  s <- sqrt(diag(x$var))
  out <- data.frame(term = names(b), estimate = unname(b), std.error = unname(s),
                    statistic = unname(b / s), p.value = unname(2 * stats::pnorm(-abs(b / s))),
                    stringsAsFactors = FALSE)
  tidy_coefs(out, if (conf.int) confint(x, level = conf.level), exponentiate)
}

#' @rdname frailty_methods
#' @method glance mirvola_frailty
#' @export
glance.mirvola_frailty <- function(x, ...) {
  p <- sum(!is.na(x$coefficients))
  tidy_table(data.frame(theta = x$theta, std.error.theta = x$se_theta,
                        statistic.theta = x$lrt[["statistic"]], p.value.theta = x$lrt[["p.value"]],
                        logLik = x$loglik[["fit"]], AIC = -2 * x$loglik[["fit"]] + 2 * (p + 1),
                        BIC = -2 * x$loglik[["fit"]] + log(x$n_events) * (p + 1),
                        n = x$n, nevent = x$n_events, nobs = x$n_events, n.subjects = x$n_subjects,
                        converged = x$converged, se.type = x$se_type, row.names = NULL))
}
