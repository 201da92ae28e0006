# Visit intensity by age in the simulated clinic register `visitcohort`
# (330 subjects, 2000-2014): the visits are expanded into subject-by-month
# tables of age 0-18 years, once with the exact birth dates and once with
# birth dates known only to the month (10 draws of the birth day), and each
# pair of tables feeds the constant-coefficient Andersen-Gill fit with age
# as the time scale: at-risk weights from the observation table, events from
# the visit counts, sex and group as covariates.  The simulation used log
# intensity ratios 0.3 (sex) and -0.4 (group).  Only visits inside the
# window and the age range count; same-day duplicate records count once.
vc <- visitcohort
s <- vc$subjects
window <- c(vc$start, vc$end)
nage <- 18L * 12L
exact <- expand_visits(s$birth, vc$visits, window, nage = nage, peryear = 12, id = s$id)
set.seed(20240604)
month <- suppressMessages(
  expand_visits(s[, c("birthlow", "birthhigh")], vc$visits, window, nage = nage, peryear = 12,
                id = s$id, draws = 10))
exact
month

fit_visits <- function(x, ...) {
  des <- suppressMessages(visit_design(x, ~ sex + group, data = s, ...))
  f <- ag_fit(des)
  cbind(coef = coef(f), se = sqrt(diag(vcov(f))))
}
tab <- cbind(exact = fit_visits(exact), month = fit_visits(month),
             fraction = fit_visits(exact, exposure = "fraction"))
colnames(tab) <- c("exact", "se", "month", "se", "exact, fraction", "se")
cat("\nAll visits, whole periods (exact and month-only birth dates) and fractional periods (exact):\n")
print(round(tab, 4))
first <- rbind(whole = coef(ag_fit(suppressMessages(
                 visit_design(exact, ~ sex + group, data = s, first_visit = TRUE)))),
               fraction = coef(ag_fit(suppressMessages(
                 visit_design(exact, ~ sex + group, data = s, first_visit = TRUE,
                              exposure = "fraction")))))
cat("\nFirst visit in the window only (exact birth dates):\n")
print(round(first, 4))

des <- suppressMessages(visit_design(exact, ~ sex + group, data = s))
f1 <- ag_fit(des)
band <- c("0-1", "1-2", "2-5", "5-10", "10-18")
ages <- cut(des$times, c(0, 1, 2, 5, 10, 18), labels = band)
cat("\nBaseline visits per year (sex 0, group 0) by age band, exact births:\n")
cum <- f1$cumbase$cumhaz
print(round(sapply(band, function(b) {
  q <- which(ages == b)
  (cum[max(q)] - c(0, cum)[min(q)]) / (des$times[max(q)] - c(0, des$times)[min(q)])
}), 2))
