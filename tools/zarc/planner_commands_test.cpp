// The configurations `zarc attention` and `zarc mlp` run without flags: the chip-scale examples.

#include <gtest/gtest.h>

#include "attention_command.hpp"
#include "mlp_command.hpp"

namespace zarc {
namespace {

// Checks that default-constructed flag structs give exactly the expected chip-scale
// configurations, compared as whole structs by equality, and that an explicit MLP row-block flag
// overrides the default.
TEST(PlannerCommandDefaults, AttentionIsTheChipScaleExample) {
  const zar::FlashAttentionConfig expected{.batch_size = 8,
                                           .query_sequence_length = 256,
                                           .sequence_length = 256,
                                           .hidden_size = 1024,
                                           .attention_heads = 16,
                                           .query_block_rows = 0,
                                           .key_block_rows = 0,
                                           .tile_count = 1472,
                                           .data_base = 0x88000,
                                           .data_limit = 0xE8000};
  EXPECT_EQ(attention_config(AttentionFlags{}), expected);
}

// Besides the shape, the default configuration fixes the row block dimension at 13; the second
// part shows an explicit flag replacing it.
TEST(PlannerCommandDefaults, MlpIsTheChipScaleExampleWithTheTunersRowBlock) {
  const zar::BlockedMlpConfig expected{.batch = 512,
                                       .width = 2048,
                                       .layers = 8,
                                       .block_dimension = 64,
                                       .inner_block_dimension = 64,
                                       .row_block_dimension = 13,
                                       .tile_count = 1472,
                                       .data_base = 0xA0000,
                                       .data_limit = 0xE8000,
                                       .data_type = zar::GemmDataType::F32{}};
  EXPECT_EQ(mlp_config(MlpFlags{}), expected);
  // Only row_block is set here. The text "0x20" is read as hexadecimal, so the resulting dimension
  // is 32, which shows that the flag accepts a 0x prefix.
  MlpFlags given;
  given.row_block = "0x20";
  EXPECT_EQ(mlp_config(given).row_block_dimension, 32u);
}

}  // namespace
}  // namespace zarc
