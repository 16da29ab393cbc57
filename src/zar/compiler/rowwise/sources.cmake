list(APPEND ZAR_COMPILER_SOURCES
  rowwise/row_shard.cpp
  rowwise/affine_layer_norm.cpp
  rowwise/residual_add.cpp
  rowwise/gelu_blocks.cpp
  rowwise/lifetime_adjusters.cpp
)
zar_compiler_tests(zar_rowwise_test
  rowwise/affine_layer_norm_test.cpp
  rowwise/residual_add_test.cpp
  rowwise/gelu_blocks_test.cpp
  rowwise/lifetime_adjusters_test.cpp
)
