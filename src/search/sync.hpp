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

// Replaces the overlay's entry for `id` with `document` (none: a deletion marker) and keeps what the overlay holds
// beside its entries in step: the sort keys, the category and deletion sets, the superseded ids. Postings are
// the caller's.
void set_overlay_document(SearchIndex& index, std::uint32_t id, std::optional<Document> document);

// Removes `id` from the bitmap of `key` and the entry once its bitmap is empty; missing key or id is no error.
void remove_overlay_posting(std::map<std::string, Bitmap, std::less<>>& map, std::string_view key, std::uint32_t id);

// The batch that creates the temporary tokenizer tables when missing and empties the tokenizer.
Status reset_tokenizer(Connection& connection);

}  // namespace qb
