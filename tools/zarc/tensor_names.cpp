/*
 * Keeps a map from a tensor's id value to its name. set overwrites, find hands back a pointer into
 * the map, and label puts the id in front of the name; graph_tensor_names names by graph position,
 * and name_blocks names matrix blocks by row and column.
 */
#include "tensor_names.hpp"

#include <fmt/format.h>

namespace zarc {

void TensorNames::set(zar::TensorId tensor, std::string name) {
  names_.insert_or_assign(tensor.value, std::move(name));
}

const std::string* TensorNames::find(zar::TensorId tensor) const {
  auto it = names_.find(tensor.value);
  // The pointer is valid only until the next set, since an insert into the flat map can rehash and
  // move its entries.
  return it == names_.end() ? nullptr : &it->second;
}

std::string TensorNames::label(zar::TensorId tensor) const {
  if (const std::string* name = find(tensor)) return fmt::format("t{}:{}", tensor.value, *name);
  return fmt::format("t{}", tensor.value);
}

TensorNames graph_tensor_names(const zar::Graph& graph) {
  TensorNames names;
  for (std::size_t i = 0; i < graph.tensors.size(); ++i) names.set(zar::TensorId{i}, graph.tensors[i].name);
  return names;
}

void name_blocks(TensorNames& names, std::span<const zar::BlockPlacement> blocks, std::string_view matrix) {
  for (const zar::BlockPlacement& b : blocks)
    names.set(b.tensor, fmt::format("{}[{},{}]", matrix, b.block_row, b.block_column));
}

}  // namespace zarc
