# The .Call boundary: argument conversion, error conditions, result shapes.

tiny_call <- function(beta0 = 0.1, Xsub = tiny_design()$Xsub, s0shift = 0,
                      maxit = 20L, robust = 1L, Xaux = matrix(0)) {
  d <- tiny_design()
  getAG1coh(beta0, Xsub, d$X, Xaux, d$Y, s0shift, maxit, 1e-9, 3L, robust, 4L, d$dNsub)
}

test_that("bad arguments raise R errors with the conversion messages and classes", {
  cases <- list(
    list(quote(tiny_call(s0shift = c(0, 0))), "Expecting a single value: [extent=2].", "Rcpp::not_compatible"),
    list(quote(tiny_call(maxit = integer())), "Expecting a single value: [extent=0].", "Rcpp::not_compatible"),
    list(quote(tiny_call(beta0 = NULL)), "Not compatible with requested type: [type=NULL; target=double].", "Rcpp::not_compatible"),
    list(quote(tiny_call(Xsub = c(0, 1, 0.5, -1))), "Not a matrix.", "Rcpp::not_a_matrix"),
    list(quote(tiny_call(Xsub = matrix(letters[1:4], 4, 1))), "Not compatible with requested type: [type=character; target=double].", "Rcpp::not_compatible"),
    list(quote(tiny_call(Xsub = matrix(0, 3, 1))), "each_col(): incompatible size; expected 3x1, got 4x1", "std::logic_error")
  )
  for (cs in cases) {
    e <- tryCatch(eval(cs[[1]]), error = identity)
    expect_identical(conditionMessage(e), cs[[2]], info = deparse(cs[[1]]))
    expect_identical(class(e), c(cs[[3]], "C++Error", "error", "condition"), info = deparse(cs[[1]]))
  }
})

test_that("R refuses a wrong number of arguments before the routine runs", {
  expect_error(.Call("_Mirvola_getAG1coh", 1, PACKAGE = "Mirvola"),
               "Incorrect number of arguments (1), expecting 12", fixed = TRUE)
})

test_that("scalars are coerced as R coerces them", {
  # 3.9 reaches the routine as the int 3: the step cap is met at 3 steps.
  out <- capture.output(f39 <- tiny_call(maxit = 3.9))
  expect_identical(f39[[7]], 3L)
  expect_match(out, "m=3$")
  # TRUE as the robust flag is 1.
  expect_equal(tiny_call(robust = TRUE)[[2]], tiny_call(robust = 1L)[[2]])
  expect_true(any(tiny_call(robust = TRUE)[[2]] != 0))
})

test_that("a matrix given for a vector is read column by column", {
  des <- cgd_design()
  b <- c(0.1, -0.2, 0.01, 0.3, 0.5, -0.1)
  f_vec <- fit_ag(des, beta0 = b, maxit = 1L)
  f_mat <- fit_ag(des, beta0 = matrix(b, 2, 3), maxit = 1L)
  expect_identical(f_mat, f_vec)
})

test_that("vectors come back as one-column matrices, the step count as an integer", {
  f <- tiny_call()
  expect_identical(dim(f[[1]]), c(1L, 1L))
  expect_identical(dim(f[[3]]), c(3L, 1L))
  expect_identical(dim(f[[5]]), c(3L, 1L))
  expect_type(f[[7]], "integer")
  expect_null(names(f))
  expect_length(f, 8)
})

test_that("the caller's objects are never written", {
  d <- tiny_design()
  Y <- d$Y + 0; X <- d$X + 0; dN <- d$dNsub + 0
  getAG1coh(0.1, X, X, matrix(0), Y, 0, 20L, 1e-9, 3L, 1L, 4L, dN)
  expect_identical(Y, d$Y)
  expect_identical(X, d$X)
  expect_identical(dN, d$dNsub)
})
