#include "preview/folder_lock.hpp"

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <filesystem>
#include <fstream>
#include <optional>

#include <gtest/gtest.h>

#include "preview/preview_state.hpp"
#include "support/temp_dir.hpp"

extern char** environ;

namespace qb::preview {
namespace {

namespace fs = std::filesystem;

std::vector<std::string> chain_of(const Error& e) {
  std::vector<std::string> chain{e.message()};
  for (auto& cause : e.causes()) chain.push_back(cause);
  return chain;
}

// A child that runs until killed, started while the lock is held, as anything the server might start would be.
class Child {
 public:
  Child() {
    char sleep[] = "/bin/sleep", forever[] = "infinity";
    char* argv[] = {sleep, forever, nullptr};
    if (posix_spawn(&pid_, argv[0], nullptr, nullptr, argv, environ) != 0) pid_ = -1;
  }
  ~Child() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  bool running() const { return pid_ > 0; }

 private:
  pid_t pid_ = -1;
};

TEST(FolderLock, OneHolderAtATimeAndNoneAfterItEnds) {
  qb::test::TempDir dir;
  const fs::path data = dir.path() / "preview";
  fs::create_directories(data);
  const fs::path lock_file = data / ".quillbarrow.lock";

  std::optional<FolderLock> held;
  {
    auto first = FolderLock::take(data);
    ASSERT_TRUE(first) << first.error().report();
    held.emplace(std::move(*first));
  }
  Child child;
  ASSERT_TRUE(child.running());

  // Another holder is refused, whoever it is (another process or this one), naming the folder and its lock file.
  auto second = FolderLock::take(data);
  ASSERT_FALSE(second);
  EXPECT_EQ(chain_of(second.error()),
            (std::vector<std::string>{"preview data folder " + data.string() + " is in use by another serve",
                                      "another process holds " + lock_file.string()}));

  // The start-up purge leaves the lock file where it is.
  ASSERT_TRUE(purge_leftovers(data));
  EXPECT_TRUE(fs::is_regular_file(lock_file));

  // Once the holder is gone the folder is free, though the child it started still runs.
  held.reset();
  auto third = FolderLock::take(data);
  EXPECT_TRUE(third) << third.error().report();
}

TEST(FolderLock, AFolderThatCannotHoldTheLockFileIsAnError) {
  qb::test::TempDir dir;
  const fs::path not_a_folder = dir.path() / "file";
  std::ofstream(not_a_folder) << "x";
  auto taken = FolderLock::take(not_a_folder);
  ASSERT_FALSE(taken);
  EXPECT_EQ(chain_of(taken.error()),
            (std::vector<std::string>{"failed to open " + (not_a_folder / ".quillbarrow.lock").string(),
                                      "Not a directory (os error 20)"}));
}

}  // namespace
}  // namespace qb::preview
