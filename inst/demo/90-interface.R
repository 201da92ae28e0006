# The R interface end to end: formula fits on cgd beside coxph, visit
# records to age-period tables to constant and time-varying fits, the
# two-component fit on s2sim; plots are written as PNG files to
# demo-output/.
out <- "demo-output"
dir.create(out, showWarnings = FALSE)
png_to <- function(name, expr, width = 900, height = 600) {
  grDevices::png(file.path(out, name), width = width, height = height)
  on.exit(grDevices::dev.off())
  expr
}

f <- Surv(tstart, tstop, status) ~ treat + sex + age + inherit + steroids + propylac
fit <- ag_fit(f, data = cgd, id = id)
print(summary(fit))
cox <- coxph(f, data = cgd, ties = "breslow", cluster = id)
cat("\nBeside coxph(..., ties = \"breslow\", cluster = id):\n")
print(signif(cbind(coef = coef(fit), coxph = coef(cox),
                   robust.se = sqrt(diag(vcov(fit))), coxph.robust = sqrt(diag(cox$var)),
                   model.se = sqrt(diag(vcov(fit, type = "model"))),
                   coxph.model = sqrt(diag(cox$naive.var))), 6))
lc <- lc_fit(Surv(tstart, tstop, status) ~ treat + age + inherit + propylac, data = cgd,
             id = id, bandwidth = 60, range = c(10, 350))
png_to("cgd-baseline.png", plot(fit, xlab = "days since randomisation"))
png_to("cgd-coefficients.png", plot(lc, time_unit = "days"), height = 700)

vc <- visitcohort
ev <- expand_visits(vc$subjects$birth, vc$visits, c(vc$start, vc$end), nage = 120,
                    peryear = 12, id = vc$subjects$id)
cat("\n")
print(ev)
des <- visit_design(ev, ~ sex + group, data = vc$subjects)
vfit <- ag_fit(des)
vlc <- lc_fit(des, bandwidth = 18)
cat("\nVisits by month of age (truth: sex 0.3, group -0.4):\n")
print(tidy(vfit, conf.int = TRUE), digits = 4)
png_to("visits-baseline.png", plot(vfit, main = "Cumulative baseline visits"))
png_to("visits-coefficients.png", plot(vlc), height = 500)

s2 <- s2_fit(s2sim$data, grid = seq(0, 20, by = 0.25), B = 100, seed = 1)
cat("\n")
print(s2)
png_to("s2-baselines.png", plot(s2))
cat("\nPlots written to", normalizePath(out), ":", paste(list.files(out), collapse = ", "), "\n")
