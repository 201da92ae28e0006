# Simulation of the two-component design in continuous time (internal;
# data-raw/s2sim.R uses it to make the shipped data set `s2sim`, the tests
# and tools/calibrate-s2.R use it for cohorts of other sizes).
#
# Time runs from 0 to nTime.  Both baseline intensities are piecewise
# constant on the unit intervals (k - 1, k]: alpha1(s) = dL1[k] and
# alpha2(s) = dL2[k], so the true cumulative baselines at the whole times
# are cumsum(dL1) and cumsum(dL2) and are linear in between.  Every subject
# starts in state 1; its onset (the component-1 event) comes at the first
# jump of a counting process with intensity exp(x'beta1) alpha1(s); after the
# onset it has component-2 events from a Poisson process with intensity
# exp(x'beta2) alpha2(s).  Times are drawn by inverting the cumulative
# intensities, not on a grid.
#
# A fraction `late` of the subjects enters late, at a time uniform on
# (0, nTime / 2); the others are observed from time 0.  Every subject leaves
# at entry + nTime / 2 + U(1, nTime + 1), at most nTime.  Only events inside
# (entry, exit] are seen.  For subjects observed from 0 it is known which
# event is the onset; for a late entrant the first observed event may be the
# onset or, when the onset came before entry, a component-2 event: its
# component is recorded as unknown (NA).
#
# `beta1`, `beta2` are the coefficient vectors (length 2), or functions of
# time t (a vector) giving a length(t) x 2 matrix of time-varying
# coefficients; these are held constant on the sub-intervals of length
# `tv_step`, at their value at each sub-interval's midpoint, so that every
# subject's cumulative intensities are linear between the sub-interval ends.
#
# The result holds the continuous-time records (`data`, see s2_data()), the
# samples on the grid `grid` (`event`, `risk`, see s2_grid()) and the truth.
s2_simulate <- function(n = 4000L, nTime = 20L, beta1 = c(0.6, -0.4),
                        beta2 = c(-0.5, 0.3),
                        dL1 = seq(0.02, 0.04, length.out = nTime),
                        dL2 = c(0, rep(0.15, nTime - 1L)), late = 0.25,
                        grid = 0:nTime, seed = 1L, tv_step = 0.05) {
  tv <- is.function(beta1) || is.function(beta2)
  stopifnot(is.function(beta1) || length(beta1) == 2L, is.function(beta2) || length(beta2) == 2L,
            length(dL1) == nTime, length(dL2) == nTime, all(dL1 > 0), all(dL2 >= 0))
  old <- if (exists(".Random.seed", globalenv())) get(".Random.seed", globalenv())
  on.exit(if (is.null(old)) rm(".Random.seed", envir = globalenv())
          else assign(".Random.seed", old, globalenv()))
  set.seed(seed)
  X <- cbind(x1 = stats::rbinom(n, 1, 0.5), x2 = stats::rnorm(n))
  entry <- ifelse(stats::runif(n) < late, stats::runif(n, 0, nTime / 2), 0)
  exit <- pmin(nTime, entry + nTime / 2 + stats::runif(n, 1, nTime + 1))
  if (tv) {
    # per-subject cumulative intensities at the sub-interval ends
    knots <- seq(0, nTime, by = tv_step)
    mid <- (knots[-1L] + knots[-length(knots)]) / 2
    unit <- pmin(floor(mid) + 1L, nTime)
    subject_cum <- function(b, dL) {
      B <- if (is.function(b)) b(mid) else matrix(b, length(mid), 2L, byrow = TRUE)
      cbind(0, t(apply(exp(X %*% t(B)) * rep(dL[unit] * diff(knots), each = n), 1L, cumsum)))
    }
    C1 <- subject_cum(beta1, dL1)
    C2 <- subject_cum(beta2, dL2)
    onset <- inverse_cumhaz_rows(C1, knots, stats::rexp(n))
    h <- cumhaz_rows_at(C2, knots, pmin(onset, nTime))
  } else {
    e1 <- drop(exp(X %*% beta1))
    e2 <- drop(exp(X %*% beta2))
    cum1 <- c(0, cumsum(dL1))
    cum2 <- c(0, cumsum(dL2))
    onset <- inverse_cumhaz(cum1, stats::rexp(n) / e1)
    h <- e2 * cumhaz_at(cum2, pmin(onset, nTime))
  }

  # Component-2 events: successive unit-exponential steps of the subject's
  # cumulative component-2 intensity from the onset on, until the exit.
  ev_id <- list(); ev_time <- list()
  live <- which(onset < exit)
  while (length(live)) {
    h[live] <- h[live] + stats::rexp(length(live))
    tt <- if (tv) inverse_cumhaz_rows(C2[live, , drop = FALSE], knots, h[live])
          else inverse_cumhaz(cum2, h[live] / e2[live])
    keep <- tt <= exit[live]
    ev_id[[length(ev_id) + 1L]] <- live[keep]
    ev_time[[length(ev_time) + 1L]] <- tt[keep]
    live <- live[keep]
  }
  id2 <- unlist(ev_id); t2 <- unlist(ev_time)
  seen1 <- onset > entry & onset <= exit
  seen2 <- t2 > entry[id2]
  events <- data.frame(id = c(which(seen1), id2[seen2]),
                       time = c(onset[seen1], t2[seen2]),
                       component = c(rep(1L, sum(seen1)), rep(2L, sum(seen2))))
  events <- events[order(events$id, events$time), ]
  # Late entrants: the component of the first observed event is unknown.
  first <- !duplicated(events$id)
  events$component[first & entry[events$id] > 0] <- NA_integer_
  rownames(events) <- NULL
  subjects <- data.frame(id = seq_len(n), entry = entry, exit = exit, X)
  data <- s2_data(subjects, events, covariates = colnames(X), grid = grid)
  g <- s2_grid(data)
  ids <- g$event$id
  c(g[c("event", "risk")],
    list(data = data,
         truth = list(beta1 = beta1, beta2 = beta2, dL1 = dL1, dL2 = dL2,
                      onsetBeforeEntry = g$event$resolved == 0 & onset[ids] <= entry[ids])))
}

# Per row i of C (cumulative intensities at the times `knots`, linear in
# between): the time at which row i reaches target[i] (Inf beyond its last
# value), and its value at time t[i].
inverse_cumhaz_rows <- function(C, knots, target) {
  k <- rowSums(C[, -1L, drop = FALSE] < target)
  out <- rep(Inf, length(target))
  ok <- k < ncol(C) - 1L
  i <- which(ok)
  lo <- C[cbind(i, k[ok] + 1L)]
  hi <- C[cbind(i, k[ok] + 2L)]
  out[ok] <- knots[k[ok] + 1L] + (target[ok] - lo) / (hi - lo) * diff(knots)[k[ok] + 1L]
  out
}

cumhaz_rows_at <- function(C, knots, t) {
  k <- pmin(findInterval(t, knots), length(knots) - 1L)
  i <- seq_along(t)
  lo <- C[cbind(i, k)]
  hi <- C[cbind(i, k + 1L)]
  lo + (hi - lo) * (t - knots[k]) / (knots[k + 1L] - knots[k])
}

# Lambda(t) of a piecewise-linear cumulative intensity with values `cum` at
# the times 0, 1, ..., length(cum) - 1.
cumhaz_at <- function(cum, t) {
  stats::approx(seq_along(cum) - 1, cum, xout = t, rule = 2)$y
}

# Times at which the piecewise-linear cumulative intensity `cum` (knots at
# 0, 1, ...) reaches `target`; Inf beyond its last value.
inverse_cumhaz <- function(cum, target) {
  k <- findInterval(target, cum, left.open = TRUE)
  out <- rep(Inf, length(target))
  ok <- k >= 1L & k < length(cum)
  out[ok] <- (k[ok] - 1) + (target[ok] - cum[k[ok]]) / (cum[k[ok] + 1L] - cum[k[ok]])
  out
}

#' Simulated two-component cohort
#'
#' `s2sim` is `s2_simulate(n = 4000, nTime = 20, seed = 1)` (made by
#' data-raw/s2sim.R): 4000 subjects followed in continuous time from 0 to at
#' most 20, with two covariates (`x1` binary, `x2` standard normal).  The
#' onset (component 1) has intensity \eqn{\exp(x'\beta_1)\alpha_1(s)}; after
#' it, recurrent events (component 2) come with intensity
#' \eqn{\exp(x'\beta_2)\alpha_2(s)}.  Both baselines are constant on each
#' unit interval \eqn{(k-1, k]}, with values `truth$dL1[k]` (rising from
#' 0.02 to 0.04) and `truth$dL2[k]` (0, then 0.15).  Event times are drawn
#' in continuous time and then mapped to the grid as real data would be.  A
#' quarter of the subjects enter late, at a time uniform on (0, 10); the
#' component of a late entrant's first observed event is unknown.
#'
#' A list of
#' - `data`: the continuous-time records, an [s2_data()] object with
#'   `subjects` (`id`, `entry`, `exit`, `x1`, `x2`) and `events` (`id`,
#'   `time`, `component`: 1 the onset, 2 after it, `NA` unknown), default
#'   grid 0, 1, ..., 20;
#' - `event`, `risk`: the samples on that grid, made by [s2_grid()] (the
#'   arguments `Xsub`, `dNsub`, `shareAll`, `share1`, `resolved`, `eventPt`,
#'   `switchPt` of [getAG1cohS2()]; `X` (4000 x 2) and `Y` (20 x 4000));
#' - `truth`: `beta1` = (0.6, -0.4), `beta2` = (-0.5, 0.3), the baseline
#'   intensities per unit interval `dL1`, `dL2`, and `onsetBeforeEntry`,
#'   which says for each event-sample subject with an unknown first event
#'   whether that event was in truth a component-2 event.
#'
#' Fit on a finer grid with `s2_fit(s2sim$data, grid = seq(0, 20, 0.25))`.
#' @name s2sim
#' @docType data
NULL
