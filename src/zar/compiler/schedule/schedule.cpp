/*
 * Turns each schedule record into readable text by building a DebugStruct named after the record
 * and adding its fields in declaration order, giving the form "Name { field: value, ... }" that
 * the tests expect. Nested records, vectors and maps show up inside that text in the same form.
 * The two variant holders, Phase and AllocationKind, print only the alternative they hold and add
 * no wrapper of their own. debug_string(Schedule) therefore covers a whole schedule, down to each
 * transfer, command and allocation.
 */
#include "zar/compiler/schedule/schedule.hpp"

#include "zar/compiler/core/debug.hpp"

namespace zar {

// Prints the name from kShardingNames, so Sharding::Rows shows as Rows and not as its number 1.
std::string debug_string(Sharding sharding) { return std::string(sharding_name(sharding)); }

std::string debug_string(const Layout& l) {
  return DebugStruct("Layout")
      .field("tensor", l.tensor)
      .field("tiles", l.tiles)
      .field("sharding", l.sharding)
      .field("alignment", l.alignment)
      .finish();
}

std::string debug_string(const SpecializationKey& k) {
  return DebugStruct("SpecializationKey")
      .field("operation", k.operation)
      .field("shape", k.shape)
      .field("worker_count", k.worker_count)
      .field("role", k.role)
      .field("alignment", k.alignment)
      .finish();
}

std::string debug_string(const KernelCommand& c) {
  return DebugStruct("KernelCommand")
      .field("tile", c.tile)
      .field("output", c.output)
      .field("inputs", c.inputs)
      .field("arguments", c.arguments)
      .field("specialization", c.specialization)
      .field("metadata", c.metadata)
      .finish();
}

std::string debug_string(const Transfer& t) {
  return DebugStruct("Transfer")
      .field("source_tile", t.source_tile)
      .field("destination_tile", t.destination_tile)
      .field("tensor", t.tensor)
      .field("bytes", t.bytes)
      .finish();
}

std::string debug_string(const Phase& p) {
  // A Phase prints as Exchange { ... } or Compute { ... }, with no Phase around it.
  if (const auto* e = p.exchange()) return DebugStruct("Exchange").field("transfers", e->transfers).finish();
  // The variant has only two alternatives, so a Phase that is not an exchange always holds a
  // Compute, and this dereference cannot be null.
  const auto& c = *p.compute();
  return DebugStruct("Compute").field("op", c.op).field("commands", c.commands).finish();
}

std::string debug_string(const AllocationKind& k) {
  // Home has no payload, so it prints as a bare name with no braces.
  if (k.is_home()) return "Home";
  if (auto source = k.alias_source()) return DebugStruct("HomeAlias").field("source", *source).finish();
  // Only ExchangeStaging is left after Home and HomeAlias, so staging_phase() holds a value here.
  return DebugStruct("ExchangeStaging").field("phase", *k.staging_phase()).finish();
}

std::string debug_string(const Allocation& a) {
  return DebugStruct("Allocation")
      .field("tensor", a.tensor)
      .field("tile", a.tile)
      .field("address", a.address)
      .field("size", a.size)
      .field("live_from", a.live_from)
      .field("live_until", a.live_until)
      .field("kind", a.kind)
      .finish();
}

// peak_sram is a std::map, so it prints in tile order, for example {1: 64}.
std::string debug_string(const Schedule& s) {
  return DebugStruct("Schedule")
      .field("layouts", s.layouts)
      .field("phases", s.phases)
      .field("allocations", s.allocations)
      .field("tile_count", s.tile_count)
      .field("peak_sram", s.peak_sram)
      .finish();
}

std::string debug_string(const MemoryArena& a) {
  return DebugStruct("MemoryArena").field("base", a.base).field("limit", a.limit).finish();
}

std::string debug_string(const BlockPlacement& b) {
  return DebugStruct("BlockPlacement")
      .field("tensor", b.tensor)
      .field("tile", b.tile)
      .field("address", b.address)
      .field("block_row", b.block_row)
      .field("block_column", b.block_column)
      .field("row_start", b.row_start)
      .field("rows", b.rows)
      .field("column_start", b.column_start)
      .field("columns", b.columns)
      .finish();
}

}  // namespace zar
