# ag_fit() on counting-process rows: the model frame with coxph's specials,
# the rows object, the Newton fit and the variances.

# Specials of survival's formulas that the rows engine does not fit.
refused_specials <- c("frailty", "frailty.gamma", "frailty.gaussian", "frailty.t",
                      "pspline", "ridge")

# The terms of `formula` with the specials marked; refuses the specials the
# engine does not fit, naming them.
rows_terms <- function(formula, data) {
  if (!inherits(formula, "formula") || length(formula) != 3L)
    arg_stop("formula", "must be a formula with a response, Surv(start, stop, event) ~ covariates")
  check_model_terms(formula)
  tt <- terms(formula, specials = c("strata", "cluster", "tt", refused_specials),
              data = if (is.data.frame(data)) data else NULL)
  sp <- attr(tt, "specials")
  used <- refused_specials[!vapply(sp[refused_specials], is.null, logical(1))]
  if (length(used))
    arg_stop("formula", "uses ", paste0(used, "()", collapse = ", "),
             ", which ag_fit does not support")
  tt
}

# The model frame of an ag_fit() call `cl` (evaluated in `env`) and what the
# engine needs from it: a list with rows (mirvola_rows), the user's terms,
# the terms of the covariates, xlevels, contrasts, strata, id, weights,
# offset, the response, the na.action of the frame and whether the
# response is Surv(time, event) (right_censored), the frame's row names
# and its death and cens_strata columns (mean_fit()).  The event column is a
# status unless the call has counts = TRUE (status_events()).  With `timefix`, times
# equal up to rounding are merged (close_times()).  With `columns`, plain
# numeric covariate columns of the frame are given to the rows as a list
# of the columns themselves (frame_matrix()), not copied into a matrix.
rows_frame <- function(formula, cl, env, timefix = TRUE, columns = FALSE) {
  data <- if (!is.null(cl$data)) eval(cl$data, env) else NULL
  if (!is.null(cl$data) && !is.data.frame(data)) arg_stop("data", "must be a data frame")
  user_terms <- rows_terms(formula, data)
  f <- surv_formula(formula)
  fenv <- new.env(parent = environment(f))
  fenv$strata <- survival::strata
  fenv$cluster <- function(x) x
  fenv$tt <- function(x) x
  environment(f) <- fenv
  # plain columns of Surv(start, stop, event) are read from the data as
  # they are; the frame's response is then the row number
  plain <- if (!is.null(data) && is.null(attr(user_terms, "specials")$tt)) surv_plain_columns(formula, data)
  if (!is.null(plain)) fenv$.mirvola_surv <- row_numbers(nrow(data))
  mf <- cl[c(1L, match(c("formula", "data", "id", "cluster", "subset", "na.action", "weights",
                       "death", "cens_strata"), names(cl), 0L))]
  mf$formula <- terms(f, specials = c("strata", "cluster", "tt"), data = data)
  for (a in c("id", "cluster"))
    if (is.character(mf[[a]]) && length(mf[[a]]) == 1L && !is.null(data) && mf[[a]] %in% names(data))
      mf[[a]] <- as.name(mf[[a]])
  mf[[1L]] <- quote(stats::model.frame)
  # na.omit() copies every column of the frame even when no row has a
  # missing value: the frame is built without it first, and again with it
  # when some row has one
  omit <- is.null(mf$na.action) && identical(getOption("na.action"), "na.omit")
  if (omit) {
    mf0 <- mf
    mf$na.action <- quote(stats::na.pass)
  }
  mf <- eval_frame(mf, env, data, c("id", "cluster", "weights", "death", "cens_strata"))
  if (omit && any(vapply(mf, anyNA, logical(1), recursive = TRUE)))
    mf <- eval_frame(mf0, env, data, c("id", "cluster", "weights", "death", "cens_strata"))
  check_rows_left(nrow(mf), length(attr(mf, "na.action")))
  check_frame_columns(mf)
  tt <- terms(mf)
  sp <- attr(tt, "specials")
  resp <- if (!is.null(plain)) plain_response(plain, mf[[1L]], timefix) else {
    r <- response_columns(mf, timefix)
    list(r[, 1L], r[, 2L], r[, 3L])
  }
  row_names <- frame_row_names(mf)
  strata <- NULL
  if (!is.null(sp$strata)) {
    st <- mf[sp$strata]
    strata <- if (length(st) == 1L) factor(st[[1L]]) else interaction(st, drop = TRUE, sep = ", ")
  }
  # id: the subject of each row (its rows must not overlap within a
  # stratum); cluster: the independent units of the robust variance.
  # Either stands for the other when only one is given.
  id <- mf[["(id)"]]
  cluster <- mf[["(cluster)"]]
  if (!is.null(sp$cluster)) {
    if (length(sp$cluster) > 1L) arg_stop("formula", "has more than one cluster() term")
    if (!is.null(cluster)) arg_stop("cluster", "is given twice, as cluster = and as cluster() in the formula")
    cluster <- mf[[sp$cluster]]
  }
  if (is.null(id) && is.null(cluster))
    arg_stop("id", "is missing: give the subject of every row (id = or cluster() in the formula)")
  for (a in c("id", "cluster"))
    if (!is.null(v <- list(id = id, cluster = cluster)[[a]]) && (!is.atomic(v) || is.matrix(v)))
      arg_stop(a, "must be a vector of ", if (a == "id") "subject ids" else "cluster ids")
  own_cluster <- !is.null(id) && !is.null(cluster) &&
    !identical(match(id, unique(id)), match(cluster, unique(cluster)))
  id <- id %||% cluster
  cluster <- if (own_cluster) cluster
  xt <- drop_specials(tt, c("strata", "cluster"))
  xlevels <- stats::.getXlevels(xt, mf)
  na_action <- attr(mf, "na.action")
  event <- resp[[3L]]
  # a 0/1 status is taken as it is without the checks of status_events()
  if (isTRUE(cl$counts) || !zero_one_cpp(event))
    event <- status_events(event, isTRUE(cl$counts), id, row_names)
  offset <- stats::model.offset(mf)
  weights <- stats::model.weights(mf)
  check_weights_left(weights, event)
  if (!is.null(sp$tt)) {
    resp <- do.call(cbind, resp)
    ex <- tt_expand(mf, resp, event, strata, weights, sp$tt, tt_functions(cl$tt, env, length(sp$tt)))
    mf <- ex$mf
    resp <- list(ex$resp[, 1L], ex$resp[, 2L])
    event <- ex$event
    row_names <- frame_row_names(mf)
    pick <- function(v) if (!is.null(v)) v[ex$row]
    strata <- pick(strata)
    id <- pick(id)
    cluster <- pick(cluster)
    offset <- pick(offset)
    weights <- pick(weights)
  }
  X <- if (is.null(sp$tt)) frame_matrix(xt, mf, columns)
  if (is.null(X)) X <- cox_model_matrix(tt, mf)
  if (!is.null(rownames(X))) rownames(X) <- NULL
  contrasts <- attr(X, "contrasts")
  assign <- attr(X, "assign")
  # X keeps its "assign" (the fit's x is the rows' X, not a copy)
  attr(X, "contrasts") <- NULL
  check_covariate_sizes(X)
  rows <- rows_data(resp[[1L]], resp[[2L]], event, X, weights = weights, offset = offset,
                    strata = strata, cluster = cluster %||% id, row_labels = row_names,
                    id = if (own_cluster) id)
  rm(resp)
  list(rows = rows, formula = formula, env = env, timefix = timefix,
       time_unit = surv_time_unit(formula, data, env),
       terms = user_terms, x_terms = xt, xlevels = xlevels,
       contrasts = contrasts, assign = assign, strata = strata, id = id, cluster = cluster,
       weights = weights, offset = offset,
       na.action = na_action, predvars = frame_predvars(tt),
       row_names = row_names,
       row_labels = row_names, death = mf[["(death)"]], cens_strata = mf[["(cens_strata)"]],
       tt = if (!is.null(sp$tt)) attr(tt, "term.labels")[survival::untangle.specials(tt, "tt")$terms],
       right_censored = !is.null(sp$tt) || identical(attr(mf[[1L]], "type"), "right"))
}

# The columns (start, stop, event) of a formula's Surv(start, stop, event)
# when each names a numeric column of `data` without attributes or missing
# values (as doubles: the data's own vectors when they are); NULL
# otherwise.
surv_plain_columns <- function(formula, data) {
  lhs <- formula[[2L]]
  if (!is.call(lhs) || length(lhs) != 4L || !is.null(names(lhs)) ||
      !(identical(lhs[[1L]], as.name("Surv")) || identical(lhs[[1L]], quote(survival::Surv))))
    return(NULL)
  args <- as.list(lhs)[-1L]
  if (!all(vapply(args, is.name, logical(1)))) return(NULL)
  nm <- vapply(args, as.character, "")
  if (!all(nm %in% names(data))) return(NULL)
  cols <- lapply(nm, function(v) .subset2(data, v))
  ok <- vapply(cols, function(v) (is.double(v) || is.integer(v)) && is.null(attributes(v)) && !anyNA(v),
               logical(1))
  if (!all(ok)) return(NULL)
  lapply(cols, as.double)
}

# A function of any arguments (left unevaluated) returning 1..n.
row_numbers <- function(n) {
  force(n)
  function(...) seq_len(n)
}

# The response of a frame built on surv_plain_columns() `cols`, whose
# response column `at` holds the rows kept (in order): list(start, stop,
# event), the columns themselves when every row is kept; with `timefix`,
# times equal up to rounding are merged as close_times() merges them.
plain_response <- function(cols, at, timefix) {
  if (length(at) != length(cols[[1L]]) || is.unsorted(at, strictly = TRUE))
    cols <- lapply(cols, function(v) v[at])
  if (!timefix) return(cols)
  r <- close_times_cols_cpp(cols[[1L]], cols[[2L]], cols[[3L]], sqrt(.Machine$double.eps))
  if (r$status == 2L)
    arg_stop("timefix", "would merge the start and stop times of a row that differ only ",
             "by rounding; use timefix = FALSE or correct the times")
  list(r$start, r$stop, cols[[3L]])
}

# The row names of a frame: 1..n as a compact sequence when they are the
# automatic ones (attr() would expand them into a vector).
frame_row_names <- function(mf) {
  rn <- .row_names_info(mf, 0L)
  if (is.integer(rn) && length(rn) == 2L && is.na(rn[1L])) seq_len(abs(rn[2L])) else attr(mf, "row.names")
}

# The functions of the tt() terms: `expr` (the call's tt =, evaluated in
# `env`) a function, used for every term, or a list of `k` functions.
tt_functions <- function(expr, env, k) {
  if (is.null(expr))
    stop_classed(arg_stop("formula", "has tt() terms, whose time transform is given to ag_fit() ",
                          "as tt = function(x, t, ...)"), "mirvola_formula_error", argument = "formula")
  fun <- eval(expr, env)
  if (is.function(fun)) fun <- rep(list(fun), k)
  if (!is.list(fun) || length(fun) != k || !all(vapply(fun, is.function, logical(1))))
    stop_classed(arg_stop("tt", "must be a function or a list of ", k, " functions (one per tt() term)"),
                 "mirvola_formula_error", argument = "tt")
  fun
}

# The frame of a model with tt() terms expanded as coxph expands it: each
# row is split at the event times of its stratum inside (start, stop], a
# piece ending at each event time at which the row is at risk (pieces past
# the last event time enter no risk set and are left out), and the column
# of each tt() term (frame column `cols[j]`) is replaced by
# funs[[j]](x, t, riskset, weights) of the pieces, t the event time at
# the piece's end and riskset its index among the event times.  Returns
# list(mf (with the terms attribute), resp, event, row: the row of each
# piece).
tt_expand <- function(mf, resp, event, strata, weights, cols, funs) {
  n <- nrow(resp)
  s <- if (is.null(strata)) rep(1L, n) else as.integer(strata)
  parts <- lapply(split(seq_len(n), s), function(i) {
    times <- sort(unique(resp[i, 2L][event[i] > 0]))
    lo <- findInterval(resp[i, 1L], times) + 1L
    len <- pmax(findInterval(resp[i, 2L], times) - lo + 1L, 0L)
    k <- sequence(len, from = lo)
    first <- sequence(len) == 1L
    row <- rep(i, len)
    list(row = row, time = times[k], start = ifelse(first, resp[row, 1L], times[pmax(k - 1L, 1L)]),
         key = paste(s[row], k))
  })
  get <- function(f) unlist(lapply(parts, `[[`, f), use.names = FALSE)
  row <- get("row")
  time <- get("time")
  if (!length(row)) arg_stop("formula", "the data have no events")
  riskset <- match(get("key"), unique(get("key")))
  last <- time == resp[row, 2L]
  out <- mf[row, , drop = FALSE]
  attr(out, "terms") <- attr(mf, "terms")
  for (j in seq_along(cols)) {
    v <- funs[[j]](mf[[cols[j]]][row], time, riskset, weights[row])
    if (NROW(v) != length(row) || !is.numeric(v) && !is.logical(v))
      stop_classed(arg_stop("tt", "must return one number per row of the expanded data (", length(row),
                            "), not ", class(v)[1], " of length ", NROW(v)),
                   "mirvola_formula_error", argument = "tt")
    out[[cols[j]]] <- v
  }
  list(mf = out, resp = cbind(get("start"), time, ifelse(last, resp[row, 3L], 0)),
       event = ifelse(last, event[row], 0), row = row)
}

# The covariate matrix of the terms `xt` of the frame `mf`, without row
# names: the columns themselves when every term is a plain numeric variable
# of the frame (no factors, interactions or matrix terms; what
# model.matrix() would give, less the intercept column and the row names);
# NULL otherwise.  With `columns`, those columns as a named list (the
# frame's own vectors, integer or double), with the "assign" attribute.
frame_matrix <- function(xt, mf, columns = FALSE) {
  lab <- attr(xt, "term.labels")
  plain <- length(lab) > 0L && identical(attr(xt, "intercept"), 1L) && all(attr(xt, "order") == 1L) &&
    all(lab %in% names(mf)) &&
    all(vapply(lab, function(v) {
      x <- .subset2(mf, v)
      (is.double(x) || is.integer(x)) && is.null(attributes(x))
    }, logical(1)))
  if (!plain) return(NULL)
  if (columns)
    return(structure(lapply(stats::setNames(lab, lab), function(v) .subset2(mf, v)), assign = seq_along(lab)))
  X <- unlist(lapply(lab, function(v) .subset2(mf, v)), use.names = FALSE)
  if (!is.double(X)) storage.mode(X) <- "double"
  dim(X) <- c(nrow(mf), length(lab))
  dimnames(X) <- list(NULL, lab)
  attr(X, "assign") <- seq_along(lab)
  X
}

# The frame's variables evaluated for new data as in the fit (safe
# prediction: poly(), scale(), ns() keep the fit's coefficients, centres
# and knots): a list of the predvars calls named by the variables.
frame_predvars <- function(tt) {
  pv <- attr(tt, "predvars")
  if (is.null(pv)) return(NULL)
  vars <- as.list(attr(tt, "variables"))[-1L]
  stats::setNames(as.list(pv)[-1L], vapply(vars, deparse1, ""))
}

# coxph's means: column means, 0 for columns taking only -1, 0 and 1;
# weighted by the case weights when given (coxph weighs them for a
# right-censored response and not for counting-process rows: pass the
# weights in the first case only).
cox_means <- function(X, weights = NULL) {
  if (is.list(X)) {
    info <- columns_info_cpp(X, length(X[[1L]]))
    m <- if (is.null(weights)) stats::setNames(info$means, names(X))
         else vapply(X, function(v) sum(v * weights), 0) / sum(weights)
    m[info$unit] <- 0
    return(m)
  }
  m <- if (is.null(weights)) colMeans(X) else colSums(X * weights) / sum(weights)
  if (!is.double(X)) storage.mode(X) <- "double"
  binary <- unit_integer_columns_cpp(X)
  m[binary] <- 0
  m
}

# The fit of a rows frame: Newton, baseline, residuals, variances, and the
# warnings raised from the iteration's status fields; aliased coefficients
# (kept at their start in the engine's sums) are NA in the fit.
ag_fit_rows <- function(fr, cl, ties, control, init, se) {
  rows <- fr$rows
  p <- rows_p(rows)
  if (p < 1L) return(ag_fit_null(fr, cl, ties, control, se))
  if (!any(rows$event > 0)) arg_stop("formula", "the data have no events")
  if (control$s0shift != 0) arg_stop("control", "s0shift applies to fits of dense designs only")
  if (ties == "efron") check_efron_ties(rows)
  if (!is.null(init)) check_numeric(init, "init", p)
  # the iteration, the hazard and the residuals on one table of the rows;
  # the frame's temporaries are released first (release_large())
  release_large(length(rows$stop))
  r <- rows_ag_fit_cpp(rows, if (is.null(init)) numeric(p) else as.double(init), ties == "efron",
                       control$maxit, control$tol, rows$cluster, length(rows$cluster_labels),
                       rows_threads())
  f <- newton_named(r$fit, rows_x_names(rows))
  beta <- f$coefficients
  nm <- names(beta)
  hz <- hazard_table(r$hazard, rows, beta, ties)
  sw <- rows_sandwich_cpp(f$var_model, r$residuals, r$event_part, f$score)
  rm(r)
  name2 <- function(m) aliased_na(`dimnames<-`(m, list(nm, nm)), f$aliased)
  V <- list(linwei = name2(sw$linwei), model = name2(f$var_model), eventpart = name2(sw$eventpart))
  newton_warnings(f, "ag_fit", control)
  means <- cox_means(rows$X, if (isTRUE(fr$right_censored)) fr$weights)
  off <- fr$offset
  lp <- rows_lp(rows, beta) - sum(beta * means)
  if (!is.null(off)) lp <- lp + off - mean(off)
  y <- structure(cbind(start = rows$start, stop = rows$stop, status = rows$event),
                 type = "counting", class = "Surv")
  fit <- list(coefficients = aliased_na(beta, f$aliased), var = V[[se]], var_linwei = V$linwei, var_model = V$model,
              var_eventpart = V$eventpart, se_type = se,
              loglik = c(null = f$loglik[1L], fit = f$loglik[2L]), score = f$score,
              iterations = f$iterations, halvings = f$halvings, converged = f$converged,
              infinite = f$infinite, aliased = f$aliased, n = length(rows$stop), n_events = rows_n_events(rows),
              n_subjects = if (is.null(fr$cluster)) length(rows$cluster_labels) else length(unique(fr$id)),
              n_clusters = length(rows$cluster_labels),
              n_dropped = length(fr$na.action),
              ties = ties, means = means, linear.predictors = lp,
              cumbase = data.frame(strata = hz$stratum, time = hz$time, hazard = hz$hazard,
                                   cumhaz = hz$cumhaz),
              y = y, strata = fr$strata,
              weights = fr$weights, offset = off, id = fr$id, cluster = fr$cluster, terms = fr$terms,
              formula = fr$formula, call = cl, xlevels = fr$xlevels, predvars = fr$predvars,
              contrasts = fr$contrasts, assign = fr$assign, na.action = fr$na.action,
              row_names = fr$row_names, control = control, timefix = fr$timefix, frame_env = fr$env,
              surv_type = if (isTRUE(fr$right_censored)) "right" else "counting")
  class(fit) <- "mirvola_ag"
  fit
}

# Post-fit tools that need covariates fixed over time refuse a fit with
# tt() terms (their values change with the time of each risk set); `arg`
# is the argument at fault, `why` the sentence saying what is refused.
refuse_tt <- function(fit, arg, why) {
  if (length(fit$tt))
    stop_classed(arg_stop(arg, why, " with tt() terms (", paste(fit$tt, collapse = ", "),
                          "): their values change with the time of each risk set"),
                 "mirvola_tt_error", argument = arg)
}
