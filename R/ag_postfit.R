# Residuals, predictions and likelihood tools of the constant-coefficient
# fit, from its rows and the compiled engine's hazard pieces and per-row
# residuals (rows_hazard_cpp, rows_postfit_cpp).  Conventions (centring,
# weighting, ordering) follow survival's coxph methods so that the same
# call gives the same numbers.

# Index of the last event time not after `t` in stratum `s` (0 if none),
# in the numbering of the engine's time axis `times` (stratum, time).
time_index <- function(times, s, t) {
  out <- integer(length(t))
  if (!nrow(times)) return(out)
  first <- match(seq_len(max(times$stratum, s, 1L)), times$stratum)
  for (k in unique(s)) {
    i <- which(s == k)
    tt <- times$time[times$stratum == k]
    j <- findInterval(t[i], tt)
    out[i] <- ifelse(j > 0L, j + first[k] - 1L, 0L)
  }
  out
}

# Running sums of the hazard (H), its variance (V) and of xhaz (XH) at
# event-time indices j (0 = before the first), at the engine's centring.
cum_terms <- function(rt, j) {
  C <- rt$cum
  list(H = c(0, C$cumhaz)[j + 1L], V = c(0, C$cumvar)[j + 1L],
       XH = rbind(matrix(0, 1L, ncol(C$cumxhaz)), C$cumxhaz)[j + 1L, , drop = FALSE])
}

# Variance of the predicted cumulative intensity H(t) r for centred
# profiles xc at the running sums `ct` (cumhaz_variance_cpp), times r^2.
cum_variance <- function(ct, xc, r, V) {
  cumhaz_variance_cpp(ct$H, ct$V, ct$XH, as.matrix(xc), as.matrix(V)) * r^2
}

stratum_code <- function(stratum, n) if (is.null(stratum)) rep(1L, n) else as.integer(stratum)

#' Residuals of a constant-coefficient fit
#'
#' Martingale, score (Lin-Wei, with the compensator), Schoenfeld, dfbeta and
#' dfbetas residuals of an [ag_fit()] fit of counting-process rows, with
#' Breslow or Efron ties, computed as `residuals.coxph` does: the same
#' call on the same data gives the same numbers.
#'
#' `dfbeta` is the score residual times the model-based variance;
#' `dfbetas` scales each column by the model-based standard error.
#' Schoenfeld residuals have one row per event, ordered by stratum and
#' time, named by the event time.
#'
#' @param object a `mirvola_ag` fit of counting-process rows.
#' @param type `"martingale"`, `"score"`, `"schoenfeld"`, `"dfbeta"` or
#'   `"dfbetas"`.
#' @param collapse `FALSE` (one value per row), `TRUE` (summed per subject,
#'   the fit's `id`) or a vector with one group per row.
#' @param weighted multiply by the case weights (the default for `dfbeta`
#'   and `dfbetas`, as in survival).
#' @param ... not used.
#' @return A vector (martingale) or a matrix with one column per
#'   coefficient.
#' @examples
#' fit <- ag_fit(Surv(tstart, tstop, status) ~ treat + age, data = survival::cgd, id = id)
#' head(residuals(fit))
#' head(residuals(fit, "dfbeta", collapse = TRUE))
#' @export
residuals.mirvola_ag <- function(object, type = c("martingale", "score", "schoenfeld", "dfbeta", "dfbetas"),
                                 collapse = FALSE, weighted = type %in% c("dfbeta", "dfbetas"), ...) {
  type <- match_choice(type, "type", c("martingale", "score", "schoenfeld", "dfbeta", "dfbetas"))
  check_flag(weighted, "weighted")
  rows <- fit_rows(object, "residuals()")
  rt <- fit_riskset(object, rows)
  dfb <- type %in% c("dfbeta", "dfbetas")
  res <- rows_postfit_cpp(rt$engine, rt$beta, rt$hazard, if (dfb) as.matrix(object$var_model))
  w <- rows$weights %||% rep(1, nrow(rows$y))
  if (type == "schoenfeld") {
    if (!isFALSE(collapse)) arg_stop("collapse", "is not used for Schoenfeld residuals")
    ev <- which(res$event_time > 0L)
    g <- res$event_time[ev]
    o <- order(g)
    rr <- res$schoenfeld[ev[o], , drop = FALSE]
    if (weighted) rr <- rr * w[ev][o]
    dimnames(rr) <- list(rt$times$time[g[o]], names(object$coefficients))
    if (!is.null(rows$strata)) attr(rr, "strata") <- table(rows$strata[ev][o])
    return(rr)
  }
  if (type == "martingale") {
    rr <- res$martingale
  } else {
    rr <- res[[type]]
    rn <- rownames(rows$x) %||% if (!is.null(object$row_names)) as.character(object$row_names)
    dimnames(rr) <- list(rn, names(object$coefficients))
  }
  if (weighted) rr <- rr * w
  if (!is.null(object$na.action) && isFALSE(collapse)) rr <- stats::naresid(object$na.action, rr)
  if (!isFALSE(collapse)) {
    grp <- if (isTRUE(collapse)) rows$id else collapse
    if (is.null(grp)) arg_stop("collapse", "is TRUE but the fit has no subject ids")
    # groups of the data's rows under na.exclude: the excluded rows count
    # as missing residuals (as coxph)
    if (!isTRUE(collapse) && !is.null(object$na.action) && length(grp) != nrow(rows$y))
      rr <- stats::naresid(object$na.action, rr)
    if (length(grp) != NROW(rr))
      arg_stop("collapse", "must be TRUE, FALSE or have one element per row (", NROW(rr),
               "), not length ", length(grp))
    rr <- rowsum(rr, grp)
    if (type == "martingale") rr <- stats::setNames(rr[, 1L], rownames(rr))
  }
  rr
}

#' Predictions of a constant-coefficient fit
#'
#' Linear predictors, relative risks, expected numbers of events and
#' per-term contributions from an [ag_fit()] fit of counting-process rows,
#' for its own rows or for `newdata`, with standard errors.  Centring and
#' reference follow `predict.coxph`: the linear predictor is centred at the
#' fit's `means` (per stratum for stratified fits, `reference = "strata"`),
#' `"terms"` at the sample means; the standard errors use the fit's
#' variance (`vcov(object)`).
#'
#' @param object a `mirvola_ag` fit of counting-process rows.
#' @param newdata optional data frame with the covariates (and, for
#'   `type = "expected"`, the response `Surv(start, stop, event)`).
#' @param type `"lp"`, `"risk"`, `"expected"` or `"terms"`.
#' @param se.fit logical: return standard errors as well.
#' @param reference centring: `"strata"`, `"sample"` or `"zero"` (as in
#'   `predict.coxph`); `"sample"` for `"terms"` unless given.
#' @param terms for `type = "terms"`, the terms to return (labels or
#'   positions); all by default.
#' @param ... not used.
#' @return A vector (a matrix for `"terms"`), or with `se.fit = TRUE` a list
#'   with `fit` and `se.fit`.
#' @examples
#' fit <- ag_fit(Surv(tstart, tstop, status) ~ treat + age, data = survival::cgd, id = id)
#' nd <- data.frame(treat = c("placebo", "rIFN-g"), age = 20)
#' predict(fit, nd, type = "risk", se.fit = TRUE)
#' head(predict(fit, type = "expected"))
#' @export
predict.mirvola_ag <- function(object, newdata, type = c("lp", "risk", "expected", "terms"),
                               se.fit = FALSE, reference = c("strata", "sample", "zero"),
                               terms = NULL, ...) {
  type <- match_choice(type, "type", c("lp", "risk", "expected", "terms"))
  if (missing(reference) && type == "terms") reference <- "sample"
  reference <- match_choice(reference, "reference", c("strata", "sample", "zero"))
  check_flag(se.fit, "se.fit")
  rows <- fit_rows(object, "predict()")
  has_new <- !missing(newdata) && !is.null(newdata)
  if (has_new) refuse_tt(object, "newdata", "cannot be predicted from a fit")
  nd <- if (has_new) newdata_rows(object, newdata, response = type == "expected")
  out <- if (type == "expected") predict_expected(object, rows, nd, se.fit)
         else predict_linear(object, rows, nd, type, se.fit, reference, terms)
  if (!has_new && !is.null(object$na.action)) {
    out$fit <- stats::napredict(object$na.action, out$fit)
    if (se.fit) out$se.fit <- stats::napredict(object$na.action, out$se.fit)
  }
  if (se.fit) out[c("fit", "se.fit")] else out$fit
}

# lp, risk and terms: x centred as `reference` says, times the
# coefficients, plus the offset less the fit's mean offset.
predict_linear <- function(fit, rows, nd, type, se.fit, reference, terms) {
  b <- fit$coefficients
  V <- fit$var
  means <- fit_means(fit)
  off_fit <- rows$offset %||% 0
  x <- if (is.null(nd)) rows$x else nd$x
  off <- (if (is.null(nd)) off_fit else nd$offset) - mean(off_fit)
  stratified <- !is.null(rows$strata) && reference == "strata" && type != "terms"
  if (stratified) {
    st <- if (is.null(nd)) rows$strata else nd$stratum
    if (is.null(st)) arg_stop("newdata", "lacks the strata variables; give them or use reference = \"sample\"")
    w <- rows$weights %||% rep(1, nrow(rows$x))
    xm <- rowsum(rows$x * w, rows$strata) / c(rowsum(w, rows$strata))
    newx <- x - xm[match(as.character(st), rownames(xm)), , drop = FALSE]
  } else if (reference == "zero") {
    newx <- x
  } else {
    newx <- sweep(x, 2L, means)
  }
  if (type == "terms") return(predict_terms(fit, newx, V, se.fit, terms))
  if (is.null(nd) && !se.fit && !stratified && reference == "sample" && !is.null(fit$linear.predictors))
    pred <- fit$linear.predictors
  else pred <- drop(newx %*% b) + off
  se <- if (se.fit) sqrt(rowSums((newx %*% V) * newx))
  if (type == "risk") {
    pred <- exp(pred)
    if (se.fit) se <- se * sqrt(pred)
  }
  list(fit = pred, se.fit = se)
}

predict_terms <- function(fit, newx, V, se.fit, terms) {
  asg <- term_assign(fit)
  if (!is.null(terms)) {
    sel <- if (is.numeric(terms)) names(asg)[terms] else terms
    if (anyNA(sel) || !all(sel %in% names(asg)))
      arg_stop("terms", "names terms not in the model (", paste(names(asg), collapse = ", "), ")")
    asg <- asg[sel]
  }
  b <- fit$coefficients
  pred <- se <- matrix(0, nrow(newx), length(asg), dimnames = list(rownames(newx), names(asg)))
  for (k in seq_along(asg)) {
    j <- asg[[k]]
    xt <- newx[, j, drop = FALSE]
    pred[, k] <- xt %*% b[j]
    if (se.fit) se[, k] <- sqrt(rowSums((xt %*% V[j, j, drop = FALSE]) * xt))
  }
  attr(pred, "constant") <- sum(b * fit_means(fit))
  list(fit = pred, se.fit = if (se.fit) se)
}

# Expected events over (start, stop] of each row: the fit's own rows give
# event minus martingale residual; new rows r (H0(stop) - H0(start)) in
# their stratum.  Standard error as predict.coxph: r sqrt(v(stop) - v(start)),
# v(t) = sum varhaz + d' V d, d = H(t) xc - XH(t).
predict_expected <- function(fit, rows, nd, se.fit) {
  rt <- fit_riskset(fit, rows)
  b <- unname(fit$coefficients)
  if (is.null(nd)) {
    y <- rows$y
    xc <- sweep(rows$x, 2L, rt$center)
    r <- exp(drop(xc %*% b) + (rows$offset %||% 0))
    s <- stratum_code(rows$strata, nrow(y))
    pred <- rows_postfit_cpp(rt$engine, rt$beta, rt$hazard, NULL)$expected
  } else {
    if (!is.null(rows$strata) && is.null(nd$stratum))
      arg_stop("newdata", "lacks the strata variables of the model")
    y <- nd$y
    xc <- sweep(nd$x, 2L, rt$center)
    r <- exp(drop(xc %*% b) + nd$offset)
    s <- stratum_code(nd$stratum, nrow(y))
    H <- function(t) cum_terms(rt, time_index(rt$times, s, t))$H
    pred <- r * (H(y[, 2]) - H(y[, 1]))
  }
  se <- NULL
  if (se.fit) {
    v <- function(t) cum_variance(cum_terms(rt, time_index(rt$times, s, t)), xc, 1, fit$var)
    se <- sqrt(pmax(v(y[, 2]) - v(y[, 1]), 0)) * r
  }
  list(fit = pred, se.fit = se)
}

#' Likelihood tools for constant-coefficient fits
#'
#' `logLik()` is the log partial likelihood at the estimate with the number
#' of coefficients as degrees of freedom and the number of events as `nobs`
#' (so `BIC()` uses the number of events, as for coxph).  `anova()` of one
#' fit adds its terms one at a time (refitting each sequence) and gives
#' likelihood-ratio tests; of several fits, compares nested fits of the same
#' data in the order given.  `wald_test()` tests that a set of coefficients
#' is zero with the fit's variance (by default the Lin-Wei robust one).
#'
#' @param object a `mirvola_ag` fit.
#' @param ... further `mirvola_ag` fits (`anova()`), or not used.
#' @return `logLik()`: a `logLik` object; `anova()`: a data frame of class
#'   `anova` with `loglik`, `Chisq`, `Df` and `Pr(>|Chi|)`; `wald_test()`: a
#'   one-row data frame with `statistic`, `df`, `p.value` and the variance
#'   used.
#' @examples
#' fit <- ag_fit(Surv(tstart, tstop, status) ~ treat + age + inherit,
#'               data = survival::cgd, id = id)
#' logLik(fit)
#' AIC(fit)
#' anova(fit)
#' anova(update(fit, . ~ treat), fit)
#' wald_test(fit, c("age", "inherit"))
#' @name ag_likelihood
NULL

#' @rdname ag_likelihood
#' @export
logLik.mirvola_ag <- function(object, ...) {
  structure(object$loglik[[2L]], df = length(object$coefficients), nobs = object$n_events,
            class = "logLik")
}

#' @rdname ag_likelihood
#' @export
anova.mirvola_ag <- function(object, ...) {
  more <- list(...)
  if (length(more)) return(anova_fits(c(list(object), more)))
  labs <- attr(covariate_terms(model_terms(object)), "term.labels")
  f <- user_formula(object)
  ll <- numeric(length(labs))
  df <- integer(length(labs))
  sub <- if (has_rows(object)) submodel_rows(object) else submodel_call(object)
  for (k in seq_along(labs)) {
    fk <- if (k == length(labs)) object else sub(k)
    ll[k] <- fk$loglik[[2L]]
    df[k] <- length(fk$coefficients)
  }
  ll <- c(object$loglik[[1L]], ll)
  chisq <- c(NA, 2 * diff(ll))
  ddf <- c(NA, diff(c(0L, df)))
  tab <- data.frame(loglik = ll, Chisq = chisq, Df = ddf,
                    `Pr(>|Chi|)` = stats::pchisq(chisq, ddf, lower.tail = FALSE),
                    row.names = c("NULL", labs), check.names = FALSE)
  structure(tab, heading = c("Analysis of deviance table (log partial likelihood)\n",
                             paste0("Terms added sequentially (first to last) to ", deparse1(f[[2L]]), "\n")),
            class = c("anova", "data.frame"))
}

# Sub-models of a fit that keeps its rows: function(k) fitting the columns
# of the first k terms on the fit's own rows (the rows left after its
# na.action, with its offset, weights, strata and ties), as anova.coxph.
submodel_rows <- function(fit) {
  rows <- fit_rows(fit, "anova()")
  asg <- term_assign(fit)
  y <- rows$y
  function(k) {
    cols <- unlist(asg[seq_len(k)])
    r <- rows_data(y[, 1], y[, 2], y[, 3], rows$x[, cols, drop = FALSE], weights = rows$weights,
                   offset = rows$offset, strata = rows$strata,
                   cluster = rows$cluster %||% rows$id %||% seq_len(nrow(y)),
                   id = if (!is.null(rows$cluster)) rows$id)
    f <- rows_fit(r, NULL, fit$ties, fit$control)
    list(loglik = f$loglik, coefficients = f$coefficients)
  }
}

# Sub-models of a fit without its rows (data in chunks): function(k)
# refitting the call with the first k terms, the strata, cluster and
# offset terms.
submodel_call <- function(fit) {
  tt <- user_terms(fit)
  labs <- attr(covariate_terms(model_terms(fit)), "term.labels")
  keep <- attr(tt, "term.labels")[c(survival::untangle.specials(tt, "strata")$terms,
                                    survival::untangle.specials(tt, "cluster")$terms)]
  offsets <- vapply(attr(tt, "offset"), function(i) deparse1(attr(tt, "variables")[[i + 1L]]), "")
  function(k) refit(fit, c(labs[seq_len(k)], keep, offsets))
}

# The fit refitted with the given terms on the right-hand side, through its
# call, evaluated where the formula was made.
refit <- function(fit, labs) {
  f <- user_formula(fit)
  cl <- fit$call
  cl$formula <- stats::reformulate(labs, response = f[[2L]], env = environment(f))
  cl$init <- NULL
  eval(cl, environment(f))
}

# Likelihood-ratio tests between nested fits of the same data, in order.
anova_fits <- function(fits) {
  for (k in seq_along(fits)[-1L]) {
    if (!inherits(fits[[k]], "mirvola_ag")) arg_stop("...", "must hold only ag_fit() fits")
    a <- fits[[k - 1L]]
    b <- fits[[k]]
    if (!same_rows(a, b))
      arg_stop("...", "fit ", k, " is not fitted to the same data as fit ", k - 1L,
               " (the first is 'object'): the likelihoods cannot be compared")
    la <- attr(model_terms(a), "term.labels")
    lb <- attr(model_terms(b), "term.labels")
    if (!(all(la %in% lb) || all(lb %in% la)))
      arg_stop("...", "fit ", k, " and fit ", k - 1L, " are not nested (terms ",
               paste(la, collapse = " + "), " versus ", paste(lb, collapse = " + "), ")")
  }
  ll <- vapply(fits, function(f) f$loglik[[2L]], 0)
  df <- vapply(fits, function(f) length(f$coefficients), 0)
  chisq <- c(NA, abs(2 * diff(ll)))
  ddf <- c(NA, abs(diff(df)))
  forms <- vapply(fits, function(f) deparse1(user_formula(f)), "")
  tab <- data.frame(loglik = ll, Chisq = chisq, Df = ddf,
                    `Pr(>|Chi|)` = stats::pchisq(chisq, ddf, lower.tail = FALSE),
                    row.names = paste("Model", seq_along(fits)), check.names = FALSE)
  structure(tab, heading = c("Analysis of deviance table (log partial likelihood)\n",
                             paste0(" Model ", seq_along(fits), ": ", forms, collapse = "\n")),
            class = c("anova", "data.frame"))
}

# Two fits of the same rows: the same responses (and events), the same
# strata, weights and ids.
same_rows <- function(a, b) {
  if (!identical(a$n_events, b$n_events) || !identical(a$n_subjects, b$n_subjects)) return(FALSE)
  if (is.null(a[["y"]]) || is.null(b[["y"]])) return(identical(a$n, b$n))
  isTRUE(all.equal(unclass(a[["y"]]), unclass(b[["y"]]), check.attributes = FALSE)) &&
    identical(as.character(a$strata), as.character(b$strata)) &&
    isTRUE(all.equal(a$weights, b$weights))
}

#' @rdname ag_likelihood
#' @param fit a `mirvola_ag` fit.
#' @param terms the terms (labels of the formula, e.g. a factor's name) or
#'   coefficient names to test; all coefficients by default.
#' @param type the variance: `"linwei"`, `"model"` or `"eventpart"`; the
#'   fit's own by default.
#' @export
wald_test <- function(fit, terms = NULL, type = fit$se_type) {
  if (!inherits(fit, "mirvola_ag")) arg_stop("fit", "must be an ag_fit() fit, not ", class(fit)[1])
  b <- fit$coefficients
  if (is.null(terms)) {
    j <- seq_along(b)
  } else {
    if (!is.character(terms)) arg_stop("terms", "must be term labels or coefficient names")
    asg <- term_assign(fit)
    j <- unlist(lapply(terms, function(t) {
      if (t %in% names(asg)) asg[[t]] else if (t %in% names(b)) match(t, names(b))
      else arg_stop("terms", "names '", t, "', neither a term nor a coefficient of the fit")
    }))
    j <- unique(j)
  }
  V <- ag_var(fit, type)[j, j, drop = FALSE]
  stat <- drop(crossprod(b[j], solve(V, b[j])))
  data.frame(terms = paste(names(b)[j], collapse = ", "), statistic = stat, df = length(j),
             p.value = stats::pchisq(stat, length(j), lower.tail = FALSE),
             variance = variance_type(fit, type), row.names = NULL)
}
