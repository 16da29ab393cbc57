list(APPEND ZAR_COMPILER_SOURCES
  attention/flash_attention.cpp
  attention/flash_attention_geometry.cpp
  attention/flash_attention_phases.cpp
)
zar_compiler_tests(zar_attention_test
  attention/flash_attention_geometry_test.cpp
  attention/flash_attention_phases_test.cpp
)
