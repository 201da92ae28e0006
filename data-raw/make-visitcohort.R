# Builds data/visitcohort.rda, the small simulated clinic register used by
# the examples, the demo and the tests.  Run from the repository root:
#   Rscript data-raw/make-visitcohort.R
#
# Subjects are born between 1995 and 2012 and observed from 2000-01-01 to
# 2014-12-31 (or from birth, when later).  Visits follow a Poisson process
# in age with yearly intensity
#   (1.5 + 6 exp(-age / 1.5)) * exp(0.3 sex - 0.4 group),
# simulated by thinning.  So that the month-of-birth version of the data
# stays consistent with any birth day inside the month, no visit falls in
# the month of birth.  Subjects without any visit in the window are left
# out, as a register built from visits would not know them.
set.seed(20240604)
day <- function(x) as.numeric(as.Date(x))
start <- day("2000-01-01")
end <- day("2014-12-31")

n0 <- 330
birth <- as.numeric(sort(sample(day("1995-01-01"):day("2012-12-31"), n0, replace = TRUE)))
sex <- rbinom(n0, 1, 0.5)
group <- rbinom(n0, 1, 0.4)

# The calendar month of birth as day numbers: birthlow is its first day,
# birthhigh the first day of the next month.
bd <- as.POSIXlt(as.Date(birth, origin = "1970-01-01"))
y <- bd$year + 1900
m <- bd$mon + 1
birthlow <- day(sprintf("%d-%02d-01", y, m))
birthhigh <- day(sprintf("%d-%02d-01", y + (m == 12), m %% 12 + 1))

rate <- function(age) 1.5 + 6 * exp(-age / 1.5)    # visits per year
risk <- exp(0.3 * sex - 0.4 * group)
rmax <- 7.5 * max(risk)

visits <- lapply(seq_len(n0), function(i) {
  from <- max(start, birthhigh[i])
  if (from > end) return(numeric(0))
  cand <- sort(runif(rpois(1, rmax * (end - from) / 365.25), from, end + 1))
  keep <- runif(length(cand)) < rate((cand - birth[i]) / 365.25) * risk[i] / rmax
  floor(cand[keep])
})
nvt <- lengths(visits)
seen <- nvt > 0

visitcohort <- list(
  subjects = data.frame(id = seq_len(sum(seen)), sex = sex[seen], group = group[seen],
                        birth = birth[seen], birthlow = birthlow[seen],
                        birthhigh = birthhigh[seen]),
  visits = data.frame(id = rep(seq_len(sum(seen)), nvt[seen]),
                      date = unlist(visits[seen])),
  start = start,
  end = end)

save(visitcohort, file = "data/visitcohort.rda", compress = "xz")
cat(sprintf("visitcohort: %d subjects, %d visits\n", sum(seen), sum(nvt)))
