list(APPEND ZAR_COMPILER_SOURCES
  memory/memory_region.cpp
  memory/memory_policy.cpp
  memory/occupancy.cpp
)
zar_compiler_tests(zar_memory_test
  memory/memory_policy_test.cpp
  memory/occupancy_test.cpp
)
