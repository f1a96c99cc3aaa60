/*
 * Takes a search store through its life on a database in a test directory: building and saving,
 * loading, catching up, warming up, being stopped and being locked out by an exception. Tests
 * insert rows, run one of these steps, then look at the file on disk, the slot's status or the
 * search results. The slot belongs to the database and must be installed before a warm-up or
 * refresh can fill or update it. Changes count as revisions only from the moment tracking begins,
 * so the order of inserts and builds decides the revision numbers expected here.
 */
#include "search/lifecycle.hpp"

#include <fstream>
#include <stdexcept>

#include "search/build.hpp"
#include "search/detail/index.hpp"
#include "search/search_torrents.hpp"
#include "search/slot.hpp"
#include "search/store_file.hpp"
#include "store_fixture.hpp"

namespace qb {
namespace {

using testing::Row;

class Lifecycle : public testing::StoreTest {
 protected:
  // Reads in binary mode so that two saved stores can be compared byte for byte. A file that
  // cannot be opened reads as empty.
  static std::string read_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
  }
  std::filesystem::path db_path() const { return dir_ / "qb.db"; }
  // Turns the outcome into text, so that acceptance and each refusal can be checked the same way.
  std::string output_error(const std::filesystem::path& output) {
    auto status = check_search_output_path(db_path(), output);
    return status ? "ok" : status.error().message();
  }
  // Runs the full search path, limited to the first ten hits. A failed search is reported here and
  // gives an empty list, so a test that expects no hits cannot pass because of an error.
  std::vector<std::string> names(std::string_view q, std::optional<std::string> sort = std::nullopt) {
    auto found = search_torrents(*db_, q, std::nullopt, SearchRequest{10, 0, std::move(sort), CancelFlag()});
    EXPECT_TRUE(found) << found.error().report();
    std::vector<std::string> out;
    if (found) {
      for (const auto& hit : *found) out.push_back(hit.name);
    }
    return out;
  }
};

TEST_F(Lifecycle, OutputPathsMustNotReachTheDatabase) {
  // The link has another name but leads to the database, so comparing path texts alone would let
  // it through.
  std::filesystem::create_symlink(db_path(), dir_ / "link.db");
  EXPECT_EQ(output_error(db_path()), "search output must differ from SQLite database and WAL/SHM paths");
  EXPECT_EQ(output_error(dir_ / "qb.db-wal"), "search output must differ from SQLite database and WAL/SHM paths");
  EXPECT_EQ(output_error(dir_ / "qb.db-shm"), "search output must differ from SQLite database and WAL/SHM paths");
  EXPECT_EQ(output_error(dir_ / "link.db"), "search output must differ from SQLite database and WAL/SHM paths");
  // The path is not shortened by its text: dropping "sub/.." would give the database path and the
  // other message.
  EXPECT_EQ(output_error(dir_ / "sub" / ".." / "qb.db"),
            "No such file or directory (os error 2)");  // the parent "sub" does not exist
  EXPECT_EQ(output_error(dir_ / "x" / ".."), "No such file or directory (os error 2)");
  std::filesystem::create_directory(dir_ / "x");
  EXPECT_EQ(output_error(std::filesystem::path(dir_ / "x") / ".."), "ok");  // exists: it is the directory
  // The output itself may be absent as long as its directory exists; the next case lacks the
  // directory.
  EXPECT_EQ(output_error(dir_ / "new.search"), "ok");
  EXPECT_EQ(output_error(dir_ / "missing" / "new.search"), "No such file or directory (os error 2)");
  // The database must exist too, even when the output path is a good one.
  auto missing_db = check_search_output_path(dir_ / "absent.db", dir_ / "new.search");
  EXPECT_EQ(missing_db.error().message(), "No such file or directory (os error 2)");
}

TEST_F(Lifecycle, NewOutputNamedDotDotIsRefused) {
  // The status of "plain/.." cannot be read (a file is no directory), so it counts as a new output.
  std::ofstream(dir_ / "plain").put('x');
  // The parent, "plain", exists, so the error for a missing directory does not come first; what
  // fails is that ".." cannot name a file.
  EXPECT_EQ(output_error(dir_ / "plain" / ".."), "output needs a file name");
}

TEST_F(Lifecycle, BuildSaveLoadAndRefreshFollowTheDatabase) {
  insert({1, "alpha"});
  auto report = build_search_index(*db_, dir_ / "store.search", std::nullopt);
  ASSERT_TRUE(report) << report.error().report();
  EXPECT_EQ(report->documents, 1u);
  // The first row was there before tracking began, so it is part of the base and counts as no
  // change.
  EXPECT_EQ(report->revision, 0);  // tracking began with this build
  EXPECT_EQ(report->index_bytes, std::filesystem::file_size(dir_ / "store.search"));
  EXPECT_GE(report->build_seconds, 0.0);
  EXPECT_EQ(scalar("SELECT count(*) FROM native_search_state"), 1);

  insert({2, "alphabet"});
  // Loading also catches up: the file holds one document at revision 0, and the row inserted since
  // goes into the overlay as revision 1.
  auto loaded = load_search_index(*db_, dir_ / "store.search");
  ASSERT_TRUE(loaded) << loaded.error().report();
  EXPECT_EQ(loaded->current_revision, 1);
  EXPECT_EQ(loaded->overlay.overlay_documents.size(), 1u);

  // Without a slot, refreshing does nothing; with one, the refresh applies later changes.
  EXPECT_TRUE(refresh_search_index(*db_));
  auto slot = install_search_slot(*db_);
  EXPECT_EQ(search_index_status(slot).state, "warming");
  // An installed but empty slot has nothing to update, so the refresh succeeds without building an
  // index.
  EXPECT_TRUE(refresh_search_index(*db_));
  // The temporary guard lives until the end of this statement, so the lock is free again when the
  // refresh below needs it. The loaded index is moved from and must not be used afterwards.
  slot->lock_ignoring_poison().index() = std::move(*loaded);
  insert({3, "alpine"});
  ASSERT_TRUE(refresh_search_index(*db_));
  auto status = search_index_status(slot);
  EXPECT_EQ(status.state, "ready");
  ASSERT_TRUE(status.counters);
  EXPECT_EQ(status.counters->documents, 3u);
  // Two of the three inserts came after tracking began, hence three documents at revision 2.
  EXPECT_EQ(status.counters->revision, 2);
  EXPECT_EQ(search_index_status(nullptr).state, "disabled");
  EXPECT_FALSE(search_index_status(nullptr).counters);
}

TEST_F(Lifecycle, ScratchSnapshotMustBeNewAndStays) {
  insert({1, "alpha"});
  std::ofstream(dir_ / "taken.db").put('x');
  // The scratch path names an existing file. The build must refuse it and leave its single byte
  // alone.
  auto refused = build_search_index(*db_, dir_ / "store.search", dir_ / "taken.db");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "scratch snapshot must be a new file");
  EXPECT_EQ(std::filesystem::file_size(dir_ / "taken.db"), 1u);

  // Naming the database as scratch gives the path error and not the one about a new file, so the
  // database is recognised before the check for an existing file.
  auto onto_db = build_search_index(*db_, dir_ / "store.search", db_path());
  EXPECT_EQ(onto_db.error().message(), "search output must differ from SQLite database and WAL/SHM paths");

  // A name that SQLite would read as a URI still opens the plain file of that name.
  std::filesystem::create_directory(dir_ / "file:x.db?mode=memory");
  // Read as a URI, this path could open a database in memory and leave no file. The size check
  // below shows that a real file was written, and that it stays after the build.
  auto scratch = dir_ / "file:x.db?mode=memory" / "copy.db";
  auto built = build_search_index(*db_, dir_ / "store.search", scratch);
  ASSERT_TRUE(built) << built.error().report();
  EXPECT_EQ(built->documents, 1u);
  EXPECT_GT(std::filesystem::file_size(scratch), 0u);
}

TEST_F(Lifecycle, WarmUpRebuildsADamagedFileThenServesFromTheStore) {
  insert({1, "alpha", "video", "", 5});
  insert({2, "beta", "video", "", 9});
  {
    // The inner block closes the stream, so the text is on disk before the warm-up reads the file.
    std::ofstream damaged(dir_ / "store.search");
    damaged << "QBRSRCH1 and nothing sensible after it";
  }
  install_search_slot(*db_);
  run_search_warmup(*db_, dir_ / "store.search");
  auto status = search_index_status(db_->search_slot());
  ASSERT_EQ(status.state, "ready");
  // The damaged text is 38 bytes long, so a size above 301 can only come from a rebuilt store.
  EXPECT_GT(status.counters->index_bytes, 301u);

  EXPECT_EQ(names("", "seeders"), (std::vector<std::string>{"beta", "alpha"}));
  // No refresh is called after this insert: the search itself catches the index up, which is why
  // the overlay then holds one document.
  insert({3, "alpha two", "video", "", 1});
  EXPECT_EQ(names("alpha"), (std::vector<std::string>{"alpha", "alpha two"}));
  EXPECT_EQ(search_index_status(db_->search_slot()).counters->overlay_documents, 1u);
  // A word the store declines is answered by the keyword search.
  EXPECT_EQ(names("alpha x\xE2\x92\xB6y"), std::vector<std::string>{});
}

// A leftover is recognised by its whole name: the prefix, exactly 32 lowercase hex digits, then
// the suffix. The kept names each miss this in one way, such as 31 or 33 digits, capitals, or
// extra text at either end. Matching more loosely would delete files that no save made.
TEST_F(Lifecycle, WarmUpRemovesOnlyTheTemporaryFilesOfKilledSaves) {
  insert({1, "alpha"});
  ASSERT_TRUE(build_search_index(*db_, dir_ / "store.search", std::nullopt));
  const std::string hex = "0123456789abcdef0123456789abcdef";
  const std::vector<std::string> leftovers = {".native-search-" + hex + ".tmp",
                                              ".native-search-ffffffffffffffffffffffffffffffff.tmp"};
  const std::vector<std::string> kept = {
      ".native-search-" + hex.substr(1) + ".tmp", ".native-search-0123456789ABCDEF0123456789abcdef.tmp",
      ".native-search-" + hex + ".tmp.bak",       "x.native-search-" + hex + ".tmp",
      ".native-search-" + hex + "0.tmp",          "store.search.tmp"};
  for (const auto& name : leftovers) std::ofstream(dir_ / name) << "partial";
  for (const auto& name : kept) std::ofstream(dir_ / name) << "keep";
  // A directory or a link with the name of a temporary file is nothing a save made.
  std::filesystem::create_directory(dir_ / (".native-search-" + std::string(32, 'a') + ".tmp"));
  std::filesystem::create_symlink(dir_ / "store.search", dir_ / (".native-search-" + std::string(32, 'b') + ".tmp"));
  install_search_slot(*db_);
  run_search_warmup(*db_, dir_ / "store.search");
  EXPECT_EQ(search_index_status(db_->search_slot()).state, "ready");
  for (const auto& name : leftovers) EXPECT_FALSE(std::filesystem::exists(dir_ / name)) << name;
  for (const auto& name : kept) EXPECT_TRUE(std::filesystem::exists(dir_ / name)) << name;
  // These two names do match the pattern, 'a' and 'b' being hex digits, so only the kind of entry
  // protects them. The link is checked itself, not the store it points to.
  EXPECT_TRUE(std::filesystem::is_directory(dir_ / (".native-search-" + std::string(32, 'a') + ".tmp")));
  EXPECT_TRUE(std::filesystem::is_symlink(dir_ / (".native-search-" + std::string(32, 'b') + ".tmp")));
}

// Stops the caller's work once a statement holding `after` has run and then one holding `at` starts (at once for
// an empty `at`).
class StopAt {
 public:
  // The hook sees the text of each statement and returns an empty optional, so it injects no error
  // and only requests the stop. An empty `after` is found in any text, so the first statement
  // already satisfies it. The hook captures this object, which therefore must stay in place while
  // the hook is set.
  StopAt(Database& db, std::string after, std::string at) : db_(db) {
    if (at.empty()) stop_.request_stop();
    db.set_statement_fault([this, after = std::move(after), at = std::move(at)](std::string_view sql) {
      if (sql.find(after) != std::string_view::npos) seen_after_ = true;
      if (seen_after_ && !at.empty() && sql.find(at) != std::string_view::npos) stop_.request_stop();
      return std::optional<int>();
    });
  }
  // Removes the hook before the members it uses are gone; otherwise the database's next statement
  // would call into a destroyed object.
  ~StopAt() { db_.set_statement_fault(nullptr); }
  std::stop_token token() const { return stop_.get_token(); }

 private:
  Database& db_;
  std::stop_source stop_;
  // Once set it stays set, so an object serves a single run; the tests make a new one for each.
  bool seen_after_ = false;
};

TEST_F(Lifecycle, AStoppedBuildSavesNothing) {
  insert_range(1, 5000);
  const auto store = dir_ / "store.search";
  ASSERT_TRUE(build_search_index(*db_, store, std::nullopt));
  const std::string before = read_file(store);
  // With these rows added, a build that ran to its end would write a different file. Without them,
  // a save that should not have happened could leave the same bytes and go unnoticed.
  insert_range(5001, 5100);
  const struct {
    const char* when;
    std::string after, at;
  } cases[] = {
      {"before it starts", "", ""},
      {"while it reads the torrents", "", "FROM torrents ORDER BY id"},
      {"while it reads the vocabulary", "", "SELECT term, doc FROM temp.native_source_vocab"},
      {"before the save", "SELECT term, doc FROM temp.native_source_vocab", "COMMIT"},
  };
  for (const auto& c : cases) {
    // Made anew for each case and destroyed at the end of the pass, so a requested stop does not
    // carry over to the next case. In the last case a COMMIT counts only once the vocabulary has
    // been read, so an earlier one does not end the build too soon.
    StopAt stop(*db_, c.after, c.at);
    auto built = build_and_save_search_index(*db_, store, std::nullopt, stop.token());
    ASSERT_FALSE(built) << c.when;
    EXPECT_EQ(built.error().message(), build_stopped_message) << c.when;
    // A stopped build must leave the earlier store byte for byte and no temporary file beside it.
    EXPECT_EQ(read_file(store), before) << c.when;
    EXPECT_EQ(temporary_files(), std::vector<std::string>{}) << c.when;
  }
}

TEST_F(Lifecycle, AStoppedWarmUpLeavesTheSlotEmptyAndTheFileAsItWas) {
  insert_range(1, 100);
  const auto store = dir_ / "store.search";
  install_search_slot(*db_);
  {
    // No file yet: the rebuild is stopped while it reads the vocabulary.
    StopAt stop(*db_, "", "SELECT term, doc FROM temp.native_source_vocab");
    // The warm-up returns no error, so the slot and the directory are what show that it stopped.
    // The block around it removes the hook before the full build below, which would otherwise meet
    // it too.
    run_search_warmup(*db_, store, stop.token());
  }
  EXPECT_EQ(search_index_status(db_->search_slot()).state, "warming");
  EXPECT_FALSE(std::filesystem::exists(store));
  EXPECT_EQ(temporary_files(), std::vector<std::string>{});

  // A file to catch up with: the catch-up is stopped while it reads the changed rows.
  ASSERT_TRUE(build_search_index(*db_, store, std::nullopt));
  const std::string before = read_file(store);
  // Changes each row, so the saved store is behind and the warm-up has rows to read again.
  exec("UPDATE torrents SET seeders = seeders + 1");
  {
    StopAt stop(*db_, "", "FROM torrents WHERE id=?1");
    run_search_warmup(*db_, store, stop.token());
  }
  // A partly caught-up index must not be put in the slot: searches would take it for a current
  // one.
  EXPECT_EQ(search_index_status(db_->search_slot()).state, "warming");
  EXPECT_EQ(read_file(store), before);
}

TEST_F(Lifecycle, AnExceptionWhileLockedPoisonsTheSlot) {
  auto slot = install_search_slot(*db_);
  // Gives the slot an index, so that the status at the end can read "ready"; an empty slot would
  // read "warming".
  slot->lock_ignoring_poison().index() = finish_index(Snapshot{});
  try {
    auto guard = slot->lock();
    ASSERT_TRUE(guard);
    // Thrown while the guard is alive, so the guard is destroyed during unwinding and marks the
    // slot as poisoned. The index may have been left half changed at such a moment.
    throw std::runtime_error("boom");
  } catch (const std::runtime_error&) {
  }
  EXPECT_TRUE(slot->poisoned());
  // Refreshing and searching both refuse a poisoned slot with the same message, and the search
  // does not fall back to the keyword search. The status still answers, as it reads the slot
  // despite the poison.
  auto refreshed = refresh_search_index(*db_);
  ASSERT_FALSE(refreshed);
  EXPECT_EQ(refreshed.error().message(), "Native search index lock poisoned");
  auto found = search_torrents(*db_, "x", std::nullopt, SearchRequest{10, 0, std::nullopt, std::nullopt});
  ASSERT_FALSE(found);
  EXPECT_EQ(found.error().message(), "Native search index lock poisoned");
  EXPECT_EQ(search_index_status(slot).state, "ready");
}

TEST_F(Lifecycle, CacheReuseChecks) {
  insert({4, "alpha"});
  // Built before tracking begins, so the index has no revision to compare with the database. Reuse
  // is then accepted only if the caller declares the source frozen.
  auto untracked = build();
  auto lease = db_->lease();
  EXPECT_EQ(check_cache_reuse(untracked, **lease, false).error().message(),
            "untracked cache reuse requires --immutable-source and the same frozen SQLite snapshot");
  EXPECT_TRUE(check_cache_reuse(untracked, **lease, true));
  // Breaks the claim of a frozen source: the index ends at id 4 and the database now at id 5,
  // which the comparison of largest ids catches.
  insert({5, "beta"});
  EXPECT_EQ(check_cache_reuse(untracked, **lease, true).error().message(),
            "cached index and frozen snapshot have different max ids");
  lease->release();
  track();
  auto tracked = build();
  insert({6, "gamma"});
  auto again = db_->lease();
  // A tracked index needs no such claim. The check also applies the row inserted since the build,
  // which is why the index stands at revision 1 afterwards.
  EXPECT_TRUE(check_cache_reuse(tracked, **again, false));
  EXPECT_EQ(tracked.current_revision, 1);
}

TEST_F(Lifecycle, PrefetchReadsTheWholeFile) {
  EXPECT_TRUE(prefetch_source(db_path()));
  // Opening and closing the stream at once creates a file of zero bytes, which must count as
  // success and not as a failed read.
  std::ofstream(dir_ / "empty");
  EXPECT_TRUE(prefetch_source(dir_ / "empty"));
  EXPECT_EQ(prefetch_source(dir_ / "absent").error().message(), "No such file or directory (os error 2)");
}

}  // namespace
}  // namespace qb
