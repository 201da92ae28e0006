# What the post-fit methods read from a constant-coefficient fit of
# counting-process rows: the rows, the user's formula and terms, and new
# data turned into the fit's covariates, strata and offset.

# The rows of a formula fit: y (n x 3: start, stop, event), x (n x p),
# strata (factor or NULL), weights and offset (NULL or per row), id, and
# engine: the prepared rows of the compiled engine (rows_data()).  A fit
# keeps its response, not its covariates (as coxph, x = FALSE): these are
# formed again from the call's data (fit_frame()); a fit that keeps `x`
# (ag_fit(x = TRUE)) has them built on it.  The one place the post-fit
# methods get the rows from.
fit_rows <- function(fit, what = "this method") {
  if (!has_rows(fit))
    mirvola_stop(paste0(what, " needs the rows of a formula fit (ag_fit(Surv(start, stop, event) ~ ...)); ",
         "a fit of a dense design or of data in chunks does not keep them"), "argument", argument = "object")
  x <- fit[["x"]]
  fr <- if (is.null(x)) fit_frame(fit, what)
  y <- if (is.null(fit[["y"]])) cbind(fr$rows$start, fr$rows$stop, fr$rows$event) else unclass(fit[["y"]])
  if (ncol(y) == 2L) y <- cbind(0, y)
  y <- matrix(as.numeric(y[, 1:3]), ncol = 3L, dimnames = list(NULL, c("start", "stop", "event")))
  engine <- if (!is.null(fr)) fr$rows else
    rows_data(y[, 1], y[, 2], y[, 3], unclass(x), weights = fit$weights, offset = fit$offset,
              strata = fit$strata, cluster = fit$cluster %||% fit$id %||% seq_len(nrow(y)),
              id = if (!is.null(fit$cluster)) fit$id)
  if (is.null(x)) x <- engine$X
  list(y = y, x = x, strata = fit$strata, weights = fit$weights, offset = fit$offset,
       id = fit$id, cluster = fit$cluster, engine = engine)
}

# Whether a fit's rows can be had (fit_rows()): a formula fit in memory.
has_rows <- function(fit) !is.null(fit$frame_env) || !is.null(fit[["y"]]) && !is.null(fit[["x"]])

# The rows frame of a fit (rows_frame()) formed again from its call, in
# the environment the fit was called from, with its timefix.  Refused with
# a classed error (the frame's own error as `parent`) when the data cannot
# be found or no longer give the fit's response (changed since the fit).
fit_frame <- function(fit, what = "this method") {
  env <- fit$frame_env %||% environment(fit$formula)
  # the frame's warnings were given when the fit was made
  fr <- tryCatch(suppressWarnings(rows_frame(fit$formula, fit$call, env, fit$timefix %||% TRUE)),
                 error = function(e) e)
  y <- unclass(fit[["y"]])
  if (!inherits(fr, "error") && is.null(y)) return(fr)
  ok <- !inherits(fr, "error") && length(fr$rows$stop) == nrow(y) &&
    identical(fr$rows$stop, as.double(y[, ncol(y) - 1L])) &&
    identical(fr$rows$event, as.double(y[, ncol(y)])) &&
    (ncol(y) == 2L || identical(fr$rows$start, as.double(y[, 1L])))
  if (!ok)
    mirvola_stop(paste0(what, " forms the fit's covariate rows again from its call's data (the fit keeps ",
                        "its response, not its covariates), but the data ",
                        if (inherits(fr, "error")) paste0("could not be read: ", conditionMessage(fr))
                        else "no longer give the fit's response; refit the model on the data"),
                 "data", argument = "object", parent = if (inherits(fr, "error")) fr,
                 class = "mirvola_refit_error")
  fr
}

# The centring of the fit's covariates (coxph's `means`).
fit_means <- function(fit) fit$means %||% cox_means(fit_rows(fit)$x)

# The engine's hazard pieces of the fit at its coefficients (rows_hazard_cpp,
# centred at the engine's `center`) and their running sums within strata
# (`cum`), with the time axis: `times` (stratum code, time per event time)
# and `baseline` (n_event per event time).
fit_riskset <- function(fit, rows = fit_rows(fit)) {
  eng <- rows$engine
  beta <- unname(fit$coefficients)
  h <- rows_hazard_cpp(eng, beta, identical(fit$ties, "efron"))
  list(engine = eng, beta = beta, hazard = h, cum = hazard_cumulative_cpp(h, eng$time_rows),
       times = data.frame(stratum = eng$time_stratum, time = eng$times), center = eng$center,
       baseline = data.frame(n_event = h$n_event))
}

# The user's formula, with `Surv` whatever the fit used internally, in an
# environment (child of the user's) where strata() and cluster() are
# survival's.
user_formula <- function(fit) {
  f <- fit$formula %||% stats::formula(fit$terms)
  env <- environment(f)
  if (is.call(f[[2L]]) && identical(f[[2L]][[1L]], as.name(".mirvola_surv"))) {
    f[[2L]][[1L]] <- as.name("Surv")
    env <- parent.env(env)
  }
  if (!exists("strata", envir = env) || !exists("cluster", envir = env)) {
    env <- new.env(parent = env)
    env$strata <- survival::strata
    env$cluster <- survival::cluster
  }
  attributes(f) <- NULL
  structure(f, class = "formula", .Environment = env)
}

# The user's terms, with the strata() and cluster() specials marked.
user_terms <- function(fit) {
  stats::terms(user_formula(fit), specials = c("strata", "cluster"))
}

# The terms without the specials named in `which`.
drop_specials <- function(tt, which) {
  sp <- attr(tt, "specials")
  drop <- unlist(lapply(which, function(s)
    if (!is.null(sp[[s]])) survival::untangle.specials(tt, s)$terms))
  if (!length(drop)) return(tt)
  offsets <- vapply(attr(tt, "offset"), function(i) deparse1(attr(tt, "variables")[[i + 1L]]), "")
  if (length(drop) == length(attr(tt, "term.labels")) || length(offsets)) {
    # `[.terms` would lose the offsets: the terms are formed again
    resp <- if (attr(tt, "response")) stats::formula(tt)[[2L]]
    rhs <- c(attr(tt, "term.labels")[-drop], offsets)
    f <- stats::reformulate(if (length(rhs)) rhs else "1", response = resp, env = environment(tt))
    return(stats::terms(f, specials = names(sp)))
  }
  tt[-drop]
}

# The model's terms: the user's without cluster().
model_terms <- function(fit) drop_specials(user_terms(fit), "cluster")

# Terms of the covariates only: no response, no strata(), no cluster().
covariate_terms <- function(tt) drop_specials(stats::delete.response(tt), c("strata", "cluster"))

# Which columns of the model matrix belong to which term: a named list.
term_assign <- function(fit) {
  tt <- covariate_terms(user_terms(fit))
  a <- fit$assign %||% attr(fit[["x"]], "assign")
  labs <- attr(tt, "term.labels")
  if (is.null(a) || length(a) != length(fit$coefficients)) {
    mf <- stats::model.frame(fit)
    a <- attr(cox_model_matrix(user_terms(fit), mf, fit$contrasts), "assign")
  }
  stats::setNames(lapply(seq_along(labs), function(k) which(a == k)), labs)
}

# Variables a new data frame must hold for `tt`; errors name the first
# missing one, and any level not seen in the fit of the factor terms among
# `labels` whose variables the data hold.
check_newdata <- function(fit, newdata, tt, labels = attr(tt, "term.labels")) {
  if (!is.data.frame(newdata)) arg_stop("newdata", "must be a data frame, not ", class(newdata)[1])
  vars <- all.vars(stats::formula(tt))
  env <- environment(tt)
  miss <- vars[!vars %in% names(newdata) & !vapply(vars, exists, TRUE, envir = env)]
  if (length(miss)) arg_stop("newdata", "lacks the variable '", miss[1], "' of the model")
  check_newdata_classes(fit, newdata, labels)
  for (v in intersect(names(fit$xlevels), labels)) {
    if (!all(all.vars(str2lang(v)) %in% names(newdata))) next
    new <- unique(as.character(eval(str2lang(v), newdata, env)))
    bad <- setdiff(new[!is.na(new)], fit$xlevels[[v]])
    if (length(bad))
      arg_stop("newdata", "has level '", bad[1], "' of '", v, "', not seen in the fit")
  }
}

# New data as the fit's covariates: x (m x p), stratum (factor with the
# fit's strata levels, or NULL when the model has no strata or the data
# lack them), offset, and the response when `response` is TRUE.
newdata_rows <- function(fit, newdata, response = FALSE) {
  tt <- model_terms(fit)
  tx <- covariate_terms(tt)
  check_newdata(fit, newdata, if (response) tt else tx, attr(tt, "term.labels"))
  st <- attr(tt, "specials")$strata
  tnew <- if (response) tt else stats::delete.response(tt)
  have_strata <- FALSE
  if (length(st)) {
    sv <- survival::untangle.specials(tt, "strata")$vars
    have_strata <- all(all.vars(stats::reformulate(sv)) %in% names(newdata))
    if (!have_strata) tnew <- tx
  }
  if (response && length(st) && !have_strata)
    arg_stop("newdata", "lacks the strata variables of the model")
  xlev <- fit$xlevels[intersect(names(fit$xlevels), attr(tnew, "term.labels"))]
  # a column of NA alone is logical: a missing value of the fit's factor or
  # number, not a logical covariate
  for (v in names(newdata)[vapply(newdata, function(v) is.logical(v) && all(is.na(v)), TRUE)])
    newdata[[v]] <- if (v %in% names(fit$xlevels)) factor(newdata[[v]], levels = fit$xlevels[[v]])
                    else as.numeric(newdata[[v]])
  # no rows: no response to evaluate (Surv() of nothing warns)
  if (response && !nrow(newdata)) tnew <- stats::delete.response(tnew)
  tnew <- with_predvars(tnew, fit$predvars)
  mf <- stats::model.frame(tnew, newdata, xlev = if (length(xlev)) xlev, na.action = stats::na.pass)
  x <- cox_model_matrix(if (have_strata) tnew else tx, mf, fit$contrasts)
  attr(x, "assign") <- attr(x, "contrasts") <- NULL
  if (!identical(as.character(colnames(x)), as.character(names(fit$coefficients))))
    arg_stop("newdata", "gives covariates ", paste(colnames(x), collapse = ", "),
             " where the fit has ", paste(names(fit$coefficients), collapse = ", "))
  stratum <- NULL
  if (have_strata) {
    sv <- survival::untangle.specials(tt, "strata")$vars
    s <- if (length(sv) == 1L) mf[[sv]] else survival::strata(mf[sv], shortlabel = TRUE)
    lev <- levels(fit$strata)
    bad <- setdiff(unique(as.character(s)), lev)
    if (length(bad)) arg_stop("newdata", "has stratum '", bad[1], "', not one of the fit")
    stratum <- factor(as.character(s), levels = lev)
  }
  off <- stats::model.offset(mf)
  y <- NULL
  if (response) {
    y <- if (!nrow(newdata)) matrix(0, 0L, 3L) else unclass(stats::model.response(mf))
    if (ncol(y) == 2L) y <- cbind(0, y)
  }
  list(x = x, stratum = stratum, offset = off %||% rep(0, nrow(x)), y = y)
}

# Terms `tt` whose variables are evaluated as in the fit: predvars from the
# fit's frame (frame_predvars()) for the variables it names.
with_predvars <- function(tt, predvars) {
  if (is.null(predvars)) return(tt)
  vars <- as.list(attr(tt, "variables"))[-1L]
  pv <- lapply(vars, function(v) predvars[[deparse1(v)]] %||% v)
  attr(tt, "predvars") <- as.call(c(as.name("list"), pv))
  tt
}

#' Formula, terms, model frame and model matrix of a constant-coefficient fit
#'
#' The user's formula and terms (with `Surv()` as written), the model frame
#' re-evaluated from the call's data, and the model matrix (the fit's own
#' covariate rows, or those of new data).  With these `update()` refits with
#' a changed formula or data.
#'
#' @param x,object,formula a `mirvola_ag` fit of counting-process rows.
#' @param data optional new data frame for `model.matrix()`.
#' @param ... not used (`model.frame()`: not used).
#' @return `formula()`: a formula; `terms()`: a terms object;
#'   `model.frame()`: a data frame; `model.matrix()`: a numeric matrix
#'   without intercept.
#' @examples
#' fit <- ag_fit(Surv(tstart, tstop, status) ~ treat + age, data = survival::cgd, id = id)
#' formula(fit)
#' head(model.matrix(fit))
#' fit2 <- update(fit, . ~ . - age)
#' @name ag_model
NULL

#' @rdname ag_model
#' @export
formula.mirvola_ag <- function(x, ...) user_formula(x)

#' @rdname ag_model
#' @export
terms.mirvola_ag <- function(x, ...) user_terms(x)

#' @rdname ag_model
#' @export
model.frame.mirvola_ag <- function(formula, ...) {
  refuse_tt(formula, "formula", "has no model frame of the data's rows for a fit")
  cl <- formula$call
  if (is.null(cl) || inherits(tryCatch(eval(cl$formula, environment(user_formula(formula))),
                                       error = function(e) NULL), "mirvola_design"))
    mirvola_stop("model.frame needs a fit made from a formula", "argument", argument = "object")
  keep <- c("data", "subset", "na.action", "weights", "offset", "id")
  mf <- cl[c(1L, match(keep, names(cl), 0L))]
  mf$formula <- user_formula(formula)
  mf[[1L]] <- quote(stats::model.frame)
  eval(mf, environment(user_formula(formula)))
}

#' @rdname ag_model
#' @export
model.matrix.mirvola_ag <- function(object, data, ...) {
  if (missing(data) || is.null(data)) {
    if (has_rows(object)) return(fit_rows(object, "model.matrix()")$x)
    mf <- stats::model.frame(object)
  } else {
    return(newdata_rows(object, data)$x)
  }
  cox_model_matrix(user_terms(object), mf, object$contrasts)
}
