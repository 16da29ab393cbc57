list(APPEND ZAR_COMPILER_SOURCES
  schedule/compose.cpp
  schedule/schedule.cpp
  schedule/transfers.cpp
  schedule/verify.cpp
  schedule/verify_conflicts.cpp
  schedule/verify_lookups.cpp
)
zar_compiler_tests(zar_schedule_test
  schedule/compose_test.cpp
  schedule/schedule_test.cpp
  schedule/transfers_test.cpp
  schedule/verify_test.cpp
)
list(APPEND ZAR_COMPILER_SOURCES schedule/compile.cpp schedule/plan_memory.cpp)
zar_compiler_tests(zar_compile_test schedule/compile_test.cpp schedule/plan_memory_test.cpp)
