list(APPEND ZAR_COMPILER_SOURCES
  schedule/schedule.cpp
  schedule/transfers.cpp
  schedule/verify.cpp
)
zar_compiler_tests(zar_schedule_test
  schedule/schedule_test.cpp
  schedule/transfers_test.cpp
  schedule/verify_test.cpp
)
