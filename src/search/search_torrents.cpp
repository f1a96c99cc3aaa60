#include "search/search_torrents.hpp"

#include <algorithm>

#include "db/connection.hpp"
#include "db/keyword_search.hpp"
#include "search/query.hpp"
#include "search/slot.hpp"
#include "search/sync.hpp"

namespace qb {

namespace {

// The store's answer, or none when SQLite is to answer instead (no slot, still warming, behind the
// transaction, more changes to catch up with than a search may sync or than the overlay may take, or a query the
// store declines).
Result<std::optional<std::vector<TorrentSummary>>> ask_store(const Database& database, Connection& connection,
                                                             std::string_view query,
                                                             std::optional<std::string_view> category,
                                                             const SearchRequest& request) {
  using Answer = std::optional<std::vector<TorrentSummary>>;
  const auto& slot = database.search_slot();
  if (!slot || slot->catching_up()) return Answer();
  auto guard = QB_TRY(slot->lock());
  if (!guard.index()) return Answer();
  SearchIndex& index = *guard.index();
  // A large batch of changes is the refresh's to read, without the lock, and changes past the overlay's ceiling
  // wait for a fold; the answers are the same.
  if (QB_TRY(changes_exceed(index, connection, std::min(locked_sync_limit, overlay_room(index))))) return Answer();
  if (!QB_TRY(sync_search_index(index, connection, request.cancel))) return Answer();
  std::optional<std::string_view> sort;
  if (request.sort) sort = *request.sort;
  return query_search_index(index, connection, query, category, sort, request.limit, request.offset, request.cancel);
}

}  // namespace

Result<std::vector<TorrentSummary>> search_torrents(const Database& database, std::string_view query,
                                                    std::optional<std::string_view> category,
                                                    const SearchRequest& request) {
  auto lease = QB_TRY(lease_connection(database));
  Connection& connection = lease.connection();
  // A search never writes: the transaction only pins one snapshot for every statement and is rolled back
  // when it goes out of scope, before the lease is released.
  auto transaction = QB_TRY(Transaction::begin(connection));
  if (request.cancel) {
    if (request.cancel->cancelled()) return Error("search cancelled");
    install_cancel_flag(connection, *request.cancel);
  }
  if (category && category->empty()) category.reset();
  // The slot's lock is released when ask_store returns, before the keyword search runs.
  if (auto answer = QB_TRY(ask_store(database, connection, query, category, request))) return std::move(*answer);
  std::optional<std::string_view> sort;
  if (request.sort) sort = *request.sort;
  return keyword_search(connection, query, category, request.limit, request.offset, sort, std::nullopt);
}

}  // namespace qb
