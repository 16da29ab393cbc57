list(APPEND ZAR_COMPILER_SOURCES
  gemm/gemm_types.cpp
  gemm/f8_weight_scales.cpp
  gemm/row_block.cpp
  gemm/blocked_gemm.cpp
  gemm/blocked_gemm_geometry.cpp
  gemm/blocked_gemm_phases.cpp
  gemm/bias_add.cpp
)
zar_compiler_tests(zar_gemm_test
  gemm/gemm_types_test.cpp
  gemm/f8_weight_scales_test.cpp
  gemm/row_block_test.cpp
  gemm/blocked_gemm_test.cpp
  gemm/bias_add_test.cpp
)
list(APPEND ZAR_COMPILER_SOURCES
  gemm/tile_rotation.cpp
  gemm/appended_gemm.cpp
  gemm/appended_gemm_relocation.cpp
)
zar_compiler_tests(zar_appended_gemm_test
  gemm/tile_rotation_test.cpp
  gemm/appended_gemm_test.cpp
)
