# Simulation of recurrent events with a terminal event and a shared frailty.

#' Simulate recurrent events with death and a gamma frailty
#'
#' Draws a cohort of `n` subjects followed from time 0.  Subject i has
#' covariates \eqn{x_i} (the first one 0/1 with probability 1/2, the others
#' standard normal), a frailty \eqn{Z_i} from a gamma distribution with mean
#' 1 and variance `theta` (\eqn{Z_i = 1} when `theta` is 0), recurrent
#' events from a Poisson process with rate
#' \eqn{\lambda Z_i \exp(x_i'\beta)}{rate Z_i exp(x_i' beta)} given the
#' frailty, and a death time with hazard \eqn{d Z_i^\alpha
#' \exp(x_i'\gamma)}{death_rate Z_i^alpha exp(x_i' gamma)} (alpha =
#' `death_frailty`: 0 makes death independent of the events, 1 makes the
#' subjects with many events die sooner).  Follow-up ends at death, at an
#' exponential censoring time (rate `censor_rate`) or at `tau`, whichever
#' comes first; events after the end are not seen.
#'
#' The truth is stored in the attribute `"truth"`: the parameters and
#' `mean(t, x)`, the marginal mean number of events \eqn{E\{N(t \wedge
#' D)\}} at times `t` averaged over the rows of the covariate matrix `x`
#' (by default the simulated subjects' covariates), which [mcf()] with
#' `death` estimates:
#' \deqn{E\{N(t \wedge D) \mid x\} = \lambda e^{x'\beta} \int_0^t E\{Z
#'   \exp(-d e^{x'\gamma} Z^\alpha u)\}\, du,}
#' in closed form for alpha 0 or 1, by numerical integration otherwise.
#'
#' @param n number of subjects.
#' @param beta coefficients of the covariates on the event rate (their
#'   number sets the number of covariates, at least 1).
#' @param theta variance of the gamma frailty (0: no frailty).
#' @param death_rate baseline hazard of death (constant; 0: no death).
#' @param rate baseline rate of the recurrent events (constant).
#' @param death_beta coefficients of the covariates on the death hazard
#'   (recycled to the length of `beta`).
#' @param death_frailty power alpha of the frailty in the death hazard.
#' @param tau end of follow-up (administrative censoring).
#' @param censor_rate rate of an exponential censoring time (0: none).
#' @param seed optional seed (the random number state is restored after).
#' @return A data frame of counting-process rows, one per interval between
#'   a subject's events: `id`, `start`, `stop`, `event` (1 when the row ends
#'   in a recurrent event), `death` (1 on the row that ends in death) and
#'   the covariates `x1`, `x2`, ...; with the attribute `"truth"`.
#' @examples
#' d <- sim_recurrent(200, beta = 0.5, theta = 1, death_rate = 0.2)
#' head(d)
#' attr(d, "truth")$mean(c(1, 2, 5))
#' @export
sim_recurrent <- function(n, beta = 0, theta = 0, death_rate = 0.1, rate = 1, death_beta = 0,
                          death_frailty = 1, tau = 5, censor_rate = 0, seed = NULL) {
  check_number(n, "n", lower = 1, whole = TRUE)
  check_numeric(beta, "beta")
  if (!length(beta)) arg_stop("beta", "must have at least one coefficient")
  check_numeric(death_beta, "death_beta")
  if (length(death_beta) > length(beta))
    arg_stop("death_beta", "must have at most ", length(beta), " coefficients, not ", length(death_beta))
  check_number(theta, "theta", lower = 0)
  check_number(death_rate, "death_rate", lower = 0)
  check_number(rate, "rate", lower = 0)
  check_number(death_frailty, "death_frailty")
  check_number(tau, "tau", lower = 0, lower_open = TRUE)
  check_number(censor_rate, "censor_rate", lower = 0)
  if (!is.null(seed)) {
    old <- if (exists(".Random.seed", globalenv())) get(".Random.seed", globalenv())
    on.exit(if (is.null(old)) rm(".Random.seed", envir = globalenv())
            else assign(".Random.seed", old, globalenv()))
    set.seed(seed)
  }
  p <- length(beta)
  death_beta <- rep_len(death_beta, p)
  X <- cbind(stats::rbinom(n, 1, 0.5), matrix(stats::rnorm(n * (p - 1)), n, p - 1))
  colnames(X) <- paste0("x", seq_len(p))
  Z <- if (theta > 0) stats::rgamma(n, shape = 1 / theta, scale = theta) else rep(1, n)
  dh <- death_rate * Z^death_frailty * exp(drop(X %*% death_beta))
  D <- if (death_rate > 0) stats::rexp(n, dh) else rep(Inf, n)
  C <- if (censor_rate > 0) pmin(tau, stats::rexp(n, censor_rate)) else rep(tau, n)
  end <- pmin(D, C)
  died <- as.numeric(D <= C)
  k <- stats::rpois(n, rate * Z * exp(drop(X %*% beta)) * end)
  ev_id <- rep(seq_len(n), k)
  ev_t <- stats::runif(sum(k)) * end[ev_id]
  o <- order(ev_id, ev_t)
  ev_id <- ev_id[o]
  ev_t <- ev_t[o]
  # rows: each event ends a row; the last row of each subject ends at `end`
  id <- c(ev_id, seq_len(n))
  stop <- c(ev_t, end)
  o <- order(id, stop)
  id <- id[o]
  stop <- stop[o]
  last <- !duplicated(id, fromLast = TRUE)
  start <- c(0, stop[-length(stop)])
  start[!duplicated(id)] <- 0
  out <- data.frame(id = id, start = start, stop = stop, event = as.numeric(!last),
                    death = ifelse(last, died[id], 0), X[id, , drop = FALSE])
  truth <- list(beta = beta, theta = theta, death_rate = death_rate, rate = rate,
                death_beta = death_beta, death_frailty = death_frailty, tau = tau,
                censor_rate = censor_rate, covariates = X)
  truth$mean <- function(t, x = X) sim_marginal_mean(t, x, truth)
  structure(out, truth = truth)
}

# E{N(t ^ D)} of sim_recurrent()'s model at times t, averaged over the rows
# of the covariate matrix x.
sim_marginal_mean <- function(t, x, truth) {
  x <- as.matrix(x)
  ev <- truth$rate * exp(drop(x %*% truth$beta))
  dh <- truth$death_rate * exp(drop(x %*% truth$death_beta))
  th <- truth$theta
  a <- truth$death_frailty
  one <- function(t1, e, d) {
    if (d == 0) return(e * t1)
    if (th == 0 || a == 0) return(e * (1 - exp(-d * t1)) / d)
    if (a == 1) return(e * (1 - (1 + th * d * t1)^(-1 / th)) / d)
    # int_0^t E{Z exp(-d Z^a u)} du = E{Z (1 - exp(-d Z^a t)) / (d Z^a)}
    f <- function(z) z^(1 - a) * (1 - exp(-d * z^a * t1)) / d *
      stats::dgamma(z, shape = 1 / th, scale = th)
    e * stats::integrate(f, 0, Inf, rel.tol = 1e-8)$value
  }
  vapply(t, function(t1) mean(mapply(one, t1, ev, dh)), numeric(1))
}
