# Fits over data in chunks (R/chunks.R): the main session runs the Newton
# iteration on sums that the workers form over the subjects of their chunks
# and that add up over the chunks.

# --- Dense designs (visit tables) ------------------------------------------
#
# The chunks' designs share the grid (the age periods), so that per grid
# time
#   S0 = Y w,  S1 = Y (w o X),  S2 = Y (w o X (x) X)   (T, T x p, T x p^2)
# add up over the chunks; the step of the dense routine (getAG1coh) is
# taken from the totals, with A = sum_t r(t) S2(t) = X' diag(w o Y'r) X.

# What the fit needs once of a chunk's design: subject count, mean and
# centred cross-products of the covariates (merged over chunks for the
# starting values and the checks), events per grid time, the covariate
# total at the events, the at-risk totals (S0 at beta = 0) and the ids.
dense_chunk_setup <- function(des, args) {
  X <- des$Xsub
  m <- colMeans(X)
  Xc <- sweep(X, 2L, m)
  ev <- dense_events_cpp(X, des$dNsub)
  list(n = nrow(X), mean = m, cross = crossprod(Xc), dN = ev$dN, Xobs = ev$Xobs, Ysum = rowSums(des$Y),
       n_subjects = length(unique(des$ids)),
       times = des$times, names = colnames(X), terms = des$terms)
}

dense_chunk_ids <- function(des) des$ids

# Risk-set sums of a chunk's design at beta (they add up over the chunks).
dense_chunk_sums <- function(des, beta) dense_sums_cpp(des$X, des$Y, beta)

# Cross-products of a chunk's score residuals at the fit (Lin-Wei, with
# compensator) and of their event parts, from the totals S0, S1.
dense_chunk_resid <- function(des, args) {
  r <- dense_residuals_cpp(des$X, des$Xsub, des$Y, des$dNsub, args$beta, args$S0, args$S1,
                           args$dN, args$s0shift, cross = TRUE)
  list(LL = r$linwei, RR = r$event)
}

# Pooled n, mean and centred cross-products (Chan's update) of the chunks.
pool_moments <- function(parts) {
  n <- 0
  m <- 0
  C <- 0
  for (z in parts) {
    if (!z$n) next
    d <- z$mean - m
    tot <- n + z$n
    C <- C + z$cross + tcrossprod(d) * (n * z$n / tot)
    m <- m + d * z$n / tot
    n <- tot
  }
  list(n = n, mean = m, cross = C)
}

# Covariates must vary and not be collinear (with the intercept): the
# pooled centred cross-products C (p x p) must have full rank, judged by the
# iteration's identification rule (info_solve_cpp: pivoted Cholesky of the
# equilibrated C, pivots below eps^0.75 aliased), the same for data in
# memory (check_covariates()) and in chunks.  For the fits that cannot
# leave a coefficient out (dense designs, local fits); `arg` is named.
check_pooled_covariates <- function(C, nm, arg = "formula") {
  flat <- diag(C) <= 0
  if (any(flat)) stop_classed(arg_stop(arg, "covariate ", paste0("'", nm[flat], "'", collapse = ", "),
                                       " does not vary between subjects"),
                              "mirvola_covariate_error", argument = arg, covariate = nm[flat])
  al <- info_solve_cpp(C, numeric(ncol(C)))$aliased
  if (any(al))
    stop_classed(arg_stop(arg, "covariates are collinear: ", paste0("'", nm[al], "'", collapse = ", "),
                          " is a linear combination of the others (with the intercept)"),
                 "mirvola_covariate_error", argument = arg, covariate = nm[al])
}

# ag_fit() of a dense design in chunks; the same iteration, estimates,
# variances, baseline and log likelihoods as the in-memory fit.
chunk_dense_fit <- function(job, control, init, se, call) {
  p_step <- progressr::progressor(steps = control$maxit + 2L)
  st <- chunk_round(job, dense_chunk_setup, add = FALSE, what = "design")
  chunk_check_subjects(job, vapply(st, `[[`, numeric(1), "n_subjects"), dense_chunk_ids)
  mo <- pool_moments(st)
  nm <- st[[1]]$names
  p <- length(nm)
  total <- function(f) Reduce(`+`, lapply(st, `[[`, f))
  # periods without anyone at risk or without events over all the chunks
  # are left out, as visit_design() leaves them out of a whole cohort
  keep <- total("Ysum") > 0 & total("dN") > 0
  if (!all(keep) && any(keep))
    message("ag_fit: left out ", sum(!keep), " grid time(s) without anyone at risk or without events")
  dN <- total("dN")[keep]
  Xobs <- total("Xobs")
  if (mo$n < 2) arg_stop("formula", "the data must have at least two subjects")
  if (p < 1L) arg_stop("formula", "the model needs at least one covariate")
  if (sum(dN) <= 0) arg_stop("formula", "the data have no events")
  check_pooled_covariates(mo$cross, nm)
  beta <- if (is.null(init)) 0.01 / sqrt(diag(mo$cross) / (mo$n - 1)) else {
    check_numeric(init, "init", p)
    if (any(init == 0)) arg_stop("init", "must not have zeros: the convergence measure is relative ",
                                 "to the previous coefficients")
    as.numeric(init)
  }
  sums_at <- function(b, what) {
    S <- chunk_round(job, dense_chunk_sums, b, what = what)
    list(S0 = S$S0[keep], S1 = S$S1[keep, , drop = FALSE], S2 = S$S2[keep, , drop = FALSE])
  }

  # the iteration of the dense routine (compiled step): steps until the
  # mean relative change is at most tol, the estimate the mean of the last
  # two iterates
  step_at <- function(b, what) {
    S <- sums_at(b, what)
    c(dense_step_cpp(S$S0, S$S1, S$S2, b, dN, Xobs, control$s0shift), S)
  }
  m <- 0L
  change <- 1000
  while (m < control$maxit && change > control$tol) {
    old <- beta
    st_m <- step_at(old, sprintf("Newton step %d", m + 1L))
    beta <- st_m$beta
    change <- st_m$change
    m <- m + 1L
    p_step(message = sprintf("Newton step %d: change %.3g", m, change))
  }
  beta <- (beta + old) / 2
  if (any(!is.finite(beta)))
    mirvola_stop(paste0("ag_fit: the fit gave non-finite coefficients; try other starting values (init) ",
                        "or a positive s0shift"), "numeric")
  converged <- change <= control$tol
  if (!converged) warn_not_converged("ag_fit", control$maxit)
  at <- step_at(beta, "at the estimate")
  full <- function(v, fill) {
    out <- matrix(fill, length(keep), NCOL(v))
    out[keep, ] <- v
    if (is.null(dim(v))) drop(out) else out
  }
  # the left-out times carry no events: a zero hazard, no compensator
  rr <- chunk_round(job, dense_chunk_resid,
                    list(beta = beta, S0 = full(at$S0, 1), S1 = full(at$S1, 0),
                         s0shift = control$s0shift, dN = full(dN, 0)),
                    what = "residuals")
  p_step(message = "variances")
  K <- mo$n
  name2 <- function(m) `dimnames<-`(m, list(nm, nm))
  V <- lapply(sandwich_cpp(-at$P, rr$LL, rr$RR, at$U, K), name2)
  den <- at$S0 + control$s0shift
  Ysum <- total("Ysum")[keep]
  fit <- list(coefficients = stats::setNames(beta, nm),
              var = V[[se]], var_linwei = V$linwei, var_model = V$model,
              var_eventpart = V$eventpart, se_type = se,
              cumbase = data.frame(time = st[[1]]$times[keep], cumhaz = cumsum(dN / den)),
              score = stats::setNames(at$U, nm), score_residuals = NULL,
              loglik = c(null = dense_loglik_cpp(Xobs, numeric(p), dN, Ysum, control$s0shift),
                         fit = dense_loglik_cpp(Xobs, beta, dN, at$S0, control$s0shift)),
              iterations = m, converged = converged, infinite = stats::setNames(logical(p), nm),
              n_subjects = K, n_events = sum(dN), n_dropped = 0L,
              terms = st[[1]]$terms, xlevels = NULL, control = control, call = call,
              n_chunks = length(job$src$items))
  class(fit) <- "mirvola_ag"
  fit
}

# --- Counting-process rows -------------------------------------------------
#
# Each worker keeps the rows engine's object of its chunks (R/rows.R), built
# on the time axis of all the chunks (their event times per stratum) and
# the centre of all the covariates, so that its per-event-time sums
# (rows_event_sums) add up to those of the whole data.  A Newton step ships
# beta out and the T x (p^2 + 2p + 3) sums back; the baseline and the
# residuals' cross-products come from one more round each.

# The model frame of one chunk (rows_frame() of ag_fit(), with its
# specials, weights and missing values), its character and factor columns
# coded with the levels over all chunks; kept in an environment so that
# the later rounds can replace it by the rows on the common axis.
chunk_rows_frame <- function(df, setup) {
  df <- with_levels(df, setup$levels)
  cols <- c("id", "cluster", "weights", "death", "cens_strata")
  for (a in cols)
    if (!is.null(setup[[a]]) && !setup[[a]] %in% names(df))
      arg_stop(a, "'", setup[[a]], "' is not a column of the chunk")
  named <- lapply(Filter(Negate(is.null), setup[cols]), as.name)
  cl <- as.call(c(list(quote(ag_fit), formula = setup$formula, data = df), named,
                  if (isTRUE(setup$counts)) list(counts = TRUE)))
  env <- new.env(parent = emptyenv())
  env$fr <- rows_frame(setup$formula, cl, baseenv(), !isFALSE(setup$timefix))
  env
}

# What the main session needs of a chunk before the fit: its subjects, its
# event times per stratum, its strata (in the order of their levels, a
# subsequence of the order over all chunks), the moments of the covariates
# (for the common centre and the checks), the terms, and which of strata,
# weights and offset the frame has.
chunk_rows_setup <- function(env, args) {
  fr <- env$fr
  r <- fr$rows
  X <- r$X
  m <- colMeans(X)
  # the covariates' terms come back in the environment of the formula's
  # (the packages'): their own encloses the chunk's model frame, which
  # would travel with them
  x_terms <- fr$x_terms
  environment(x_terms) <- environment(fr$terms)
  list(n_subjects = length(unique(fr$id)), n_clusters = length(unique(fr$cluster)), times = rows_event_times(r), strata = r$stratum_labels,
       n = nrow(X), mean = m, cross = crossprod(sweep(X, 2L, m)),
       binary = colSums(X != 0 & X != 1) == 0, n_dropped = length(fr$na.action),
       n_events = rows_n_events(r), names = colnames(X), terms = fr$terms, x_terms = x_terms,
       xlevels = fr$xlevels,
       contrasts = fr$contrasts,
       has = c(strata = !is.null(fr$strata), weights = !is.null(fr$weights),
               offset = !is.null(fr$offset), cluster = !is.null(fr$cluster)))
}

# Builds the chunk's rows object on the common time axis and centre, and
# drops the frame it came from.
chunk_rows_build <- function(env, args) {
  r <- env$fr$rows
  st <- if (is.null(env$fr$strata)) NULL else factor(r$stratum_labels[rows_stratum(r)], levels = args$strata)
  env$rows <- rows_data(r$start, r$stop, r$event, r$X, weights = r$weights, offset = r$offset,
                        strata = st, cluster = env$fr$cluster %||% env$fr$id, center = args$center,
                        event_times = args$event_times, id = if (!is.null(env$fr$cluster)) env$fr$id)
  rm("fr", envir = env)
  list(n = 1)
}

rows_chunk_ids <- function(env) env$fr$id

rows_chunk_clusters <- function(env) env$fr$cluster

chunk_rows_sums <- function(env, args) rows_event_sums(env$rows, args$beta, args$ties)

# Cross-products of the chunk's clusters' score residuals and of their
# event parts, and the event parts' total, from the hazard of all chunks.
chunk_rows_resid <- function(env, args) {
  rows_residual_parts(env$rows, args$beta, args$ties, hazard = args$hazard, cross = TRUE)
}

# Strata in one order from the chunks' orders (each a subsequence of the
# order of the whole data): a label not seen yet goes after the label
# before it in its chunk.
merge_orders <- function(orders) {
  out <- character()
  for (o in orders) {
    prev <- 0L
    for (s in o) {
      at <- match(s, out)
      if (is.na(at)) {
        out <- append(out, s, after = prev)
        at <- prev + 1L
      }
      prev <- at
    }
  }
  out
}

# The model frames of a fit of counting-process rows in chunks, made on
# the workers: the chunks read, their columns checked, their character and
# factor columns coded with the levels over all chunks, whole subjects
# checked, and the time axis of all chunks (event times per stratum, strata
# in one order).  `fit` names the fitting function in messages.  Returns
# list(job (with the frames as the chunks' prepared objects), st (per chunk
# chunk_rows_setup()), K (subjects), strata, event_times, names, moments).
chunk_rows_frames <- function(job, formula, cl) {
  if (!inherits(formula, "formula") || length(formula) != 3L)
    arg_stop("formula", "must be a formula with a response, Surv(start, stop, event) ~ covariates")
  if (!is.null(cl$subset)) arg_stop("subset", "is not used with data in chunks")
  if (!is.null(attr(stats::terms(formula, specials = "tt"), "specials")$tt))
    stop_classed(arg_stop("formula", "has tt() terms, which are not fitted on data in chunks ",
                          "(their rows are split at the event times of all the chunks)"),
                 "mirvola_formula_error", argument = "formula")
  id <- if (is.null(cl$id)) NULL else chunk_id(cl$id, "id")
  weights <- if (is.null(cl$weights)) NULL else chunk_id(cl$weights, "weights")
  cluster <- if (is.null(cl$cluster)) NULL else chunk_id(cl$cluster, "cluster")
  death <- if (is.null(cl$death)) NULL else chunk_id(cl$death, "death")
  cens_strata <- if (is.null(cl$cens_strata)) NULL else chunk_id(cl$cens_strata, "cens_strata")
  if (is.null(id)) arg_stop("id", "is missing: name the subject column of the chunks")
  # the formula travels to the workers: its variables come from the
  # chunks, its functions from the packages (not the caller's objects)
  environment(formula) <- asNamespace("stats")
  src <- job$src
  vars <- c(setdiff(all.vars(formula), c(id, cluster)), cens_strata)
  d <- chunk_round(job, chunk_describe_kept,
                   list(vars = vars, complete = c(vars, id, cluster, weights, death)),
                   add = FALSE, ship = TRUE, what = "reading")
  sigs <- lapply(d, `[[`, "signature")
  check_model_columns(sigs, c(all.vars(formula), id, cluster, weights), src)
  sig <- check_signatures(sigs, src$labels, if (src$kind == "files") src$items)
  job$setup <- list(formula = formula, id = id, cluster = cluster, weights = weights,
                    death = death, cens_strata = cens_strata, timefix = !isFALSE(cl$timefix),
                    levels = chunk_levels(d, sig),
                    counts = isTRUE(cl$counts))
  job$prepare <- chunk_rows_frame
  st <- chunk_round(job, chunk_rows_setup, add = FALSE, what = "model frames")
  K <- chunk_check_subjects(job, vapply(st, `[[`, numeric(1), "n_subjects"), rows_chunk_ids)
  # clusters other than the subjects: each in one chunk too, for the
  # robust variance adds up the chunks' clusters
  nc <- vapply(st, `[[`, numeric(1), "n_clusters")
  n_clusters <- if (any(nc > 0)) chunk_check_subjects(job, nc, rows_chunk_clusters, "cluster") else K
  strata <- merge_orders(lapply(st, `[[`, "strata"))
  times <- unique(do.call(rbind, lapply(st, function(z)
    data.frame(stratum = as.character(z$times$stratum), time = z$times$time))))
  times <- times[order(match(times$stratum, strata), times$time), ]
  event_times <- data.frame(stratum = factor(times$stratum, levels = strata), time = times$time)
  nm <- st[[1]]$names
  if (!length(nm)) arg_stop("formula", "the model needs at least one covariate")
  if (!nrow(event_times)) arg_stop("formula", "the data have no events")
  mo <- pool_moments(st)
  list(job = job, st = st, K = K, n_clusters = n_clusters, strata = strata, event_times = event_times, names = nm,
       moments = mo, formula = formula)
}

# ag_fit() of counting-process rows in chunks (see ag_fit()); `cl` is the
# call, whose `id` and `weights` name columns of the chunks.
chunk_rows_fit <- function(src, formula, cl, ties, control, init, se) {
  job <- chunk_job(src)
  on.exit(chunk_cleanup(job), add = TRUE)
  if (control$s0shift != 0) arg_stop("control", "s0shift applies to fits of dense designs only")
  fr <- chunk_rows_frames(job, formula, cl)
  job <- fr$job
  st <- fr$st
  K <- fr$K
  strata <- fr$strata
  event_times <- fr$event_times
  nm <- fr$names
  mo <- fr$moments
  formula <- fr$formula
  center <- mo$mean
  job <- chunk_step(job, chunk_rows_build, list(strata = strata, center = center, event_times = event_times),
                    what = "rows")

  last <- NULL
  step <- 0L
  p_step <- progressr::progressor(steps = control$maxit + 2L)
  sums <- function(b) {
    step <<- step + 1L
    last <<- list(beta = b, sums = chunk_round(job, chunk_rows_sums, list(beta = b, ties = ties),
                                               what = sprintf("Newton evaluation %d", step)))
    p_step(message = sprintf("Newton evaluation %d", step))
    if (ties == "efron" && step == 1L) check_efron_counts(last$sums$n_tied, event_times$time)
    last$sums
  }
  beta0 <- if (is.null(init)) numeric(length(nm)) else {
    check_numeric(init, "init", length(nm))
    as.double(init)
  }
  fit <- newton_over_sums(sums, beta0, ties, control, nm)
  beta <- fit$coefficients
  if (!identical(unname(beta), unname(last$beta))) sums(unname(beta))
  axis <- list(center = center, stratum_labels = strata, times = event_times$time,
               time_stratum = as.integer(event_times$stratum),
               time_rows = c(0L, cumsum(tabulate(as.integer(event_times$stratum), length(strata)))),
               X = matrix(0, 0, length(nm), dimnames = list(NULL, nm)))
  hz <- hazard_table(sums_hazard_cpp(last$sums, ties == "efron"), axis, unname(beta), ties)
  rr <- chunk_round(job, chunk_rows_resid, list(beta = unname(beta), ties = ties, hazard = hz),
                    what = "residuals")
  name2 <- function(m) aliased_na(`dimnames<-`(m, list(nm, nm)), fit$aliased)
  V <- lapply(sandwich_cpp(fit$var_model, rr$RR, rr$EE, fit$score, fr$n_clusters), name2)
  newton_warnings(fit, "ag_fit", control)
  binary <- Reduce(`&`, lapply(st, `[[`, "binary"))
  out <- list(coefficients = aliased_na(beta, fit$aliased), var = V[[se]], var_linwei = V$linwei, var_model = V$model,
              var_eventpart = V$eventpart, se_type = se,
              loglik = c(null = fit$loglik[1L], fit = fit$loglik[2L]), score = fit$score,
              iterations = fit$iterations, halvings = fit$halvings, converged = fit$converged,
              infinite = fit$infinite, aliased = fit$aliased, n = mo$n,
              n_events = sum(vapply(st, `[[`, numeric(1), "n_events")), n_subjects = K,
              n_clusters = fr$n_clusters,
              n_dropped = sum(vapply(st, `[[`, numeric(1), "n_dropped")), ties = ties,
              means = stats::setNames(ifelse(binary, 0, center), nm),
              cumbase = data.frame(strata = hz$stratum, time = hz$time, hazard = hz$hazard,
                                   cumhaz = hz$cumhaz),
              terms = st[[1]]$terms, formula = formula, call = cl, xlevels = st[[1]]$xlevels,
              contrasts = st[[1]]$contrasts, control = control,
              n_chunks = length(src$items))
  class(out) <- "mirvola_ag"
  out
}
