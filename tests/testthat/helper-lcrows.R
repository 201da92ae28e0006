# Fixtures of the time-varying fits on counting-process rows.

# cgd split at every event time, so that every row ends at an event time
# or a censoring time and carries one time's weight in a weighted coxph.
cgd_split <- function(d = survival::cgd) {
  cuts <- sort(unique(d$tstop[d$status == 1]))
  survival::survSplit(Surv(tstart, tstop, status) ~ ., data = d, cut = cuts, start = "tstart",
                      end = "tstop", event = "status")
}

# cgd on a coarse time scale: times rounded up to whole weeks (7 days),
# rows that become empty dropped; 74 events at 40 distinct times.
cgd_weeks <- function() {
  d <- survival::cgd
  d$tstart <- ceiling(d$tstart / 7) * 7
  d$tstop <- ceiling(d$tstop / 7) * 7
  d[d$tstop > d$tstart, ]
}
