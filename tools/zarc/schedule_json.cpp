#include "schedule_json.hpp"

#include <fmt/format.h>

#include "echo.hpp"

namespace zarc {

using zar::Allocation;
using zar::AllocationKind;
using zar::KernelCommand;
using zar::Phase;
using zar::Schedule;
using zar::TensorId;

namespace {

void write_kind(JsonWriter& out, const AllocationKind& kind) {
  out.begin_object().member("kind", zar::allocation_kind_name(kind.tag()));
  if (auto source = kind.alias_source()) {
    out.member("source", source->value);
  } else if (auto phase = kind.staging_phase()) {
    out.member("phase", *phase);
  }
  out.end_object();
}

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

void write_metadata(JsonWriter& out, const zar::Metadata& metadata) {
  out.begin_object();
  for (const auto& [k, v] : metadata) out.member(k.view(), std::string_view(v));
  out.end_object();
}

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
  for (const auto& [tile, bytes] : s.peak_sram)
    out.begin_object().member("tile", tile).member("bytes", bytes).end_object();
  out.end_array().end_object();
}

std::string schedule_to_json(const Schedule& s) {
  JsonWriter out;
  write_schedule(out, s);
  return out.finish();
}

namespace {

TensorId read_tensor(const JsonNode& n) { return TensorId{n.as_uint()}; }

zar::SpecializationKey read_specialization(const JsonNode& n) {
  zar::SpecializationKey k;
  k.operation = zar::CowString(n.at("operation").as_string());
  for (const auto& d : n.at("shape").elements()) k.shape.push_back(d.as_uint());
  k.worker_count = n.at("worker_count").as<std::uint8_t>();
  k.role = zar::CowString(n.at("role").as_string());
  k.alignment = n.at("alignment").as<std::uint32_t>();
  return k;
}

KernelCommand read_command(const JsonNode& n) {
  KernelCommand c;
  c.tile = n.at("tile").as<std::uint16_t>();
  c.output = read_tensor(n.at("output"));
  for (const auto& i : n.at("inputs").elements()) c.inputs.push_back(read_tensor(i));
  for (const auto& a : n.at("arguments").elements()) c.arguments.push_back(a.as<std::uint32_t>());
  c.specialization = read_specialization(n.at("specialization"));
  JsonNode metadata = n.at("metadata");
  metadata.require_object();
  for (const auto& [k, v] : metadata.value().items()) {
    JsonNode value(v, member_path(metadata.path(), k));
    c.metadata.insert_or_assign(zar::CowString(k), value.as_string());
  }
  return c;
}

AllocationKind read_kind(const JsonNode& n) {
  std::string kind = n.at("kind").as_string();
  const auto tag = zar::parse_allocation_kind(kind);
  if (!tag) n.at("kind").fail(fmt::format("unknown allocation kind {}", quote(kind)));
  switch (*tag) {
    case zar::AllocationKindTag::Home: return AllocationKind::Home{};
    case zar::AllocationKindTag::HomeAlias: return AllocationKind::HomeAlias{read_tensor(n.at("source"))};
    case zar::AllocationKindTag::ExchangeStaging: return AllocationKind::ExchangeStaging{n.at("phase").as_uint()};
  }
  n.at("kind").fail(fmt::format("unknown allocation kind {}", quote(kind)));
}

zar::Sharding read_sharding(const JsonNode& n) {
  std::string name = n.as_string();
  if (const auto sharding = zar::parse_sharding(name)) return *sharding;
  n.fail(fmt::format("unknown sharding {}", quote(name)));
}

}  // namespace

Schedule schedule_from_json(const JsonNode& root) {
  require_format(root, kScheduleFormat, kScheduleVersion);
  Schedule s;
  s.tile_count = root.at("tile_count").as<std::uint16_t>();
  for (const auto& n : root.at("layouts").elements()) {
    zar::Layout l;
    l.tensor = read_tensor(n.at("tensor"));
    for (const auto& t : n.at("tiles").elements()) l.tiles.push_back(t.as<std::uint16_t>());
    l.sharding = read_sharding(n.at("sharding"));
    l.alignment = n.at("alignment").as<std::uint32_t>();
    s.layouts.push_back(std::move(l));
  }
  JsonNode phases = root.at("phases");
  s.phases.reserve(phases.array_size());
  for (const auto& n : phases.elements()) {
    std::string kind = n.at("kind").as_string();
    const auto phase_kind = zar::parse_phase_kind(kind);
    if (phase_kind == zar::PhaseKind::Exchange) {
      Phase::Exchange e;
      for (const auto& t : n.at("transfers").elements()) {
        e.transfers.push_back({t.at("source_tile").as<std::uint16_t>(), t.at("destination_tile").as<std::uint16_t>(),
                               read_tensor(t.at("tensor")), t.at("bytes").as<std::uint32_t>()});
      }
      s.phases.emplace_back(std::move(e));
    } else if (phase_kind == zar::PhaseKind::Compute) {
      Phase::Compute c{zar::OpId{n.at("op").as_uint()}, {}};
      for (const auto& cmd : n.at("commands").elements()) c.commands.push_back(read_command(cmd));
      s.phases.emplace_back(std::move(c));
    } else {
      n.at("kind").fail(fmt::format("unknown phase kind {}", quote(kind)));
    }
  }
  JsonNode allocations = root.at("allocations");
  s.allocations.reserve(allocations.array_size());
  for (const auto& n : allocations.elements()) {
    s.allocations.push_back(Allocation{read_tensor(n.at("tensor")), n.at("tile").as<std::uint16_t>(),
                                       n.at("address").as<std::uint32_t>(), n.at("size").as<std::uint32_t>(),
                                       n.at("live_from").as_uint(), n.at("live_until").as_uint(),
                                       read_kind(n.at("kind"))});
  }
  for (const auto& n : root.at("peak_sram").elements()) {
    auto tile = n.at("tile").as<std::uint16_t>();
    if (!s.peak_sram.emplace(tile, n.at("bytes").as<std::uint32_t>()).second)
      n.at("tile").fail(fmt::format("tile {} appears twice", tile));
  }
  return s;
}

Schedule parse_schedule(std::string_view text, const std::string& source) {
  json doc = parse_json(text, source);
  return schedule_from_json(JsonNode(doc, "$"));
}

}  // namespace zarc
