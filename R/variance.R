# The variances a fit can carry, one registry for every fit class: vcov(),
# summary(), tidy(), confint() and the printouts of every class read the
# types, their labels and the variances themselves from here.
#
# Per class: `own(fit)`, the fit's default type; `none`, whether a fit may
# carry no variance at all (type "none"); and `types`, one entry per type
# with `label` (a string, or a function of the fit), `column` (the name of
# its standard-error column in a coefficient table) and `fetch(fit)`, the
# variance the fit carries or NULL when it carries none of this type: a
# p x p matrix for constant coefficients, a T x p matrix of pointwise
# variances for coefficient curves.

variance_registry <- list(
  mirvola_ag = list(
    own = function(fit) fit$se_type,
    none = FALSE,
    types = list(
      linwei = list(label = function(fit)
                      if (is.null(fit$n_clusters) || fit$n_clusters == fit$n_subjects)
                        "Lin-Wei cluster-robust variance (subjects as clusters)"
                      else sprintf("Lin-Wei cluster-robust variance (%d clusters)", fit$n_clusters),
                    column = "robust se", fetch = function(fit) fit$var_linwei),
      model = list(label = "model-based variance (inverse information)",
                   column = "se(coef)", fetch = function(fit) fit$var_model),
      eventpart = list(label = "event-part sandwich (event part of the score only, no compensator)",
                       column = "event-part se", fetch = function(fit) fit$var_eventpart))),
  mirvola_frailty = list(
    own = function(fit) fit$se_type,
    none = FALSE,
    types = list(
      marginal = list(label = "inverse observed information of the marginal likelihood in (beta, theta)",
                      column = "se(coef)", fetch = function(fit) fit$var))),
  mirvola_lc = list(
    own = function(fit) fit$se_type,
    none = FALSE,
    types = list(
      robust = list(label = "robust (Lin-Wei sandwich of the kernel-weighted score, with compensator)",
                    column = "robust se", fetch = function(fit) squared(fit$se_all$robust)),
      model = list(label = "model-based (kernel sandwich A^-1 B A^-1 of the information)",
                   column = "se(coef)", fetch = function(fit) squared(fit$se_all$model)),
      eventpart = list(label = "event-part sandwich (event part of the score only, no compensator)",
                       column = "event-part se", fetch = function(fit) squared(fit$se_all$eventpart)))),
  mirvola_s2 = list(
    own = function(fit) fit$variance %||% "event-sandwich",
    none = TRUE,
    types = list(
      bootstrap = list(
        label = function(fit) sprintf("subject-level bootstrap, %d refits%s", fit$bootstrap$B_used,
                                      if (fit$bootstrap$B_used < fit$bootstrap$B)
                                        sprintf(" of %d", fit$bootstrap$B) else ""),
        column = "std.error",
        fetch = function(fit) {
          if (is.null(fit$bootstrap)) NULL
          else if (fit$type == "constant") s2_named(fit, fit$bootstrap$var)
          else squared(fit$bootstrap$se)
        }),
      `stacked-sandwich` = list(
        label = paste("sandwich of the stacked estimating equations",
                      "(coefficients and baselines; shares and risk split estimated)"),
        column = "std.error",
        fetch = function(fit) {
          if (fit$type == "constant") s2_named(fit, fit$stacked_var)
          else s2_pointwise_var(fit, fit$stacked_var)
        }),
      `event-sandwich` = list(
        label = paste("share-weighted event-part sandwich of each component",
                      "(shares and risk split held fixed)"),
        column = "std.error",
        fetch = function(fit) {
          if (fit$type != "constant") return(NULL)
          v1 <- fit$component1$var
          p <- nrow(v1)
          V <- matrix(0, 2L * p, 2L * p)
          V[seq_len(p), seq_len(p)] <- v1
          V[p + seq_len(p), p + seq_len(p)] <- fit$component2$var
          s2_named(fit, V)
        })))
)

squared <- function(se) if (is.null(se)) NULL else se^2

# A 2p x 2p variance of a two-component fit named by its coefficients.
s2_named <- function(fit, V) {
  if (is.null(V)) return(NULL)
  nm <- names(coef(fit))
  `dimnames<-`(V, list(nm, nm))
}

variance_class <- function(fit) {
  variance_registry[[intersect(class(fit), names(variance_registry))[1]]]
}

# The types of variance `fit` carries, in the registry's order.
variance_types <- function(fit) {
  types <- variance_class(fit)$types
  names(types)[vapply(types, function(t) !is.null(t$fetch(fit)), logical(1))]
}

# The type named by `type` (partial matching; NULL: the fit's own), checked
# against the types the fit carries; "none" where the class allows a fit
# without variance and that is asked for (or is the fit's own).  `arg`
# names the argument in the error.
variance_type <- function(fit, type, arg = "type") {
  cls <- variance_class(fit)
  type <- type %||% cls$own(fit)
  if (cls$none && identical(type, "none")) return("none")
  has <- variance_types(fit)
  i <- if (is.character(type) && length(type) == 1L && !is.na(type)) pmatch(type, has) else NA
  if (is.na(i)) {
    given <- if (is.character(type) && length(type) == 1L) paste0("\"", type, "\"") else class(type)[1]
    if (!length(has)) arg_stop(arg, "is ", given, ", but this fit carries no variance")
    arg_stop(arg, "must be one of the variances of this fit, ",
             paste0("\"", has, "\"", collapse = ", "), ", not ", given)
  }
  has[i]
}

# The variance of type `type` (see variance_type()) that `fit` carries.
fit_variance <- function(fit, type, arg = "type") {
  type <- variance_type(fit, type, arg)
  if (type == "none") arg_stop(arg, "\"none\": the fit has no variance; give type")
  variance_class(fit)$types[[type]]$fetch(fit)
}

# The label of a (checked) type for printouts, and the name of its
# standard-error column.
variance_label <- function(fit, type) {
  if (type == "none") return("none")
  label <- variance_class(fit)$types[[type]]$label
  if (is.function(label)) label(fit) else label
}

variance_column <- function(fit, type) variance_class(fit)$types[[type]]$column
