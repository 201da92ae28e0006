# Fixtures of the post-fit tests: a Mirvola fit of counting-process rows
# next to the coxph fit of the same model (subjects as clusters).

# A fit with the fields of a formula fit (rows, strata, weights, ties), its
# estimates taken from coxph: the post-fit methods compute everything else
# from these fields.
rows_fit <- function(formula, data, ties, weights = NULL) {
  data$.w <- weights %||% rep(1, nrow(data))
  cox <- survival::coxph(formula, data = data, ties = ties, cluster = id, weights = .w,
                         x = TRUE, y = TRUE, model = TRUE)
  tt <- stats::terms(formula, specials = "strata")
  nm <- names(coef(cox))
  dimnames(cox$var) <- dimnames(cox$naive.var) <- list(nm, nm)
  fit <- list(coefficients = coef(cox), var = cox$var, var_linwei = cox$var,
              var_model = cox$naive.var, var_eventpart = cox$var, se_type = "linwei",
              loglik = cox$loglik, y = cox$y, x = cox$x, strata = cox$strata,
              weights = if (!is.null(weights)) weights, offset = NULL, id = data$id,
              means = cox$means, linear.predictors = cox$linear.predictors, ties = ties,
              terms = tt, formula = formula, xlevels = cox$xlevels, contrasts = cox$contrasts,
              n = nrow(cox$y), n_events = cox$nevent, n_subjects = length(unique(data$id)),
              iterations = cox$iter, converged = TRUE,
              call = call("ag_fit", formula, data = quote(data), id = quote(id)))
  list(fit = structure(fit, class = "mirvola_ag"), cox = cox)
}

`%||%` <- function(a, b) if (is.null(a)) b else a

# The three data sets of the comparisons, with the model of each, a tie
# rule, and covariate profiles for new-data predictions.
postfit_cases <- function() {
  heart <- survival::heart
  heart$transplant <- as.numeric(as.character(heart$transplant))
  list(
    cgd = list(formula = Surv(tstart, tstop, status) ~ treat + age + inherit + strata(sex),
               data = survival::cgd, ties = "efron",
               newdata = data.frame(treat = c("placebo", "rIFN-g", "placebo"), age = c(10, 20, 30),
                                    inherit = c("X-linked", "autosomal", "autosomal"),
                                    sex = c("male", "female", "male"),
                                    tstart = c(0, 50, 100), tstop = c(100, 200, 300), status = c(1, 0, 1))),
    bladder2 = list(formula = Surv(start, stop, event) ~ rx + number + size,
                    data = survival::bladder2, ties = "breslow",
                    newdata = data.frame(rx = c(1, 2), number = c(1, 4), size = c(3, 1),
                                         start = c(0, 10), stop = c(20, 30), event = c(0, 1))),
    heart = list(formula = Surv(start, stop, event) ~ age + year + surgery + transplant,
                 data = heart, ties = "efron",
                 newdata = data.frame(age = c(-10, 5), year = c(2, 4), surgery = c(0, 1),
                                      transplant = c(1, 0), start = c(0, 30), stop = c(50, 400),
                                      event = c(1, 0))))
}

# strata() of the model formulas above
strata <- survival::strata

# The curves of survfit(coxph_fit, newdata) as a list of data frames
# (time, n.event, cumhaz, std.err): one per column, or per stratum-profile.
coxph_curves <- function(sf) {
  if (!is.null(sf$strata)) {
    k <- rep(seq_along(sf$strata), sf$strata)
    d <- data.frame(time = sf$time, n.event = sf$n.event, cumhaz = sf$cumhaz, std.err = sf$std.err)
    return(unname(split(d, k)))
  }
  hz <- as.matrix(sf$cumhaz)
  se <- as.matrix(sf$std.err)
  lapply(seq_len(ncol(hz)), function(j)
    data.frame(time = sf$time, n.event = sf$n.event, cumhaz = hz[, j], std.err = se[, j]))
}
