# mcf() on data in chunks (R/chunks.R).  Each worker keeps the rows of its
# chunks' subjects (the response, subject codes and group codes over all
# chunks); the main session adds up what they return:
#   1. per group, the event times (the groups' time axes), the subjects and
#      the events;
#   2. the first-sweep sums of each group's curve on its axis (at risk,
#      events, squared event counts; mcf_curve_sums_cpp);
#   3. given their totals, the second-sweep sums (mcf_curve_cross_cpp),
#      from which mcf_curve_finish_cpp forms the curves and their
#      Lawless-Nadeau variances;
#   4. with two groups or more, the rows at risk and the events per group
#      on the axis of all event times (mcf_group_counts_cpp), then the
#      subjects' residual cross-products of both tests (mcf_group_resid_cpp).

# What a worker reports of a chunk before the fit: chunk_describe() of the
# grouping columns, and the values of the numeric ones (their levels over
# all chunks are the sorted values, as as.factor() makes them).
chunk_mcf_describe <- function(df, args) {
  d <- chunk_describe(df, args$rhs, args$complete)
  keep <- stats::complete.cases(df[intersect(args$complete, names(df))])
  for (v in intersect(args$rhs, names(df))) {
    x <- df[[v]]
    if (is.numeric(x) && !is.factor(x)) d$levels[[v]] <- sort(unique(x[keep & !is.na(x)]))
  }
  d
}

# The chunk's rows (mcf_rows() of its model frame), with the grouping
# columns coded with the levels over all chunks and their combination on
# all the combinations of those levels.
chunk_mcf_frame <- function(df, setup) {
  df <- with_levels(df, setup$levels)
  if (!setup$id %in% names(df)) arg_stop("id", "'", setup$id, "' is not a column of the chunk")
  mf <- as.call(list(quote(stats::model.frame), formula = surv_formula(setup$formula), data = df,
                     id = as.name(setup$id)))
  mf <- eval_frame(mf, baseenv(), df, "id")
  r <- mcf_rows(mf, setup$counts, setup$timefix)
  env <- new.env(parent = emptyenv())
  env$y <- r$y
  env$sub <- r$sub
  env$ids <- r$ids
  env$n_dropped <- length(r$na)
  env$group <- if (length(r$rhs)) interaction(r$rhs, drop = FALSE, sep = ", ", lex.order = TRUE)
               else factor(rep("all", nrow(r$y)))
  env$time_unit <- surv_time_unit(setup$formula, df, baseenv())
  env
}

# The chunk's subjects, the combinations of groups it uses (indices and
# labels) and, per group used, its event times.
chunk_mcf_setup <- function(env, args) {
  g <- as.integer(env$group)
  used <- which(tabulate(g, nlevels(env$group)) > 0)
  ev <- env$y[, 3] > 0
  list(n_subjects = length(env$ids), used = used, labels = levels(env$group)[used],
       times = lapply(used, function(k) sort(unique(env$y[ev & g == k, 2]))),
       n_dropped = env$n_dropped, time_unit = env$time_unit)
}

# Group codes 1..G over all chunks (args$used: the indices of the
# combinations used), and each group's rows on the group's time axis
# (args$axes).
chunk_mcf_build <- function(env, args) {
  env$group <- match(as.integer(env$group), args$used)
  by_group <- split(seq_along(env$group), factor(env$group, levels = seq_along(args$used)))
  env$curve <- lapply(seq_along(args$used), function(k) {
    i <- by_group[[k]]
    if (!length(i) || !length(args$axes[[k]])) return(NULL)
    y <- env$y[i, , drop = FALSE]
    rows_data(y[, 1], y[, 2], y[, 3], matrix(y[, 3]), cluster = env$sub[i], center = 0,
              event_times = data.frame(stratum = "1", time = args$axes[[k]]))
  })
  list(n = 1)
}

# The chunk's slice of the groups' axes laid end to end (args$at: the
# first position of each group, args$len: the total length), filled by
# `f(rows, k)` for each group the chunk has rows of.
chunk_mcf_fill <- function(env, args, fields, f) {
  out <- stats::setNames(lapply(fields, function(x) numeric(args$len)), fields)
  for (k in seq_along(env$curve)) {
    rows <- env$curve[[k]]
    if (is.null(rows)) next
    r <- f(rows, k)
    at <- args$at[k] + seq_along(r[[1]]) - 1L
    for (x in fields) out[[x]][at] <- r[[x]]
  }
  out
}

chunk_mcf_sums <- function(env, args) {
  G <- length(env$curve)
  s <- chunk_mcf_fill(env, args, c("Y", "dN", "E2"), function(rows, k) mcf_curve_sums_cpp(rows))
  first <- !duplicated((env$sub - 1) * G + env$group)
  c(s, list(subjects = tabulate(env$group[first], G),
            events = vapply(split(env$y[, 3], factor(env$group, levels = seq_len(G))), sum, numeric(1),
                            USE.NAMES = FALSE)))
}

chunk_mcf_cross <- function(env, args) {
  chunk_mcf_fill(env, args, c("C", "EC"), function(rows, k) {
    at <- args$at[k] + seq_along(rows$times) - 1L
    mcf_curve_cross_cpp(rows, args$Y[at], args$dN[at])
  })
}

chunk_mcf_counts <- function(env, args) {
  mcf_group_counts_cpp(env$y[, 1], env$y[, 2], env$y[, 3], env$group, args$G, args$times)
}

chunk_mcf_resid <- function(env, args) {
  mcf_group_resid_cpp(env$y[, 1], env$y[, 2], env$y[, 3], match(env$group, args$active, nomatch = 0L),
                      length(args$active), env$sub, max(env$sub), args$times, args$Y, args$dN)
}

chunk_mcf_ids <- function(env) env$ids

# mcf() of data in chunks; `cl` is the call, whose `id` names the subject
# column of the chunks.  The same curves, tables and tests as mcf() of the
# chunks bound together.
chunk_mcf <- function(src, formula, cl, counts, timefix, conf.int, conf.type) {
  for (a in c("subset", "na.action", "death"))
    if (!is.null(cl[[a]])) arg_stop(a, "is not used with data in chunks")
  check_model_terms(formula)
  id <- chunk_id(cl$id, "id")
  rhs <- attr(stats::terms(formula), "term.labels")
  plain <- vapply(rhs, function(t) is.name(str2lang(t)), logical(1))
  if (!all(plain))
    stop_classed(arg_stop("formula", "groups data in chunks by columns only, not by '", rhs[!plain][1], "'"),
                 "mirvola_formula_error", argument = "formula")
  job <- chunk_job(src)
  on.exit(chunk_cleanup(job), add = TRUE)
  # the formula travels to the workers: its variables come from the
  # chunks, its functions from the packages (not the caller's objects)
  environment(formula) <- asNamespace("stats")
  vars <- all.vars(formula)
  d <- chunk_round(job, chunk_mcf_describe, list(rhs = rhs, complete = c(vars, id)),
                   add = FALSE, ship = TRUE, what = "reading")
  sigs <- lapply(d, `[[`, "signature")
  check_model_columns(sigs, c(vars, id), src)
  sig <- check_signatures(sigs, src$labels, if (src$kind == "files") src$items)
  job$setup <- list(formula = formula, id = id, counts = counts, timefix = timefix,
                    levels = chunk_levels(d, sig))
  job$prepare <- chunk_mcf_frame
  st <- chunk_round(job, chunk_mcf_setup, add = FALSE, what = "model frames")
  chunk_check_subjects(job, vapply(st, `[[`, numeric(1), "n_subjects"), chunk_mcf_ids)
  used <- sort(unique(unlist(lapply(st, `[[`, "used"))))
  lev <- character(length(used))
  axes <- vector("list", length(used))
  for (z in st) {
    k <- match(z$used, used)
    lev[k] <- z$labels
    for (j in seq_along(k)) axes[[k[j]]] <- sort(unique(c(axes[[k[j]]], z$times[[j]])))
  }
  G <- length(used)
  len <- lengths(axes)
  at <- cumsum(c(1L, len))[seq_len(G)]
  check_some_events(sum(len))
  job <- chunk_step(job, chunk_mcf_build, list(used = used, axes = axes), what = "rows")
  S <- chunk_round(job, chunk_mcf_sums, list(at = at, len = sum(len)), what = "curves")
  X <- chunk_round(job, chunk_mcf_cross, list(at = at, len = sum(len), Y = S$Y, dN = S$dN),
                   what = "variances")
  curves <- lapply(seq_len(G), function(k) {
    i <- at[k] + seq_len(len[k]) - 1L
    mcf_curve_frame(mcf_curve_finish_cpp(axes[[k]], S$Y[i], S$dN[i], S$E2[i], X$C[i], X$EC[i]))
  })
  groups <- data.frame(group = lev, subjects = S$subjects, events = S$events)
  test <- if (G > 1L) {
    tt <- sort(unique(unlist(axes)))
    cnt <- chunk_round(job, chunk_mcf_counts, list(G = G, times = tt), what = "group counts")
    act <- mcf_active_groups(cnt$Y, lev)
    if (length(act) >= 2L)
      mcf_test_table(cnt, act, chunk_round(job, chunk_mcf_resid,
                                           list(active = act, times = tt, Y = cnt$Y[, act, drop = FALSE],
                                                dN = cnt$dN[, act, drop = FALSE]),
                                           what = "tests"))
  }
  mcf_result(curves, groups, test, conf.int, conf.type, as.integer(sum(vapply(st, `[[`, numeric(1), "n_dropped"))),
             NULL, if (length(rhs)) paste(rhs, collapse = ", "), st[[1]]$time_unit, cl)
}
