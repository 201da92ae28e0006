# Checks of what users give the fitting functions (ag_fit, lc_fit, mcf,
# counting_design): the status column, the time tolerance of overlaps,
# terms the fits do not take, and covariate values the numerics cannot
# carry.  Each failure is an error with a class of its own (beside
# "mirvola_error") and the argument, subjects and rows as fields.

# Runs `expr`, a call of one of the stop helpers (arg_stop(), subject_stop(),
# rows_stop()), and adds `class`, "mirvola_error" and the fields in `...`
# to the error it raises, and `suffix` to its message.
stop_classed <- function(expr, class, ..., suffix = "") {
  fields <- list(...)
  tryCatch(expr, error = function(e) {
    class(e) <- unique(c(class, "mirvola_error", class(e)))
    e$message <- paste0(conditionMessage(e), suffix)
    for (f in names(fields)) e[[f]] <- fields[[f]]
    stop(e)
  })
}

# The event column of a formula's response as event counts.
#   counts = TRUE: the column counts events (whole numbers >= 0, checked
#     with the rows).
#   counts = FALSE: a status, 0 = censored and 1 = event; a column made
#     only of 1s and 2s is survival's coding (1 = censored, 2 = event), as
#     Surv() reads it.  Any other value is refused, naming its rows: a
#     column with 0, 1 and 2 codes several kinds of events, to be picked
#     out (status == 1), and counts of events need counts = TRUE.
# id, row_labels: the subject and the row name of every element.
status_events <- function(event, counts, id, row_labels) {
  if (counts) return(event)
  ok <- !is.na(event)
  v <- event[ok]
  if (!length(v) || all(v == 0 | v == 1)) return(event)
  if (all(v == 1 | v == 2)) return(event - 1)
  bad <- ok & event != 0 & event != 1
  kinds <- all(v %in% c(0, 1, 2)) && any(v == 1) && any(v == 2)
  hint <- if (kinds)
    paste0(". The column codes more than one kind of event: give the kind to count as the status, ",
           "e.g. Surv(start, stop, status == 1)")
  else ". For numbers of events per row give counts = TRUE"
  stop_classed(rows_stop("formula", paste0("has event status ", format(event[bad][1]),
                                           ", where the status must be 0 (censored) or 1 (event)",
                                           if (kinds) "" else " (or survival's 1/2 coding)"),
                         bad, as.character(id), row_labels),
               "mirvola_status_error", argument = "formula", row = row_labels[bad],
               subject = unique(id[bad]), suffix = hint)
}

# Tolerance of the overlap of one subject's rows: 1e-9 of the range of the
# times, so that rows built by arithmetic on the times (age - 1/12) that
# meet up to rounding are taken as meeting.
time_tolerance <- function(start, stop) {
  1e-9 * diff(range(c(start, stop), finite = TRUE))
}

# Terms a model frame cannot take: mixed-model terms (1 | id) and complex
# variables, each named.
check_model_terms <- function(formula, arg = "formula") {
  rhs <- if (length(formula) == 3L) formula[[3L]] else formula[[2L]]
  bars <- character()
  walk <- function(e) {
    if (!is.call(e)) return()
    op <- as.character(e[[1L]])[1L]
    if (op %in% c("|", "||")) {
      bars <<- c(bars, deparse1(e))
      return()
    }
    # only the formula operators between terms; a | inside a function call
    # such as I(a | b) is a covariate
    if (op %in% c("+", "-", "*", ":", "/", "^", "%in%", "("))
      for (a in as.list(e)[-1L]) walk(a)
  }
  walk(rhs)
  if (length(bars))
    stop_classed(arg_stop(arg, "has the mixed-model term ", paste0("(", bars, ")", collapse = ", "),
                          ", which is not supported: random effects are not fitted here; ",
                          "for subject-clustered standard errors give id = (or cluster()), ",
                          "for a shared gamma frailty per subject add frailty(id) to the formula"),
                 "mirvola_formula_error", argument = arg)
}

# Complex columns of a model frame, named before model.matrix() refuses them.
check_frame_columns <- function(mf, arg = "formula") {
  cplx <- names(mf)[vapply(mf, is.complex, logical(1))]
  if (length(cplx))
    stop_classed(arg_stop(arg, "has the complex covariate ", paste0("'", cplx, "'", collapse = ", "),
                          ": covariates must be numeric (give Re() or Mod() of it)"),
                 "mirvola_covariate_error", argument = arg, covariate = cplx)
  # factor covariates need two levels, character ones two values among the
  # rows used, for their contrasts (strata, clusters and the frame's own columns aside)
  cov <- !grepl("^\\(|^(survival::)?(strata|cluster|offset|Surv)\\(", names(mf))
  one <- names(mf)[cov & vapply(mf, function(v)
    if (is.factor(v)) nlevels(v) < 2L else is.character(v) && length(unique(v[!is.na(v)])) < 2L,
    logical(1))]
  if (length(one))
    stop_classed(arg_stop(arg, "has the covariate ", paste0("'", one, "'", collapse = ", "),
                          " with fewer than two levels among the rows used: leave it out of the ",
                          "formula (it does not vary)"),
                 "mirvola_covariate_error", argument = arg, covariate = one)
}

# Covariate columns whose size the sums of squares cannot carry (products
# of two values overflow or underflow double precision): the largest value
# of a column that varies must lie between 1e-100 and 1e100.
check_covariate_sizes <- function(X, arg = "formula") {
  if (!length(X)) return(invisible(X))
  big <- if (is.list(X)) vapply(X, function(v) max(abs(range(v))), 0)
         else vapply(seq_len(ncol(X)), function(j) max(abs(range(X[, j]))), 0)
  bad <- is.finite(big) & big > 0 & (big > 1e100 | big < 1e-100)
  if (any(bad)) {
    nm <- (if (is.list(X)) names(X) else colnames(X)) %||% paste0("x", seq_along(big))
    j <- which(bad)[1L]
    stop_classed(arg_stop(arg, "covariate '", nm[j], "' has values of size ", signif(big[j], 3),
                          ", beyond what the fit's sums of squares can carry: ",
                          "rescale it (change its units) so that its values lie within 1e-100 to 1e100"),
                 "mirvola_covariate_error", argument = arg, covariate = nm[bad])
  }
  invisible(X)
}

# Variables that are numeric covariates in the fit but given as character
# or factor in new data (the strata and cluster terms among the term
# `labels` are left out).
check_newdata_classes <- function(fit, newdata, labels) {
  labels <- labels[!grepl("^(survival::)?(strata|cluster)\\(", labels)]
  fac <- unlist(lapply(names(fit$xlevels), function(v) all.vars(str2lang(v))))
  num <- setdiff(unlist(lapply(labels, function(v) all.vars(str2lang(v)))), fac)
  for (v in intersect(num, names(newdata))) {
    x <- newdata[[v]]
    if (is.character(x) || is.factor(x))
      stop_classed(arg_stop("newdata", "has covariate '", v, "' as ", class(x)[1],
                            ", where the fit has it numeric: convert it (as.numeric())"),
                   "mirvola_covariate_error", argument = "newdata", covariate = v)
  }
}

# No rows left to fit: an empty data frame, or every row dropped by
# na.action.
check_rows_left <- function(n, n_dropped, arg = "data") {
  if (n > 0L) return(invisible())
  why <- if (n_dropped > 0)
    sprintf("has no rows left: all %d rows have missing values in the variables of the formula or id (dropped by na.action)", n_dropped)
  else "has no rows"
  stop_classed(arg_stop(arg, why),
               "mirvola_empty_data_error", argument = arg)
}

# Rows in order `o` where same[k] marks rows o[k] and o[k + 1] as one
# subject's: a later row starting less than `tol` before the earlier one's
# stop is taken to start at that stop (rows built by arithmetic on times
# meet up to rounding; left as they are, the subject would be at risk twice
# at the earlier stop), unless that would leave the later row empty.
# Returns list(start, overlap: the k whose rows overlap by more than tol or
# could not be closed).
close_overlaps <- function(start, stop, o, same, tol) {
  prev_stop <- stop[o][-length(o)]
  next_start <- start[o][-1L]
  near <- same & next_start < prev_stop & next_start >= prev_stop - tol & prev_stop < stop[o][-1L]
  if (any(near)) start[o[-1L][near]] <- prev_stop[near]
  list(start = start, overlap = same & next_start < prev_stop & !near)
}

# Case weights with which nothing can be fitted: all zero, or zero on
# every row with an event.
check_weights_left <- function(weights, event) {
  if (is.null(weights) || anyNA(weights)) return(invisible())
  if (all(weights == 0) || any(event > 0, na.rm = TRUE) && all(weights[event > 0 & !is.na(event)] == 0))
    stop_classed(arg_stop("weights", if (all(weights == 0)) "are all zero" else "are zero on every row with an event",
                          ": the fit has no weighted events to estimate from; give positive weights"),
                 "mirvola_weights_error", argument = "weights")
}

# Efron's correction sums over the m events tied at a time, one term each;
# beyond efron_max_tied tied events (event counts given with counts = TRUE)
# it is refused.
efron_max_tied <- 1e6

check_efron_ties <- function(rows) {
  ev <- rows$event > 0
  if (!any(ev)) return(invisible())
  stop <- rows$stop[ev]
  times <- unique(stop)
  # one code per stratum and time
  key <- match(stop, times)
  if (!is.null(rows$stratum)) {
    s <- rows$stratum[ev]
    key <- key + length(times) * (as.numeric(match(s, unique(s))) - 1)
  }
  m <- rowsum(rows$event[ev], key, reorder = FALSE)
  check_efron_counts(m[, 1L], stop[!duplicated(key)])
}

# The same from the numbers of tied events `m` at the event times `t` (the
# added-up sums of a fit in chunks).
check_efron_counts <- function(m, t) {
  if (!length(m) || max(m) <= efron_max_tied) return(invisible())
  k <- which.max(m)
  stop_classed(arg_stop("ties", "\"efron\" averages over the events tied at a time, and ",
                        format(m[k], big.mark = ","), " events are tied at time ", format(t[k]),
                        " (more than ", format(efron_max_tied, scientific = FALSE, big.mark = ","),
                        "): use ties = \"breslow\" for such event counts"),
               "mirvola_count_error", argument = "ties")
}
