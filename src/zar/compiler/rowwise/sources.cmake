list(APPEND ZAR_COMPILER_SOURCES
  rowwise/lifetime_adjusters.cpp
)
zar_compiler_tests(zar_rowwise_test
  rowwise/lifetime_adjusters_test.cpp
)
