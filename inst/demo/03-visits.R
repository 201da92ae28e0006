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

# Subjects who enrol late or leave early.  Here every subject enters the
# register on a day of its first two years and leaves on a random later day,
# and the register holds only the visits in between.  One window for all
# counts every subject as observed from 2000 to 2014; the windows per
# subject count only the time each was followed.
set.seed(20240605)
entry <- vc$start + sample(0:730, nrow(s), replace = TRUE)
exit <- pmin(entry + sample(365:4000, nrow(s), replace = TRUE), vc$end)
own <- data.frame(id = s$id, entry = entry, exit = exit)
k <- match(vc$visits$id, s$id)
seen <- vc$visits[vc$visits$date >= entry[k] & vc$visits$date <= exit[k], ]
by_window <- lapply(list(one = window, own = own), function(w) {
  x <- suppressMessages(expand_visits(s$birth, seen, w, nage = nage, peryear = 12, id = s$id))
  des <- suppressMessages(visit_design(x, ~ sex + group, data = s, exposure = "fraction"))
  f <- ag_fit(des)
  c(person_years = des$person_years, visits = sum(des$dNsub),
    rate_2_5y = unname(diff(approx(des$times, f$cumbase$cumhaz, c(2, 5))$y) / 3), coef(f))
})
cat("\nStaggered entry, one window for all against a window per subject:\n")
print(round(do.call(rbind, by_window), 3))

# The same data as counting-process rows in continuous age: any formula fit
# and its post-fit tools.
rows <- visit_rows(s$birth, seen, own, id = s$id, data = s, covariates = ~ sex + group)
fr <- ag_fit(Surv(start, stop, visits) ~ sex + group, data = rows, id = id, counts = TRUE)
cat("\nRows of the windows per subject:", nrow(rows), "rows,", sum(rows$visits), "visits,",
    round(sum(rows$stop - rows$start), 1), "person-years\n")
print(round(cbind(coef = coef(fr), se = sqrt(diag(vcov(fr)))), 4))
sf <- survfit(fr, newdata = data.frame(sex = 0:1, group = 0))
cat("Expected visits by age 5 (sex 0 and 1, group 0):\n")
print(round(summary(sf, times = 5)$cumhaz, 2))
