// zarc: the command-line face of the ZAR21 compiler library. Run without arguments it compiles the
// default encoder layer for the V420 and prints a summary; see `zarc --help` and docs/cli.md.
//
// The error contract: every failure ends with exactly one line on standard error that starts with
// "zarc: ", and the exit code says what kind of failure it was.

#include <CLI/CLI.hpp>
#include <fmt/format.h>

#include <cstdio>
#include <new>

#include "commands.hpp"
#include "echo.hpp"
#include "json_reader.hpp"
#include "job.hpp"
#include "output_file.hpp"
#include "version.hpp"
#include "zar/log/log.hpp"

namespace {

// Exit codes; documented in docs/cli.md.
constexpr int kExitOk = 0;
constexpr int kExitRefused = 1;   // the library refused the workload (compile, lowering or verification)
constexpr int kExitBadInput = 2;  // bad arguments or a bad input file
constexpr int kExitIo = 3;        // a file or standard stream could not be read or written

int report(int code, std::string_view message) {
  fmt::print(stderr, "zarc: {}\n", zarc::one_line(message));
  return code;
}

// Help and version texts go through the checked writer like every other output.
int print(const std::string& text) {
  try {
    zarc::write_stdout(text);
    return kExitOk;
  } catch (const zarc::IoError& e) {
    return report(kExitIo, e.what());
  }
}

}  // namespace

int main(int argc, char** argv) {
  zarc::protect_standard_descriptors();
  CLI::App app{
      "zarc: plans transformer encoder layers and blocked GEMMs for the ZAR21 (V420, 1,472 tiles)\n"
      "and lowers them to exchange instruction words and per-tile programs."};
  app.set_help_all_flag("--help-all", "Print the help of every subcommand");
  app.set_version_flag("--version", zarc::version_text(), "Print the version, commit and format versions");
  app.fallthrough();
  app.require_subcommand(0, 1);
  int verbosity = 0;
  app.add_flag("-v,--verbose", verbosity, "Print the library's events to stderr (-v info, -vv debug)");

  zarc::Commands commands;
  commands.register_all(app);

  try {
    app.parse(argc, argv);
  } catch (const CLI::CallForHelp&) {
    return print(app.help());
  } catch (const CLI::CallForAllHelp&) {
    return print(app.help("", CLI::AppFormatMode::All));
  } catch (const CLI::CallForVersion&) {
    return print(zarc::version_text() + "\n");
  } catch (const CLI::ParseError& e) {
    return report(kExitBadInput, e.what());
  }

  if (verbosity > 0) {
    zar::log::set_subscriber(
        std::make_shared<zar::log::StderrSubscriber>(verbosity >= 2 ? zar::log::Level::Debug : zar::log::Level::Info));
  }

  try {
    commands.run(app);
    return kExitOk;
  } catch (const zarc::InputError& e) {
    return report(kExitBadInput, e.what());
  } catch (const zarc::LibraryError& e) {
    return report(kExitRefused, e.what());
  } catch (const zarc::IoError& e) {
    return report(kExitIo, e.what());
  } catch (const std::bad_alloc&) {
    return report(kExitRefused, "out of memory: the workload is too large for this machine");
  } catch (const std::exception& e) {
    return report(kExitRefused, e.what());
  }
}
