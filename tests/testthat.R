library(testthat)
library(Mirvola)

test_check("Mirvola")
