/*
 * Checks how an index that was built once follows later database changes, and what its overlay
 * holds afterwards. A typical test inserts rows, builds, changes rows through SQL, syncs and then
 * inspects the overlay's members directly. Base documents stay where they are: the superseded sets
 * hide them and the overlay carries the replacement or a deletion marker. Tests of reading in
 * parts skip `synced` and drive the steps themselves: `sync_start`, `read_pending_sync`, then
 * `apply_pending_part` and `read_pending_part` in turn until the changes run out.
 */
#include "search/sync.hpp"

#include "search/status.hpp"
#include "store_fixture.hpp"

namespace qb {
namespace {

using testing::Row;

class Sync : public testing::StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    // Tracking starts before the first insert, so each inserted row takes one revision and an
    // index built after n single inserts stands at revision n.
    track();
  }
  // An error fails the test here with its report, while a plain false is just returned, so callers
  // still have to check the result.
  bool synced(SearchIndex& index) {
    auto r = sync(index);
    EXPECT_TRUE(r) << r.error().report();
    return r && *r;
  }
  // Looks the term up without creating an entry. A missing term and an empty bitmap both give an
  // empty list, so tests that care about the difference use `count` on the map.
  std::vector<std::uint32_t> overlay_ids(const SearchIndex& index, std::string_view term, bool prefix = false) {
    const auto& map = prefix ? index.overlay.overlay_prefix_postings : index.overlay.overlay_term_postings;
    auto it = map.find(term);
    return it == map.end() ? std::vector<std::uint32_t>{} : it->second.to_vector();
  }
};

TEST_F(Sync, SameRevisionIsTrueAndChangesNothing) {
  insert({1, "one"});
  auto index = build();
  EXPECT_TRUE(synced(index));
  EXPECT_TRUE(index.overlay.overlay_documents.empty());
  EXPECT_EQ(index.current_revision, 1);
}

TEST_F(Sync, SeedersOnlyReplaceTheDocumentNotThePostings) {
  insert({1, "one"});
  auto index = build();
  // Moves the row to revision 2 but leaves its text revision at 1, which the index already covers.
  // The base postings therefore remain valid and just the document and its sort keys are replaced.
  exec("UPDATE torrents SET seeders = 42 WHERE id = 1");
  EXPECT_TRUE(synced(index));
  EXPECT_EQ(index.current_revision, 2);
  ASSERT_TRUE(index.overlay.overlay_documents.at(1));
  EXPECT_EQ(index.overlay.overlay_documents.at(1)->seeders, 42);
  EXPECT_TRUE(index.overlay.superseded_postings.empty());
  EXPECT_TRUE(index.overlay.overlay_term_postings.empty());
  EXPECT_TRUE(index.overlay.superseded_documents.contains(1));
  EXPECT_EQ(index.overlay.overlay_sorts[1].size(), 1u);
}

TEST_F(Sync, RenamedTwiceKeepsOnlyTheLatestTermsAndPrefixes) {
  insert({1, "one"});
  auto index = build();
  exec("UPDATE torrents SET name = 'quartz x' WHERE id = 1");
  EXPECT_TRUE(synced(index));
  EXPECT_EQ(overlay_ids(index, "quartz"), (std::vector<std::uint32_t>{1}));
  EXPECT_EQ(overlay_ids(index, "x", true), (std::vector<std::uint32_t>{1}));
  EXPECT_EQ(overlay_ids(index, "qu", true), (std::vector<std::uint32_t>{1}));
  exec("UPDATE torrents SET name = 'zinc' WHERE id = 1");
  EXPECT_TRUE(synced(index));
  EXPECT_TRUE(overlay_ids(index, "quartz").empty());
  // The key itself must be gone, not merely left with an empty bitmap, which the check through
  // `overlay_ids` could not tell apart.
  EXPECT_EQ(index.overlay.overlay_term_postings.count("quartz"), 0u);
  EXPECT_EQ(index.overlay.overlay_prefix_postings.count("qu"), 0u);
  EXPECT_EQ(index.overlay.overlay_prefix_postings.count("x"), 0u);
  EXPECT_EQ(overlay_ids(index, "zinc"), (std::vector<std::uint32_t>{1}));
  EXPECT_EQ(overlay_ids(index, "video"), (std::vector<std::uint32_t>{1}));
  // The category is indexed as a term beside the words of the name, so "video" is listed although
  // the renames never touched it.
  EXPECT_EQ(index.overlay.overlay_terms_by_id.at(1), (std::vector<std::string>{"video", "zinc"}));
  // Hides id 1 in the base postings, where it is still listed under "one".
  EXPECT_TRUE(index.overlay.superseded_postings.contains(1));
}

TEST_F(Sync, TextThenSeedersInOneWindowIsOneChange) {
  insert({1, "one"});
  auto index = build();
  exec("UPDATE torrents SET name = 'two' WHERE id = 1");
  // Both updates share one change row, which ends at revision 3 with text revision 2. The index
  // stands at 1, so the text still counts as changed although the last write touched just the
  // seeders.
  exec("UPDATE torrents SET seeders = 7 WHERE id = 1");
  EXPECT_TRUE(synced(index));
  EXPECT_EQ(overlay_ids(index, "two"), (std::vector<std::uint32_t>{1}));
  EXPECT_EQ(index.overlay.overlay_documents.at(1)->seeders, 7);
}

TEST_F(Sync, DeletionLeavesAMarkerAndNoSortKeys) {
  insert({1, "one"});
  insert({2, "two"});
  auto index = build();
  // Gives id 2 a present overlay document with sort keys first, so that the deletion has something
  // to withdraw.
  exec("UPDATE torrents SET seeders = 3 WHERE id = 2");
  EXPECT_TRUE(synced(index));
  exec("DELETE FROM torrents WHERE id = 2");
  EXPECT_TRUE(synced(index));
  ASSERT_EQ(index.overlay.overlay_documents.count(2), 1u);
  // The entry stays with an empty value: the key says that the torrent changed, the missing
  // document that it is gone.
  EXPECT_FALSE(index.overlay.overlay_documents.at(2));
  for (const auto& set : index.overlay.overlay_sorts) EXPECT_TRUE(set.empty());
  EXPECT_TRUE(index.overlay.superseded_documents.contains(2));
  // A deletion is recorded by the marker and `superseded_documents`; it adds nothing to the
  // superseded postings.
  EXPECT_FALSE(index.overlay.superseded_postings.contains(2));
}

TEST_F(Sync, CategoryAndDeletionSetsFollowEveryChange) {
  insert({1, "one", "video"});
  insert({2, "two", "music"});
  insert({3, "three", "ebook"});
  auto index = build();
  // What the two sets must hold, read from `overlay_documents` itself.
  auto expect_sets = [&](const std::string& step) {
    std::array<Bitmap, category_count> categories;  // of the overlay's present documents
    Bitmap deleted;
    for (const auto& [id, document] : index.overlay.overlay_documents) {
      if (!document) {
        deleted.add(id);
      } else if (document->category_id < category_count) {
        // A `category_id` at or past `category_count` goes into none of the sets. The step that
        // stores 'Video' relies on this, as its capital letter matches no category.
        categories[document->category_id].add(id);
      }
    }
    EXPECT_EQ(index.overlay.deleted_documents.to_vector(), deleted.to_vector()) << step;
    // The runs walk the keys of the ordered sets, and each present document finds its own keys by id.
    for (std::size_t k = 0; k < sort_order_count; ++k) {
      std::vector<SortKey> all(index.overlay.overlay_sorts[k].begin(), index.overlay.overlay_sorts[k].end());
      std::vector<SortKey> walked;
      index.overlay.overlay_runs[k].for_each([&](const KeyRun::Entry& entry) {
        // Returning true keeps the walk going, so the run is read to its end and a surplus key
        // would show up too.
        walked.push_back(*entry.key);
        return true;
      });
      EXPECT_EQ(walked, all) << step << " order " << k;
      // Compares addresses, not values: `overlay_keys` must point at the very element inside the
      // ordered set. An element that is replaced in the set needs its pointer renewed in the same
      // sync, or the pointer is left dangling.
      for (const auto& key : all)
        EXPECT_EQ(index.overlay.overlay_keys.at(key.id)[k], &*index.overlay.overlay_sorts[k].find(key));
    }
    // Catches entries left behind for deleted documents, which the loop above would miss because
    // it starts from the keys still in the sets.
    EXPECT_EQ(index.overlay.overlay_keys.size(), index.overlay.overlay_sorts[0].size()) << step;
    for (std::size_t c = 0; c < category_count; ++c) {
      // The subtraction has to come before the union, because a replaced document is in both sets.
      // After the seeders step id 1 leaves the base's video set as superseded and comes back from
      // the overlay; the other order would lose it.
      Bitmap current = index.base.categories[c];
      current -= index.overlay.superseded_documents;
      current |= categories[c];
      EXPECT_EQ(index.overlay.current_categories[c].to_vector(), current.to_vector()) << step << " category " << c;
      // Each category's keys, in order, are the keys of the overlay's ordered set with a document of that category.
      for (std::size_t k = 0; k < sort_order_count; ++k) {
        // Built by filtering the full ordered set, so the expected keys keep its order and the
        // comparison checks order as well as membership.
        std::vector<SortKey> expected, found;
        for (const auto& key : index.overlay.overlay_sorts[k]) {
          if (categories[c].contains(key.id)) expected.push_back(key);
        }
        index.overlay.overlay_category_runs[c][k].for_each([&](const KeyRun::Entry& entry) {
          found.push_back(*entry.key);
          return true;
        });
        EXPECT_EQ(found, expected) << step << " category " << c << " order " << k;
      }
    }
  };
  // The steps run against one index and build on each other: id 1 must be deleted before it can
  // come back, and id 4 inserted before it can be deleted. Each is synced on its own, so
  // statements joined in one step fall into the same window.
  const std::pair<const char*, const char*> steps[] = {
      {"seeders only", "UPDATE torrents SET seeders = 5 WHERE id = 1"},
      {"video to music", "UPDATE torrents SET category = 'music' WHERE id = 1"},
      {"music to video and back in one window",
       "UPDATE torrents SET category = 'video' WHERE id = 2; UPDATE torrents SET category = 'music' WHERE id = 2"},
      {"a text no category has", "UPDATE torrents SET category = 'Video' WHERE id = 3"},
      {"deleted", "DELETE FROM torrents WHERE id = 1"},
      {"inserted",
       "INSERT INTO torrents(id, info_hash, name, total_size, file_count, category, source, paths,"
       " first_seen_at, updated_at, seeders, leechers) VALUES(4, randomblob(20), 'four', 1, 1, 'comic',"
       " 'dht', '', '2024-01-01T00:00:00Z', '2024-01-01T00:00:00Z', 0, 0)"},
      {"deleted id back",
       "INSERT INTO torrents(id, info_hash, name, total_size, file_count, category, source, paths,"
       " first_seen_at, updated_at, seeders, leechers) VALUES(1, randomblob(20), 'one again', 1, 1,"
       " 'game', 'dht', '', '2024-01-01T00:00:00Z', '2024-01-01T00:00:00Z', 0, 0)"},
      {"inserted then deleted", "DELETE FROM torrents WHERE id IN (3, 4)"},
  };
  for (const auto& [name, sql] : steps) {
    exec(sql);
    EXPECT_TRUE(synced(index)) << name;
    expect_sets(name);
  }
  // Id 4 was never in the base, yet it keeps a marker like id 3. Id 1 was deleted too, but its
  // return as a new row cleared its mark.
  EXPECT_EQ(index.overlay.deleted_documents.to_vector(), (std::vector<std::uint32_t>{3, 4}));
  // Id 1 came back as 'game', and id 2 ended its round trip through 'video' as 'music'.
  EXPECT_EQ(index.overlay.current_categories[7].to_vector(), (std::vector<std::uint32_t>{1}));
  EXPECT_EQ(index.overlay.current_categories[2].to_vector(), (std::vector<std::uint32_t>{2}));
  EXPECT_TRUE(index.overlay.current_categories[0].empty());  // id 1 moved to music, then was deleted
}

TEST_F(Sync, AnOlderReaderGetsFalseAndTheIndexStaysAsItWas) {
  insert({1, "one"});
  auto index = build();
  auto reader = db_->lease();
  ASSERT_TRUE(reader);
  auto reading = Transaction::begin(**reader);
  ASSERT_TRUE(reading);
  // A deferred SQLite transaction takes its view of the database at its first read, so this count
  // pins the reader at revision 1. Without it the reader might first look after the update and see
  // revision 2.
  ASSERT_TRUE((*reader)->execute("SELECT count(*) FROM torrents"));
  exec("UPDATE torrents SET seeders = 1 WHERE id = 1");
  EXPECT_TRUE(synced(index));
  auto older = sync_search_index(index, **reader, std::nullopt);
  ASSERT_TRUE(older);
  // Being behind is an ordinary answer, not an error, and the index must not be taken back to the
  // reader's revision.
  EXPECT_FALSE(*older);
  EXPECT_EQ(index.current_revision, 2);
}

TEST_F(Sync, AReadingIsDroppedWhenTheIndexMovedOnMeanwhile) {
  insert({1, "one"});
  insert({2, "two"});
  auto index = build();
  exec("UPDATE torrents SET seeders = 5 WHERE id = 1");
  // Outlives the block below, whose end releases the lease and the transaction. The reading is
  // then held without a connection while the database moves on.
  std::optional<PendingSync> pending;
  {
    auto lease = db_->lease();
    ASSERT_TRUE(lease);
    auto reading = Transaction::begin(**lease);
    auto read = read_pending_sync(sync_start(index), **lease, std::nullopt);
    ASSERT_TRUE(read) << read.error().report();
    pending.emplace(std::move(*read));
  }
  // A search brings the index further first, with a source name the reading has not seen.
  insert({3, "three", "video", "", 0, "2024-01-01T00:00:00Z", "manual"});
  EXPECT_TRUE(synced(index));
  // The reading started from revision 2 and covers revision 3, but the sync in between took the
  // index to 4. Applying it now would put older rows over newer ones, so it is refused as a whole.
  EXPECT_EQ(apply_pending_part(index, *pending, SIZE_MAX), ApplyProgress::moved);
  EXPECT_EQ(index.current_revision, 4);
  EXPECT_EQ(index.base.sources, (std::vector<std::string>{"dht", "manual"}));
  // Ids 1 and 3, both brought in by the sync in between.
  EXPECT_EQ(index.overlay.overlay_documents.size(), 2u);
}

// What a sync leaves in the overlay, whether its changes were read at once or in parts.
void expect_same_overlay(const SearchIndex& a, const SearchIndex& b, const std::string& label) {
  const auto& x = a.overlay;
  const auto& y = b.overlay;
  EXPECT_EQ(a.current_revision, b.current_revision) << label;
  EXPECT_EQ(a.base.sources, b.base.sources) << label;
  EXPECT_EQ(x.overlay_documents, y.overlay_documents) << label;
  EXPECT_EQ(x.overlay_terms_by_id, y.overlay_terms_by_id) << label;
  EXPECT_EQ(x.superseded_documents, y.superseded_documents) << label;
  EXPECT_EQ(x.superseded_postings, y.superseded_postings) << label;
  EXPECT_EQ(x.deleted_documents, y.deleted_documents) << label;
  EXPECT_EQ(x.current_categories, y.current_categories) << label;
  EXPECT_EQ(x.overlay_term_postings, y.overlay_term_postings) << label;
  EXPECT_EQ(x.overlay_prefix_postings, y.overlay_prefix_postings) << label;
  // Giving both end iterators makes a difference in length count as a mismatch. `overlay_keys`
  // could not be compared this way, since its pointers lead into each index's own sets.
  for (std::size_t k = 0; k < sort_order_count; ++k) {
    EXPECT_TRUE(std::equal(x.overlay_sorts[k].begin(), x.overlay_sorts[k].end(), y.overlay_sorts[k].begin(),
                           y.overlay_sorts[k].end()))
        << label << " order " << k;
  }
}

// A batch read a few change rows at a time, in one read transaction, ends as the same overlay as the batch read at
// once: a source name first met in a late part, a deletion, renames and a torrent inserted then renamed.
TEST_F(Sync, ChangesReadInPartsEndAsTheSameOverlayAsReadAtOnce) {
  for (std::int64_t id = 1; id <= 12; ++id) insert({id, fmt::format("quartz {}", id)});
  std::vector<std::pair<std::size_t, SearchIndex>> parted;
  // All the indexes are built before the first change, so they start from the same revision and
  // have the same ten change rows to catch up on.
  for (std::size_t part : {1, 2, 5, 64}) parted.emplace_back(part, build());
  auto at_once = build();
  exec("UPDATE torrents SET seeders = id * 3 WHERE id <= 4");
  exec("UPDATE torrents SET name = 'zinc ' || id WHERE id IN (5, 6)");
  exec("DELETE FROM torrents WHERE id = 7");
  exec("UPDATE torrents SET category = 'music' WHERE id = 8");
  insert({13, "late source", "video", "", 0, "2024-01-01T00:00:00Z", "late-source"});
  insert({14, "short lived"});
  // Falls on the change row that the insert of id 14 already made. The rows are ids 1 to 8, 13 and
  // 14, ten in all.
  exec("UPDATE torrents SET name = 'renamed fourteen' WHERE id = 14");
  EXPECT_TRUE(synced(at_once));
  ASSERT_EQ(at_once.base.sources.back(), "late-source");

  for (auto& [part, index] : parted) {
    const std::string label = fmt::format("parts of {}", part);
    auto lease = db_->lease();
    ASSERT_TRUE(lease);
    // Stays open across all the reads of one index, so that later parts come from the same state
    // of the database as the first.
    auto transaction = Transaction::begin(**lease);
    auto read = read_pending_sync(sync_start(index), **lease, std::nullopt, part);
    ASSERT_TRUE(read) << read.error().report();
    PendingSync& pending = *read;
    // Starts at one for the read just made. Parts of 1, 2, 5 and 64 end at 11, 6, 3 and 1 reads:
    // with 5 the second part is full, so a third read is needed to learn that nothing is left,
    // while 64 comes back short at once.
    std::size_t reads = 1;
    while (true) {
      EXPECT_LE(pending.changes.size(), part) << label;
      const auto progress = apply_pending_part(index, pending, SIZE_MAX);
      if (progress != ApplyProgress::partial) {
        EXPECT_EQ(progress, ApplyProgress::done) << label;
        break;
      }
      // Between parts the index holds some of the changes but not all, and this flag says so until
      // the last part is applied.
      EXPECT_TRUE(index.catching_up) << label;
      // With no limit on the amount applied, a partial result means that the rows in hand are used
      // up and more must be read.
      ASSERT_TRUE(needs_reading(pending)) << label;
      auto next = read_pending_part(pending, **lease, std::nullopt, part);
      ASSERT_TRUE(next) << next.error().report();
      ++reads;
    }
    EXPECT_FALSE(index.catching_up) << label;
    // Ten change rows, and one more read that finds none when the last part was full.
    EXPECT_EQ(reads, 10 / part + 1) << label;
    expect_same_overlay(index, at_once, label);
  }
}

TEST_F(Sync, ChangesPastALimitAreCountedByRowNotByRevision) {
  for (std::int64_t id = 1; id <= 5; ++id) insert({id, fmt::format("row {}", id)});
  auto index = build();
  auto exceeds = [&](std::uint64_t limit) {
    auto lease = db_->lease();
    EXPECT_TRUE(lease);
    auto reading = Transaction::begin(**lease);
    auto result = changes_exceed(index, **lease, limit);
    EXPECT_TRUE(result) << result.error().report();
    return result && *result;
  };
  // The five inserts left change rows as well, at revisions 1 to 5, but the index was built at 5
  // and counts just what came later.
  EXPECT_FALSE(exceeds(0));
  for (int i = 0; i < 10; ++i) exec("UPDATE torrents SET seeders = seeders + 1 WHERE id = 1");
  EXPECT_TRUE(exceeds(0));
  EXPECT_FALSE(exceeds(1));  // ten revisions, one row
  exec("UPDATE torrents SET seeders = 9 WHERE id IN (2, 3)");
  // Torrents 1, 2 and 3 have changed by now. Three rows exceed a limit of 2 but not a limit of 3,
  // so the comparison is strict.
  EXPECT_TRUE(exceeds(2));
  EXPECT_FALSE(exceeds(3));
  EXPECT_TRUE(synced(index));
  EXPECT_FALSE(exceeds(0));
}

TEST_F(Sync, ForeignOrUntrackedOrNewerCachesAreErrors) {
  insert({1, "one"});
  auto index = build();
  auto other = index.base.identity;
  index.base.identity = "ffffffffffffffffffffffffffffffff";
  EXPECT_EQ(sync(index).error().message(), "Native search cache belongs to another or untracked database; rebuild it");
  // An absent identity is what an untracked database reports, and it gets the same error as a
  // foreign one.
  index.base.identity.reset();
  EXPECT_EQ(sync(index).error().message(), "Native search cache belongs to another or untracked database; rebuild it");
  // The right identity is put back so that the next error can come from the revision alone: the
  // index claims 5 while the database stands at 1.
  index.base.identity = other;
  index.base.revision = 5;
  index.current_revision = 5;
  EXPECT_EQ(sync(index).error().message(), "Native search cache is ahead of the source database; rebuild it");
}

TEST_F(Sync, FailedOrCancelledSyncLeavesTheIndexUnchanged) {
  insert({1, "one"});
  auto index = build();
  // Carries a source name unknown to the index, so the failure at id 3 must also leave
  // `base.sources` without it.
  insert({2, "two", "video", "", 0, "2024-01-01T00:00:00Z", "brand-new-source"});
  insert({3, "three"});
  exec("UPDATE torrents SET updated_at = 'broken' WHERE id = 3");
  auto failed = sync(index);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "conversion error at index 8 (updated_at)");
  EXPECT_EQ(index.base.sources.size(), 1u);
  EXPECT_EQ(index.current_revision, 1);
  EXPECT_TRUE(index.overlay.overlay_documents.empty());

  // Repairs the row, which leaves the cancelled flag as the sole reason for the next sync to fail.
  exec("UPDATE torrents SET updated_at = '2024-02-02T00:00:00Z' WHERE id = 3");
  CancelFlag flag;
  flag.cancel();
  EXPECT_EQ(sync(index, flag).error().message(), "search cancelled");
  EXPECT_EQ(index.current_revision, 1);
  // The same index catches up from revision 1 after both failures, which shows that neither left
  // anything half applied.
  EXPECT_TRUE(synced(index));
  EXPECT_EQ(index.overlay.overlay_documents.size(), 2u);
  EXPECT_EQ(index.base.sources, (std::vector<std::string>{"dht", "brand-new-source"}));
}

TEST_F(Sync, CountersAddNewDocumentsAndSubtractDeletedBaseDocuments) {
  for (std::int64_t id = 1; id <= 10; ++id) insert({id, "doc"});
  insert({11, "gone before the build"});
  exec("DELETE FROM torrents WHERE id = 11");
  auto index = build();
  auto counters = index_counters(index);
  EXPECT_EQ(counters.documents, 10u);
  exec("UPDATE torrents SET seeders = 1 WHERE id IN (1, 2)");
  for (std::int64_t id = 20; id <= 22; ++id) insert({id, "new"});
  exec("DELETE FROM torrents WHERE id = 3");
  // Inserted and deleted within one window, so the sync meets this id just as a deletion of
  // something the base never had.
  insert({30, "short-lived"});
  exec("DELETE FROM torrents WHERE id = 30");
  EXPECT_TRUE(synced(index));
  counters = index_counters(index);
  // Ten base documents plus the new 20, 21 and 22, less the deleted 3. Id 30 is not subtracted,
  // because it was never counted.
  EXPECT_EQ(counters.documents, 12u);
  // Deletion markers count here: ids 1, 2, 3, 20, 21, 22 and 30.
  EXPECT_EQ(counters.overlay_documents, 7u);
  EXPECT_EQ(counters.revision, index.current_revision);
  // A plain sum, so a term that is in both the base and the overlay is counted twice.
  EXPECT_EQ(counters.terms, index.base.terms.size() + index.overlay.overlay_term_postings.size());
  // A report made after a sync shows the synchronized revision.
  EXPECT_EQ(index_report(index, 1.5, 9).revision, index.current_revision);
  // The size is the caller's own figure passed through, not something measured from the index.
  EXPECT_EQ(index_report(index, 1.5, 9).index_bytes, 9u);
}

}  // namespace
}  // namespace qb
