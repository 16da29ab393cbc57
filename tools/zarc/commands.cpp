/*
 * Wires zarc's subcommands into CLI11 and runs whichever one parsed. register_all binds every
 * option to a string or flag field held in Commands, so no number is checked until the job runs.
 * Then parse_number turns each string into a bounded integer, or throws InputError naming the
 * flag. Compile-style jobs fill a JobResult with a title, graph, schedule and stage timings, then
 * hand it to emit. emit lowers it when needed and writes a summary, a view or a streamed JSON
 * document. The exchange, disasm, verify and reference commands print straight to standard output.
 */
#include "commands.hpp"

#include <fmt/format.h>

#include <charconv>
#include <cmath>
#include <limits>
#include <optional>

#include "disasm.hpp"
#include "echo.hpp"
#include "graph_json.hpp"
#include "lowered_json.hpp"
#include "output_file.hpp"
#include "reference_input.hpp"
#include "schedule_json.hpp"
#include "tile_disasm.hpp"
#include "zar/compiler/gemm/blocked_gemm.hpp"
#include "zar/compiler/gemm/row_block.hpp"
#include "zar/compiler/graph/reference.hpp"
#include "zar/compiler/schedule/verify.hpp"
#include "zar/exchange/plans.hpp"
#include "zar/exchange/topology.hpp"

namespace zarc {

// Accepts decimal or 0x/0X hex. A leading minus is stripped first so that negatives get their own
// message rather than "not a number". For example, "0x10" gives 16, "-0" gives 0, "-5" is rejected
// as negative, and "12a", "", "0x" and "-" are all rejected as not a number.
std::uint64_t parse_number(const std::string& text, const std::string& flag, std::uint64_t max) {
  std::string_view digits = text;
  const bool negative = digits.starts_with('-');
  if (negative) digits.remove_prefix(1);
  int base = 10;
  if (digits.starts_with("0x") || digits.starts_with("0X")) {
    digits.remove_prefix(2);
    base = 16;
  }
  std::uint64_t value = 0;
  auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value, base);
  // The text counts as a number only if some digits were left and from_chars used all of them. An
  // overflow still counts, so that "99999999999999999999" is reported as out of range rather than
  // as not a number.
  const bool whole = !digits.empty() && end == digits.data() + digits.size() &&
                     (error == std::errc() || error == std::errc::result_out_of_range);
  if (!whole) throw InputError(flag, fmt::format("{} is not a number", quote(text)));
  // Zero is the only negative allowed through, so "-0" returns 0. An overflowing negative is also
  // reported as negative.
  if (negative && (value != 0 || error != std::errc()))
    throw InputError(flag, fmt::format("{} is negative", one_line(text, kEchoLimit)));
  // An overflow of 64 bits and a value above the caller's bound get the same message. For example,
  // --tiles 70000 with bound 0xFFFF reads "out of range (at most 65535)".
  if (error != std::errc() || value > max)
    throw InputError(flag, fmt::format("{} is out of range (at most {})", one_line(text, kEchoLimit), max));
  return value;
}

// Starts from the defaults of EncoderConfig and overrides only the dimensions whose flag text is
// non-empty. Each is bounded only by the largest size_t.
zar::EncoderConfig EncoderFlags::config() const {
  zar::EncoderConfig c;
  constexpr std::uint64_t kAny = std::numeric_limits<std::size_t>::max();
  if (!sequence.empty()) c.sequence = parse_number(sequence, "--sequence", kAny);
  if (!hidden.empty()) c.hidden = parse_number(hidden, "--hidden", kAny);
  if (!heads.empty()) c.heads = parse_number(heads, "--heads", kAny);
  if (!feed_forward.empty()) c.feed_forward = parse_number(feed_forward, "--feed-forward", kAny);
  return c;
}

// Overlays the flags on options that are already filled, whether by defaults or, in run_compile,
// by the graph document. An empty flag string leaves its field untouched. Each bound matches the
// width of the cast that follows, so no value is truncated.
void OptionFlags::apply(zar::CompilerOptions& options) const {
  if (!tiles.empty()) options.tile_count = static_cast<std::uint16_t>(parse_number(tiles, "--tiles", 0xFFFF));
  if (!exchange_base.empty())
    options.exchange_base = static_cast<std::uint32_t>(parse_number(exchange_base, "--exchange-base", 0xFFFFFFFF));
  if (!exchange_limit.empty())
    options.exchange_limit = static_cast<std::uint32_t>(parse_number(exchange_limit, "--exchange-limit", 0xFFFFFFFF));
  // Any --arena replaces the whole arena list rather than adding to it. The arenas are kept in the
  // order given on the command line.
  if (!arenas.empty()) {
    options.data_arenas.clear();
    for (const std::string& arena : arenas) {
      // Splits at the first colon, so "0x58000:0x80000" gives base 0x58000 and limit 0x80000. A
      // second colon stays in the limit text, which then fails as not a number.
      auto colon = arena.find(':');
      if (colon == std::string::npos) throw InputError("--arena", fmt::format("\"{}\" is not BASE:LIMIT", arena));
      options.data_arenas.push_back(
          {static_cast<std::uint32_t>(parse_number(arena.substr(0, colon), "--arena", 0xFFFFFFFF)),
           static_cast<std::uint32_t>(parse_number(arena.substr(colon + 1), "--arena", 0xFFFFFFFF))});
    }
  }
}

namespace {

// -o "" names no file; "-" is how standard output is asked for.
const CLI::Validator kFileName(
    [](std::string& path) { return path.empty() ? std::string("needs a file name (- for standard output)") : ""; },
    "FILE");

// Several subcommands bind these options to the same OutputOptions member, so whichever subcommand
// parsed fills it for emit.
void add_output_flags(CLI::App* app, OutputOptions& output) {
  app->add_option("--emit", output.emit,
                  "What to write: summary, graph, schedule, lowered, all, or a view: text, trace, svg")
      ->check(CLI::IsMember({"summary", "graph", "schedule", "lowered", "all", "text", "trace", "svg"}));
  app->add_option("-o,--output", output.path,
                  "Write the emitted document to FILE (atomically; - for stdout) and the summary to stdout")
      ->check(kFileName);
  app->add_flag("--time", output.time, "Add the wall time of each stage to the summary");
  // Only stored here; check_view_flags in emit decides whether it fits the chosen --emit.
  app->add_option("--tile-range", output.view.tile_range, "Limit --emit text and trace to tiles FIRST-LAST");
  app->add_option("--phase", output.view.phase,
                  "Phase of the --emit svg occupancy picture (default: the most live bytes)");
}

// Stored as strings; EncoderFlags::config parses them and leaves the config's own values where a
// string is empty.
void add_encoder_flags(CLI::App* app, EncoderFlags& flags) {
  app->add_option("--sequence", flags.sequence, "Token rows S (default 32)");
  app->add_option("--hidden", flags.hidden, "Model width H (default 64)");
  app->add_option("--heads", flags.heads, "Attention heads (default 4)");
  app->add_option("--feed-forward", flags.feed_forward, "Feed-forward width F (default 256)");
}

// Stored as strings and applied by OptionFlags::apply. Several subcommands share one option_flags_
// member.
void add_option_flags(CLI::App* app, OptionFlags& flags) {
  app->add_option("--tiles", flags.tiles, "Number of tiles (default 64)");
  app->add_option("--exchange-base", flags.exchange_base, "First address of the exchange window (default 0x50000)");
  app->add_option("--exchange-limit", flags.exchange_limit, "End of the exchange window (default 0x58000)");
  app->add_option("--arena", flags.arenas,
                  "A data arena BASE:LIMIT, repeatable, tried in order (default 0x58000:0x80000 0x88000:0xE0000)");
}

// The name write_output_file takes for standard output; no -o means standard output too.
const std::string kStandardStream = "-";

// An empty path means no -o was given, and that is written to standard output the same way as "-".
void write_output(const std::string& path, const std::string& content) {
  write_output_file(path.empty() ? kStandardStream : path, content);
}

// The name of an input file in messages and titles: escaped, and "standard input" for "-".
std::string input_name(const std::string& path) { return one_line(display_name(path, false), kEchoLimit * 4); }

// Splits at commas; "3,5,9" gives {3, 5, 9}. Because the loop runs while start is at most the
// length, an empty text, a trailing comma or ",," produces an empty piece, which parse_number
// rejects. Errors name --to, and each tile is capped at 0xFFFF.
std::vector<std::uint16_t> parse_tile_list(const std::string& text) {
  std::vector<std::uint16_t> tiles;
  std::size_t start = 0;
  while (start <= text.size()) {
    std::size_t comma = text.find(',', start);
    if (comma == std::string::npos) comma = text.size();
    tiles.push_back(static_cast<std::uint16_t>(parse_number(text.substr(start, comma - start), "--to", 0xFFFF)));
    start = comma + 1;
  }
  return tiles;
}

// Appends the title, then the row's words in hex, each padded to ten characters including "0x",
// then their disassembly.
void print_row(std::string& out, std::string_view title, const zar::exchange::Row& row) {
  fmt::format_to(std::back_inserter(out), "{}\n  {:#010x}\n{}", title, fmt::join(row, " "), disassemble(row));
}

// A text with the "f16-f8:" prefix that still failed to parse gets a message about the scale range
// instead of the general list of types.
zar::GemmDataType parse_gemm_type(const std::string& text) {
  if (auto type = zar::parse_gemm_data_type(text)) return *type;
  if (text.starts_with("f16-f8:"))
    throw InputError("--type", fmt::format("\"{}\" needs a scale from -128 to 127", text));
  throw InputError("--type", fmt::format("\"{}\" is not f16, f32 or f16-f8:SCALE", text));
}

}  // namespace

// compile, lower and verify share input_path_. The p2p, multicast and disasm commands share
// exchange_.json. The encoder and reference commands share encoder_flags_, and several subcommands
// share output_. The simulate commands register themselves and receive verify_.
void Commands::register_all(CLI::App& app) {
  encoder_ = app.add_subcommand("encoder", "Compile the encoder layer graph and lower it (the default job)");
  add_encoder_flags(encoder_, encoder_flags_);
  add_option_flags(encoder_, option_flags_);
  add_output_flags(encoder_, output_);

  compile_ = app.add_subcommand("compile", "Compile a tensor graph given as JSON (docs/formats.md) and lower it");
  compile_->add_option("graph", input_path_, "Graph file (- for stdin)")->required()->check(kFileName);
  add_option_flags(compile_, option_flags_);
  add_output_flags(compile_, output_);

  gemm_ = app.add_subcommand("gemm", "Plan a blocked GEMM (left rows x inner, right inner x columns) and lower it");
  add_gemm_flags(gemm_, gemm_flags_);
  add_output_flags(gemm_, output_);

  lower_ = app.add_subcommand("lower", "Verify a schedule file (docs/formats.md) and lower it");
  lower_->add_option("schedule", input_path_, "Schedule file (- for stdin)")->required()->check(kFileName);
  lower_->add_flag("--no-verify", no_verify_, "Skip verify_schedule; the lowering reports what it finds itself");
  add_output_flags(lower_, output_);

  verify_ = app.add_subcommand("verify", "Check a schedule file's invariants");
  verify_->add_option("schedule", input_path_, "Schedule file (- for stdin)")->required()->check(kFileName);

  CLI::App* exchange = app.add_subcommand("exchange", "Show the exchange plan rows for a transfer");
  // The bare "exchange" command is refused; exactly one of p2p or multicast must follow it.
  exchange->require_subcommand(1);
  p2p_ = exchange->add_subcommand("p2p", "Point-to-point transfer");
  multicast_ = exchange->add_subcommand("multicast", "One sender to several receivers");
  for (CLI::App* sub : {p2p_, multicast_}) {
    sub->add_option("--from", exchange_.from, "Sending logical tile")->required();
    // Both commands store --to in the same string. p2p reads it as one tile, and multicast splits
    // it as a comma list with parse_tile_list.
    sub->add_option("--to", exchange_.to, sub == p2p_ ? "Receiving logical tile" : "Receiving tiles B,C,...")
        ->required();
    sub->add_option("--words", exchange_.words, "Number of 32-bit words (1 to 4148)")->required();
    sub->add_option("--source-address", exchange_.source_address, "Patch the sender's source byte address");
    sub->add_option("--destination-address", exchange_.destination_address,
                    "Patch the receivers' byte address in the receive window");
    sub->add_flag("--json", exchange_.json, "Print the rows as JSON");
  }
  // Only multicast offers --offset, but exchange_request parses the field for p2p too.
  multicast_->add_option("--offset", exchange_.offset, "Extra schedule offset in cycles (default 0)");

  disasm_ = app.add_subcommand("disasm",
                               "Decode exchange instruction words (hex 0x... or decimal), or with --tile N one "
                               "tile's program from a lowered file");
  disasm_->add_option("words", disasm_words_, "Words, or the lowered file with --tile")->required();
  disasm_->add_option("--tile", disasm_tile_, "Decode the program of this tile from LOWERED.json");
  disasm_->add_flag("--json", exchange_.json, "Print the decoded words as JSON");

  reference_ = app.add_subcommand("reference", "Evaluate the host reference of the encoder layer");
  add_encoder_flags(reference_, encoder_flags_);
  reference_->add_option("--emit", reference_emit_, "summary, or values: the full output as JSON")
      ->check(CLI::IsMember({"summary", "values"}));
  reference_->add_option("-o,--output", output_.path, "Write the values to FILE (- for stdout)")->check(kFileName);

  simulate_.register_all(app, verify_);

  attention_ = add_attention_command(app, attention_flags_);
  add_output_flags(attention_, output_);
  chain_ = add_chain_command(app, chain_flags_);
  add_output_flags(chain_, output_);
  mlp_ = add_mlp_command(app, mlp_flags_);
  add_output_flags(mlp_, output_);
}

// The order of the checks decides which job runs. The simulate commands get the first chance and
// return true when they handled the run. lower and verify share run_lower. When no listed
// subcommand parsed, the encoder job runs with whatever encoder, option and output flags hold.
void Commands::run(const CLI::App&) {
  if (simulate_.run()) return;
  if (attention_->parsed()) {
    JobResult job = run_attention_job(attention_flags_);
    return emit(job, output_);
  }
  if (chain_->parsed()) {
    JobResult job = run_chain_job(chain_flags_);
    return emit(job, output_);
  }
  if (mlp_->parsed()) {
    JobResult job = run_mlp_job(mlp_flags_);
    return emit(job, output_);
  }
  if (compile_->parsed()) return run_compile();
  if (gemm_->parsed()) return run_gemm();
  if (lower_->parsed()) return run_lower(false);
  if (verify_->parsed()) return run_lower(true);
  if (p2p_->parsed()) return run_exchange_p2p();
  if (multicast_->parsed()) return run_exchange_multicast();
  if (disasm_->parsed()) return run_disasm();
  if (reference_->parsed()) return run_reference();
  run_encoder();
}

// Options start from CompilerOptions defaults and are then overlaid with flags. The title reports
// the resolved dimensions and tile count, not the raw flag text. Each stage goes through timed
// with a label, so --time can report it in the summary.
void Commands::run_encoder() {
  JobResult job;
  zar::CompilerOptions options;
  option_flags_.apply(options);
  const zar::EncoderConfig c = encoder_flags_.config();
  job.title = fmt::format("encoder layer S={} H={} heads={} F={} on {} tiles", c.sequence, c.hidden, c.heads,
                          c.feed_forward, options.tile_count);
  job.graph = require(timed(job, "build graph", [&] { return zar::encoder_graph(c); }), "encoder graph");
  job.schedule = require(timed(job, "compile", [&] { return zar::compile(*job.graph, options); }), "compile");
  emit(job, output_);
}

// The file is read before the timed "read graph" stage. Any InputError raised while walking the
// JSON tree is rethrown with the input's display name as context.
void Commands::run_compile() {
  JobResult job;
  const std::string name = input_name(input_path_);
  std::string text = read_file(input_path_);
  zar::CompilerOptions options;
  job.graph = timed(job, "read graph", [&] {
    json doc = parse_json(text, name);
    try {
      JsonNode root(doc, "$");
      zar::Graph graph = graph_from_json(root);
      options = compiler_options_from_json(root);
      return graph;
    } catch (const InputError& e) {
      throw InputError(name, e.what());
    }
  });
  // Applied after the document's own options, so a command-line flag overrides the same setting
  // from the graph file.
  option_flags_.apply(options);
  job.title = fmt::format("graph {} on {} tiles", name, options.tile_count);
  job.schedule = require(timed(job, "compile", [&] { return zar::compile(*job.graph, options); }), "compile");
  emit(job, output_);
}

// gemm_config parses every one of these strings except --row-block without an emptiness check. An
// empty string there would therefore fail as not a number.
void add_gemm_flags(CLI::App* app, GemmFlags& flags) {
  app->add_option("--rows", flags.rows, "Rows of the left operand and output (default 1024)");
  app->add_option("--inner", flags.inner, "Inner dimension (default 1024)");
  app->add_option("--columns", flags.columns, "Columns of the right operand and output (default 1024)");
  app->add_option("--block", flags.block, "Column block width: 64 or 128 (default 64)");
  app->add_option("--inner-block", flags.inner_block, "Inner block width (default 64)");
  app->add_option("--row-block", flags.row_block, "Row shard height (default: chosen by the row-block tuner)");
  app->add_option("--tiles", flags.tiles, "Number of tiles (default 1472)");
  app->add_option("--data-base", flags.data_base, "First byte of the resident data range (default 0x88000)");
  app->add_option("--data-limit", flags.data_limit, "End of the resident data range (default 0xE8000)");
  app->add_option("--type", flags.type, "Element type: f16, f32 or f16-f8:SCALE (default f16)");
  app->add_flag("--profile-metadata", flags.profile_metadata, "Keep shapes and labels on every command");
}

// All dimensions and the tile count are bounded to 16 bits, and the data range to 32 bits. The
// tuner is called only when --row-block is empty and is given the parsed shape and type. If it
// finds no row block, the job stops with a message asking for --row-block.
zar::BlockedGemmConfig gemm_config(const GemmFlags& flags) {
  zar::BlockedGemmConfig config;
  const auto u16 = [](const std::string& text, const char* flag) {
    return static_cast<std::uint16_t>(parse_number(text, flag, 0xFFFF));
  };
  config.rows = u16(flags.rows, "--rows");
  config.inner_dimension = u16(flags.inner, "--inner");
  config.columns = u16(flags.columns, "--columns");
  config.block_dimension = u16(flags.block, "--block");
  config.inner_block_dimension = u16(flags.inner_block, "--inner-block");
  config.tile_count = u16(flags.tiles, "--tiles");
  config.data_base = static_cast<std::uint32_t>(parse_number(flags.data_base, "--data-base", 0xFFFFFFFF));
  config.data_limit = static_cast<std::uint32_t>(parse_number(flags.data_limit, "--data-limit", 0xFFFFFFFF));
  config.data_type = parse_gemm_type(flags.type);
  config.retain_profile_metadata = flags.profile_metadata;
  if (flags.row_block.empty()) {
    auto chosen = zar::choose_gemm_row_block_for(config.rows, config.inner_block_dimension, config.columns,
                                                 config.block_dimension, config.tile_count, config.data_type);
    if (!chosen) throw LibraryError("row-block choice: no feasible row block for this shape; pass --row-block");
    config.row_block_dimension = *chosen;
  } else {
    config.row_block_dimension = u16(flags.row_block, "--row-block");
  }
  return config;
}

std::string gemm_title(const GemmFlags& flags, const zar::BlockedGemmConfig& config) {
  // Shows --type as typed, for example "f16-f8:3", alongside the resolved dimensions, including
  // the row block the tuner chose.
  return fmt::format("blocked GEMM {} x {} x {} {} (blocks {}/{}, row block {}) on {} tiles", config.rows,
                     config.inner_dimension, config.columns, flags.type, config.block_dimension,
                     config.inner_block_dimension, config.row_block_dimension, config.tile_count);
}

// job.graph stays empty here, so --emit graph is refused in emit. The left, right and output block
// layouts of the plan are named into job.names with the prefixes "left", "right" and "out".
void Commands::run_gemm() {
  JobResult job;
  const zar::BlockedGemmConfig config = gemm_config(gemm_flags_);
  job.title = gemm_title(gemm_flags_, config);
  auto plan = require(timed(job, "plan", [&] { return zar::plan_blocked_gemm(config); }), "blocked GEMM");
  job.schedule = std::move(plan.schedule);
  name_blocks(job.names, plan.left, "left");
  name_blocks(job.names, plan.right, "right");
  name_blocks(job.names, plan.output, "out");
  emit(job, output_);
}

// verify always runs verify_schedule; lower runs it unless --no-verify is given. The verify
// command prints one line of counts and returns without lowering or emitting.
void Commands::run_lower(bool verify_only) {
  JobResult job;
  const std::string name = input_name(input_path_);
  job.schedule = timed(job, "read schedule", [&] { return read_schedule_file(input_path_, name); });
  job.title = fmt::format("schedule {} on {} tiles", name, job.schedule.tile_count);
  if (verify_only || !no_verify_)
    require(timed(job, "verify", [&] { return zar::verify_schedule(job.schedule); }), "verify");
  if (verify_only) {
    write_stdout(fmt::format("{}: valid schedule ({} phases, {} allocations, {} tiles)\n", name,
                             job.schedule.phases.size(), job.schedule.allocations.size(), job.schedule.tile_count));
    return;
  }
  emit(job, output_);
}

// The graph check and check_view_flags run before lower_job, so a bad --emit choice fails before
// any lowering work. Because --emit all, lowered, summary and every view all lower the job, a
// lowering failure stops them too.
void Commands::emit(JobResult& job, const OutputOptions& output) {
  const std::string& what = output.emit;
  if (what == "graph" && !job.graph) throw InputError("--emit", "this job has no tensor graph");
  check_view_flags(what, output.view);
  // A graph or schedule document is written before any lowering, and the summary beside it says
  // nothing of one: a plan the lowering would refuse can still be looked at.
  if (what != "graph" && what != "schedule") lower_job(job);
  const std::string& path = output.path.empty() ? kStandardStream : output.path;
  if (what == "summary") {
    write_output_file(path, summarize(job, output.time));
  } else if (is_view(what)) {
    write_output_file(path, render_view(what, job, output.view));
  } else {
    // Streamed: the document, up to a gigabyte at chip scale, is never held whole.
    write_output_file(path, [&](ByteSink& sink) {
      // The second argument depends only on whether the combined "all" document is written.
      JsonWriter out(sink, what == "all" ? 1 : 2);
      if (what == "graph") {
        write_graph(out, *job.graph);
      } else if (what == "schedule") {
        write_schedule(out, job.schedule);
      } else if (what == "lowered") {
        write_lowered(out, job.schedule.tile_count, job.exchanges, job.programs);
      } else {
        // The combined document holds the format tag and version, then the summary text. A graph
        // follows only when the job built one, then the schedule, then the lowered programs,
        // written in that order.
        out.begin_object().member("format", kAllFormat).member("version", kAllVersion);
        out.member("summary", summarize(job, output.time));
        if (job.graph) {
          out.key("graph");
          write_graph(out, *job.graph);
        }
        out.key("schedule");
        write_schedule(out, job.schedule);
        out.key("lowered");
        write_lowered(out, job.schedule.tile_count, job.exchanges, job.programs);
        out.end_object();
      }
      out.end_document();
    });
  }
  // The summary goes beside a document written to a file; on standard output it would be mixed in.
  if (!output.path.empty() && output.path != "-" && what != "summary") write_stdout(summarize(job, output.time));
  // The job is moved away rather than destroyed at the end of emit.
  keep_until_exit(std::move(job));
}

// The flags every exchange subcommand shares, parsed.
struct Commands::ExchangeRequest {
  std::uint16_t from;
  std::uint32_t words, offset;
  std::optional<std::uint32_t> source_address, destination_address;
};

// Starts zero-initialized. The two addresses stay empty optionals unless their flag text is
// non-empty, which lets the run methods patch only what was asked for.
Commands::ExchangeRequest Commands::exchange_request() const {
  ExchangeRequest r{};
  r.from = static_cast<std::uint16_t>(parse_number(exchange_.from, "--from", 0xFFFF));
  r.words = static_cast<std::uint32_t>(parse_number(exchange_.words, "--words", 0xFFFFFFFF));
  r.offset = static_cast<std::uint32_t>(parse_number(exchange_.offset, "--offset", 0xFFFFFFFF));
  if (!exchange_.source_address.empty())
    r.source_address =
        static_cast<std::uint32_t>(parse_number(exchange_.source_address, "--source-address", 0xFFFFFFFF));
  if (!exchange_.destination_address.empty())
    r.destination_address =
        static_cast<std::uint32_t>(parse_number(exchange_.destination_address, "--destination-address", 0xFFFFFFFF));
  return r;
}

// The receiver row is finalized with the sender's physical tile number taken from the topology.
// Address patches are applied after finalization, to the finalized receiver row and to the plan's
// sender row.
void Commands::run_exchange_p2p() {
  const auto topology = zar::exchange::Topology::v420();
  const ExchangeRequest r = exchange_request();
  auto to = static_cast<std::uint16_t>(parse_number(exchange_.to, "--to", 0xFFFF));
  auto plan = require<zar::exchange::Plan>(topology.point_to_point(r.from, to, r.words), "point-to-point");
  auto source = require<std::uint16_t>(topology.physical(r.from), "point-to-point");
  zar::exchange::Row receiver =
      require<zar::exchange::Row>(zar::exchange::finalize_point_receiver(plan.receiver, source), "point-to-point");
  if (r.source_address)
    require<void>(zar::exchange::patch_sender_address(plan.sender, *r.source_address), "source address");
  if (r.destination_address)
    require<void>(zar::exchange::patch_receiver_address(receiver, *r.destination_address), "destination address");
  if (exchange_.json) {
    JsonWriter out;
    // The JSON keeps the same receivers-array shape as multicast, with a single entry for the one
    // receiving tile.
    out.begin_object().member("kind", "point_to_point").member("from", r.from).member("to", to);
    out.member("words", r.words).key("sender").array(plan.sender);
    out.key("receivers").begin_array().begin_object().member("tile", to).key("row").array(receiver).end_object();
    out.end_array().end_object();
    write_stdout(out.finish());
    return;
  }
  std::string out = fmt::format("point-to-point: tile {} -> tile {}, {} words\n", r.from, to, r.words);
  print_row(out, fmt::format("sender (tile {})", r.from), plan.sender);
  print_row(out, fmt::format("receiver (tile {})", to), receiver);
  write_stdout(out);
}

// Each receiver row gets the same destination patch. Both output forms pair receivers[i], in
// command-line order, with plan.receivers[i].
void Commands::run_exchange_multicast() {
  const auto topology = zar::exchange::Topology::v420();
  const ExchangeRequest r = exchange_request();
  std::vector<std::uint16_t> receivers = parse_tile_list(exchange_.to);
  auto plan =
      require<zar::exchange::MulticastPlan>(topology.multicast(r.from, receivers, r.words, r.offset), "multicast");
  if (r.source_address)
    require<void>(zar::exchange::patch_sender_address(plan.sender, *r.source_address), "source address");
  if (r.destination_address) {
    for (auto& row : plan.receivers)
      require<void>(zar::exchange::patch_receiver_address(row, *r.destination_address), "destination address");
  }
  if (exchange_.json) {
    JsonWriter out;
    out.begin_object().member("kind", "multicast").member("from", r.from).member("words", r.words);
    out.member("offset", r.offset).key("sender").array(plan.sender).key("receivers").begin_array();
    for (std::size_t i = 0; i < receivers.size(); ++i)
      out.begin_object().member("tile", receivers[i]).key("row").array(plan.receivers[i]).end_object();
    out.end_array().end_object();
    write_stdout(out.finish());
    return;
  }
  std::string out = fmt::format("multicast: tile {} -> tiles {}, {} words, offset {}\n", r.from,
                                fmt::join(receivers, ","), r.words, r.offset);
  print_row(out, fmt::format("sender (tile {})", r.from), plan.sender);
  for (std::size_t i = 0; i < receivers.size(); ++i)
    print_row(out, fmt::format("receiver (tile {})", receivers[i]), plan.receivers[i]);
  write_stdout(out);
}

// With --tile there must be exactly one positional argument, which is read as a lowered file. Its
// text is written to stdout with fwrite, and --json is refused in that mode.
void Commands::run_disasm() {
  if (!disasm_tile_.empty()) {
    if (disasm_words_.size() != 1) throw InputError("disasm --tile", "takes exactly one LOWERED.json file");
    if (exchange_.json) throw InputError("disasm --tile", "prints text only; --json decodes words");
    const auto tile = static_cast<std::uint16_t>(parse_number(disasm_tile_, "--tile", 0xFFFF));
    const std::string text = disassemble_tile(read_file(disasm_words_[0]), disasm_words_[0], tile);
    std::fwrite(text.data(), 1, text.size(), stdout);
    return;
  }
  std::vector<std::uint32_t> words;
  // Without --tile, each positional argument is a 32-bit word in decimal or 0x hex, and errors
  // name "word".
  for (const std::string& w : disasm_words_)
    words.push_back(static_cast<std::uint32_t>(parse_number(w, "word", 0xFFFFFFFF)));
  std::string text;
  if (exchange_.json) {
    JsonWriter out;
    write_decoded(out, words);
    text = out.finish();
  } else {
    text = disassemble(words);
  }
  write_stdout(text);
}

// Timing starts after the dimension check. It covers building the weights, the input and the
// evaluation, but not writing the result.
void Commands::run_reference() {
  const zar::EncoderConfig c = encoder_flags_.config();
  // Checked before the weights are built: their sizes come from the same dimensions.
  require(zar::check_encoder_reference_dimensions(c), "reference");
  auto start = std::chrono::steady_clock::now();
  zar::EncoderWeights weights = zar::EncoderWeights::deterministic(c);
  std::vector<float> input = reference_input(c);
  std::vector<float> result = require<std::vector<float>>(zar::encoder_reference(c, input, weights), "reference");
  double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
  // The values document is written to -o or standard output. When it went to standard output the
  // method returns there, so the text summary is printed only when the values went to a file, or
  // when --emit is summary.
  if (reference_emit_ == "values") {
    JsonWriter out(1);
    out.begin_object().member("format", kReferenceFormat).member("version", kReferenceVersion);
    out.member("sequence", std::uint64_t{c.sequence}).member("hidden", std::uint64_t{c.hidden});
    out.member("heads", std::uint64_t{c.heads}).member("feed_forward", std::uint64_t{c.feed_forward});
    out.key("values").begin_array();
    for (float v : result) out.value(v);
    write_output(output_.path, out.end_array().end_object().finish());
    if (output_.path.empty() || output_.path == "-") return;
  }
  std::string out =
      fmt::format("zarc: encoder reference S={} H={} heads={} F={}\n", c.sequence, c.hidden, c.heads, c.feed_forward);
  fmt::format_to(std::back_inserter(out), "  values      {}\n  checksum    {:016x} (FNV-1a over the float bits)\n",
                 result.size(), checksum(result));
  // Summed in double over every value and printed with nine significant digits.
  double sum = 0;
  for (float v : result) sum += v;
  fmt::format_to(std::back_inserter(out), "  sum         {:.9g}\n  first       {}\n  time        {:.3f} ms\n", sum,
                 fmt::join(result.begin(), result.begin() + std::min<std::ptrdiff_t>(8, std::ssize(result)), ", "), ms);
  write_stdout(out);
}

}  // namespace zarc
