#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "common/result.hpp"
#include "preview/torrents/engine.hpp"

namespace qb::preview {

// "2h 5m", "4m 7s" or "42s" from the whole seconds of `d`.
std::string remaining_text(std::chrono::nanoseconds d);
// MiB per second with two decimals and " MiB/s".
std::string speed_text(double bytes_per_second);

// The status reply as compact JSON; with `file`, the three computed fields describe that file only.
// Error: "file index is out of range".
Result<std::string> preview_status_json(const TorrentMetadata& metadata, const EngineStats& stats,
                                        std::optional<std::uint64_t> file);

}  // namespace qb::preview
