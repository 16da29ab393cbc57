#pragma once
// Readable names for a schedule's tensors. Planner-built schedules number tensors by role, so a
// job names what it knows (graph tensors, matrix blocks) and the views fall back to the bare id.

#include <absl/container/flat_hash_map.h>

#include <span>
#include <string>
#include <string_view>

#include "zar/compiler/core/ids.hpp"
#include "zar/compiler/graph/graph.hpp"
#include "zar/compiler/schedule/schedule.hpp"

namespace zarc {

class TensorNames {
 public:
  // Names `tensor`; a later name for the same tensor replaces the earlier one.
  void set(zar::TensorId tensor, std::string name);
  // Returns the name of `tensor`, or nullptr when it has none.
  const std::string* find(zar::TensorId tensor) const;
  // Returns "t{id}:{name}", or "t{id}" for an unnamed tensor: the id stays visible so a line can be
  // matched with the JSON documents, the name makes it readable.
  std::string label(zar::TensorId tensor) const;
  bool empty() const { return names_.empty(); }

 private:
  absl::flat_hash_map<std::size_t, std::string> names_;  // lookups only
};

// Names every tensor of `graph` after the graph's own tensor names.
TensorNames graph_tensor_names(const zar::Graph& graph);

// Names each block "{matrix}[{block_row},{block_column}]", e.g. "left[0,3]".
void name_blocks(TensorNames& names, std::span<const zar::BlockPlacement> blocks, std::string_view matrix);

}  // namespace zarc
