# Fixtures and plain-R references of the rows engine tests.

# Rows, covariates and the matching coxph fit of survival's data sets.
#   heart: time-varying transplant; cgd: strata, offset and case weights.
rows_case <- function(name) {
  switch(name,
    heart = {
      d <- survival::heart
      d$w <- 1
      list(data = d, formula = Surv(start, stop, event) ~ age + transplant + surgery,
           X = stats::model.matrix(~ age + transplant + surgery, d)[, -1],
           start = d$start, stop = d$stop, event = d$event, id = d$id)
    },
    cgd = {
      d <- survival::cgd
      d$w <- rep_len(c(0.5, 1, 2, 1.5), nrow(d))
      list(data = d,
           formula = Surv(tstart, tstop, status) ~ treat + sex + age + inherit + steroids +
             strata(hos.cat) + offset(0.01 * height),
           X = stats::model.matrix(~ treat + sex + age + inherit + steroids, d)[, -1],
           start = d$tstart, stop = d$tstop, event = d$status, id = d$id,
           strata = d$hos.cat, offset = 0.01 * d$height, weights = d$w)
    })
}

rows_of_case <- function(cs) {
  rows_data(cs$start, cs$stop, cs$event, cs$X, weights = cs$weights, offset = cs$offset,
            strata = cs$strata, cluster = cs$id)
}

# The rows i of a case as a chunk of the whole data `rows`: same centre,
# same event times.
chunk_of_case <- function(cs, rows, i) {
  rows_data(cs$start[i], cs$stop[i], cs$event[i], cs$X[i, ], cs$weights[i], cs$offset[i],
            cs$strata[i], cs$id[i], center = rows$center, event_times = rows_event_times(rows))
}

# Coefficients at which the cgd case is evaluated (not the estimate).
cgd_beta <- c(-1, 0.3, -0.02, 0.5, -0.7)

cox_of_case <- function(cs, ties) {
  environment(cs$formula) <- asNamespace("survival")
  survival::coxph(cs$formula, data = cs$data, weights = w, ties = ties, cluster = id,
                  model = TRUE, x = TRUE,
                  control = survival::coxph.control(eps = 1e-11, toler.chol = 1e-13))
}

# Breslow log partial likelihood, score and information at beta, time by
# time with the risk sets recomputed from scratch (no sweep), weights w,
# over the event times within `window`.
direct_terms <- function(start, stop, event, X, beta, w = rep(1, length(stop)),
                         window = c(-Inf, Inf)) {
  eta <- drop(X %*% beta)
  ll <- 0
  U <- numeric(ncol(X))
  I <- matrix(0, ncol(X), ncol(X))
  times <- sort(unique(stop[event > 0]))
  for (t in times[times >= window[1] & times <= window[2]]) {
    risk <- start < t & stop >= t
    ev <- stop == t & event > 0
    m <- max(eta[risk])
    r <- w[risk] * exp(eta[risk] - m)
    S0 <- sum(r)
    xbar <- colSums(X[risk, , drop = FALSE] * r) / S0
    d <- sum(w[ev] * event[ev])
    ll <- ll + sum(w[ev] * event[ev] * eta[ev]) - d * (log(S0) + m)
    U <- U + colSums(X[ev, , drop = FALSE] * (w[ev] * event[ev])) - d * xbar
    Xc <- sweep(X[risk, , drop = FALSE], 2, xbar)
    I <- I + d * crossprod(Xc * r, Xc) / S0
  }
  list(loglik = ll, score = U, information = I)
}

# A fit of heart with the option mirvola.threads set to `k`.
with_options_threads <- function(k) {
  old <- options(mirvola.threads = k)
  on.exit(options(old))
  ag_fit(Surv(start, stop, event) ~ age, data = survival::heart, id = id)
}
