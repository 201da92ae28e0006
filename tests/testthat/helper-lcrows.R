# Fixtures of the time-varying fits on counting-process rows.

# cgd split at every event time, so that every row ends at an event time
# or a censoring time and carries one time's weight in a weighted coxph.
cgd_split <- function() {
  d <- survival::cgd
  cuts <- sort(unique(d$tstop[d$status == 1]))
  survival::survSplit(Surv(tstart, tstop, status) ~ ., data = d, cut = cuts, start = "tstart",
                      end = "tstop", event = "status")
}
