#include "db/search.hpp"

#include "db/connection.hpp"
#include "db/keyword_search.hpp"

namespace qb {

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
  // The search store in the database's slot is to answer before SQLite when it is ready and in step with
  // this transaction; the program holds no store yet, so the keyword search answers every request.
  std::optional<std::string_view> sort;
  if (request.sort) sort = *request.sort;
  return keyword_search(connection, query, category, request.limit, request.offset, sort, std::nullopt);
}

}  // namespace qb
