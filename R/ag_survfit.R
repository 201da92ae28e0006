# Predicted cumulative intensities of a constant-coefficient fit for
# covariate profiles, as survival's survfit objects.

#' Predicted cumulative intensity for covariate profiles
#'
#' For each covariate profile (a row of `newdata`) and stratum, the
#' predicted cumulative intensity \eqn{\hat\Lambda_0(t)\exp(x'\hat\beta + o)}
#' (the expected number of events by t of a subject with that profile), its
#' standard error and pointwise confidence limits, and its survival form
#' \eqn{\exp(-\hat\Lambda)} (the probability of no event by t, for a first
#' event).  The baseline increments are Breslow's or Efron's as the fit's
#' ties; the variance is the Aalen-type variance of the baseline plus the
#' delta-method term of the coefficients with the fit's variance (`fit$var`).
#' The numbers are those of `survfit(coxph_fit, newdata)` on the same model.
#'
#' Without `newdata` the profile is coxph's centre: the covariates' means
#' (case-weighted for `Surv(time, event)` data, unweighted for counting
#' process data, 0 for covariates taking only -1, 0 and 1) and the
#' (weighted) mean offset.  A profile in new data is at its own offset.  In a
#' stratified fit, a profile whose data give the stratum gets that stratum's
#' curve; otherwise it gets a curve in every stratum.
#'
#' With `id`, the rows of `newdata` sharing an id are one subject followed
#' over time: each row (start, stop] with its covariates (and stratum), and
#' one curve per subject over the time spent on its rows, as coxph's
#' survfit computes it for counting-process data (the delta-method term at
#' each time is that of the current row's covariates).
#'
#' The result is survival's object, so that its `print()`, `summary(times
#' =)`, `quantile()`, `plot()` (through `survival:::plot.survfit`) and
#' `broom::tidy()` apply.  Mirvola's own `plot()`, `autoplot()` and
#' `summary()` methods show the cumulative intensity by default when some
#' subject has more than one event (`recurrent`).
#'
#' @param formula a `mirvola_ag` fit of counting-process rows.
#' @param newdata data frame of covariate profiles (and, with `id`, the
#'   response `Surv(start, stop, event)` of each row).
#' @param se.fit logical: compute standard errors and limits.
#' @param conf.int confidence level of the pointwise limits.
#' @param conf.type scale of the limits of the survival form, as in
#'   `survival::survfit`: `"log"` (limits \eqn{\hat\Lambda \pm z\,se} of
#'   the cumulative intensity), `"log-log"` (\eqn{\hat\Lambda
#'   \exp(\pm z\,se/\hat\Lambda)}), `"plain"`, `"logit"`, `"arcsin"` or
#'   `"none"`.
#' @param censor logical: keep the times without events.
#' @param id the subject of each row of `newdata`: a variable of `newdata`
#'   (unquoted or as a string) or a vector.
#' @param ... not used.
#' @return An object of class `c("mirvola_survfit", "survfitcox",
#'   "survfit.cox", "survfit")` with survival's components: `n`, `time`,
#'   `n.risk`, `n.event`, `n.censor` (weighted counts), `surv`, `cumhaz`,
#'   `std.err` (of the cumulative intensity, `logse = TRUE`), `std.chaz`,
#'   `lower`, `upper` (limits of `surv`), `conf.type`, `conf.int`, `strata`
#'   (curve lengths, when there are several curves in blocks), `type`,
#'   `call`; `surv`, `cumhaz`, `std.err` and the limits are matrices with one
#'   column per profile when several profiles share the times.  Further
#'   components: `curves` (the curves in long form: `curve` (number),
#'   `label`, `stratum`, `time`, `n.risk`, `n.event`, `cumhaz`, `std.err`,
#'   `cumhaz.lower`, `cumhaz.upper`, `surv`, `lower`, `upper`), `profiles`
#'   (the profile of each curve), `curve_labels`, `followup` (the last
#'   observed time of each block of times) and `recurrent`.
#' @examples
#' fit <- ag_fit(Surv(tstart, tstop, status) ~ treat + age, data = survival::cgd, id = id)
#' sf <- survfit(fit, newdata = data.frame(treat = c("placebo", "rIFN-g"), age = 15))
#' sf
#' summary(sf, times = c(100, 200, 300, 500))
#' plot(sf)
#' # a subject whose age changes during follow-up
#' nd <- data.frame(treat = "placebo", age = c(10, 11), tstart = c(0, 150),
#'                  tstop = c(150, 300), status = 0, who = 1)
#' summary(survfit(fit, nd, id = who), times = c(100, 200, 300))
#' @export
survfit.mirvola_ag <- function(formula, newdata, se.fit = TRUE, conf.int = 0.95,
                               conf.type = c("log", "log-log", "plain", "none", "logit", "arcsin"),
                               censor = TRUE, id, ...) {
  fit <- formula
  refuse_tt(fit, "formula", "has no survival curves for fixed covariates from a fit")
  call <- match.call()
  call[[1L]] <- as.name("survfit")
  conf.type <- match_choice(conf.type, "conf.type",
                            c("log", "log-log", "plain", "none", "logit", "arcsin"))
  check_number(conf.int, "conf.int", lower = 0, upper = 1, lower_open = TRUE)
  check_flag(se.fit, "se.fit")
  check_flag(censor, "censor")
  if (!has_rows(fit))
    arg_stop("formula", "must be an ag_fit() of counting-process rows kept with the fit ",
             "(a fit of a dense design or of data in chunks does not keep them)")
  rows <- fit_rows(fit, "survfit()")$engine
  beta <- fit$coefficients
  type <- fit$surv_type %||% "counting"
  hz <- rows_hazard_cpp(rows, beta, identical(fit$ties, "efron"))
  grid <- survfit_grid_cpp(rows)
  V <- if (se.fit) fit$var else matrix(0, length(beta), length(beta))
  stratified <- !is.null(fit$strata)
  if (!missing(id)) {
    if (missing(newdata) || is.null(newdata)) arg_stop("id", "needs newdata: the rows of each subject")
    idv <- newdata_ids(substitute(id), newdata, parent.frame())
    out <- survfit_by_id(fit, rows, hz, grid, newdata, idv, type, V)
  } else {
    if (missing(newdata) || is.null(newdata)) {
      ctr <- survfit_center(fit, rows)
      x <- matrix(ctr$x, 1L, dimnames = list(NULL, colnames(rows$X)))
      nd <- list(x = x, stratum = NULL, offset = ctr$offset)
      profiles <- as.data.frame(x)
      if (!is.null(rows$offset)) profiles$`(offset)` <- ctr$offset
    } else {
      nd <- newdata_rows(fit, newdata)
      nd$offset <- newdata_offset(fit, newdata)
      profiles <- newdata
    }
    out <- survfit_profiles(fit, rows, hz, grid, nd, profiles, V, stratified)
  }
  if (!censor) out <- survfit_events_only(out)
  out <- c(out, survfit_limits(out, se.fit, conf.int, conf.type))
  if (!se.fit) out$std.err <- NULL
  out$call <- call
  out$type <- type
  out$recurrent <- any(rowsum(rows$event, rows$cluster) > 1)
  std <- c("n", "time", "n.risk", "n.event", "n.censor", "strata", "surv", "cumhaz", "std.err",
           "logse", "std.chaz", "lower", "upper", "conf.type", "conf.int", "call", "type")
  out <- out[c(intersect(std, names(out)), setdiff(names(out), std))]
  class(out) <- c("mirvola_survfit", "survfitcox", "survfit.cox", "survfit")
  out$curves <- survfit_table(out)
  out
}

# coxph's centre of the default curve: the fit's means (coxph's) and the
# case-weighted mean offset.
survfit_center <- function(fit, rows) {
  w <- rows$weights
  off <- rows$offset
  list(x = fit$means, offset = if (is.null(off)) 0 else if (is.null(w)) mean(off) else sum(off * w) / sum(w))
}

# The offset of new data: the sum of the model's offset() terms evaluated
# in it (0 without them).
newdata_offset <- function(fit, newdata) {
  tt <- user_terms(fit)
  oi <- attr(tt, "offset")
  off <- numeric(nrow(newdata))
  vars <- attr(tt, "variables")
  for (i in oi) {
    e <- vars[[i + 1L]]
    v <- all.vars(e)
    miss <- v[!v %in% names(newdata) & !vapply(v, exists, TRUE, envir = environment(tt))]
    if (length(miss)) arg_stop("newdata", "lacks the variable '", miss[1], "' of the model")
    off <- off + as.numeric(eval(e, newdata, environment(tt)))
  }
  off
}

# The id of each row of new data: a column (unquoted or named by a string)
# or a vector of one id per row.
newdata_ids <- function(expr, newdata, env) {
  id <- if (is.character(expr) && length(expr) == 1L && expr %in% names(newdata)) newdata[[expr]]
        else eval(expr, newdata, env)
  check_ids(id, "id", nrow(newdata))
  id
}

# A label per profile: its values, numbers to 4 significant digits.
profile_labels <- function(p) {
  if (!ncol(p)) return(rep("", nrow(p)))
  vals <- lapply(names(p), function(v) {
    x <- p[[v]]
    paste0(v, "=", if (is.numeric(x)) format(signif(x, 4), trim = TRUE, drop0trailing = TRUE)
                   else as.character(x))
  })
  do.call(paste, c(vals, sep = ", "))
}

# Curves of fixed profiles: nd (x, stratum or NULL, offset), one curve per
# profile and stratum (or the profile's own stratum).
survfit_profiles <- function(fit, rows, hz, grid, nd, profiles, V, stratified) {
  m <- nrow(nd$x)
  S <- length(rows$stratum_labels)
  own <- stratified && !is.null(nd$stratum)
  pairs <- if (own) data.frame(stratum = as.integer(nd$stratum), profile = seq_len(m))
           else expand.grid(profile = seq_len(m), stratum = seq_len(S))[2:1]
  cv <- survfit_curves_cpp(hz, grid$event, grid$grid_rows, nd$x, rep_len(as.double(nd$offset), m),
                           rows$center, fit$coefficients, pairs$stratum - 1L, pairs$profile - 1L, V)
  len <- diff(grid$grid_rows)
  at <- unlist(lapply(pairs$stratum, function(s) grid$grid_rows[s] + seq_len(len[s])))
  rn <- row.names(nd$x) %||% as.character(seq_len(m))
  plab <- profile_labels(profiles)
  slab <- rows$stratum_labels
  if (!stratified) slab <- NULL
  wide <- !own && m > 1L
  # survival names the columns of surv (and its limits) only
  shape <- function(v, named = FALSE) {
    if (!wide) return(v)
    # times of the strata in blocks, one column per profile
    off <- c(0L, cumsum(m * len))
    out <- do.call(rbind, lapply(seq_len(S), function(s) matrix(v[off[s] + seq_len(m * len[s])], len[s], m)))
    if (named) dimnames(out) <- list(NULL, rn)
    out
  }
  keep <- if (wide) unlist(lapply(seq_len(S), function(s) grid$grid_rows[s] + seq_len(len[s]))) else at
  out <- list(n = if (!stratified) length(rows$stop) else if (own) grid$n[pairs$stratum] else grid$n,
              time = grid$time[keep], n.risk = grid$n_risk[keep], n.event = grid$n_event[keep],
              n.censor = grid$n_censor[keep])
  if (stratified) out$strata <- if (own) stats::setNames(len[pairs$stratum], rn) else stats::setNames(len, slab)
  out$surv <- shape(exp(-cv$cumhaz), named = TRUE)
  out$cumhaz <- shape(cv$cumhaz)
  out$std.err <- shape(cv$std_err)
  last <- grid$time[grid$grid_rows[-1L]]
  out$followup <- if (!stratified) max(last) else if (own) last[pairs$stratum] else last
  out$profiles <- profiles[if (own) seq_len(m) else rep(seq_len(m), if (stratified) S else 1L), , drop = FALSE]
  out$curve_labels <- if (!stratified) plab
                      else if (own) paste0(slab[pairs$stratum], ": ", plab)
                      else paste0(rep(slab, each = m), ": ", rep(plab, S))
  out
}

# Curves of subjects followed over the rows of new data (see
# survfit.mirvola_ag): one curve per id, in order of first appearance.
survfit_by_id <- function(fit, rows, hz, grid, newdata, idv, type, V) {
  if (type != "counting")
    arg_stop("id", "needs counting-process data: a fit of Surv(start, stop, event)")
  nd <- newdata_rows(fit, newdata, response = TRUE)
  off <- newdata_offset(fit, newdata)
  stratum <- if (is.null(fit$strata)) rep(1L, nrow(nd$x)) else as.integer(nd$stratum)
  uid <- unique(idv)
  g <- match(idv, uid)
  o <- order(g)
  cv <- survfit_id_cpp(hz, grid$time, grid$event, grid$grid_rows, nd$x[o, , drop = FALSE], off[o],
                       rows$center, fit$coefficients, nd$y[o, 1:2, drop = FALSE], stratum[o] - 1L,
                       c(0L, cumsum(tabulate(g, length(uid)))), V)
  gi <- cv$grid + 1L
  first <- match(seq_along(uid), g)
  out <- list(n = grid$n[stratum[first]], time = cv$time, n.risk = grid$n_risk[gi],
              n.event = grid$n_event[gi], n.censor = grid$n_censor[gi])
  if (length(uid) > 1L) out$strata <- stats::setNames(cv$length, as.character(uid))
  out$surv <- exp(-cv$cumhaz)
  out$cumhaz <- cv$cumhaz
  out$std.err <- cv$std_err
  ends <- cumsum(cv$length)
  out$followup <- ifelse(cv$length > 0, cv$time[pmax(ends, 1L)], NA_real_)
  out$profiles <- newdata[first, , drop = FALSE]
  out$curve_labels <- paste0("id=", as.character(uid))
  out
}

# Only the times with events (censor = FALSE), the strata's lengths to match.
survfit_events_only <- function(out) {
  keep <- out$n.event > 0
  if (!is.null(out$strata)) {
    block <- factor(rep(names(out$strata), out$strata), levels = names(out$strata))
    out$strata <- c(table(block[keep]))
  }
  for (v in c("time", "n.risk", "n.event", "n.censor", "surv", "cumhaz", "std.err"))
    if (!is.null(out[[v]])) out[[v]] <- if (is.matrix(out[[v]])) out[[v]][keep, , drop = FALSE] else out[[v]][keep]
  out
}

# survival's components after the curves: the standard errors on the log
# scale of exp(-H) (= of H) and the limits of exp(-H).
survfit_limits <- function(out, se.fit, level, type) {
  if (!se.fit) return(list())
  res <- list(logse = TRUE, std.chaz = out$std.err)
  if (type == "none") return(res)
  c(res, surv_limits(out$surv, out$std.err, level, type), list(conf.type = type, conf.int = level))
}

# Pointwise limits of S = exp(-H) given the standard error of H, on the
# scales of survival::survfit's conf.type (dimensions kept).
surv_limits <- function(S, se, level, type) {
  z <- stats::qnorm(1 - (1 - level) / 2)
  switch(type,
    plain = list(lower = pmax(S - z * se * S, 0), upper = pmin(S + z * se * S, 1)),
    log = {
      xx <- ifelse(S == 0, NA, S)
      list(lower = exp(log(xx) - z * se), upper = pmin(exp(log(xx) + z * se), 1))
    },
    `log-log` = {
      xx <- ifelse(S == 0 | S == 1, NA, S)
      s2 <- z * se / log(xx)
      list(lower = exp(-exp(log(-log(xx)) - s2)), upper = exp(-exp(log(-log(xx)) + s2)))
    },
    logit = {
      xx <- ifelse(S == 0, NA, S)
      s2 <- z * se * (1 + xx / (1 - xx))
      list(lower = 1 - 1 / (1 + exp(log(S / (1 - S)) - s2)),
           upper = 1 - 1 / (1 + exp(log(S / (1 - S)) + s2)))
    },
    arcsin = {
      xx <- ifelse(S == 0, NA, S)
      s2 <- 0.5 * z * se * sqrt(xx / (1 - xx))
      list(lower = sin(pmax(0, asin(sqrt(xx)) - s2))^2, upper = sin(pmin(pi / 2, asin(sqrt(xx)) + s2))^2)
    })
}

# The curves of a survfit object in long form, one block of rows per
# curve (strata blocks, then columns): curve (number), label, stratum,
# time, n.risk, n.event, cumhaz, std.err, cumhaz.lower, cumhaz.upper, surv,
# lower, upper.
survfit_table <- function(x) {
  nt <- length(x$time)
  nb <- if (is.null(x$strata)) 1L else length(x$strata)
  block <- if (is.null(x$strata)) rep(1L, nt) else rep(seq_len(nb), x$strata)
  k <- if (is.matrix(x$surv)) ncol(x$surv) else 1L
  labs <- x$curve_labels
  if (length(labs) != nb * k) {
    cn <- colnames(x$surv) %||% rep("", k)
    labs <- if (is.null(x$strata)) cn else paste0(rep(names(x$strata), each = k), ": ", rep(cn, nb))
  }
  v <- function(m) if (is.null(m)) NA_real_ else as.vector(m)
  cid <- (rep(block, k) - 1L) * k + rep(seq_len(k), each = nt)
  rep_t <- function(a) rep(a, k)
  d <- data.frame(curve = cid, label = labs[cid],
                  stratum = if (is.null(x$strata)) NA_character_ else rep_t(names(x$strata)[block]),
                  time = rep_t(x$time), n.risk = rep_t(x$n.risk), n.event = rep_t(x$n.event),
                  cumhaz = v(x$cumhaz), std.err = v(x$std.err), cumhaz.lower = -log(v(x$upper)),
                  cumhaz.upper = -log(v(x$lower)), surv = v(x$surv), lower = v(x$lower),
                  upper = v(x$upper), stringsAsFactors = FALSE)
  d <- d[order(d$curve, seq_len(nrow(d))), , drop = FALSE]
  rownames(d) <- NULL
  d
}

#' @rdname survfit.mirvola_ag
#' @param object a `mirvola_survfit` object.
#' @param times times at which to report the curves (step functions: the
#'   value at the last time not after each time).  Times past the last
#'   observed time of a curve's block (stratum or subject) are kept, with
#'   `NA` estimates and `beyond = TRUE`.
#' @param censored,scale as in `survival::summary.survfit`.
#' @param what `"cumhaz"` (the expected number of events, the default when
#'   some subject has more than one event) or `"surv"` (survival's table):
#'   what the summary prints.
#' @return `summary()`: survival's `summary.survfit` object with further
#'   components `cumhaz.lower`, `cumhaz.upper` (limits of the cumulative
#'   intensity), `beyond` and `what`.
#' @export
summary.mirvola_survfit <- function(object, times, censored = FALSE, scale = 1, what = NULL, ...) {
  what <- what %||% if (isTRUE(object$recurrent)) "cumhaz" else "surv"
  what <- match_choice(what, "what", c("cumhaz", "surv"))
  base <- object
  class(base) <- setdiff(class(object), "mirvola_survfit")
  at <- !missing(times)
  if (at) check_numeric(times, "times")
  one <- function(b) {
    if (!at) summary(b, censored = censored, scale = scale, ...)
    else summary(b, times = times, censored = censored, scale = scale, extend = TRUE, ...)
  }
  s <- one(base)
  if (!is.null(base$strata) && is.matrix(base$surv) && ncol(base$surv) > 1L) {
    # survival summarises the first profile of stratified curves only: the
    # profiles one at a time, as the columns of the estimates
    cols <- lapply(seq_len(ncol(base$surv)), function(j) one(base[, j]))
    for (v in c("surv", "cumhaz", "std.err", "std.chaz", "lower", "upper"))
      if (!is.null(s[[v]]))
        s[[v]] <- `colnames<-`(do.call(cbind, lapply(cols, `[[`, v)), colnames(base$surv))
  }
  blk <- if (is.null(s$strata)) rep(1L, length(s$time)) else as.integer(s$strata)
  fu <- object$followup %||% rep(Inf, max(blk, 1L))
  beyond <- s$time > fu[blk] * scale
  beyond[is.na(beyond)] <- TRUE
  for (v in c("surv", "cumhaz", "std.err", "std.chaz", "lower", "upper")) {
    if (is.null(s[[v]])) next
    if (is.matrix(s[[v]])) s[[v]][beyond, ] <- NA else s[[v]][beyond] <- NA
  }
  s$beyond <- beyond
  if (!is.null(s$lower)) {
    s$cumhaz.lower <- -log(s$upper)
    s$cumhaz.upper <- -log(s$lower)
  }
  s$what <- what
  s$curve_labels <- object$curve_labels
  class(s) <- c("summary.mirvola_survfit", class(s))
  s
}

#' @export
print.summary.mirvola_survfit <- function(x, digits = max(3L, getOption("digits") - 3L), ...) {
  if (x$what == "surv") return(NextMethod())
  nt <- length(x$time)
  k <- if (is.matrix(x$cumhaz)) ncol(x$cumhaz) else 1L
  blocks <- if (is.null(x$strata)) list(seq_len(nt)) else split(seq_len(nt), x$strata)
  labs <- x$curve_labels
  if (length(labs) != length(blocks) * k) {
    cn <- colnames(x$cumhaz) %||% rep("", k)
    labs <- if (is.null(x$strata)) cn else paste0(rep(names(blocks), each = k), ": ", rep(cn, length(blocks)))
  }
  pct <- format(100 * (x$conf.int %||% 0.95))
  cat("Expected number of events (cumulative intensity)",
      if (!is.null(x$cumhaz.lower)) paste0(" with ", pct, "% limits"), "\n", sep = "")
  col <- function(m, j, i) if (is.null(m)) NULL else if (is.matrix(m)) m[i, j] else m[i]
  q <- 0L
  for (b in seq_along(blocks)) for (j in seq_len(k)) {
    q <- q + 1L
    i <- blocks[[b]]
    tab <- data.frame(time = x$time[i], n.risk = x$n.risk[i], n.event = x$n.event[i],
                      cumhaz = col(x$cumhaz, j, i), check.names = FALSE)
    tab$std.err <- col(x$std.chaz, j, i)
    if (!is.null(x$cumhaz.lower)) {
      tab[[paste0("lower ", pct, "% CI")]] <- col(x$cumhaz.lower, j, i)
      tab[[paste0("upper ", pct, "% CI")]] <- col(x$cumhaz.upper, j, i)
    }
    if (nzchar(labs[q])) cat("\n", labs[q], "\n", sep = "")
    print(format(tab, digits = digits), row.names = FALSE)
  }
  if (any(x$beyond)) cat("\nNA: past the last observed time of the curve\n")
  invisible(x)
}

#' @rdname survfit.mirvola_ag
#' @param x a `mirvola_survfit` object.
#' @param fun `"cumhaz"` (the cumulative intensity; the default when some
#'   subject has more than one event) or `"surv"` (exp(-H)).
#' @param ci logical: draw the pointwise limits (dashed).
#' @param xlab,ylab axis labels.
#' @export
plot.mirvola_survfit <- function(x, fun = NULL, ci = TRUE, xlab = "time", ylab = NULL, ...) {
  fun <- survfit_fun(x, fun)
  step_curves(survfit_long(x, fun), ci, xlab, ylab %||% survfit_ylab(fun), ...)
  invisible(x)
}

survfit_fun <- function(x, fun) {
  match_choice(fun %||% if (isTRUE(x$recurrent)) "cumhaz" else "surv", "fun", c("cumhaz", "surv"))
}

survfit_ylab <- function(fun) {
  if (fun == "cumhaz") "expected number of events (cumulative intensity)" else "exp(-cumulative intensity)"
}

# Curves in long form for plotting: group, time, est, lower, upper.
survfit_long <- function(x, fun) {
  cv <- survfit_table(x)
  cols <- if (fun == "cumhaz") c("cumhaz", "cumhaz.lower", "cumhaz.upper") else c("surv", "lower", "upper")
  labs <- make.unique(unique(cv$label[!duplicated(cv$curve)]))
  steps_from(factor(labs[cv$curve], levels = labs), cv$time, cv[[cols[1]]],
             cv[[cols[2]]], cv[[cols[3]]], if (fun == "cumhaz") 0 else 1)
}

# Step curves in long form (group a factor), each starting at time
# min(0, first time) from `value`, sorted by group and time.
steps_from <- function(group, time, est, lower = est, upper = est, value = 0) {
  d <- data.frame(group = group, time = time, est = est, lower = lower, upper = upper)
  start <- d[!duplicated(d$group), ]
  start$time <- pmin(0, start$time)
  start[c("est", "lower", "upper")] <- value
  d <- rbind(start, d)
  d$group <- droplevels(d$group)
  d[order(d$group, d$time), ]
}

# Base-graphics step curves of a long data frame (group, time, est, lower,
# upper), one colour per group, limits dashed.
step_curves <- function(d, ci, xlab, ylab, ...) {
  groups <- levels(d$group)
  cols <- seq_along(groups)
  yr <- range(d$est, if (ci) c(d$lower, d$upper), finite = TRUE)
  plot(range(d$time), yr, type = "n", xlab = xlab, ylab = ylab, ...)
  for (k in seq_along(groups)) {
    dk <- d[d$group == groups[k], ]
    lines(dk$time, dk$est, type = "s", col = cols[k], lwd = 2)
    if (ci) {
      lines(dk$time, dk$lower, type = "s", col = cols[k], lty = 2)
      lines(dk$time, dk$upper, type = "s", col = cols[k], lty = 2)
    }
  }
  if (length(groups) > 1L)
    graphics::legend("topleft", groups, col = cols, lwd = 2, bty = "n")
}
