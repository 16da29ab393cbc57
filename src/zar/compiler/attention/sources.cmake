list(APPEND ZAR_COMPILER_SOURCES
  attention/flash_attention.cpp
  attention/flash_attention_geometry.cpp
  attention/flash_attention_phases.cpp
  attention/attention_pack.cpp
  attention/row_sharded_attention.cpp
  attention/attention_gather.cpp
)
zar_compiler_tests(zar_attention_test
  attention/flash_attention_geometry_test.cpp
  attention/flash_attention_phases_test.cpp
  attention/row_sharded_attention_test.cpp
  attention/attention_gather_test.cpp
)
