#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "common/result.hpp"
#include "db/query_interrupt.hpp"
#include "search/index.hpp"

namespace qb {

class Connection;

// Folds the change rows newer than the index's revision into its overlay, inside the caller's read
// transaction. true: the index answers for the transaction's revision; false: it already holds newer
// changes than the transaction sees (unchanged). On an error the index is unchanged.
Result<bool> sync_search_index(SearchIndex& index, Connection& connection, const std::optional<CancelFlag>& cancel);

}  // namespace qb
