#pragma once

#include <string>

#include "common/crawler_stats.hpp"

namespace qb::api {

// The nineteen counters as one compact JSON object, in field order ("nodes_known" for the gauge).
std::string write_crawler_stats_json(const CrawlerStats& stats);

// The Prometheus text exposition (0.0.4) of the counters: nineteen lines "quillbarrow_<name> <value>\n" in
// field order, without comment lines.
std::string write_metrics(const CrawlerStats& stats);

inline constexpr std::string_view metrics_content_type = "text/plain; version=0.0.4; charset=utf-8";

}  // namespace qb::api
