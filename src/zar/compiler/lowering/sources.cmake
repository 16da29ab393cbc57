list(APPEND ZAR_COMPILER_SOURCES
  lowering/allocation_index.cpp
  lowering/exchange_grouping.cpp
  lowering/exchange_lowering.cpp
  lowering/exchange_timeline.cpp
  lowering/lowered_exchange.cpp
  lowering/staging_availability.cpp
  lowering/tile_programs.cpp
)
zar_compiler_tests(zar_lowering_test
  lowering/allocation_index_test.cpp
  lowering/encoder_lowering_test.cpp
  lowering/exchange_grouping_test.cpp
  lowering/exchange_lowering_test.cpp
  lowering/lowered_digest_test.cpp
  lowering/staging_availability_test.cpp
  lowering/tile_programs_test.cpp
)
