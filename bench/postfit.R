# Post-fit methods against their survival counterparts on one simulated
# data set of counting-process rows: median time of BENCH_RUNS calls each,
# and the largest difference between the two results.  Prints one table.
# BENCH_SUBJECTS sets the number of subjects (about 4 rows each).
suppressPackageStartupMessages({ library(Mirvola); library(survival) })
n <- as.integer(Sys.getenv("BENCH_SUBJECTS", "20000"))
runs <- as.integer(Sys.getenv("BENCH_RUNS", "3"))
set.seed(7)
k <- 4L
d <- data.frame(id = rep(seq_len(n), each = k), start = rep(0:(k - 1), n) * 10,
                x1 = rep(rnorm(n), each = k), x2 = rep(rbinom(n, 1, 0.5), each = k),
                g = rep(sample(c("a", "b"), n, TRUE), each = k))
d$stop <- d$start + 10
d$event <- rbinom(nrow(d), 1, plogis(-1 + 0.5 * d$x1))
d$stop <- d$stop - d$event * runif(nrow(d), 0, 9)
f <- Surv(start, stop, event) ~ x1 + x2 + strata(g)
fit <- ag_fit(f, data = d, id = id, ties = "efron")
# survival's timefix would merge stop times closer than sqrt(eps) into ties
cox <- coxph(f, data = d, ties = "efron", cluster = id, x = TRUE, y = TRUE, model = TRUE,
             control = coxph.control(timefix = FALSE))
nd <- data.frame(x1 = c(-1, 0, 1), x2 = c(0, 1, 0), g = "a")
# Median elapsed time of `runs` evaluations of the quoted call q, and its value.
timed <- function(q) {
  t <- replicate(runs, system.time(eval(q, globalenv()))[["elapsed"]])
  list(value = eval(q, globalenv()), time = stats::median(t))
}
work <- list(
  "residuals score, by subject" = list(quote(residuals(fit, "score", collapse = TRUE)),
                                       quote(residuals(cox, "score", collapse = d$id))),
  "residuals martingale" = list(quote(residuals(fit)), quote(residuals(cox))),
  "residuals schoenfeld" = list(quote(residuals(fit, "schoenfeld")), quote(residuals(cox, "schoenfeld"))),
  "predict expected, se" = list(quote(predict(fit, type = "expected", se.fit = TRUE)$se.fit),
                                quote(predict(cox, type = "expected", se.fit = TRUE)$se.fit)),
  "survfit 3 profiles" = list(quote(survfit(fit, newdata = nd)$curves$cumhaz),
                              quote({s <- survfit(cox, newdata = nd); s$cumhaz[s$n.event > 0]})),
  "glance: score tests, concordance" = list(
    quote(unlist(glance(fit)[c("statistic.sc", "statistic.robust", "concordance", "std.error.concordance")])),
    quote({cc <- concordance(cox); c(cox$score, cox$rscore, cc$concordance, sqrt(cc$var))})),
  "mcf by group" = list(quote(mcf(Surv(start, stop, event) ~ g, data = d, id = id)$curves$std.err),
                        quote({s <- survfit(Surv(start, stop, event) ~ g, data = d, id = id, timefix = FALSE)
                               s$std.chaz[s$n.event > 0]})))
tab <- do.call(rbind, lapply(names(work), function(w) {
  a <- timed(work[[w]][[1]])
  b <- timed(work[[w]][[2]])
  data.frame(workload = w, mirvola.s = a$time, survival.s = b$time, ratio = a$time / b$time,
             max.abs.diff = max(abs(as.numeric(a$value) - as.numeric(b$value))))
}))
cat(sprintf("%d subjects, %d rows, %d events, Efron ties, 2 strata; median of %d runs\n",
            n, nrow(d), sum(d$event), runs))
print(tab, row.names = FALSE, digits = 3)
