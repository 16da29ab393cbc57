#pragma once
// Reading input files and writing output files the way compiler tools do. "-" names standard
// input or output. A regular file (or a path that does not exist yet) is replaced atomically: the
// document goes to a temporary file beside it, which is renamed over it, so a failure or an
// interrupt never leaves a partial file. A device, FIFO or socket is written in place, never
// renamed over; a symbolic link is followed and its target replaced, the link kept.

#include <cstdint>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "byte_sink.hpp"

namespace zarc {

// A file or standard stream could not be read or written. The text names the file.
class IoError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The name a path goes by in messages: "standard input" or "standard output" for "-".
std::string display_name(const std::string& path, bool output);

// Writes `content` to `path` ("-": standard output) as described above. An existing file keeps its
// mode (and, where permitted, its owner); a new one gets 0666 less the umask. Throws IoError naming
// the path on any failure; the temporary file is removed then, and also when SIGINT, SIGTERM or
// SIGHUP arrive while it exists.
void write_output_file(const std::string& path, std::string_view content);

// Writes the document `produce` writes into the sink it is given, to `path` ("-": standard
// output) as write_output_file does, streamed: every piece is written as it comes, so a document
// of any size never has to be held whole. The sink throws IoError naming the path when a write
// fails. When `produce` throws, a replaced file is left as it was (the temporary is removed);
// standard output, a device or a FIFO keeps what was written before the throw.
void write_output_file(const std::string& path, const std::function<void(ByteSink&)>& produce);

// Writes all of `content` to standard output; throws IoError when any byte cannot be written
// (a full device, a closed or read-only descriptor).
void write_stdout(std::string_view content);

// Throws an IoError "{display}: {what}: {the text of `error`}".
[[noreturn]] void throw_io_error(const std::string& display, const char* what, int error);

// A file open for reading. `owned` is false for standard input, which is never closed.
struct InputFile {
  int fd = -1;
  bool owned = false;
  std::string display;                        // its name in messages
  std::optional<std::uint64_t> regular_size;  // its size, when it is a regular file
};

// Opens `path` ("-": standard input) for reading. Throws IoError naming it when it cannot be opened
// or examined, or is a directory ("cannot read: Is a directory"); nothing stays open then.
InputFile open_input_file(const std::string& path);

// Reads a whole file ("-": standard input). Throws IoError naming the path on failure, including
// when the path is a directory.
std::string read_file(const std::string& path);

// Makes sure descriptors 0, 1 and 2 are open before any file is: a closed one is filled with the
// end of a pipe that cannot be used in its direction (the read end for output, the write end for
// input), so a closed standard output is still an error when written, and a file opened later can
// never land on descriptor 1 and receive the summary.
void protect_standard_descriptors();

// A temporary file that is removed on destruction, and by a handler of SIGINT, SIGTERM and SIGHUP
// while it exists (the handler then re-raises the signal with its default action). At most one
// exists at a time.
class TemporaryFile {
 public:
  // Creates a file named `prefix` followed by six random characters, mode 0600; throws IoError
  // naming `display` when it cannot.
  TemporaryFile(const std::string& prefix, const std::string& display);
  ~TemporaryFile();
  TemporaryFile(const TemporaryFile&) = delete;
  TemporaryFile& operator=(const TemporaryFile&) = delete;

  int fd() const { return fd_; }
  const std::string& path() const { return path_; }
  // Closes the descriptor, reporting a deferred write error; throws IoError naming `display`.
  void close(const std::string& display);
  // Renames the file to `target`; afterwards nothing is removed.
  void commit(const std::string& target, const std::string& display);

 private:
  std::string path_;
  int fd_ = -1;
  bool committed_ = false;
};

}  // namespace zarc
