#' Dense design for the Andersen-Gill routines from counting-process rows
#'
#' Turns (start, stop] rows with an event indicator, a subject id and a
#' covariate matrix into the dense matrices the compiled routines take: the
#' grid is the sorted distinct event times; subject i is at risk at grid time
#' t when one of its rows has start < t <= stop; dNsub(i, t) counts the
#' events of subject i at t.  Covariates must be constant within a subject
#' (the first row of each subject is used).
#'
#' @param start,stop numeric vectors, the interval of each row.
#' @param event numeric 0/1 (or counts) per row, events at `stop`.
#' @param id subject identifier per row.
#' @param X numeric matrix of covariates, one row per input row.
#' @return A list with `Xsub` (N x p), `X` (same as `Xsub`), `Y` (T x N),
#'   `dNsub` (N x T), `times` (the grid, length T) and `ids` (length N).
#' @export
ag_design <- function(start, stop, event, id, X) {
  X <- as.matrix(X)
  storage.mode(X) <- "double"
  n <- length(start)
  if (length(stop) != n || length(event) != n || length(id) != n || nrow(X) != n)
    stop("'start', 'stop', 'event', 'id' and the rows of 'X' must have the same length")
  ids <- unique(id)
  sub <- match(id, ids)
  N <- length(ids)
  times <- sort(unique(stop[event != 0]))
  nT <- length(times)

  Y <- matrix(0, nT, N)
  dNsub <- matrix(0, N, nT)
  for (r in seq_len(n)) {
    at <- which(times > start[r] & times <= stop[r])
    if (length(at)) Y[at, sub[r]] <- 1
    if (event[r] != 0) {
      k <- match(stop[r], times)
      dNsub[sub[r], k] <- dNsub[sub[r], k] + event[r]
    }
  }
  Xsub <- X[match(seq_len(N), sub), , drop = FALSE]
  rownames(Xsub) <- NULL
  list(Xsub = Xsub, X = Xsub, Y = Y, dNsub = dNsub, times = times, ids = ids)
}
