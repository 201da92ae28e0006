# mean_fit() on data in chunks.  The workers keep their chunks' rows on the
# event times of all the chunks and the common centre, with the death flags
# and censoring strata; the main session adds up what they return:
#   1. the censoring times of each chunk (per censoring stratum), then the
#      censoring counts and rows at risk at all of them, from which every
#      chunk forms the same Kaplan-Meier of censoring (mean_sums_cpp);
#   2. per Newton step, the weighted risk-set sums at beta;
#   3. at the estimate, the subjects' cross-products of their influence
#      terms and the baseline mean's variance pieces (mean_parts_cpp).

# The values of the censoring strata a chunk uses (NULL: none given).
chunk_mean_cens_values <- function(env, args) {
  cs <- env$fr$cens_strata
  if (is.null(cs)) return(list(values = NULL))
  if (is.data.frame(cs) || is.matrix(cs)) arg_stop("cens_strata", "must be one variable")
  list(values = if (is.factor(cs)) levels(droplevels(cs)) else sort(unique(cs)))
}

# Builds the chunk's rows on the common axis (chunk_rows_build()) with its
# checked death flags and censoring stratum codes (args$cens_values), and
# returns its censoring times.
chunk_mean_build <- function(env, args) {
  fr <- env$fr
  r <- fr$rows
  env$death <- if (is.null(fr$death)) numeric(length(r$stop))
               else check_death(fr$death, r$start, r$stop, as.character(fr$id), fr$row_labels)
  env$cstrat <- if (is.null(fr$cens_strata)) rep(1L, length(r$stop)) else {
    cs <- fr$cens_strata
    match(if (is.factor(cs)) as.character(cs) else cs, args$cens_values)
  }
  chunk_rows_build(env, args)
  if (length(env$death) != length(env$rows$stop))
    mirvola_stop("mean_fit: the rows of a chunk changed when put on the common time axis", "internal")
  env$C <- args$C
  mean_cens_cpp(env$rows, env$death, env$cstrat, args$C, NULL)[c("stratum", "time")]
}

chunk_mean_counts <- function(env, args) {
  r <- mean_cens_cpp(env$rows, env$death, env$cstrat, env$C, args$axis)
  list(n_cens = r$n_cens, n_risk = r$n_risk)
}

chunk_mean_sums <- function(env, args)
  mean_sums_cpp(env$rows, env$death, env$cstrat, env$C, args$cens, args$beta)

chunk_mean_parts <- function(env, args)
  mean_parts_cpp(env$rows, env$death, env$cstrat, env$C, args$cens, args$beta, args$sums,
                 args$Iinv, args$se_times)

# mean_fit() of data in chunks; `cl` is the call, whose id, death and
# cens_strata name columns of the chunks.  Returns the pieces mean_fit()
# assembles, as mean_fit_cpp() does for data in memory.
chunk_mean_fit <- function(src, formula, cl, control, init, se_times) {
  job <- chunk_job(src)
  on.exit(chunk_cleanup(job), add = TRUE)
  fr <- chunk_rows_frames(job, formula, cl)
  job <- fr$job
  st <- fr$st
  nm <- fr$names
  has <- Reduce(`|`, lapply(st, `[[`, "has"))
  if (has[["strata"]]) arg_stop("formula", "has strata(), which mean_fit does not support")
  if (has[["cluster"]])
    arg_stop("formula", "has cluster() naming other units than the subjects; mean_fit's ",
             "robust variance is over the subjects given by id")
  if (has[["offset"]]) arg_stop("formula", "has an offset, which mean_fit does not support")
  vals <- lapply(chunk_round(job, chunk_mean_cens_values, add = FALSE, what = "censoring strata"),
                 `[[`, "values")
  cens_values <- NULL
  if (!is.null(unlist(vals))) {
    lev <- fr$job$setup$levels[[fr$job$setup$cens_strata]]
    all <- unlist(vals, use.names = FALSE)
    cens_values <- if (!is.null(lev)) intersect(lev, all) else sort(unique(all))
  }
  C <- max(1L, length(cens_values))
  ct <- chunk_round(job, chunk_mean_build,
                    list(strata = fr$strata, center = fr$moments$mean, event_times = fr$event_times,
                         cens_values = cens_values, C = C),
                    add = FALSE, what = "rows")
  axis <- unique(data.frame(stratum = unlist(lapply(ct, `[[`, "stratum")),
                            time = unlist(lapply(ct, `[[`, "time"))))
  axis <- as.list(axis[order(axis$stratum, axis$time), ])
  cens <- c(axis, chunk_round(job, chunk_mean_counts, list(axis = axis), what = "censoring counts"))

  times <- fr$event_times$time
  if (is.null(se_times)) {
    se_times <- if (length(times) <= 100L) times
                else unique(stats::quantile(times, seq(0, 1, length.out = 100L), type = 1, names = FALSE))
  }
  last <- NULL
  step <- 0L
  sums <- function(b) {
    step <<- step + 1L
    last <<- list(beta = b, sums = chunk_round(job, chunk_mean_sums, list(cens = cens, beta = b),
                                               what = sprintf("Newton evaluation %d", step)))
    last$sums
  }
  beta0 <- if (is.null(init)) numeric(length(nm)) else {
    check_numeric(init, "init", len = length(nm))
    as.double(init)
  }
  f <- newton_over_sums(sums, beta0, "breslow", control, nm)
  beta <- unname(f$coefficients)
  if (!identical(beta, unname(last$beta))) sums(beta)
  Iinv <- unname(f$var_model)
  parts <- chunk_round(job, chunk_mean_parts,
                       list(cens = cens, beta = beta, sums = last$sums, Iinv = Iinv, se_times = se_times),
                       add = FALSE, what = "variance")
  total <- function(x) Reduce(`+`, lapply(parts, `[[`, x))
  v <- mean_variances_cpp(Iinv, total("PP"), total("PP0"), total("var_mu"))
  list(newton = f, coefficients = beta, information = unname(f$information), var = v$var,
       var_naive = v$var_naive, time = times, mean = parts[[1]]$mean, se_times = se_times,
       se_mean = parts[[1]]$se_mean, se = v$se, cov_beta = total("cov_b"), psi = NULL,
       n_events = total("n_events"), n_deaths = total("n_deaths"), n_censored = total("n_censored"),
       n = fr$moments$n, n_subjects = fr$K, cens_levels = cens_values,
       n_dropped = sum(vapply(st, `[[`, numeric(1), "n_dropped")),
       x_terms = st[[1]]$x_terms, xlevels = st[[1]]$xlevels, contrasts = st[[1]]$contrasts,
       n_chunks = length(src$items))
}
