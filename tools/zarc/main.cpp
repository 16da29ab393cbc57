// zarc: the command-line face of the ZAR21 compiler library. Run without arguments it compiles the
// default encoder layer for the V420 and prints a summary; see `zarc --help` and docs/cli.md.

#include <CLI/CLI.hpp>
#include <fmt/format.h>

#include <charconv>
#include <cstdio>
#include <iostream>

#include "commands.hpp"
#include "json_reader.hpp"
#include "job.hpp"
#include "zar/log/log.hpp"

namespace {

// Exit codes; documented in docs/cli.md.
constexpr int kExitOk = 0;
constexpr int kExitRefused = 1;  // the library refused the workload (compile, lowering or verification)
constexpr int kExitBadInput = 2;  // bad arguments or a bad input file
constexpr int kExitIo = 3;  // a file could not be read or written

}  // namespace

int main(int argc, char** argv) {
  CLI::App app{"zarc: plans transformer encoder layers and blocked GEMMs for the ZAR21 (V420, 1,472 tiles)\n"
               "and lowers them to exchange instruction words and per-tile programs."};
  app.set_help_all_flag("--help-all", "Print the help of every subcommand");
  app.fallthrough();
  app.require_subcommand(0, 1);
  int verbosity = 0;
  app.add_flag("-v,--verbose", verbosity, "Print the library's events to stderr (-v info, -vv debug)");

  zarc::Commands commands;
  commands.register_all(app);

  try {
    app.parse(argc, argv);
  } catch (const CLI::CallForHelp& e) {
    return app.exit(e);
  } catch (const CLI::CallForAllHelp& e) {
    return app.exit(e);
  } catch (const CLI::ParseError& e) {
    app.exit(e);
    return kExitBadInput;
  }

  if (verbosity > 0) {
    zar::log::set_subscriber(std::make_shared<zar::log::StderrSubscriber>(verbosity >= 2 ? zar::log::Level::Debug
                                                                                           : zar::log::Level::Info));
  }

  try {
    commands.run(app);
    return kExitOk;
  } catch (const zarc::InputError& e) {
    fmt::print(stderr, "zarc: {}\n", e.what());
    return kExitBadInput;
  } catch (const zarc::LibraryError& e) {
    fmt::print(stderr, "zarc: {}\n", e.what());
    return kExitRefused;
  } catch (const std::exception& e) {
    fmt::print(stderr, "zarc: {}\n", e.what());
    return kExitIo;
  }
}
