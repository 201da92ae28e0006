# Simulated workloads for the benchmarks.  Every generator starts from a
# seed, so the child processes that time our routine and the peer on the
# same workload build identical data.

# ---- recurrent events on an integer grid -----------------------------------

# A cohort of n subjects followed on the grid 1..nT.  Subject i is at risk on
# (entry, exit], except, for about 30% of subjects, on a gap (g1, g2] inside
# it (so the at-risk indicator is made of one or two 0/1 intervals).  At
# each at-risk grid point a subject has at most one event, with probability
#   c0 * (1 + 0.5 sin(2 pi t / nT)) * exp(x_i' beta(t)),
# and c0 is chosen so that a subject has about `events` events on average.
# `tv` = TRUE lets the first coefficient vary over time.
# Returns the covariates, the at-risk intervals and the events (subject,
# time), sorted by subject then time.  `chunk` subjects are drawn at a time
# so the dense intermediates stay small.
sim_cohort <- function(n, nT, p, seed, events = 5, tv = FALSE, chunk = 10000L) {
  set.seed(seed)
  Xall <- cbind(rnorm(n), rbinom(n, 1, 0.4), 0.5 * rnorm(n), runif(n, -1, 1),
                rbinom(n, 1, 0.2))
  stopifnot(p <= ncol(Xall))
  X <- Xall[, seq_len(p), drop = FALSE]
  colnames(X) <- paste0("x", seq_len(p))
  b <- c(0.3, -0.4, 0.2, 0.1, 0.25)[seq_len(p)]
  tt <- seq_len(nT)
  beta_t <- matrix(b, nT, p, byrow = TRUE)
  if (tv) beta_t[, 1] <- 0.3 + 0.4 * sin(2 * pi * tt / nT)
  shape <- 1 + 0.5 * sin(2 * pi * tt / nT)

  entry <- sample.int(nT %/% 2, n, replace = TRUE) - 1L
  exit <- pmin(nT, entry + nT %/% 4 + sample.int(nT, n, replace = TRUE))
  len <- exit - entry
  g1 <- entry + 1L + as.integer(floor(runif(n) * len / 2))
  g2 <- g1 + 1L + as.integer(floor(runif(n) * len / 4))
  gap <- runif(n) < 0.3 & g2 < exit
  g1[!gap] <- NA_integer_
  g2[!gap] <- NA_integer_

  chunks <- split(seq_len(n), ceiling(seq_len(n) / chunk))
  # intensity factor shape(t) exp(x_i' beta(t)) on the at-risk cells of a chunk
  intensity <- function(ix) {
    k <- length(ix)
    atrisk <- outer(tt, entry[ix], ">") & outer(tt, exit[ix], "<=")
    ing <- outer(tt, g1[ix], ">") & outer(tt, g2[ix], "<=")
    atrisk[which(ing)] <- FALSE
    lam <- shape * exp(beta_t %*% t(X[ix, , drop = FALSE]))  # nT x k
    lam[!atrisk] <- 0
    lam
  }
  total <- 0
  for (ix in chunks) total <- total + sum(intensity(ix))
  c0 <- events * n / total

  ev_id <- vector("list", length(chunks))
  ev_t <- vector("list", length(chunks))
  for (j in seq_along(chunks)) {
    ix <- chunks[[j]]
    prob <- pmin(0.9, c0 * intensity(ix))
    hit <- which(runif(length(prob)) < prob) - 1L  # column-major: nT x k
    ev_t[[j]] <- hit %% nT + 1L
    ev_id[[j]] <- ix[hit %/% nT + 1L]
  }
  list(n = n, nT = nT, p = p, X = X, entry = entry, exit = exit, gap = gap,
       g1 = g1, g2 = g2, ev_id = unlist(ev_id), ev_t = unlist(ev_t),
       beta = b)
}

# At-risk intervals of a simulated cohort as (id, a, b]: one per subject, two
# for subjects with a gap.
cohort_intervals <- function(s) {
  first_end <- ifelse(s$gap, s$g1, s$exit)
  ids <- seq_len(s$n)
  g <- which(s$gap)
  iv <- data.frame(id = c(ids, g), a = c(s$entry, s$g2[g]), b = c(first_end, s$exit[g]))
  iv[order(iv$id, iv$a), ]
}

# Dense form taken by the compiled routines: Y (nT x n) of 0/1 at-risk
# weights, dNsub (n x nT) of event counts, X = Xsub (n x p).  Built by index
# so that no nT x n temporary other than Y itself is made.
cohort_dense <- function(s) {
  nT <- s$nT
  n <- s$n
  iv <- cohort_intervals(s)
  Y <- matrix(0, nT, n)
  # cells (t, id) with a < t <= b, as linear indices into Y
  idx <- sequence(iv$b - iv$a, from = (iv$id - 1L) * nT + iv$a + 1L)
  Y[idx] <- 1
  rm(idx)
  dNsub <- matrix(0, n, nT)
  dNsub[(s$ev_t - 1L) * n + s$ev_id] <- 1
  X <- unname(s$X)
  list(Xsub = X, X = X, Y = Y, dNsub = dNsub)
}

# Counting-process form for survival::coxph: one row per (start, stop]
# piece, cut at every event, event = 1 when the piece ends in an event.
cohort_counting <- function(s) {
  iv <- cohort_intervals(s)
  iv$k <- seq_len(nrow(iv))
  # interval of each event: the second one when the subject has a gap and
  # the event comes after it
  second <- s$gap[s$ev_id] & s$ev_t > s$g2[s$ev_id]
  second[is.na(second)] <- FALSE
  first_k <- match(seq_len(s$n), iv$id)
  ek <- first_k[s$ev_id] + second
  # cut points: every event, and the interval end unless an event sits on it
  end_has_event <- iv$b[ek] == s$ev_t
  ends <- setdiff(iv$k, ek[end_has_event])
  cut_k <- c(ek, ends)
  cut_t <- c(s$ev_t, iv$b[ends])
  cut_e <- c(rep(1, length(ek)), rep(0, length(ends)))
  o <- order(cut_k, cut_t)
  cut_k <- cut_k[o]; cut_t <- cut_t[o]; cut_e <- cut_e[o]
  start <- c(NA, cut_t[-length(cut_t)])
  newk <- c(TRUE, cut_k[-1] != cut_k[-length(cut_k)])
  start[newk] <- iv$a[cut_k[newk]]
  d <- data.frame(id = iv$id[cut_k], start = start, stop = cut_t, event = cut_e)
  cbind(d, s$X[d$id, , drop = FALSE])
}

# ---- two-component (S2) design -----------------------------------------------

# Event sample of nE subjects, risk sample of nR subjects (from sim_cohort),
# on nT grid points, shaped like the package's two-component design: an
# event-sample subject enters at point 0 (three in four; resolved: its first
# event is known to be the component-1 onset) or later (unresolved: the
# share of its first event is left to the fit, eventPt = that event's
# point, switchPt = its entry point).  Each subject has 1 + Poisson(1)
# events at distinct points from 2 on after its entry; share1 is 1 at the
# first event and 0 elsewhere, shareAll is 1.
sim_s2 <- function(nE, nR, nT, p, seed) {
  risk <- sim_cohort(nR, nT, p, seed)
  d <- cohort_dense(risk)
  set.seed(seed + 1L)
  Xsub <- cbind(rnorm(nE), rbinom(nE, 1, 0.4), 0.5 * rnorm(nE), runif(nE, -1, 1),
                rbinom(nE, 1, 0.2))[, seq_len(p), drop = FALSE]
  entry <- ifelse(runif(nE) < 0.75, 0L, sample.int(nT %/% 2, nE, replace = TRUE))
  nev <- pmin(1L + rpois(nE, 1), nT - pmax(entry, 1L))
  dNsub <- matrix(0, nE, nT)
  first <- integer(nE)
  for (i in seq_len(nE)) {
    pts <- sort(pmax(entry[i], 1L) + sample.int(nT - pmax(entry[i], 1L), nev[i]))
    dNsub[i, pts] <- 1
    first[i] <- pts[1]
  }
  share1 <- matrix(0, nE, nT)
  share1[cbind(seq_len(nE), first)] <- 1
  resolved <- as.numeric(entry == 0L)
  list(Xsub = Xsub, X = d$X, Y = d$Y, dNsub = dNsub,
       shareAll = matrix(1, nE, nT), share1 = share1, resolved = resolved,
       eventPt = ifelse(resolved == 1, 0, first), switchPt = as.numeric(entry),
       dLInit1 = rep(1 / nT, nT), dLInit2 = rep(2 / nT, nT),
       beta1 = c(0.2, -0.2, 0.1, 0.05, 0.1)[seq_len(p)],
       beta2 = c(-0.1, 0.2, 0.1, -0.05, 0.1)[seq_len(p)])
}

# ---- visits ------------------------------------------------------------------

# nsubj subjects with exactly nvisit visits in all (each at least one),
# grouped by subject and sorted by date within a subject; birth dates known
# to a 31-day interval [birthlow, birthhigh); every visit falls after
# birthhigh, so no visit is on or before a drawn birth date.
sim_visits <- function(nsubj, nvisit, seed) {
  set.seed(seed)
  startdate <- as.integer(as.Date("2000-01-01"))
  enddate <- as.integer(as.Date("2017-12-31"))
  birthdate <- startdate + sample.int(25 * 365, nsubj, replace = TRUE) - 10L * 365L
  birthlow <- as.numeric(birthdate - 15L)
  birthhigh <- as.numeric(birthdate + 16L)
  nvt <- 1L + tabulate(sample.int(nsubj, nvisit - nsubj, replace = TRUE), nsubj)
  owner <- rep.int(seq_len(nsubj), nvt)
  lo <- pmax(birthhigh + 1, startdate)[owner]
  visitdate <- lo + floor(runif(nvisit) * (enddate - lo + 1))
  visitdate <- visitdate[order(owner, visitdate)]
  p1stvt <- cumsum(c(1, nvt))[seq_len(nsubj)]
  list(birthdate = as.numeric(birthdate), birthlow = birthlow, birthhigh = birthhigh,
       startdate = startdate, enddate = enddate, visitdate = visitdate,
       p1stvt = as.numeric(p1stvt), nvt = as.numeric(nvt), nsubj = nsubj,
       nvisit = nvisit)
}

# A cohort in counting-process rows: n subjects followed from 0 to an
# end drawn uniformly between 1 and 5 years (in days), with recurrent
# events from a Poisson process of intensity
#   lambda0 exp(0.3 x1 - 0.4 x2 + 0.2 x3),   about 2 events per subject,
# one row per interval between events, and x4 = number of earlier events
# (capped at 3), a covariate changing between the rows of a subject.
# times: "day" (whole days, ~1,800 distinct), "continuous" (all distinct)
# or "frac" (rounded to 0.01 day).  Vectorised over subjects and rows.
sim_rows <- function(n, seed, times = c("day", "continuous", "frac")) {
  times <- match.arg(times)
  set.seed(seed)
  x1 <- rnorm(n)
  x2 <- rbinom(n, 1, 0.5)
  x3 <- runif(n)
  end <- runif(n, 365, 1825)
  rate <- 2 / 1100 * exp(0.3 * x1 - 0.4 * x2 + 0.2 * x3)
  k <- rpois(n, rate * end)
  eid <- rep(seq_len(n), k)
  u <- runif(sum(k)) * end[eid]
  rnd <- switch(times, day = ceiling, continuous = identity, frac = function(t) ceiling(t * 100) / 100)
  id <- c(eid, seq_len(n))
  stop <- rnd(c(u, end))
  event <- c(rep(1, length(eid)), rep(0, n))
  o <- order(id, stop, -event, method = "radix")
  id <- id[o]; stop <- stop[o]; event <- event[o]
  keep <- c(TRUE, id[-1] != id[-length(id)] | stop[-1] != stop[-length(stop)])
  id <- id[keep]; stop <- stop[keep]; event <- event[keep]
  first <- c(TRUE, id[-1] != id[-length(id)])
  start <- c(0, stop[-length(stop)])
  start[first] <- 0
  nth <- seq_along(id) - cummax(ifelse(first, seq_along(id), 0L))
  data.frame(id = id, start = start, stop = stop, event = event, x1 = x1[id], x2 = x2[id],
             x3 = x3[id], x4 = pmin(nth, 3))
}
