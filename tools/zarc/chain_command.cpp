/*
 * Wires the `chain` subcommand into the CLI and turns one chain file into a JobResult. The text is
 * read, parsed and converted to a Chain, and the planners run. The schedule and tensor names are
 * then moved into the job, a title is built, and the schedule is verified unless --no-verify was
 * given. Each stage runs through timed under its own label.
 */
#include "chain_command.hpp"

#include <fmt/format.h>

#include "chain.hpp"
#include "chain_json.hpp"
#include "echo.hpp"
#include "output_file.hpp"
#include "zar/compiler/schedule/verify.hpp"

namespace zarc {

CLI::App* add_chain_command(CLI::App& app, ChainFlags& flags) {
  CLI::App* sub = app.add_subcommand(
      "chain", "Run a chain of appending planners from a zar21-chain file (docs/formats.md), verify and lower it");
  // The validator returns an empty string to accept and a message to reject. Only an empty path is
  // refused here, since "-" is a valid name for standard input.
  sub->add_option("chain", flags.path, "Chain file (- for stdin)")
      ->required()
      ->check(CLI::Validator(
          [](std::string& path) { return path.empty() ? std::string("needs a file name (- for standard input)") : ""; },
          "FILE"));
  sub->add_flag("--no-verify", flags.no_verify, "Skip verify_schedule on the grown schedule");
  return sub;
}

JobResult run_chain_job(const ChainFlags& flags) {
  JobResult job;
  const std::string text = read_file(flags.path);
  // Messages and the title name the file ("standard input" for "-"), on one bounded line.
  const std::string source = one_line(display_name(flags.path, false), kEchoLimit * 4);
  const Chain chain = timed(job, "read chain", [&] {
    const json doc = parse_json(text, source);
    // Reader faults name only the JSON path; rewrapping them with `source` puts the file's display
    // name in front.
    try {
      return chain_from_json(JsonNode(doc, "$"));
    } catch (const InputError& e) {
      throw InputError(source, e.what());
    }
  });
  ChainResult result = timed(job, "plan", [&] {
    try {
      return run_chain(chain, source);
    } catch (const InputError& e) {
      throw InputError(source, e.what());
    }
  });
  job.schedule = std::move(result.schedule);
  name_chain_tensors(result, job.names);
  // Counts are pluralised by hand, so one input and three steps on four tiles read "1 input, 3
  // steps on 4 tiles".
  job.title = fmt::format("chain {}: {} input{}, {} step{} on {} tiles", source, chain.inputs.size(),
                          chain.inputs.size() == 1 ? "" : "s", chain.steps.size(), chain.steps.size() == 1 ? "" : "s",
                          chain.tile_count);
  // A refusal from verify_schedule goes through require labelled "verify"; per the header it
  // surfaces as LibraryError.
  if (!flags.no_verify) require(timed(job, "verify", [&] { return zar::verify_schedule(job.schedule); }), "verify");
  return job;
}

}  // namespace zarc
