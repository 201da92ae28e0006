# The counting-process rows engine: R side.
#
# A `mirvola_rows` object holds validated rows (start, stop], event counts,
# covariates, case weights, offsets, strata and clusters, and the sort
# orders of the sweep (src/rows.cpp), computed once.  The functions below
# evaluate the log partial likelihood and its derivatives, the per-time
# sums (additive over any partition of the clusters), the baseline hazard,
# the Lin-Wei score residuals and the Newton fit on such an object.
# Internal; ag_fit() and the local fits are built on them.
#
# Additions to the agreed interface: rows_data() takes `center` (the
# covariate centre of the sums; chunks of one fit must share it) and
# `row_labels` (row names for messages); rows_event_sums() also returns
# `n_tied` (number of tied events, for Efron) and `E_eta` (weighted sum of
# the linear predictors of the event rows, for the log likelihood); the
# sums are of centred covariates x - center.

# An error naming the argument, the first offending subjects and rows.
rows_stop <- function(arg, what, bad, cluster, row_labels) {
  all <- which(bad)
  i <- utils::head(all, 3L)
  where <- paste0("subject ", cluster[i], ", row ", row_labels[i], collapse = "; ")
  more <- if (length(all) > 3L) sprintf(" (and %d more rows)", length(all) - 3L) else ""
  mirvola_stop(sprintf("'%s' %s: %s%s", arg, what, where, more), "data", argument = arg,
               subject = unique(cluster[all]), row = row_labels[all])
}

# Codes 1..K and labels of a grouping vector (factor levels are kept, so
# chunks built with the same factor levels share codes).  With `text =
# FALSE` the labels of a vector that is not a factor are its distinct
# values as they are (a million subjects' labels as strings take some 60
# MB); names and dimnames made from them are the same strings.
group_codes <- function(g, text = TRUE) {
  if (is.factor(g)) return(list(code = as.integer(g), labels = levels(g)))
  lab <- if (text) as.character else function(v) if (is.object(v)) as.character(v) else as.vector(v)
  n <- length(g)
  if (!n) return(list(code = integer(), labels = character()))
  if (is.numeric(g) && !is.object(g) && !anyNA(g) && !is.unsorted(g)) {
    # already sorted: the codes without an order
    r <- run_codes_cpp(g)
    return(list(code = r$code, labels = lab(g[r$first])))
  }
  o <- order(g, method = "radix")
  go <- g[o]
  new <- c(TRUE, go[-1L] != go[-n])
  code <- integer(n)
  code[o] <- cumsum(new)
  list(code = code, labels = lab(go[new]))
}

# Validated counting-process rows with the sort orders of the sweep.
# start, stop, event: vectors of length n (event: whole counts >= 0);
# X: n x p numeric matrix, or a named list of p numeric columns of length
# n (read in place); weights, offset: NULL or length n; strata:
# NULL or length n; cluster: length n, the independent units of the
# robust variance; id: NULL (the clusters are the subjects) or length n,
# the subject whose rows must not overlap within a stratum; center: p
# (default column means);
# row_labels: row names used in messages (default 1..n); event_times: the
# rows_event_times() of the whole data when these rows are a chunk of it
# (the sums then line up with the whole data's event times).  The result's
# `stratum` (codes per row) is NULL when there is one stratum.
rows_data <- function(start, stop, event, X, weights = NULL, offset = NULL, strata = NULL,
                      cluster, center = NULL, row_labels = NULL, event_times = NULL, id = NULL) {
  n <- length(stop)
  if (missing(cluster) || is.null(cluster)) arg_stop("cluster", "is missing: give one subject id per row")
  if (length(cluster) != n) arg_stop("cluster", "must have length ", n, ", not ", length(cluster))
  if (anyNA(cluster)) arg_stop("cluster", "has missing values (row ", which(is.na(cluster))[1], ")")
  if (is.null(row_labels)) row_labels <- seq_len(n)
  if (!is.null(id) && (length(id) != n || anyNA(id))) arg_stop("id", "must have length ", n, " and no missing values")
  # the subjects' labels, for the messages only
  delayedAssign("cl_lab", as.character(id %||% cluster))
  num <- function(x, arg) {
    if (is.logical(x)) x <- as.numeric(x)
    if (!is.numeric(x) || !is.null(dim(x)) && length(dim(x)) > 1L && ncol(x) != 1L)
      arg_stop(arg, "must be a numeric vector, not ", class(x)[1])
    if (length(x) != n) arg_stop(arg, "must have length ", n, ", not ", length(x))
    x <- as.double(x)
    if (anyNA(x)) rows_stop(arg, "has missing values", is.na(x), cl_lab, row_labels)
    if (!all(is.finite(x))) rows_stop(arg, "has infinite values", !is.finite(x), cl_lab, row_labels)
    x
  }
  # a list of covariate columns (frame_matrix(columns = TRUE)) is read in
  # place by the engine; when a column is not finite, it is made a matrix
  # for the checks below to name it
  cols_ok <- is.list(X) && !is.object(X) && length(X) > 0L &&
    all(vapply(X, function(v) (is.double(v) || is.integer(v)) && length(v) == n, logical(1))) &&
    columns_info_cpp(X, n)$ok
  as_matrix <- function(X) structure(unlist(X, use.names = FALSE), dim = c(n, length(X)),
                                     dimnames = list(NULL, names(X)))
  if (is.list(X) && !is.object(X) && !cols_ok) X <- as_matrix(X)
  if (is.null(dim(X)) && !cols_ok) X <- matrix(X, ncol = 1L)
  # plain double vectors and matrix: the checks below in one compiled pass,
  # repeated in R only to name what fails
  plain <- function(x) is.null(x) || is.double(x) && is.null(attributes(x)) && length(x) == n
  scan <- if (plain(start) && plain(stop) && plain(event) && plain(weights) && plain(offset) &&
              (cols_ok || is.double(X) && is.matrix(X) && nrow(X) == n && !is.object(X)))
    rows_scan_cpp(start, stop, event, if (cols_ok) matrix(0, n, 0L) else X, weights, offset)
  if (!isTRUE(scan$ok)) {
    if (cols_ok) {
      X <- as_matrix(X)
      cols_ok <- FALSE
    }
    scan <- NULL
    start <- num(start, "start")
    stop <- num(stop, "stop")
    event <- num(event, "event")
    if (any(bad <- start >= stop)) rows_stop("stop", "must be greater than 'start'", bad, cl_lab, row_labels)
    if (any(bad <- event < 0 | event != round(event)))
      rows_stop("event", "must be a whole number of events (0 = censored)", bad, cl_lab, row_labels)
    if (!is.numeric(X) || !is.matrix(X)) arg_stop("X", "must be a numeric matrix")
    if (nrow(X) != n) arg_stop("X", "must have ", n, " rows, not ", nrow(X))
    if (storage.mode(X) != "double") storage.mode(X) <- "double"
    if (anyNA(X) || !all(is.finite(X))) {
      badc <- which(colSums(!is.finite(X)) > 0)[1]
      nm <- colnames(X)[badc] %||% paste0("x", badc)
      rows_stop("X", sprintf("has missing or infinite values in covariate '%s'", nm),
                !is.finite(X[, badc]), cl_lab, row_labels)
    }
    if (!is.null(weights)) {
      weights <- num(weights, "weights")
      if (any(bad <- weights < 0)) rows_stop("weights", "must not be negative", bad, cl_lab, row_labels)
    }
    if (!is.null(offset)) offset <- num(offset, "offset")
  }
  st <- if (is.null(strata)) list(code = rep(1L, n), labels = "1") else {
    if (length(strata) != n) arg_stop("strata", "must have length ", n, ", not ", length(strata))
    if (anyNA(strata)) rows_stop("strata", "has missing values", is.na(strata), cl_lab, row_labels)
    group_codes(strata)
  }
  cg <- group_codes(cluster, text = FALSE)
  sg <- if (is.null(id)) cg else group_codes(id, text = FALSE)
  S <- length(st$labels)
  # overlapping rows of one subject within a stratum, in rows by subject,
  # stratum and start; overlaps within the time tolerance are closed
  if (n > 1L) {
    # rows already in this order (as data usually come) are not sorted
    o <- if (!rows_in_order_cpp(sg$code, st$code, start, stop))
      order(sg$code, st$code, start, stop, method = "radix")
    tol <- if (is.null(scan)) time_tolerance(start, stop) else 1e-9 * (scan$hi - scan$lo)
    met <- rows_overlaps_cpp(start, stop, sg$code, st$code, o, tol)
    start <- met$start
    if (length(met$overlap)) {
      bad <- logical(n)
      bad[(o %||% seq_len(n))[met$overlap + 1L]] <- TRUE
      stop_classed(rows_stop("start", "overlaps the previous row of the same subject", bad, cl_lab, row_labels),
                   "mirvola_overlap_error", argument = "start", row = row_labels[bad],
                   subject = unique(cl_lab[bad]))
    }
  }
  # by stratum, then time decreasing (one stratum: the time alone, the
  # same order with less memory)
  release_large(n)
  by_time <- function(t) if (S == 1L) order(t, decreasing = TRUE, method = "radix") - 1L
                         else order(st$code, t, decreasing = c(FALSE, TRUE), method = "radix") - 1L
  order_stop <- by_time(stop)
  order_start <- by_time(start)
  stratum_rows <- c(0L, cumsum(tabulate(st$code, S)))
  if (is.null(center)) center <- if (cols_ok) columns_info_cpp(X, n)$means else colMeans(X)
  if (length(center) != rows_p(list(X = X)) || !all(is.finite(center)))
    arg_stop("center", "must have one finite value per covariate")
  axis <- rows_time_axis_cpp(order_stop, stratum_rows, stop, event)
  te <- axis$time
  se <- axis$stratum
  if (!is.null(event_times)) {
    # the time axis of the whole data, for a chunk of it
    if (!is.data.frame(event_times) || !all(c("stratum", "time") %in% names(event_times)))
      arg_stop("event_times", "must come from rows_event_times() of the whole data")
    gs <- match(as.character(event_times$stratum), st$labels)
    if (anyNA(gs)) arg_stop("event_times", "has strata that 'strata' does not have")
    own <- paste(se, te)
    if (!all(own %in% paste(gs, event_times$time)))
      arg_stop("event_times", "must contain every event time of these rows")
    o2 <- order(gs, event_times$time, method = "radix")
    te <- as.double(event_times$time[o2])
    se <- gs[o2]
  }
  structure(list(start = start, stop = stop, event = event, X = X, weights = weights,
                 offset = offset, stratum = if (S > 1L) st$code, stratum_labels = st$labels,
                 cluster = cg$code, cluster_labels = cg$labels, center = as.double(center),
                 order_stop = order_stop, order_start = order_start,
                 stratum_rows = stratum_rows,
                 times = te, time_stratum = se,
                 time_rows = c(0L, cumsum(tabulate(se, S)))),
            class = "mirvola_rows")
}

# With many rows (n), R's garbage is collected before a step that takes
# memory R does not count (the sorts' buffers, the compiled passes'
# tables), which would not make R collect it: the peak is then the data's
# and the step's, not the garbage's too.
release_large <- function(n) if (n >= 1e6) invisible(gc())

# The stratum code of each row (the rows keep none for a single stratum).
rows_stratum <- function(rows) rows$stratum %||% rep(1L, length(rows$stop))

# The number of covariates of rows, their names, and the linear predictors
# x'beta of the rows (X a matrix or a list of columns).
rows_p <- function(rows) if (is.list(rows$X)) length(rows$X) else ncol(rows$X)
rows_x_names <- function(rows) if (is.list(rows$X)) names(rows$X) else colnames(rows$X)
rows_lp <- function(rows, beta) {
  if (!is.list(rows$X)) return(drop(rows$X %*% beta))
  lp <- numeric(length(rows$stop))
  for (k in seq_along(beta)) lp <- lp + rows$X[[k]] * beta[k]
  lp
}

check_rows <- function(rows) {
  if (!inherits(rows, "mirvola_rows")) arg_stop("rows", "must come from rows_data()")
}

rows_ties <- function(ties) match_choice(ties, "ties", c("breslow", "efron"))

check_beta <- function(beta, rows) {
  check_numeric(beta, "beta", rows_p(rows))
  as.double(beta)
}

check_time_weight <- function(time_weight, n) {
  if (is.null(time_weight)) return(NULL)
  check_numeric(time_weight, "time_weight", n)
  as.double(time_weight)
}

# Number of events, those of rows with zero case weight left out (such rows
# are no events to the engine).
rows_n_events <- function(rows) {
  if (is.null(rows$weights)) sum(rows$event) else sum(rows$event[rows$weights > 0])
}

# Distinct event times per stratum in the engine's order.
rows_event_times <- function(rows) {
  check_rows(rows)
  data.frame(stratum = factor(rows$stratum_labels[rows$time_stratum], levels = rows$stratum_labels),
             time = rows$times)
}

# Log partial likelihood, score, observed information and the number of
# event times used, at beta; event times weighted by time_weight (one per
# row of rows_event_times) and restricted to window = c(lo, hi).
rows_newton_terms <- function(rows, beta, ties = "breslow", time_weight = NULL, window = NULL) {
  check_rows(rows)
  ties <- rows_ties(ties)
  beta <- check_beta(beta, rows)
  time_weight <- check_time_weight(time_weight, length(rows$times))
  if (!is.null(window)) {
    check_numeric(window, "window", 2L, finite = FALSE)
    if (window[1] > window[2]) arg_stop("window", "must be c(lo, hi) with lo <= hi")
    window <- as.double(window)
  }
  r <- rows_terms_cpp(rows, beta, ties == "efron", time_weight, window)
  nm <- rows_x_names(rows)
  names(r$score) <- nm
  dimnames(r$information) <- list(nm, nm)
  r
}

# Per-event-time sums (natural scale, covariates centred by rows$center).
rows_event_sums <- function(rows, beta, ties = "breslow") {
  check_rows(rows)
  ties <- rows_ties(ties)
  rows_sums_cpp(rows, check_beta(beta, rows), ties == "efron")
}

# Log likelihood, score and information from (added-up) event sums.
event_sums_terms <- function(sums, ties = "breslow", time_weight = NULL) {
  ties <- rows_ties(ties)
  time_weight <- check_time_weight(time_weight, length(sums$S0))
  sums_terms_cpp(sums, ties == "efron", time_weight)
}

# Baseline hazard at x = 0, offset 0, per event time and stratum, with the
# risk-set means (attribute "xbar", T x p) and the engine's centred pieces
# for the score residuals (attribute "pieces").
rows_hazard <- function(rows, beta, ties = "breslow") {
  check_rows(rows)
  ties <- rows_ties(ties)
  beta <- check_beta(beta, rows)
  hazard_table(rows_hazard_cpp(rows, beta, ties == "efron"), rows, beta, ties)
}

# The hazard data frame of rows_hazard() from the engine's pieces `h` and
# the time axis of `rows` (center, stratum_labels, times, time_stratum,
# time_rows, colnames of X): of one data set, or of all the chunks of a fit.
hazard_table <- function(h, rows, beta, ties) {
  scale <- exp(-sum(rows$center * beta))
  hz <- h$hazard * scale
  out <- data.frame(stratum = factor(rows$stratum_labels[rows$time_stratum], levels = rows$stratum_labels),
                    time = rows$times, n_event = h$n_event, hazard = hz,
                    cumhaz = stats::ave(hz, rows$time_stratum, FUN = cumsum))
  xbar <- h$xbar + rep(rows$center, each = nrow(h$xbar))
  colnames(xbar) <- rows_x_names(rows)
  attr(out, "xbar") <- xbar
  h$center <- rows$center
  h$times <- rows$times
  h$time_rows <- rows$time_rows
  h$stratum_labels <- rows$stratum_labels
  h$beta <- beta
  h$ties <- ties
  attr(out, "pieces") <- h
  out
}

# Lin-Wei score residuals (event part minus compensator, times the case
# weights), per cluster (K x p, rows named by cluster label) or per row.
# `hazard`: a rows_hazard() result, possibly of the full data when `rows`
# is a chunk (same strata labels, same center); by default computed here.
rows_score_residuals <- function(rows, beta, ties = "breslow", collapse = TRUE, hazard = NULL) {
  r <- rows_residual_parts(rows, beta, ties, collapse, hazard)
  r$residuals
}

# Score residuals and their event parts (see rows_score_residuals); with
# `cross`, only their cross-products over the clusters, list(RR, EE).
rows_residual_parts <- function(rows, beta, ties = "breslow", collapse = TRUE, hazard = NULL,
                                cross = FALSE) {
  check_rows(rows)
  ties <- rows_ties(ties)
  beta <- check_beta(beta, rows)
  if (is.null(hazard)) hazard <- rows_hazard(rows, beta, ties)
  pc <- attr(hazard, "pieces")
  if (is.null(pc)) arg_stop("hazard", "must come from rows_hazard()")
  if (!identical(pc$stratum_labels, rows$stratum_labels))
    arg_stop("hazard", "must have the strata of the rows (the same labels)")
  if (pc$ties != ties) arg_stop("hazard", "was computed with ties = \"", pc$ties, "\"")
  eng <- rows
  eng$center <- pc$center
  eng$times <- pc$times
  eng$time_rows <- pc$time_rows
  r <- rows_resid_cpp(eng, beta, pc, if (collapse || cross) rows$cluster - 1L else NULL,
                      length(rows$cluster_labels), cross)
  if (cross) return(r)
  nm <- rows_x_names(rows)
  rn <- if (collapse) rows$cluster_labels else NULL
  lapply(r, function(m) `dimnames<-`(m, list(rn, nm)))
}

# Threads of the per-row passes of the in-memory fit (rows_ag_fit_cpp):
# the option `mirvola.threads` when set, else OMP_NUM_THREADS when set,
# else 2 (at most the cores).  Results do not depend on it.
rows_threads <- function() {
  k <- getOption("mirvola.threads")
  if (is.null(k)) k <- suppressWarnings(as.integer(Sys.getenv("OMP_NUM_THREADS", "")))
  if (length(k) != 1L || is.na(k)) k <- min(2L, rows_cores_cpp())
  if (!is.numeric(k) || length(k) != 1L || is.na(k) || k < 1)
    arg_stop("mirvola.threads", "must be a whole number of threads >= 1, not ", format(k))
  as.integer(k)
}

# Newton-Raphson with step-halving on the log partial likelihood, from
# init (default 0): the compiled iteration (src/newton.cpp) on the terms of
# the rows engine's sweep.  control: mirvola_control().
rows_fit <- function(rows, init = NULL, ties = "breslow", control = mirvola_control()) {
  check_rows(rows)
  ties <- rows_ties(ties)
  control <- as_control(control)
  p <- rows_p(rows)
  if (!is.null(init)) check_numeric(init, "init", p)
  beta <- if (is.null(init)) numeric(p) else as.double(init)
  newton_named(rows_newton_cpp(rows, beta, ties == "efron", control$maxit, control$tol), rows_x_names(rows))
}

# The iteration over data in chunks: `sums(beta)` returns the per-time sums
# added up over the chunks (rows_event_sums() layout); the compiled iteration
# asks for the coefficients it wants them at.  Returns as rows_fit().
newton_over_sums <- function(sums, beta, ties, control, nm) {
  nw <- newton_start_cpp(beta, control$maxit, control$tol, NA_real_, NA_real_, NA_real_)
  while (!is.null(b <- newton_next_cpp(nw))) newton_feed_sums_cpp(nw, sums(b), ties == "efron")
  newton_named(newton_result_cpp(nw), nm)
}

# The compiled iteration's result with the coefficients named `nm`; an
# initial log likelihood that is not finite is an error of `init`.
newton_named <- function(r, nm) {
  if (!r$start_finite) arg_stop("init", "gives a log likelihood that is not finite")
  names(r$coefficients) <- names(r$score) <- names(r$aliased) <- names(r$infinite) <- nm
  dimnames(r$information) <- dimnames(r$var_model) <- list(nm, nm)
  r
}

# The warnings of a fit from the iteration's status `f` (newton_named()),
# `fun` naming the fitting function: not converged within maxit, step-halving
# that could not raise the likelihood, coefficients running off to infinity,
# and aliased coefficients (set to NA in the fit).
newton_warnings <- function(f, fun, control) {
  nm <- names(f$coefficients)
  if (f$halving_cap)
    mirvola_warning(paste0(fun, ": step-halving could not increase the log partial likelihood; ",
                           "the estimates are those of the last accepted step"), "convergence")
  else if (!f$converged) warn_not_converged(fun, control$maxit)
  if (any(f$infinite))
    mirvola_warning(sprintf(paste0("%s: the estimate of %s runs off to infinity (monotone likelihood); ",
                                   "its coefficient, standard error and test are not meaningful"),
                            fun, paste0("'", nm[f$infinite], "'", collapse = ", ")),
                    "convergence", class = "mirvola_warning_infinite")
  if (any(f$aliased))
    mirvola_warning(sprintf(paste0("%s: %s %s aliased (a linear combination of the covariates before ",
                                   "it, or without information given the strata); coefficient set to NA"),
                            fun, paste0("'", nm[f$aliased], "'", collapse = ", "),
                            if (sum(f$aliased) > 1) "are" else "is"),
                    "identifiability", class = "mirvola_warning_aliased")
}

# The reported coefficients and variances of a fit: NA where aliased.
aliased_na <- function(x, aliased) {
  if (!any(aliased)) return(x)
  if (is.matrix(x)) {
    x[aliased, ] <- NA
    x[, aliased] <- NA
  } else {
    x[aliased] <- NA
  }
  x
}
