# Makes data/s2sim.rda, the simulated two-component cohort that ships with
# the package.  Run from the repository root: Rscript data-raw/s2sim.R
#
# 4000 subjects followed in continuous time on (0, 20], two covariates (x1
# binary, x2 standard normal); component 1 (onset) with coefficients
# (0.6, -0.4) and baseline intensity rising from 0.02 to 0.04 over the unit
# intervals, component 2 (recurrent events after onset) with coefficients
# (-0.5, 0.3) and intensity 0.15 from time 1 on.  A quarter of the subjects
# enter late; their first observed event has an unknown component.  Event
# times are drawn in continuous time and mapped to the unit grid 0, ..., 20.
# See s2_simulate() in R/s2sim.R and s2_data(), s2_grid() in R/s2_data.R.
`%||%` <- function(a, b) if (is.null(a)) b else a
for (f in c("R/checks.R", "R/s2_data.R", "R/s2sim.R")) source(f)
s2sim <- s2_simulate(n = 4000L, nTime = 20L, seed = 1L)
save(s2sim, file = "data/s2sim.rda", compress = "xz")
cat("event sample:", nrow(s2sim$event$Xsub), "subjects,", sum(s2sim$event$dNsub),
    "events,", sum(s2sim$event$resolved == 0), "with unknown component;",
    "risk sample:", nrow(s2sim$risk$X), "subjects\n")
