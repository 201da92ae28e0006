# Fixtures of the time-varying fits on counting-process rows.

# cgd split at every event time, so that every row ends at an event time
# or a censoring time and carries one time's weight in a weighted coxph.
cgd_split <- function() {
  d <- survival::cgd
  cuts <- sort(unique(d$tstop[d$status == 1]))
  survival::survSplit(Surv(tstart, tstop, status) ~ ., data = d, cut = cuts, start = "tstart",
                      end = "tstop", event = "status")
}

# Simulated recurrent events on (0, 100]: n subjects, x ~ Bernoulli(0.5),
# intensity rate * exp(x beta(t)) (Poisson process, drawn by thinning),
# follow-up censored uniformly on (50, 100]; one row per gap time.
sim_recurrent <- function(n, rate, beta, seed) {
  set.seed(seed)
  x <- rbinom(n, 1, 0.5)
  cens <- runif(n, 50, 100)
  bmax <- max(abs(beta(seq(0, 100, by = 0.5))))
  out <- vector("list", n)
  for (i in seq_len(n)) {
    lmax <- rate * exp(abs(x[i]) * bmax)
    m <- rpois(1, lmax * cens[i])
    t <- sort(runif(m, 0, cens[i]))
    t <- t[runif(m) < rate * exp(x[i] * beta(t)) / lmax]
    stop <- c(t, cens[i])
    out[[i]] <- data.frame(id = i, start = c(0, t), stop = stop,
                           event = c(rep(1, length(t)), 0), x = x[i])
  }
  do.call(rbind, out)
}
