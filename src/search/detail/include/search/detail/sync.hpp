#pragma once

#include <optional>

#include "common/result.hpp"
#include "search/index.hpp"

namespace qb {

class Connection;

// The sync's steps that only this library and its tests call.

// Replaces the overlay's entry for `id` with `document` (none: a deletion marker) and keeps what the overlay holds
// beside its entries in step: the sort keys, the category and deletion sets, the superseded ids. Postings are
// the caller's.
void set_overlay_document(SearchIndex& index, std::uint32_t id, std::optional<Document> document);

// The batch that creates the temporary tokenizer tables when missing and empties the tokenizer.
Status reset_tokenizer(Connection& connection);

}  // namespace qb
