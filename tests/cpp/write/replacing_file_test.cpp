// ReplacingFile, both ways (an unnamed file linked in on commit, and a
// named temporary file): the target is the old file or the complete new
// one, a dropped or killed writer leaves no file behind once the next
// writer has swept the directory, and only unlocked files of drux's own
// temporary pattern are swept. Deliberately not here: the writers built on
// it (parallel_convert_test.cpp, the Python suite).
#include "drux_v2/write/replacing_file.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "test_support.h"

namespace drux {
namespace {

using test::ScratchDir;
using Unnamed = ReplacingFile::Unnamed;

std::vector<std::string> names_in(const ScratchDir& dir) {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(dir.root())) names.push_back(entry.path().filename());
  std::sort(names.begin(), names.end());
  return names;
}

// Writes `bytes` where the writer would: a create-or-truncate of temp_path().
void write_through(const ReplacingFile& file, const std::string& bytes) {
  const int fd = ::open(file.temp_path().c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  ASSERT_GE(fd, 0) << file.temp_path();
  ASSERT_EQ(::write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
  ASSERT_EQ(::fsync(fd), 0);
  ::close(fd);
}

class ReplacingFileBothWays : public ::testing::TestWithParam<Unnamed> {
 protected:
  // Skips the unnamed way where the file system offers none.
  Result<ReplacingFile> create(const std::string& target) {
    auto file = ReplacingFile::create(target, GetParam());
    if (file && GetParam() == Unnamed::Try && !file->is_unnamed()) {
      ADD_FAILURE() << "no unnamed file on this file system; the named way stood in";
    }
    return file;
  }
};

TEST_P(ReplacingFileBothWays, CommitReplacesTheTargetAndLeavesNoOtherFile) {
  ScratchDir dir;
  const std::string target = dir.file("out.drux", "old");
  auto file = create(target);
  ASSERT_TRUE(file.ok()) << file.error();
  write_through(file.value(), "new contents");
  EXPECT_EQ(test::slurp(target), "old");  // untouched until the commit
  ASSERT_TRUE(file->commit().ok());
  EXPECT_EQ(test::slurp(target), "new contents");
  EXPECT_EQ(names_in(dir), std::vector<std::string>{"out.drux"});
  EXPECT_FALSE(file->commit().ok());  // once only
}

TEST_P(ReplacingFileBothWays, ADroppedFileLeavesTheTargetAndNothingElse) {
  ScratchDir dir;
  const std::string target = dir.file("out.drux", "old");
  {
    auto file = create(target);
    ASSERT_TRUE(file.ok()) << file.error();
    write_through(file.value(), "half");
    ReplacingFile moved = std::move(file).value();  // moving hands the file over whole
  }
  EXPECT_EQ(test::slurp(target), "old");
  EXPECT_EQ(names_in(dir), std::vector<std::string>{"out.drux"});
}

// A child writes half a file and is killed; the next writer into the
// folder finds nothing of it left.
TEST_P(ReplacingFileBothWays, NothingOfAKilledWriterSurvivesTheNextWrite) {
  ScratchDir dir;
  const std::string target = dir.file("out.drux", "old");
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    auto file = ReplacingFile::create(target, GetParam());
    const int fd = file ? ::open(file->temp_path().c_str(), O_WRONLY | O_TRUNC) : -1;
    if (fd >= 0 && ::write(fd, "half", 4) == 4) ::raise(SIGKILL);
    ::_exit(1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "the child failed before its kill";
  EXPECT_EQ(test::slurp(target), "old");
  if (GetParam() == Unnamed::Never) {
    EXPECT_EQ(names_in(dir).size(), 2u);  // the dead writer's named file
  }
  auto next = create(target);
  ASSERT_TRUE(next.ok()) << next.error();
  write_through(next.value(), "new");
  ASSERT_TRUE(next->commit().ok());
  EXPECT_EQ(test::slurp(target), "new");
  EXPECT_EQ(names_in(dir), std::vector<std::string>{"out.drux"});
}

INSTANTIATE_TEST_SUITE_P(Ways, ReplacingFileBothWays, ::testing::Values(Unnamed::Try, Unnamed::Never),
                         [](const auto& info) { return info.param == Unnamed::Try ? "Unnamed" : "Named"; });

TEST(ReplacingFile, TheSweepRemovesOnlyUnlockedFilesOfItsOwnPattern) {
  ScratchDir dir;
  auto live = ReplacingFile::create(dir.path("live.drux"), Unnamed::Never);
  ASSERT_TRUE(live.ok()) << live.error();
  const std::string live_name = std::filesystem::path(live->temp_path()).filename();
  const std::vector<std::string> kept = {
      "data.drux",                  // not hidden
      ".data.drux.tmp-12-3",        // an older writer's pattern, with no lock to tell
      ".data.drux.tmp-drux-12",     // no counter
      ".data.drux.tmp-drux-1x-3",   // not a number
      "..tmp-drux-1-2x",
  };
  for (const std::string& name : kept) dir.file(name, "x");
  dir.file(".data.drux.tmp-drux-12-3", "stale");
  dir.file(".other.tmp-drux-4-5", "stale");
  std::filesystem::create_directory(dir.root() / ".dir.tmp-drux-6-7");  // not a regular file
  EXPECT_EQ(remove_stale_temporary_files(dir.root().string()), 2u);
  std::vector<std::string> expected = kept;
  expected.push_back(live_name);
  expected.push_back(".dir.tmp-drux-6-7");
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(names_in(dir), expected);
  ASSERT_TRUE(live->commit().ok());
  EXPECT_EQ(remove_stale_temporary_files(dir.root().string()), 0u);
}

TEST(ReplacingFile, ALongTargetNameStillGetsATemporaryName) {
  ScratchDir dir;
  const std::string target = dir.path(std::string(250, 'n'));
  for (Unnamed way : {Unnamed::Try, Unnamed::Never}) {
    auto file = ReplacingFile::create(target, way);
    ASSERT_TRUE(file.ok()) << file.error();
    write_through(file.value(), "x");
    EXPECT_TRUE(file->commit().ok());
  }
  EXPECT_EQ(test::slurp(target), "x");
}

TEST(ReplacingFile, TargetsThatCannotBeWrittenAreRefusedNamingTheTarget) {
  ScratchDir dir;
  std::filesystem::create_directory(dir.root() / "sub");
  struct Case {
    std::string target;
    std::string message;
  } cases[] = {
      {dir.path("sub"), "Cannot create " + dir.path("sub") + ": Is a directory (os error 21)"},
      {dir.path("missing/out.drux"),
       "Cannot create " + dir.path("missing/out.drux") + ": No such file or directory (os error 2)"},
      {"", "Cannot create : No such file or directory (os error 2)"},
  };
  for (const Case& c : cases) {
    auto file = ReplacingFile::create(c.target);
    ASSERT_FALSE(file.ok()) << c.target;
    EXPECT_EQ(file.error(), c.message);
  }
}

}  // namespace
}  // namespace drux
