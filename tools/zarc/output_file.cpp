#include "output_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <csignal>
#include <cstring>

#include <fmt/format.h>

namespace zarc {

namespace {

[[noreturn]] void fail(const std::string& display, const char* what, int error) {
  throw_io_error(display, what, error);
}

void write_all(int fd, std::string_view content, const std::string& display) {
  const char* data = content.data();
  std::size_t left = content.size();
  while (left > 0) {
    const ssize_t n = ::write(fd, data, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      fail(display, "cannot write", errno);
    }
    data += n;
    left -= static_cast<std::size_t>(n);
  }
}

// Writes every piece to a descriptor, each write checked.
class DescriptorSink final : public ByteSink {
 public:
  DescriptorSink(int fd, const std::string& display) : fd_(fd), display_(display) {}
  void write(std::string_view bytes) override { write_all(fd_, bytes, display_); }

 private:
  int fd_;
  const std::string& display_;
};

using Producer = std::function<void(ByteSink&)>;

// The path of the temporary file the signal handler removes. A fixed buffer: the handler may only
// call async-signal-safe functions, so it cannot look at a std::string.
char g_temporary_path[PATH_MAX + 1];
volatile std::sig_atomic_t g_temporary_exists = 0;
constexpr int kCleanupSignals[] = {SIGINT, SIGTERM, SIGHUP};

extern "C" void remove_temporary_and_reraise(int signal) {
  if (g_temporary_exists) ::unlink(g_temporary_path);
  struct sigaction default_action {};
  default_action.sa_handler = SIG_DFL;
  sigemptyset(&default_action.sa_mask);
  ::sigaction(signal, &default_action, nullptr);
  ::raise(signal);  // delivered with its default action once the handler returns
}

// Installs the handler once; a signal the caller ignores (nohup) stays ignored.
void install_cleanup_handlers() {
  static bool installed = false;
  if (installed) return;
  installed = true;
  for (int signal : kCleanupSignals) {
    struct sigaction previous {};
    if (::sigaction(signal, nullptr, &previous) != 0 || previous.sa_handler == SIG_IGN) continue;
    struct sigaction action {};
    action.sa_handler = remove_temporary_and_reraise;
    sigemptyset(&action.sa_mask);
    ::sigaction(signal, &action, nullptr);
  }
}

// Holds the cleanup signals back while the temporary file and its registration change together.
class CleanupSignalsBlocked {
 public:
  CleanupSignalsBlocked() {
    sigset_t blocked;
    sigemptyset(&blocked);
    for (int signal : kCleanupSignals) sigaddset(&blocked, signal);
    ::sigprocmask(SIG_BLOCK, &blocked, &previous_);
  }
  ~CleanupSignalsBlocked() { ::sigprocmask(SIG_SETMASK, &previous_, nullptr); }
  CleanupSignalsBlocked(const CleanupSignalsBlocked&) = delete;
  CleanupSignalsBlocked& operator=(const CleanupSignalsBlocked&) = delete;

 private:
  sigset_t previous_;
};

// Follows symbolic links in the last component of `path` to the name they lead to, which may not
// exist yet (a dangling link names the file to create). Directories on the way are left to the
// kernel: a rename only replaces the last component.
std::string resolve_links(std::string path, const std::string& display) {
  for (int hops = 0; hops < 40; ++hops) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return path;
    std::string target(PATH_MAX, '\0');
    const ssize_t n = ::readlink(path.c_str(), target.data(), target.size());
    if (n < 0) fail(display, "cannot read the link", errno);
    target.resize(static_cast<std::size_t>(n));
    const auto slash = path.rfind('/');
    path = target.starts_with('/') || slash == std::string::npos ? target : path.substr(0, slash + 1) + target;
  }
  fail(display, "cannot follow the link", ELOOP);
}

// A device, FIFO or socket: the document is written into it; replacing it would destroy it.
void write_in_place(const std::string& path, const std::string& display, const Producer& produce) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) fail(display, "cannot open", errno);
  try {
    DescriptorSink sink(fd, display);
    produce(sink);
  } catch (...) {
    ::close(fd);
    throw;
  }
  if (::close(fd) != 0) fail(display, "cannot write", errno);
}

void replace_atomically(const std::string& path, const std::string& display, const Producer& produce) {
  const std::string target = resolve_links(path, display);
  struct stat existing {};
  const bool exists = ::stat(target.c_str(), &existing) == 0;
  // A rename would replace a file the user may not write; refuse as an open for writing would.
  if (exists && ::access(target.c_str(), W_OK) != 0) fail(display, "cannot write", errno);

  TemporaryFile temporary(target + ".tmp.", display);
  DescriptorSink sink(temporary.fd(), display);
  produce(sink);
  mode_t mode;
  if (exists) {
    // Keeping the owner only works for root or a group the user is in; otherwise the file becomes
    // the user's, as any rewrite by another user would.
    [[maybe_unused]] const int owner_kept = ::fchown(temporary.fd(), existing.st_uid, existing.st_gid);
    mode = existing.st_mode & 07777;
  } else {
    const mode_t mask = ::umask(0);
    ::umask(mask);
    mode = 0666 & ~mask;
  }
  if (::fchmod(temporary.fd(), mode) != 0 || ::fsync(temporary.fd()) != 0) fail(display, "cannot write", errno);
  temporary.close(display);
  temporary.commit(target, display);
}

}  // namespace

TemporaryFile::TemporaryFile(const std::string& prefix, const std::string& display) : path_(prefix + "XXXXXX") {
  if (path_.size() > PATH_MAX) fail(display, "cannot create a temporary file", ENAMETOOLONG);
  install_cleanup_handlers();
  CleanupSignalsBlocked blocked;
  fd_ = ::mkstemp(path_.data());
  if (fd_ < 0) fail(display, "cannot create a temporary file", errno);
  std::memcpy(g_temporary_path, path_.c_str(), path_.size() + 1);
  g_temporary_exists = 1;
}

TemporaryFile::~TemporaryFile() {
  if (fd_ >= 0) ::close(fd_);
  if (committed_) return;
  CleanupSignalsBlocked blocked;
  ::unlink(path_.c_str());
  g_temporary_exists = 0;
}

void TemporaryFile::close(const std::string& display) {
  const int fd = fd_;
  fd_ = -1;
  if (::close(fd) != 0) fail(display, "cannot write", errno);
}

void TemporaryFile::commit(const std::string& target, const std::string& display) {
  CleanupSignalsBlocked blocked;
  if (::rename(path_.c_str(), target.c_str()) != 0) fail(display, "cannot replace", errno);
  committed_ = true;
  g_temporary_exists = 0;
}

std::string display_name(const std::string& path, bool output) {
  if (path != "-") return path;
  return output ? "standard output" : "standard input";
}

void write_output_file(const std::string& path, std::string_view content) {
  write_output_file(path, [content](ByteSink& sink) { sink.write(content); });
}

void write_output_file(const std::string& path, const Producer& produce) {
  if (path == "-") {
    const std::string display = "standard output";
    DescriptorSink sink(STDOUT_FILENO, display);
    return produce(sink);
  }
  struct stat st {};
  // stat follows every link, /proc's descriptor links included (-o /dev/stdout on a pipe).
  if (::stat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) {
    if (S_ISDIR(st.st_mode)) fail(path, "cannot write", EISDIR);
    return write_in_place(path, path, produce);
  }
  replace_atomically(path, path, produce);
}

void write_stdout(std::string_view content) { write_all(STDOUT_FILENO, content, "standard output"); }

void throw_io_error(const std::string& display, const char* what, int error) {
  throw IoError(fmt::format("{}: {}: {}", display, what, std::strerror(error)));
}

InputFile open_input_file(const std::string& path) {
  InputFile in;
  in.display = display_name(path, false);
  in.owned = path != "-";
  in.fd = in.owned ? ::open(path.c_str(), O_RDONLY | O_CLOEXEC) : STDIN_FILENO;
  if (in.fd < 0) fail(in.display, "cannot open", errno);
  struct stat st {};
  int error = 0;
  if (::fstat(in.fd, &st) != 0) {
    error = errno;
  } else if (S_ISDIR(st.st_mode)) {
    error = EISDIR;
  }
  if (error != 0) {
    if (in.owned) ::close(in.fd);
    fail(in.display, "cannot read", error);
  }
  if (S_ISREG(st.st_mode)) in.regular_size = static_cast<std::uint64_t>(st.st_size);
  return in;
}

std::string read_file(const std::string& path) {
  const InputFile in = open_input_file(path);
  std::string content;
  if (in.regular_size) content.reserve(static_cast<std::size_t>(*in.regular_size));
  int error = 0;
  char buffer[65536];
  for (;;) {
    const ssize_t n = ::read(in.fd, buffer, sizeof buffer);
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      error = errno;
      break;
    }
    content.append(buffer, static_cast<std::size_t>(n));
  }
  if (in.owned) ::close(in.fd);
  if (error != 0) fail(in.display, "cannot read", error);
  return content;
}

void protect_standard_descriptors() {
  for (int fd = 0; fd <= 2; ++fd) {
    if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    // The wrong end of a pipe: reading its write end, or writing its read end, fails with EBADF
    // as on a closed descriptor.
    int ends[2];
    if (::pipe(ends) != 0) continue;
    const int keep = fd == 0 ? ends[1] : ends[0];
    const int drop = fd == 0 ? ends[0] : ends[1];
    if (keep != fd) {
      ::dup2(keep, fd);  // replaces `drop` when the pipe was given descriptor fd
      ::close(keep);
    }
    if (drop != fd) ::close(drop);
  }
}

}  // namespace zarc
