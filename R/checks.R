# Conditions the package raises.  Every error is of class `mirvola_error`
# and one of
#   mirvola_error_argument  an argument is malformed or out of range;
#   mirvola_error_data      the data are at fault (fields `subject`, `row`
#                           name the subjects and rows, where known);
#   mirvola_error_numeric   the numerics failed on data that passed the checks;
# every one carries the fields `argument`, `subject` and `row` (NULL when
# they do not apply).  Warnings are of class `mirvola_warning` and
# `mirvola_warning_<kind>` (kind: convergence, identifiability, data,
# bootstrap, argument).  Code tells conditions apart by these classes and fields,
# never by their messages.

# An error of kind `kind`, after the classes `class` (more specific ones),
# with the fields argument, subject, row and those in `...`.
mirvola_error <- function(message, kind = c("argument", "data", "numeric"), argument = NULL,
                          subject = NULL, row = NULL, call = NULL, parent = NULL, ...,
                          class = NULL) {
  kind <- match.arg(kind)
  errorCondition(message, class = c(class, paste0("mirvola_error_", kind), "mirvola_error"),
                 call = call, argument = argument, subject = subject, row = row,
                 parent = parent, ...)
}

mirvola_stop <- function(message, kind = "argument", ...) {
  stop(mirvola_error(message, kind, ...))
}

# A warning of class `mirvola_warning_<kind>`, after the classes `class`
# (more specific ones), with the fields `...`.
mirvola_warning <- function(message,
                            kind = c("convergence", "identifiability", "data", "bootstrap", "argument"),
                            ..., class = NULL) {
  kind <- match.arg(kind)
  warning(warningCondition(message, ...,
                           class = c(class, paste0("mirvola_warning_", kind), "mirvola_warning")))
}

# The kind ("argument", "data" or "numeric") of a package error; NULL for
# other conditions.
error_kind <- function(e) {
  kinds <- c("argument", "data", "numeric")
  hit <- kinds[inherits(e, paste0("mirvola_error_", kinds), which = TRUE) > 0L]
  if (length(hit)) hit[1] else NULL
}

# An error naming the argument: "'arg' <the pasted ...>".  `.kind`,
# `.subject` and `.row` set the class and fields (a bad argument by default).
arg_stop <- function(arg, ..., .kind = "argument", .subject = NULL, .row = NULL) {
  mirvola_stop(sprintf("'%s' %s", arg, paste0(...)), .kind, argument = arg,
               subject = .subject, row = .row)
}

# A few subject ids for a message: "3, 17, 21 and 4 more".
name_subjects <- function(ids, max = 5L) {
  ids <- unique(as.character(ids))
  shown <- paste(utils::head(ids, max), collapse = ", ")
  if (length(ids) > max) shown <- paste0(shown, " and ", length(ids) - max, " more")
  shown
}

# A data error naming the subjects at fault (all of them in the field
# `subject`).
subject_stop <- function(what, ids, argument = NULL, row = NULL) {
  mirvola_stop(sprintf("%s for subject%s %s", what, if (length(unique(ids)) > 1) "s" else "",
                       name_subjects(ids)), "data", argument = argument,
               subject = unique(ids), row = row)
}

# Numeric vector (or matrix, when `matrix` is TRUE) without missing or
# infinite values; `len` is the required length (NULL: any).
check_numeric <- function(x, arg, len = NULL, finite = TRUE, allow_na = FALSE) {
  if (is.logical(x) && is.null(dim(x))) x <- as.numeric(x)
  if (!is.numeric(x) || is.object(x) && !inherits(x, c("numeric", "integer")))
    arg_stop(arg, "must be numeric, not ", class(x)[1])
  if (!is.null(len) && length(x) != len)
    arg_stop(arg, "must have length ", len, ", not ", length(x))
  if (!allow_na && anyNA(x)) arg_stop(arg, "has missing values (position ",
                                      which(is.na(x))[1], ")")
  if (finite && any(is.infinite(x))) arg_stop(arg, "has infinite values (position ",
                                              which(is.infinite(x))[1], ")")
  invisible(x)
}

check_number <- function(x, arg, lower = -Inf, upper = Inf, whole = FALSE,
                         lower_open = FALSE) {
  if (!is.numeric(x) || length(x) != 1L || is.na(x))
    arg_stop(arg, "must be a single number")
  if (lower_open && !(x > lower) || !lower_open && !(x >= lower) || !(x <= upper))
    arg_stop(arg, "must be ", if (lower_open) "above " else "at least ", lower,
             if (is.finite(upper)) paste0(" and at most ", upper) else "",
             ", not ", x)
  if (whole && x != round(x)) arg_stop(arg, "must be a whole number, not ", x)
  invisible(x)
}

check_flag <- function(x, arg) {
  if (!is.logical(x) || length(x) != 1L || is.na(x)) arg_stop(arg, "must be TRUE or FALSE")
  invisible(x)
}

# Ids: a vector without missing values, of the given length.
check_ids <- function(id, arg, len) {
  if (is.null(id)) arg_stop(arg, "is missing: give one subject id per row")
  if (!is.atomic(id) || is.matrix(id)) arg_stop(arg, "must be a vector of subject ids")
  if (length(id) != len) arg_stop(arg, "must have length ", len, ", not ", length(id))
  if (anyNA(id)) arg_stop(arg, "has missing values (row ", which(is.na(id))[1], ")")
  invisible(id)
}

# Numeric covariate matrix with n rows and no missing or infinite values.
as_covariates <- function(X, arg, n) {
  if (is.data.frame(X)) X <- data.matrix(X)
  if (is.null(dim(X))) X <- matrix(X, ncol = 1L)
  if (!is.numeric(X)) arg_stop(arg, "must be a numeric matrix")
  if (nrow(X) != n) arg_stop(arg, "must have ", n, " rows, not ", nrow(X))
  if (anyNA(X)) arg_stop(arg, "has missing values (row ", which(rowSums(is.na(X)) > 0)[1], ")")
  if (any(is.infinite(X))) arg_stop(arg, "has infinite values")
  storage.mode(X) <- "double"
  X
}

# One of `choices` (partial matching as match.arg), or an error naming arg.
match_choice <- function(x, arg, choices) {
  if (identical(x, choices)) return(choices[1])
  if (!is.character(x) || length(x) != 1L || is.na(x) || !length(i <- pmatch(x, choices)) || is.na(i))
    arg_stop(arg, "must be one of ", paste0("\"", choices, "\"", collapse = ", "), ", not ",
             if (is.character(x) && length(x) == 1L) paste0("\"", x, "\"") else class(x)[1])
  choices[i]
}
