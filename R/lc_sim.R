# Simulation of recurrent events with a time-varying effect (internal; the
# calibration study bench/calibrate.R and the tests use it).
#
# n subjects on (0, 100], x ~ Bernoulli(0.5); events form a Poisson process
# of intensity rate * exp(x beta(t)), drawn by thinning; follow-up ends at a
# uniform time on (50, 100].  One row per gap time: (start, stop], event,
# x.  The global random number stream is left as it was.
lc_simulate <- function(n, rate, beta, seed) {
  with_seed(seed, {
    x <- stats::rbinom(n, 1, 0.5)
    cens <- stats::runif(n, 50, 100)
    bmax <- max(abs(beta(seq(0, 100, by = 0.25))))
    lmax <- rate * exp(x * bmax)
    m <- stats::rpois(n, lmax * cens)
    id <- rep(seq_len(n), m)
    t <- stats::runif(sum(m), 0, cens[id])
    keep <- stats::runif(sum(m)) < rate * exp(x[id] * beta(t)) / lmax[id]
    id <- id[keep]
    t <- t[keep]
    o <- order(id, t)
    ev <- data.frame(id = id[o], stop = t[o], event = 1)
    end <- data.frame(id = seq_len(n), stop = cens, event = 0)
    d <- rbind(ev, end)
    d <- d[order(d$id, d$stop), ]
    first <- !duplicated(d$id)
    d$start <- c(0, d$stop[-nrow(d)])
    d$start[first] <- 0
    d$x <- x[d$id]
    rownames(d) <- NULL
    d[c("id", "start", "stop", "event", "x")]
  })
}
