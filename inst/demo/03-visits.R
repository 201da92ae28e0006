# Visit intensity by age in the simulated clinic register `visitcohort`
# (330 subjects, 2000-2014): the visits are expanded into subject-by-month
# tables of age, once with the exact birth dates and once with birth dates
# known only to the month (10 draws of the birth day), and each pair of
# tables feeds the constant-coefficient Andersen-Gill fit with age as the
# time scale: at-risk weights from the observation table, events from the
# visit counts, sex and group as covariates.  The simulation used log
# intensity ratios 0.3 (sex) and -0.4 (group).
vc <- visitcohort
s <- vc$subjects
nsubj <- nrow(s)
nvisit <- nrow(vc$visits)
nvt <- tabulate(vc$visits$id, nsubj)
p1stvt <- cumsum(c(1, head(nvt, -1)))
# Ages 0-18 years in months, plus one period collecting what comes after
# (the imputing routine counts visits after the last period in it); that
# period is left out of the fits.
nage <- 18L * 12L
exact <- getmoredata(s$birth, vc$start, vc$end, vc$visits$date, p1stvt, nsubj,
                     nvisit, nage + 1L, nvt, 12L)
set.seed(20240604)
month <- getmoredataComb2(s$birthlow, s$birthhigh, vc$start, vc$end, vc$visits$date,
                          p1stvt, 10L, nsubj, nvisit, nage + 1L, nvt, 12L)

X <- cbind(sex = s$sex, group = s$group)
fit_visits <- function(atrisk, count) {
  ages <- seq_len(nage)
  getAG1coh(c(0, 0), X, X, matrix(0), t(atrisk[, ages]), 0, 50L, 1e-9, nage, 1L,
            nsubj, count[, ages])
}
f1 <- fit_visits(exact[[2]], exact[[1]])
f2 <- fit_visits(month[[2]], month[[5]])

cat(sprintf("%d subjects, %d visits; up to age 18: %.0f person-years, %.0f visits (exact births)\n",
            nsubj, nvisit, sum(exact[[2]][, 1:nage]) / 12, sum(exact[[1]][, 1:nage])))
cat(sprintf("birth month only (10 draws): %.1f person-years, %.1f visits in observed months\n",
            sum(month[[2]][, 1:nage]) / 12, sum(month[[5]][, 1:nage])))
cat(sprintf("visit ages agree with exact births for %.1f%% of visits (rounded mean age in months)\n\n",
            100 * mean(month[[3]] == exact[[3]])))
tab <- cbind(exact = drop(f1[[1]]), se = sqrt(diag(f1[[2]])),
             month = drop(f2[[1]]), se = sqrt(diag(f2[[2]])))
rownames(tab) <- colnames(X)
print(round(tab, 4))
band <- split(seq_len(nage), rep(c("0-1", "1-2", "2-5", "5-10", "10-18"),
                                 12 * c(1, 1, 3, 5, 8)))[c("0-1", "1-2", "2-5", "5-10", "10-18")]
cat("\nBaseline visits per year (sex 0, group 0) by age band, exact births:\n")
cum <- drop(f1[[3]])
print(round(sapply(band, function(q) 12 * (cum[max(q)] - c(0, cum)[min(q)]) / length(q)), 2))
