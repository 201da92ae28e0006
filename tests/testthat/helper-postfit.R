# Fixtures of the post-fit tests: a Mirvola fit of counting-process rows
# next to the coxph fit of the same model (subjects as clusters).

# ag_fit() and coxph() of the same model on the same rows (subjects as
# clusters, the same tie rule and case weights).
fit_pair <- function(formula, data, ties, weights = NULL) {
  data$.w <- weights %||% rep(1, nrow(data))
  fit <- if (is.null(weights)) ag_fit(formula, data = data, id = id, ties = ties)
         else ag_fit(formula, data = data, id = id, ties = ties, weights = .w)
  cox <- survival::coxph(formula, data = data, ties = ties, cluster = id, weights = .w,
                         x = TRUE, y = TRUE, model = TRUE)
  list(fit = fit, cox = cox)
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
