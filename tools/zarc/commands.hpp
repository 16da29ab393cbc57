#pragma once
// The zarc subcommands: their flags and what each runs.

#include <CLI/CLI.hpp>

#include <cstdint>
#include <string>
#include <vector>

#include "attention_command.hpp"
#include "chain_command.hpp"
#include "job.hpp"
#include "mlp_command.hpp"
#include "simulate.hpp"
#include "views.hpp"
#include "zar/compiler/gemm/blocked_gemm.hpp"
#include "zar/compiler/graph/encoder.hpp"
#include "zar/compiler/schedule/compile.hpp"

namespace zarc {

// Where and what a job writes: --emit and -o.
struct OutputOptions {
  std::string emit = "summary";
  std::string path;   // empty (no -o) or "-": standard output
  bool time = false;  // --time: add the stage times to the summary
  ViewFlags view;
};

// Numeric flags are kept as the text given and parsed by parse_number, which names the flag: a
// negative or out-of-range value is an argument error, never a wrapped number for the library.
struct EncoderFlags {
  std::string sequence, hidden, heads, feed_forward;  // empty: the default
  zar::EncoderConfig config() const;
};

// Blocked GEMM flags, shared by `gemm` and `simulate gemm`.
struct GemmFlags {
  std::string rows = "1024", inner = "1024", columns = "1024", block = "64", inner_block = "64", tiles = "1472";
  std::string row_block;  // empty: chosen by the row-block tuner
  std::string data_base = "0x88000", data_limit = "0xE8000", type = "f16";
  bool profile_metadata = false;
};

// Adds the GEMM flags to `app`.
void add_gemm_flags(CLI::App* app, GemmFlags& flags);
// The configuration the flags describe (the row block chosen by the tuner when not given), and
// its one-line title. Throws InputError for a bad flag, LibraryError when no row block fits.
zar::BlockedGemmConfig gemm_config(const GemmFlags& flags);
std::string gemm_title(const GemmFlags& flags, const zar::BlockedGemmConfig& config);

// Compiler option flags; unset flags keep the defaults (or a graph file's options).
struct OptionFlags {
  std::string tiles, exchange_base, exchange_limit;
  std::vector<std::string> arenas;  // BASE:LIMIT each
  void apply(zar::CompilerOptions& options) const;
};

class Commands {
 public:
  // Adds every subcommand and its flags to `app`.
  void register_all(CLI::App& app);
  // Runs the parsed subcommand (the default encoder job when none was given).
  void run(const CLI::App& app);

 private:
  void run_encoder();
  void run_compile();
  void run_gemm();
  void run_lower(bool verify_only);
  void run_exchange_p2p();
  void run_exchange_multicast();
  void run_disasm();
  void run_reference();
  void emit(JobResult& job, const OutputOptions& output);
  struct ExchangeRequest;
  ExchangeRequest exchange_request() const;

  CLI::App* encoder_ = nullptr;
  CLI::App* compile_ = nullptr;
  CLI::App* gemm_ = nullptr;
  CLI::App* lower_ = nullptr;
  CLI::App* verify_ = nullptr;
  CLI::App* p2p_ = nullptr;
  CLI::App* multicast_ = nullptr;
  CLI::App* disasm_ = nullptr;
  CLI::App* reference_ = nullptr;

  OutputOptions output_;
  OptionFlags option_flags_;
  EncoderFlags encoder_flags_;
  std::string input_path_;
  bool no_verify_ = false;

  GemmFlags gemm_flags_;
  SimulateCommands simulate_;

  struct ExchangeFlags {
    std::string from, to, words, offset = "0";
    std::string source_address, destination_address;
    bool json = false;
  } exchange_;

  std::vector<std::string> disasm_words_;
  std::string disasm_tile_;  // --tile N: decode that tile's program from a lowered file
  std::string reference_emit_ = "summary";

  CLI::App* attention_ = nullptr;
  AttentionFlags attention_flags_;
  CLI::App* chain_ = nullptr;
  ChainFlags chain_flags_;
  CLI::App* mlp_ = nullptr;
  MlpFlags mlp_flags_;
};

// Parses a non-negative integer written in decimal or as 0x-prefixed hexadecimal; throws
// InputError naming `flag` when it is not a number, is negative or exceeds `max`.
std::uint64_t parse_number(const std::string& text, const std::string& flag, std::uint64_t max);

// Format names and versions of the documents zarc writes besides graphs and schedules.
inline constexpr std::string_view kAllFormat = "zar21-all";
inline constexpr std::uint64_t kAllVersion = 1;
inline constexpr std::string_view kReferenceFormat = "zar21-reference";
inline constexpr std::uint64_t kReferenceVersion = 1;

}  // namespace zarc
