# Shared fixtures.

# The recurrent-infection data `cgd` from survival as a dense design, with
# the covariates of the usual model.
cgd_design <- function() {
  d <- survival::cgd
  X <- stats::model.matrix(~ treat + sex + age + inherit + steroids + propylac, d)[, -1]
  c(ag_design(d$tstart, d$tstop, d$status, d$id, X), list(data = d))
}

cgd_formula <- survival::Surv(tstart, tstop, status) ~
  treat + sex + age + inherit + steroids + propylac

# getAG1coh with named arguments and defaults for the ones a test rarely changes.
fit_ag <- function(des, beta0 = rep(0.01, ncol(des$X)), s0shift = 0, maxit = 50L,
                   tol = 1e-9, nTime = nrow(des$Y), robust = 1L,
                   nClus = nrow(des$Xsub), Xaux = matrix(0)) {
  getAG1coh(beta0, des$Xsub, des$X, Xaux, des$Y, s0shift, maxit, tol, nTime,
            robust, nClus, des$dNsub)
}

# A tiny design: 4 subjects, 3 time points, 1 covariate.
tiny_design <- function() {
  list(Xsub = matrix(c(0, 1, 0.5, -1), 4, 1),
       X = matrix(c(0, 1, 0.5, -1), 4, 1),
       Y = rbind(c(1, 1, 1, 1), c(1, 1, 1, 0), c(0, 1, 1, 0)),
       dNsub = rbind(c(1, 0, 0), c(0, 1, 1), c(0, 1, 0), c(1, 0, 0)))
}
