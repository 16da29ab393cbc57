/*
 * Converts a zar::Schedule to and from its JSON document form. The writers emit, in a fixed order,
 * the format tag and version, the layouts, the phases (each holding either exchange transfers or
 * compute commands), the allocations with their kind, and the per-tile SRAM peaks, chaining calls
 * on one JsonWriter. The readers mirror that structure. Each record reader gives read_members its
 * key table and a callback selected by key index, then calls require for the keys its record
 * needs. One StringPool per read_schedule call lets repeated strings in commands share storage.
 */
#include "schedule_json.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <map>
#include <memory>

#include "echo.hpp"

namespace zarc {

using zar::Allocation;
using zar::AllocationKind;
using zar::KernelCommand;
using zar::Phase;
using zar::Schedule;
using zar::TensorId;

namespace {

// Writes the kind as an object whose extra member depends on the variant: an alias names its
// source tensor, a staging allocation names its phase, and a kind with neither has only its name.
void write_kind(JsonWriter& out, const AllocationKind& kind) {
  out.begin_object().member("kind", zar::allocation_kind_name(kind.tag()));
  if (auto source = kind.alias_source()) {
    out.member("source", source->value);
  } else if (auto phase = kind.staging_phase()) {
    out.member("phase", *phase);
  }
  out.end_object();
}

// Writes the members in the same order that read_command's key table lists them. Tensor ids go out
// as their raw values.
void write_command(JsonWriter& out, const KernelCommand& c) {
  out.begin_object().member("tile", c.tile).member("output", c.output.value).key("inputs").begin_array();
  for (TensorId t : c.inputs) out.value(t.value);
  out.end_array().key("arguments").array(c.arguments).key("specialization");
  write_specialization(out, c.specialization);
  out.key("metadata");
  write_metadata(out, c.metadata);
  out.end_object();
}

}  // namespace

// Writes all five fields of the key; read_specialization requires all five back.
void write_specialization(JsonWriter& out, const zar::SpecializationKey& k) {
  out.begin_object()
      .member("operation", k.operation.view())
      .key("shape")
      .array(k.shape)
      .member("worker_count", k.worker_count)
      .member("role", k.role.view())
      .member("alignment", k.alignment)
      .end_object();
}

// Each metadata value is written as a JSON string; on reading back, read_metadata rejects any
// value that is not a string.
void write_metadata(JsonWriter& out, const zar::Metadata& metadata) {
  out.begin_object();
  for (const auto& [k, v] : metadata) out.member(k.view(), std::string_view(v));
  out.end_object();
}

// Tensor ids are written as bare numbers and enumerations through their *_name functions, which
// the readers turn back with the matching parse_* functions.
void write_schedule(JsonWriter& out, const Schedule& s) {
  out.begin_object()
      .member("format", kScheduleFormat)
      .member("version", kScheduleVersion)
      .member("tile_count", s.tile_count);
  out.key("layouts").begin_array();
  for (const auto& l : s.layouts) {
    out.begin_object()
        .member("tensor", l.tensor.value)
        .key("tiles")
        .array(l.tiles)
        .member("sharding", zar::sharding_name(l.sharding))
        .member("alignment", l.alignment)
        .end_object();
  }
  out.end_array().key("phases").begin_array();
  for (const Phase& p : s.phases) {
    out.begin_object().member("kind", zar::phase_kind_name(p.kind()));
    // A phase that is not an exchange is written as compute, with its op id and its commands.
    if (const auto* e = p.exchange()) {
      out.key("transfers").begin_array();
      for (const auto& t : e->transfers) {
        out.begin_object()
            .member("source_tile", t.source_tile)
            .member("destination_tile", t.destination_tile)
            .member("tensor", t.tensor.value)
            .member("bytes", t.bytes)
            .end_object();
      }
      out.end_array();
    } else {
      const auto& c = *p.compute();
      out.member("op", c.op.value).key("commands").begin_array();
      for (const auto& cmd : c.commands) write_command(out, cmd);
      out.end_array();
    }
    out.end_object();
  }
  out.end_array().key("allocations").begin_array();
  for (const Allocation& a : s.allocations) {
    out.begin_object()
        .member("tensor", a.tensor.value)
        .member("tile", a.tile)
        .member("address", a.address)
        .member("size", a.size)
        .member("live_from", a.live_from)
        .member("live_until", a.live_until)
        .key("kind");
    write_kind(out, a.kind);
    out.end_object();
  }
  out.end_array().key("peak_sram").begin_array();
  // peak_sram is written as an array of {tile, bytes} objects in map order, which means by
  // ascending tile; read_peaks refuses a tile that repeats.
  for (const auto& [tile, bytes] : s.peak_sram)
    out.begin_object().member("tile", tile).member("bytes", bytes).end_object();
  out.end_array().end_object();
}

// Builds the whole document in a fresh writer and returns its text.
std::string schedule_to_json(const Schedule& s) {
  JsonWriter out;
  write_schedule(out, s);
  return out.finish();
}

namespace {

// Readers of the schedule's records from the cursor. Members come in any order; errors are
// checked in the order below, which is the order of the format, so the first one reported is the
// one a reader walking the members in that order meets first.

// Kernel names, roles and metadata keys repeat across millions of commands: one shared copy each.
class StringPool {
 public:
  // Searches the at most kPoolSize entries linearly. A hit returns the pooled copy, so equal
  // strings share one buffer. Once the pool is full, new strings are returned unpooled, so only
  // the first 32 distinct strings are shared.
  zar::CowString get(std::string text) {
    for (const zar::CowString& s : pool_)
      if (s.view() == text) return s;
    zar::CowString s(std::move(text));
    if (pool_.size() < kPoolSize) pool_.push_back(s);
    return s;
  }

 private:
  static constexpr std::size_t kPoolSize = 32;
  std::vector<zar::CowString> pool_;
};

TensorId read_tensor(JsonCursor& in) { return TensorId{in.read_uint()}; }

zar::SpecializationKey read_specialization(JsonCursor& in, StringPool& strings) {
  static constexpr std::array<std::string_view, 5> kKeys = {"operation", "shape", "worker_count", "role", "alignment"};
  zar::SpecializationKey k;
  // The callback's index is the position of the member's key in kKeys. Calling require in kKeys
  // order makes the first missing key reported the earliest one in the format.
  const auto members = read_members(in, kKeys, [&](std::size_t i) {
    switch (i) {
      case 0: k.operation = strings.get(in.read_string()); break;
      case 1:
        // Clearing first means a repeated shape member replaces the earlier list instead of
        // appending to it.
        k.shape.clear();
        read_elements(in, [&] { k.shape.push_back(in.read_uint()); });
        break;
      case 2: k.worker_count = in.read<std::uint8_t>(); break;
      case 3: k.role = strings.get(in.read_string()); break;
      default: k.alignment = in.read<std::uint32_t>();
    }
  });
  for (std::size_t i = 0; i < kKeys.size(); ++i) members.require(in, i, kKeys[i]);
  return k;
}

// Metadata values are strings; of several wrong ones, the first by key is reported, as in a
// document whose object members are sorted.
zar::Metadata read_metadata(JsonCursor& in, StringPool& strings) {
  zar::Metadata metadata;
  std::map<std::string, InputError, std::less<>> errors;
  in.begin_object();
  while (in.next_member()) {
    std::string key = in.key();
    // A repeated key overrides the earlier value, so it also drops any error the earlier one
    // raised: {"a": 1, "a": "x"} ends with a = "x" and no error.
    errors.erase(key);
    try {
      std::string value = in.read_string();
      metadata.insert_or_assign(strings.get(std::move(key)), std::move(value));
    } catch (const JsonParseError&) {
      throw;
    } catch (const InputError& e) {
      errors.insert_or_assign(std::move(key), e);
    }
  }
  // begin() is the smallest key in std::less order: of bad keys "b" and "a", the error of "a" is
  // thrown.
  if (!errors.empty()) throw errors.begin()->second;
  return metadata;
}

// All six members are required. The inputs and arguments are cleared before reading, so a
// duplicated member replaces the earlier one rather than extending it.
KernelCommand read_command(JsonCursor& in, StringPool& strings) {
  static constexpr std::array<std::string_view, 6> kKeys = {"tile",      "output",         "inputs",
                                                            "arguments", "specialization", "metadata"};
  KernelCommand c;
  const auto members = read_members(in, kKeys, [&](std::size_t i) {
    switch (i) {
      case 0: c.tile = in.read<std::uint16_t>(); break;
      case 1: c.output = read_tensor(in); break;
      case 2:
        c.inputs.clear();
        read_elements(in, [&] { c.inputs.push_back(read_tensor(in)); });
        break;
      case 3:
        c.arguments.clear();
        read_elements(in, [&] { c.arguments.push_back(in.read<std::uint32_t>()); });
        break;
      case 4: c.specialization = read_specialization(in, strings); break;
      default: c.metadata = read_metadata(in, strings);
    }
  });
  for (std::size_t i = 0; i < kKeys.size(); ++i) members.require(in, i, kKeys[i]);
  return c;
}

zar::Transfer read_transfer(JsonCursor& in) {
  static constexpr std::array<std::string_view, 4> kKeys = {"source_tile", "destination_tile", "tensor", "bytes"};
  zar::Transfer t;
  const auto members = read_members(in, kKeys, [&](std::size_t i) {
    switch (i) {
      case 0: t.source_tile = in.read<std::uint16_t>(); break;
      case 1: t.destination_tile = in.read<std::uint16_t>(); break;
      case 2: t.tensor = read_tensor(in); break;
      default: t.bytes = in.read<std::uint32_t>();
    }
  });
  for (std::size_t i = 0; i < kKeys.size(); ++i) members.require(in, i, kKeys[i]);
  return t;
}

// The members a phase needs depend on its kind, which may come after them: both kinds' members
// are read, and only those of its kind are checked.
Phase read_phase(JsonCursor& in, StringPool& strings) {
  static constexpr std::array<std::string_view, 4> kKeys = {"kind", "transfers", "op", "commands"};
  // Exchange is only the value before kind is read. require on key 0 insists that a kind member
  // was present, so this default never decides the result.
  zar::PhaseKind kind = zar::PhaseKind::Exchange;
  Phase::Exchange e;
  Phase::Compute c;
  const auto members = read_members(in, kKeys, [&](std::size_t i) {
    switch (i) {
      case 0: {
        std::string name = in.read_string();
        const auto parsed = zar::parse_phase_kind(name);
        if (!parsed) in.fail(fmt::format("unknown phase kind {}", quote(name)));
        kind = *parsed;
        break;
      }
      case 1:
        e.transfers.clear();
        read_elements(in, [&] { e.transfers.push_back(read_transfer(in)); });
        break;
      // Members of the other kind are still parsed, so their errors are raised, and are then
      // discarded: an "op" in an exchange phase is read into c and dropped.
      case 2: c.op = zar::OpId{in.read_uint()}; break;
      default: c.commands.clear(); read_elements(in, [&] { c.commands.push_back(read_command(in, strings)); });
    }
  });
  members.require(in, 0, kKeys[0]);
  if (kind == zar::PhaseKind::Exchange) {
    members.require(in, 1, kKeys[1]);
    return Phase(std::move(e));
  }
  members.require(in, 2, kKeys[2]);
  members.require(in, 3, kKeys[3]);
  return Phase(std::move(c));
}

AllocationKind read_kind(JsonCursor& in) {
  static constexpr std::array<std::string_view, 3> kKeys = {"kind", "source", "phase"};
  // Only the members the tag needs are required. Home needs nothing beyond kind, HomeAlias needs
  // source, and every other tag is read as ExchangeStaging and needs phase.
  zar::AllocationKindTag kind = zar::AllocationKindTag::Home;
  TensorId source;
  std::uint64_t phase = 0;
  const auto members = read_members(in, kKeys, [&](std::size_t i) {
    switch (i) {
      case 0: {
        std::string name = in.read_string();
        const auto parsed = zar::parse_allocation_kind(name);
        if (!parsed) in.fail(fmt::format("unknown allocation kind {}", quote(name)));
        kind = *parsed;
        break;
      }
      case 1: source = read_tensor(in); break;
      default: phase = in.read_uint();
    }
  });
  members.require(in, 0, kKeys[0]);
  if (kind == zar::AllocationKindTag::Home) return AllocationKind::Home{};
  if (kind == zar::AllocationKindTag::HomeAlias) {
    members.require(in, 1, kKeys[1]);
    return AllocationKind::HomeAlias{source};
  }
  members.require(in, 2, kKeys[2]);
  return AllocationKind::ExchangeStaging{phase};
}

Allocation read_allocation(JsonCursor& in) {
  static constexpr std::array<std::string_view, 7> kKeys = {"tensor",    "tile",       "address", "size",
                                                            "live_from", "live_until", "kind"};
  // Value-initialised, so every field has a defined value before the callback fills it.
  Allocation a{};
  const auto members = read_members(in, kKeys, [&](std::size_t i) {
    switch (i) {
      case 0: a.tensor = read_tensor(in); break;
      case 1: a.tile = in.read<std::uint16_t>(); break;
      case 2: a.address = in.read<std::uint32_t>(); break;
      case 3: a.size = in.read<std::uint32_t>(); break;
      case 4: a.live_from = in.read_uint(); break;
      case 5: a.live_until = in.read_uint(); break;
      default: a.kind = read_kind(in);
    }
  });
  for (std::size_t i = 0; i < kKeys.size(); ++i) members.require(in, i, kKeys[i]);
  return a;
}

zar::Layout read_layout(JsonCursor& in) {
  static constexpr std::array<std::string_view, 4> kKeys = {"tensor", "tiles", "sharding", "alignment"};
  zar::Layout l;
  const auto members = read_members(in, kKeys, [&](std::size_t i) {
    switch (i) {
      case 0: l.tensor = read_tensor(in); break;
      case 1:
        l.tiles.clear();
        read_elements(in, [&] { l.tiles.push_back(in.read<std::uint16_t>()); });
        break;
      case 2: {
        std::string name = in.read_string();
        const auto sharding = zar::parse_sharding(name);
        if (!sharding) in.fail(fmt::format("unknown sharding {}", quote(name)));
        l.sharding = *sharding;
        break;
      }
      default: l.alignment = in.read<std::uint32_t>();
    }
  });
  for (std::size_t i = 0; i < kKeys.size(); ++i) members.require(in, i, kKeys[i]);
  return l;
}

// Peak bytes per tile; a tile listed twice is refused once its entry has been read.
void read_peaks(JsonCursor& in, std::map<std::uint16_t, std::uint32_t>& peaks) {
  static constexpr std::array<std::string_view, 2> kKeys = {"tile", "bytes"};
  // peaks is the schedule's own map; clearing it makes a repeated peak_sram member replace the
  // earlier entries.
  peaks.clear();
  read_elements(in, [&] {
    std::uint16_t tile = 0;
    std::uint32_t bytes = 0;
    const auto members = read_members(in, kKeys, [&](std::size_t i) {
      if (i == 0) {
        tile = in.read<std::uint16_t>();
      } else {
        bytes = in.read<std::uint32_t>();
      }
    });
    members.require(in, 0, kKeys[0]);
    members.require(in, 1, kKeys[1]);
    // emplace keeps the first entry and returns false for a second one with the same tile. The
    // error's path then ends in .tile of the offending element.
    if (!peaks.emplace(tile, bytes).second) in.fail(fmt::format("tile {} appears twice", tile), ".tile");
  });
}

}  // namespace

Schedule read_schedule(JsonCursor& in) {
  static constexpr std::array<std::string_view, 7> kKeys = {"format", "version",     "tile_count", "layouts",
                                                            "phases", "allocations", "peak_sram"};
  Schedule s;
  StringPool strings;
  // format and version are checked when they are met but not stored; the require loop below still
  // demands that both are present.
  const auto members = read_members(in, kKeys, [&](std::size_t i) {
    switch (i) {
      case 0: {
        std::string found = in.read_string();
        if (found != kScheduleFormat) in.fail(fmt::format("expected \"{}\", found {}", kScheduleFormat, quote(found)));
        break;
      }
      case 1: {
        const std::uint64_t v = in.read_uint();
        if (v != kScheduleVersion)
          in.fail(fmt::format("unsupported version {} (this zarc reads {})", v, kScheduleVersion));
        break;
      }
      case 2: s.tile_count = in.read<std::uint16_t>(); break;
      case 3:
        s.layouts.clear();
        read_elements(in, [&] { s.layouts.push_back(read_layout(in)); });
        break;
      case 4:
        s.phases.clear();
        read_elements(in, [&] { s.phases.push_back(read_phase(in, strings)); });
        break;
      case 5:
        s.allocations.clear();
        read_elements(in, [&] { s.allocations.push_back(read_allocation(in)); });
        break;
      default: read_peaks(in, s.peak_sram);
    }
  });
  for (std::size_t i = 0; i < kKeys.size(); ++i) members.require(in, i, kKeys[i]);
  return s;
}

Schedule parse_schedule(std::string_view text, const std::string& source) {
  JsonCursor in(text, source);
  return read_document(in, [&] { return read_schedule(in); });
}

Schedule read_schedule_file(const std::string& path, const std::string& source) {
  const std::unique_ptr<JsonCursor> in = JsonCursor::open_file(path, source);
  try {
    return read_document(*in, [&] { return read_schedule(*in); });
  } catch (const JsonParseError&) {
    throw;
  } catch (const InputError& e) {
    // A content error is rebuilt with source as its origin and the same message; a syntax error
    // passes through unchanged.
    throw InputError(source, e.what());
  }
}

}  // namespace zarc
