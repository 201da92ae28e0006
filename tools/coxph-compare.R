# ag_fit() beside survival::coxph() on the conventions where a fit of
# counting-process rows can differ from coxph: for each case, what ag_fit
# does and the largest absolute difference from coxph (or from the coxph
# fit that stands for it, named in the case).  Run by `make compare-coxph`.
suppressPackageStartupMessages({
  library(survival)
  library(Mirvola)
})

gap <- function(a, b) {
  a <- as.numeric(unlist(a, use.names = FALSE))
  b <- as.numeric(unlist(b, use.names = FALSE))
  if (length(a) != length(b) || !identical(is.na(a), is.na(b))) return(Inf)
  if (!length(a)) return(0)
  max(abs(a - b), na.rm = TRUE)
}
sf_parts <- function(s) unclass(s)[c("time", "n.risk", "n.event", "surv", "cumhaz", "std.err", "lower", "upper")]
quiet <- function(expr) suppressWarnings(expr)
# the variances over the identified coefficients (ag_fit's rows and
# columns of an aliased one are NA, coxph's are 0)
var_gap <- function(fit, cox) {
  ok <- !is.na(coef(fit))
  gap(fit$var[ok, ok], cox$var[ok, ok])
}

lung <- transform(survival::lung, id = seq_along(time), event = status - 1,
                  w = rep_len(c(0.5, 1, 2.5), length(time)))
cgd <- transform(survival::cgd, o = rep_len(c(-0.3, 0.1, 0.4), length(id)), age2 = 2 * age,
                 st12 = status + 1)

cases <- list(
  "case weights (means, lp, survfit)" = function() {
    d <- na.omit(lung[c("id", "time", "status", "age", "sex", "w")])
    fit <- ag_fit(Surv(time, status) ~ age + sex, data = d, id = id, weights = w)
    cox <- coxph(Surv(time, status) ~ age + sex, data = d, weights = w, ties = "breslow", cluster = id)
    list("weighted means for Surv(time, event), as coxph",
         max(gap(fit$means, cox$means), gap(predict(fit), predict(cox)),
             gap(sf_parts(survfit(fit)), sf_parts(survfit(cox)))))
  },
  "survfit with offset" = function() {
    f <- Surv(tstart, tstop, status) ~ treat + age + offset(o)
    fit <- ag_fit(f, data = cgd, id = id)
    cox <- coxph(f, data = cgd, ties = "breslow", cluster = id)
    nd <- data.frame(treat = c("placebo", "rIFN-g"), age = c(10, 20), o = c(0, 0.3))
    list("curves at the offsets of newdata",
         max(gap(sf_parts(survfit(fit, nd)), sf_parts(survfit(cox, nd))),
             gap(sf_parts(survfit(fit)), sf_parts(survfit(cox)))))
  },
  "anova with NAs in a later term" = function() {
    f <- Surv(time, status) ~ age + sex + ph.karno + meal.cal
    fit <- ag_fit(f, data = lung, id = id)
    cox <- coxph(f, data = lung, ties = "breslow")
    a <- anova(fit)
    ac <- anova(cox)
    list("sub-models on the full model's rows", max(gap(a$loglik, ac$loglik), gap(a$Chisq, ac$Chisq)))
  },
  "anova with offset" = function() {
    o <- transform(survival::ovarian, id = seq_along(futime), off = age / 50)
    o$ecog.ps[3] <- NA
    a <- anova(ag_fit(Surv(futime, fustat) ~ rx + offset(off) + ecog.ps, data = o, id = id))
    oc <- o[!is.na(o$ecog.ps), ]
    ll <- c(coxph(Surv(futime, fustat) ~ rx + offset(off), oc, ties = "breslow")$loglik,
            coxph(Surv(futime, fustat) ~ rx + offset(off) + ecog.ps, oc, ties = "breslow")$loglik[2])
    list("offset kept in every sub-model (coxph's anova fails; vs coxph sub-fits)", gap(a$loglik, ll))
  },
  "predict newdata with poly/scale/ns" = function() {
    f <- Surv(time, status) ~ poly(age, 2) + scale(ph.karno) + splines::ns(wt.loss, 3) + strata(sex)
    fit <- ag_fit(f, data = lung, id = id)
    cox <- coxph(f, data = lung, ties = "breslow", cluster = id)
    nd <- lung[c(2:6, 14), ]
    list("the fit's bases (safe prediction)",
         max(vapply(c("lp", "risk", "expected"), function(type)
           gap(predict(fit, nd, type = type, se.fit = TRUE), predict(cox, nd, type = type, se.fit = TRUE)), 0)))
  },
  "near-tied times" = function() {
    d <- data.frame(id = 1:6, start = 0, stop = c(1, 2, sqrt(2)^2, 3, 4, 5),
                    event = c(1, 1, 1, 0, 1, 1), x = c(0.5, 1.2, -0.3, 0.8, -1, 0.1))
    g <- vapply(c("breslow", "efron"), function(ties) {
      fit <- ag_fit(Surv(start, stop, event) ~ x, data = d, id = id, ties = ties)
      cox <- coxph(Surv(start, stop, event) ~ x, data = d, ties = ties)
      max(gap(coef(fit), coef(cox)), gap(fit$loglik, cox$loglik))
    }, 0)
    list("merged (timefix = TRUE)", max(g))
  },
  "aliased columns" = function() {
    f <- Surv(tstart, tstop, status) ~ treat + age + age2
    fit <- quiet(ag_fit(f, data = cgd, id = id))
    cox <- coxph(f, data = cgd, ties = "breslow", cluster = id)
    list("coefficient NA, with a warning", max(gap(coef(fit), coef(cox)), var_gap(fit, cox)))
  },
  "sex:strata(ph.ecog) unidentified level" = function() {
    f <- Surv(time, status) ~ ph.karno + sex:strata(ph.ecog)
    fit <- quiet(ag_fit(f, data = lung, id = id))
    cox <- coxph(f, data = lung, ties = "breslow", cluster = id)
    list("interaction columns per stratum, NA where unidentified",
         max(gap(coef(fit), coef(cox)), var_gap(fit, cox),
             if (identical(names(coef(fit)), names(coef(cox)))) 0 else Inf))
  },
  "unused factor level" = function() {
    d <- transform(lung, ecog = factor(ph.ecog, levels = 0:4))
    f <- Surv(time, status) ~ age + ecog
    fit <- quiet(ag_fit(f, data = d, id = id))
    cox <- quiet(coxph(f, data = d, ties = "breslow", cluster = id))
    list("its column aliased (NA)", max(gap(coef(fit), coef(cox)), var_gap(fit, cox)))
  },
  "strata(x2)*z" = function() {
    set.seed(11)
    n <- 150
    d <- data.frame(id = seq_len(n), time = rexp(n), status = rbinom(n, 1, 0.7),
                    z = factor(sample(c("a", "b"), n, TRUE)), x2 = sample(1:3, n, TRUE))
    fit <- ag_fit(Surv(time, status) ~ z * strata(x2), data = d, id = id)
    cox <- coxph(Surv(time, status) ~ z * strata(x2), data = d, ties = "breslow", cluster = id)
    list("z and z:strata(x2) columns, strata main term left out",
         max(gap(coef(fit), coef(cox)), gap(fit$var, cox$var),
             if (identical(names(coef(fit)), names(coef(cox)))) 0 else Inf))
  },
  "~1 and ~offset(o)" = function() {
    g <- vapply(list(Surv(tstart, tstop, status) ~ 1, Surv(tstart, tstop, status) ~ offset(o)), function(f) {
      fit <- ag_fit(f, data = cgd, id = id)
      cox <- coxph(f, data = cgd, ties = "breslow")
      max(gap(fit$loglik, rep(cox$loglik, 2)), gap(residuals(fit), residuals(cox)))
    }, 0)
    list("null model: log likelihood, residuals", max(g))
  },
  "status 1/2" = function() {
    fit <- ag_fit(Surv(tstart, tstop, st12) ~ treat + age, data = cgd, id = id)
    cox <- coxph(Surv(tstart, tstop, st12) ~ treat + age, data = cgd, ties = "breslow", cluster = id)
    list("read as survival's coding (1 censored, 2 event)", max(gap(coef(fit), coef(cox)), gap(fit$var, cox$var)))
  },
  "cluster(inst) several subjects per cluster" = function() {
    d <- na.omit(lung[c("id", "inst", "time", "status", "age", "sex")])
    sp <- survSplit(Surv(time, status) ~ ., data = d, cut = c(200, 400), start = "tstart")
    fit <- ag_fit(Surv(tstart, time, status) ~ age + sex + cluster(inst), data = sp, id = id)
    cox <- coxph(Surv(tstart, time, status) ~ age + sex, data = sp, id = id, cluster = inst, ties = "breslow")
    fc <- ag_fit(Surv(tstart, tstop, status) ~ treat + inherit + cluster(center), data = cgd, id = id)
    cc <- coxph(Surv(tstart, tstop, status) ~ treat + inherit, data = cgd, id = id, cluster = center,
                ties = "breslow")
    list("rows by subject (id), robust variance by cluster",
         max(gap(coef(fit), coef(cox)), gap(fit$var, cox$var), gap(coef(fc), coef(cc)), gap(fc$var, cc$var)))
  },
  "WLW data" = function() {
    f <- Surv(stop, event) ~ rx + size + number + strata(enum) + cluster(id)
    fit <- ag_fit(f, data = bladder)
    cox <- coxph(f, data = bladder, ties = "breslow")
    # counting-process WLW form of cgd: for the k-th event, the rows up to it
    d <- cgd[order(cgd$id, cgd$tstart), ]
    d$enum <- ave(d$status, d$id, FUN = function(s) cumsum(s) - s + 1)
    w <- do.call(rbind, lapply(1:3, function(k) transform(d[d$enum <= k, ], status = as.numeric(enum == k & status == 1), k = k)))
    fw <- ag_fit(Surv(tstart, tstop, status) ~ treat + age + strata(k), data = w, id = id)
    cw <- coxph(Surv(tstart, tstop, status) ~ treat + age + strata(k) + cluster(id), data = w, ties = "breslow")
    list("overlaps checked within strata only",
         max(gap(coef(fit), coef(cox)), gap(fit$var, cox$var), gap(coef(fw), coef(cw)), gap(fw$var, cw$var)))
  },
  "survfit(newdata, id=)" = function() {
    f <- Surv(tstart, tstop, status) ~ treat + age
    fit <- ag_fit(f, data = cgd, id = id)
    cox <- coxph(f, data = cgd, ties = "breslow", cluster = id)
    nd <- data.frame(tstart = c(0, 100, 0), tstop = c(100, 300, 250), status = 0,
                     treat = c("placebo", "placebo", "rIFN-g"), age = c(10, 11, 30), who = c(1, 1, 2))
    list("one curve per subject's rows", gap(sf_parts(survfit(fit, nd, id = who)), sf_parts(survfit(cox, nd, id = who))))
  },
  "residuals collapse under na.exclude" = function() {
    b <- survival::bladder2
    b$size[c(3, 10)] <- NA
    fit <- ag_fit(Surv(start, stop, event) ~ rx + size, data = b, id = id, na.action = na.exclude)
    cox <- coxph(Surv(start, stop, event) ~ rx + size, data = b, ties = "breslow", na.action = na.exclude)
    list("excluded rows as NA in their subject's sum",
         max(vapply(c("martingale", "score", "dfbeta"), function(type)
           gap(residuals(fit, type, collapse = b$id), residuals(cox, type, collapse = b$id)), 0)))
  },
  "tt() terms" = function() {
    v <- transform(survival::veteran, id = seq_along(time))
    tf <- function(x, t, ...) x * log(t + 20)
    fit <- ag_fit(Surv(time, status) ~ trt + prior + karno + tt(karno), data = v, id = id, tt = tf)
    cox <- coxph(Surv(time, status) ~ trt + prior + karno + tt(karno), data = v, tt = tf, ties = "breslow")
    refused <- inherits(tryCatch(survfit(fit), error = identity), "mirvola_tt_error")
    list(paste0("rows split at event times; survfit ", if (refused) "refused" else "NOT refused"),
         max(gap(coef(fit), coef(cox)), gap(fit$var_model, cox$var), gap(fit$loglik, cox$loglik)))
  },
  "survfit object (print, summary(times=), quantile, broom::tidy)" = function() {
    f <- Surv(tstart, tstop, status) ~ treat + age
    fit <- ag_fit(f, data = cgd, id = id)
    cox <- coxph(f, data = cgd, ties = "breslow", cluster = id)
    nd <- data.frame(treat = c("placebo", "rIFN-g"), age = c(10, 20))
    a <- survfit(fit, nd)
    b <- survfit(cox, nd)
    body <- function(x) utils::capture.output(print(x))[-(1:2)]
    sa <- summary(a, times = c(50, 150, 300))
    sb <- summary(b, times = c(50, 150, 300))
    vars <- c("time", "n.risk", "n.event", "surv", "std.err", "cumhaz", "lower", "upper")
    list(paste0("class ", paste(class(a), collapse = "/"), "; print ",
                if (identical(body(a), body(b))) "identical" else "DIFFERS"),
         max(gap(sa[vars], sb[vars]), gap(quantile(a, c(0.25, 0.5)), quantile(b, c(0.25, 0.5))),
             gap(as.data.frame(broom::tidy(a))[-1], as.data.frame(broom::tidy(b))[-1])))
  })

out <- do.call(rbind, lapply(names(cases), function(nm) {
  r <- tryCatch(cases[[nm]](), error = function(e) list(paste("ERROR:", conditionMessage(e)), NA))
  data.frame(case = nm, ag_fit = r[[1]], max_diff = signif(r[[2]], 3))
}))
old <- options(width = 200)
print(out, right = FALSE, row.names = FALSE)
options(old)
