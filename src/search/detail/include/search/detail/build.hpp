#pragma once

#include <string>
#include <vector>

#include "common/result.hpp"
#include "search/index.hpp"

namespace qb {

class Statement;

// What the sync takes from the build.

// A `torrents` row of `document_columns` as a document; a source text not yet in `sources` is appended.
Result<Document> document_from_row(const Statement& row, std::vector<std::string>& sources);

}  // namespace qb
