# The R code blocks of README.md run as they stand, without warnings.

readme_blocks <- function(path) {
  lines <- readLines(path, warn = FALSE)
  open <- grep("^```r\\s*$", lines)
  close <- grep("^```\\s*$", lines)
  lapply(open, function(o) {
    e <- close[close > o][1]
    paste(lines[seq_len(e - o - 1L) + o], collapse = "\n")
  })
}

# Evaluates `e` in `env` and prints the value when visible, as at the prompt.
print_visible <- function(e, env) {
  r <- withVisible(eval(e, env))
  if (r$visible) print(r$value)
}

test_that("the README's R code runs without warnings", {
  skip_on_cran()
  path <- testthat::test_path("..", "..", "README.md")
  skip_if_not(file.exists(path), "README.md is not beside the tests")
  blocks <- readme_blocks(path)
  expect_gte(length(blocks), 1L)
  grDevices::pdf(NULL)
  on.exit(grDevices::dev.off())
  for (k in seq_along(blocks)) {
    env <- new.env(parent = globalenv())
    code <- parse(text = blocks[[k]], keep.source = FALSE)
    expect_no_warning(suppressMessages(utils::capture.output(
      for (e in code) print_visible(e, env))))
  }
})
