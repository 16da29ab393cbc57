list(APPEND ZAR_COMPILER_SOURCES core/error.cpp)
zar_compiler_tests(zar_core_test core/core_test.cpp core/umbrella_test.cpp)
