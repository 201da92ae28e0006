# The variance types of the fits: every accessor reads the one asked for,
# and a type a fit does not carry is refused naming those it does.

test_that("vcov, confint, tidy and summary of an ag_fit read the variance asked for", {
  d <- survival::cgd
  fit <- ag_fit(Surv(tstart, tstop, status) ~ treat + age, data = d, id = id)
  cx <- survival::coxph(Surv(tstart, tstop, status) ~ treat + age + cluster(id), data = d,
                        ties = "breslow")
  b <- coef(fit)
  refs <- list(linwei = unname(cx$var), model = unname(cx$naive.var),
               eventpart = unname(fit$var_eventpart))
  for (type in names(refs)) {
    se <- sqrt(diag(refs[[type]]))
    expect_equal(unname(vcov(fit, type = type)), refs[[type]], tolerance = 1e-6, info = type)
    ci <- confint(fit, type = type)
    expect_equal(unname(ci[, 2] - ci[, 1]), 2 * qnorm(0.975) * se, tolerance = 1e-6, info = type)
    expect_equal(tidy(fit, type = type)$statistic, unname(b / se), tolerance = 1e-6, info = type)
    sm <- summary(fit, se = type)
    expect_equal(unname(sm$coefficients[, "z"]), unname(b / se), tolerance = 1e-6, info = type)
    expect_output(print(sm), variance_label(fit, type), fixed = TRUE)
  }
  # partial names, as match.arg() takes them
  expect_identical(vcov(fit, type = "mod"), vcov(fit, type = "model"))
})

test_that("a variance a fit does not carry is refused, naming those it carries", {
  d <- survival::cgd
  ag <- ag_fit(Surv(tstart, tstop, status) ~ treat, data = d, id = id)
  dense <- suppressWarnings(lc_fit(counting_design(Surv(tstart, tstop, status) ~ treat, data = d,
                                                   id = id), bandwidth = 15))
  s2 <- suppressWarnings(s2_fit(s2sim$event, s2sim$risk, variance = "event-sandwich"))
  cases <- list(
    list(quote(vcov(ag, type = "bootstrap")), "type", c("linwei", "model", "eventpart")),
    list(quote(confint(ag, type = "robust")), "type", c("linwei", "model", "eventpart")),
    list(quote(summary(ag, se = 1)), "se", c("linwei", "model", "eventpart")),
    list(quote(vcov(dense, se = "robust")), "se", "eventpart"),
    list(quote(tidy(dense, se = "model")), "se", "eventpart"),
    list(quote(vcov(s2, type = "stacked-sandwich")), "type", "event-sandwich"),
    list(quote(summary(s2, type = "bootstrap")), "type", "event-sandwich")
  )
  for (cs in cases) {
    info <- deparse(cs[[1]])
    e <- tryCatch(eval(cs[[1]]), error = identity)
    expect_s3_class(e, "mirvola_error_argument")
    expect_identical(e$argument, cs[[2]], info = info)
    for (t in cs[[3]]) expect_match(conditionMessage(e), paste0("\"", t, "\""), fixed = TRUE, info = info)
  }
  # what it carries is read
  expect_equal(vcov(dense), dense$se_all$eventpart^2, ignore_attr = TRUE)
  V <- vcov(s2)
  p <- nrow(s2$component1$var)
  expect_equal(unname(V[seq_len(p), seq_len(p)]), unname(s2$component1$var))
  expect_true(all(V[seq_len(p), p + seq_len(p)] == 0))
  expect_equal(tidy(s2)$std.error, unname(sqrt(diag(V))))
})
