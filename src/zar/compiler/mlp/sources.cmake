list(APPEND ZAR_COMPILER_SOURCES
  mlp/blocked_mlp.cpp
  mlp/blocked_mlp_steps.cpp
)
zar_compiler_tests(zar_mlp_test
  mlp/blocked_mlp_test.cpp
)
