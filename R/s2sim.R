# Simulation of the two-component design (internal; data-raw/s2sim.R uses
# it to make the shipped data set `s2sim`, and the tests use it for small
# cohorts).
#
# Every subject starts in state 1.  At grid point t a subject still in state
# 1 has its onset (the component-1 event) with probability
# 1 - exp(-lambda1(t)), lambda1(t) = exp(x'beta1) dL1(t); from the next
# point on it is in state 2 and has Poisson(lambda2(t)) component-2 events,
# lambda2(t) = exp(x'beta2) dL2(t).  A subject is observed from its entry
# point to its exit point; its onset counts as an event when it falls in
# that window.  Subjects who enter at point 0 are resolved: it is known which
# of their events is the onset.  For a late entrant the first observed event
# is either the onset or, when the onset came before entry, a component-2
# event; its share is left to the fit (resolved = 0, eventPt = that event's
# 1-based point, switchPt = the entry point, so points before entry count
# towards component 1).
#
# The risk sample is the whole cohort (Y = 1 while observed); the event
# sample is the subjects with at least one observed event.
s2_simulate <- function(n = 4000L, nTime = 20L, beta1 = c(0.6, -0.4),
                        beta2 = c(-0.5, 0.3),
                        dL1 = seq(0.02, 0.04, length.out = nTime),
                        dL2 = c(0, rep(0.15, nTime - 1L)), late = 0.25,
                        seed = 1L) {
  stopifnot(length(beta1) == 2L, length(beta2) == 2L, length(dL1) == nTime,
            length(dL2) == nTime)
  old <- if (exists(".Random.seed", globalenv())) get(".Random.seed", globalenv())
  on.exit(if (is.null(old)) rm(".Random.seed", envir = globalenv())
          else assign(".Random.seed", old, globalenv()))
  set.seed(seed)
  X <- cbind(x1 = stats::rbinom(n, 1, 0.5), x2 = stats::rnorm(n))
  entry <- ifelse(stats::runif(n) < late, sample.int(nTime %/% 2L, n, TRUE), 0L)
  exit <- pmin(nTime, entry + 1L + sample.int(nTime, n, TRUE) + nTime %/% 2L)
  e1 <- drop(exp(X %*% beta1))
  e2 <- drop(exp(X %*% beta2))

  Y <- matrix(0, nTime, n)
  dN <- matrix(0, n, nTime)
  onsetObs <- rep(NA_integer_, n)  # 0-based point of an observed onset
  for (i in seq_len(n)) {
    onset <- NA_integer_
    for (t in 0:(nTime - 1L)) {
      if (is.na(onset)) {
        if (stats::runif(1) < 1 - exp(-e1[i] * dL1[t + 1L])) onset <- t
      } else if (t > onset) {
        dN[i, t + 1L] <- stats::rpois(1, e2[i] * dL2[t + 1L])
      }
    }
    seen <- seq.int(entry[i], exit[i] - 1L)
    Y[seen + 1L, i] <- 1
    dN[i, -(seen + 1L)] <- 0
    if (!is.na(onset) && onset %in% seen) {
      dN[i, onset + 1L] <- dN[i, onset + 1L] + 1
      onsetObs[i] <- onset
    }
  }

  ev <- which(rowSums(dN) > 0)
  dNsub <- dN[ev, , drop = FALSE]
  nE <- length(ev)
  share1 <- matrix(0, nE, nTime)
  resolved <- as.numeric(entry[ev] == 0L)
  first <- apply(dNsub > 0, 1, function(r) which(r)[1L])  # 1-based
  eventPt <- ifelse(resolved == 1, 0, first)
  for (j in seq_len(nE)) {
    at <- if (resolved[j] == 1) onsetObs[ev[j]] + 1L else first[j]
    if (!is.na(at)) share1[j, at] <- 1
  }
  list(event = list(Xsub = X[ev, , drop = FALSE], dNsub = dNsub,
                    shareAll = matrix(1, nE, nTime), share1 = share1,
                    resolved = resolved, eventPt = as.numeric(eventPt),
                    switchPt = as.numeric(entry[ev])),
       risk = list(X = X, Y = Y),
       truth = list(beta1 = beta1, beta2 = beta2, dL1 = dL1, dL2 = dL2,
                    onsetBeforeEntry = !is.na(first) & resolved == 0 &
                      is.na(onsetObs[ev])))
}

#' Simulated two-component cohort
#'
#' `s2sim` is `s2_simulate(n = 4000, nTime = 20, seed = 1)` (made by
#' data-raw/s2sim.R), a list of
#' - `event`: the event sample, the arguments `Xsub`, `dNsub`, `shareAll`,
#'   `share1`, `resolved`, `eventPt`, `switchPt` of [getAG1cohS2()];
#' - `risk`: the risk sample, `X` (4000 x 2) and `Y` (20 x 4000);
#' - `truth`: the coefficients `beta1` = (0.6, -0.4), `beta2` = (-0.5, 0.3),
#'   the baseline increments `dL1`, `dL2`, and `onsetBeforeEntry`, which
#'   says for each event-sample subject whether its first observed event
#'   was in truth a component-2 event (meaningful where `resolved` is 0).
#' @name s2sim
#' @docType data
NULL
