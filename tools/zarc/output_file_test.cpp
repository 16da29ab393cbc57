/*
 * Exercises output_file against the real file system, each test in a fresh directory under the
 * system temporary directory that is removed afterwards. The tests cover the temporary file's
 * removal when a signal ends the process, writing through chains of symbolic links with the mode
 * kept, and the IoError texts for directories, link loops and absent files. They also check that a
 * streamed producer replaces the target only when it finishes.
 */
#include "output_file.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <functional>
#include <fstream>
#include <sstream>

namespace zarc {
namespace {

namespace fs = std::filesystem;

class OutputFile : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and test name make the directory unique per run and per test. Removing it
    // first clears anything an earlier run with the same id left behind.
    dir_ = fs::temp_directory_path() / ("zarc_output_" + std::to_string(::getpid()) + "_" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }
  std::string path(const std::string& name) const { return (dir_ / name).string(); }
  static std::string slurp(const std::string& p) {
    std::stringstream s;
    s << std::ifstream(p).rdbuf();
    return s.str();
  }
  fs::path dir_;
};

TEST_F(OutputFile, TemporaryIsRemovedWhenInterrupted) {
  for (int signal : {SIGINT, SIGTERM, SIGHUP}) {
    SCOPED_TRACE(signal);
    int channel[2];
    ASSERT_EQ(::pipe(channel), 0);
    // Each signal gets its own child, since the signal ends the process that receives it.
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      TemporaryFile temporary(path("out.json.tmp."), "out.json");
      const std::string& name = temporary.path();
      if (::write(channel[1], name.c_str(), name.size()) != static_cast<ssize_t>(name.size())) ::_exit(2);
      ::close(channel[1]);
      ::raise(signal);
      ::_exit(0);  // not reached: the signal ends the process
    }
    ::close(channel[1]);
    char name[4096] = {};
    // The parent has already closed its copy of the write end. So if the child dies before
    // writing, read returns 0 instead of blocking, and the ASSERT_GT below fails.
    const ssize_t n = ::read(channel[0], name, sizeof name - 1);
    ::close(channel[0]);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_GT(n, 0);
    // Death by the same signal shows the handler re-raised it with its default action rather than
    // returning.
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == signal) << status;
    EXPECT_FALSE(fs::exists(name)) << name;
  }
  // Empty after all three signals, so no temporary survived any of them.
  EXPECT_TRUE(fs::is_empty(dir_));
}

TEST_F(OutputFile, FollowsLinksAndKeepsTheMode) {
  // a dangling link names the file to create; a relative chain of two links reaches it again
  fs::create_symlink("target.json", path("dangling"));
  write_output_file(path("dangling"), "one");
  EXPECT_EQ(slurp(path("target.json")), "one");
  fs::create_symlink("dangling", path("chain"));
  ::chmod(path("target.json").c_str(), 0640);
  write_output_file(path("chain"), "two");
  EXPECT_TRUE(fs::is_symlink(path("chain")) && fs::is_symlink(path("dangling")));
  EXPECT_EQ(slurp(path("target.json")), "two");
  // The 0640 set before the second write must survive it: owner read and write, group read.
  EXPECT_EQ(fs::status(path("target.json")).permissions(),
            fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
  // The three entries are target.json and the two links.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir_), {}), 3);  // no temporary left
}

TEST_F(OutputFile, DirectoriesAndLinkLoopsAreIoErrors) {
  // The two links point at each other, so link resolution runs out of hops and fails with ELOOP.
  fs::create_symlink("loop_b", path("loop_a"));
  fs::create_symlink("loop_a", path("loop_b"));
  struct Case {
    std::function<void()> call;
    std::string message;
  } cases[] = {
      {[&] { write_output_file(dir_.string(), "x"); }, dir_.string() + ": cannot write: Is a directory"},
      {[&] { read_file(dir_.string()); }, dir_.string() + ": cannot read: Is a directory"},
      {[&] { write_output_file(path("loop_a"), "x"); }, path("loop_a") + ": cannot follow the link"},
      {[&] { read_file(path("absent")); }, path("absent") + ": cannot open: No such file or directory"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    try {
      c.call();
      ADD_FAILURE() << "no error";
    } catch (const IoError& e) {
      // Only the prefix is compared, so the system error text that follows the loop case's message
      // need not match.
      EXPECT_EQ(std::string(e.what()).substr(0, c.message.size()), c.message);
    }
  }
}

TEST_F(OutputFile, StreamedDocumentReplacesOnlyWhenWhole) {
  write_output_file(path("out.json"), "old");
  const auto pieces = [](ByteSink& sink) {
    for (int i = 0; i < 3; ++i) sink.write("piece ");
  };
  write_output_file(path("out.json"), pieces);
  EXPECT_EQ(slurp(path("out.json")), "piece piece piece ");
  // A producer that fails halfway leaves the file as it was and no temporary beside it.
  EXPECT_THROW(write_output_file(path("out.json"),
                                 [](ByteSink& sink) {
                                   sink.write("partial");
                                   // The throw comes after a piece reached the temporary, so the
                                   // rename never runs and the temporary's destructor removes the
                                   // file.
                                   throw std::domain_error("no JSON form");
                                 }),
               std::domain_error);
  EXPECT_EQ(slurp(path("out.json")), "piece piece piece ");
  EXPECT_EQ(std::distance(fs::directory_iterator(dir_), {}), 1);
}

}  // namespace
}  // namespace zarc
