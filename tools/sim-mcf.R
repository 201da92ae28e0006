# Simulation study of the mean cumulative function (mcf()): coverage of its
# robust pointwise limits and size of its robust test of equal groups,
# beside the model-based (Poisson) log-rank score test, when the events of
# a subject are overdispersed (gamma frailty).  Prints one table.
#
# Each subject: frailty u ~ Gamma(1/v, 1/v) (mean 1, variance v), events a
# Poisson process of rate u * lambda on (0, C], C ~ Uniform(0.5, 1) * tau,
# follow-up cut into two rows at a random time; the true MCF is
# lambda * t (as long as censoring does not depend on u).
# Arguments: --reps=R --n=N (subjects per group) --seed=S.
suppressPackageStartupMessages(library(Mirvola))
args <- commandArgs(TRUE)
opt <- function(name, default) {
  a <- grep(paste0("^--", name, "="), args, value = TRUE)
  if (length(a)) as.numeric(sub(".*=", "", a)) else default
}
reps <- opt("reps", 1000)
n <- opt("n", 100)
set.seed(opt("seed", 1))
lambda <- 2
tau <- 1

one_group <- function(n, v, offset_id = 0) {
  u <- if (v > 0) rgamma(n, 1 / v, 1 / v) else rep(1, n)
  C <- runif(n, 0.5, 1) * tau
  cut <- runif(n) * C
  rows <- lapply(seq_len(n), function(i) {
    k <- rpois(1, u[i] * lambda * C[i])
    ev <- sort(runif(k, 0, C[i]))
    br <- sort(unique(c(0, cut[i], ev, C[i])))
    data.frame(id = offset_id + i, start = br[-length(br)], stop = br[-1],
               event = as.numeric(br[-1] %in% ev))
  })
  do.call(rbind, rows)
}

times <- c(0.25, 0.5, 0.75)
run <- function(v) {
  cover <- matrix(NA, reps, length(times))
  p_rob <- p_mod <- numeric(reps)
  for (r in seq_len(reps)) {
    d <- rbind(cbind(one_group(n, v), group = "a"), cbind(one_group(n, v, n), group = "b"))
    m <- mcf(Surv(start, stop, event) ~ group, data = d, id = id)
    a <- m$curves[m$curves$group == "a", ]
    j <- findInterval(times, a$time)
    cover[r, ] <- a$lower[j] <= lambda * times & lambda * times <= a$upper[j]
    p_rob[r] <- m$test$p.value
    sc <- survival::coxph(Surv(start, stop, event) ~ group, data = d, ties = "breslow",
                          init = 0, control = survival::coxph.control(iter.max = 0))$score
    p_mod[r] <- pchisq(sc, 1, lower.tail = FALSE)
  }
  data.frame(frailty.var = v, t = times, coverage.95 = colMeans(cover),
             size.robust.5pct = mean(p_rob < 0.05), size.poisson.5pct = mean(p_mod < 0.05))
}
res <- do.call(rbind, lapply(c(0, 1), run))
cat(sprintf("mcf(): %d replicates, %d subjects per group, rate %g, robust 95%% log limits at t = %s\n",
            reps, n, lambda, paste(times, collapse = ", ")))
cat(sprintf("Monte Carlo SE of a proportion near 0.95 or 0.05: %.3f\n", sqrt(0.95 * 0.05 / reps)))
print(res, row.names = FALSE, digits = 3)
