/*
 * Turns an engine's figures for one torrent into the JSON text of a status reply.
 * preview_status_json picks the byte counts for one file or the whole torrent, builds the reply
 * from nested objects and serializes it last; the small helpers format durations, speeds and the
 * state. Nothing is kept between calls, so a reply depends on its arguments alone.
 */
#include "preview/status.hpp"

#include <cmath>

#include <fmt/format.h>

#include "common/json_text.hpp"

namespace qb::preview {

namespace {

// Splits into whole seconds and the rest: 1.5 s gives secs 1 and nanos 500000000. A negative
// duration is raised to 0 first, as the casts to unsigned would turn it into a huge number.
Json duration_json(std::chrono::nanoseconds d) {
  auto ns = std::max<std::int64_t>(0, d.count());
  Json out = Json::object();
  out["secs"] = static_cast<std::uint64_t>(ns / 1000000000);
  out["nanos"] = static_cast<std::uint32_t>(ns % 1000000000);
  return out;
}

Json speed_json(double bytes_per_second) {
  Json out = Json::object();
  double mbps = bytes_per_second / 1048576.0;
  // JSON has no infinity or NaN, so such a speed becomes null.
  out["mbps"] = std::isfinite(mbps) ? Json(mbps) : Json(nullptr);
  out["human_readable"] = speed_text(bytes_per_second);
  return out;
}

const char* state_name(EngineState state) {
  switch (state) {
    case EngineState::initializing:
      return "initializing";
    case EngineState::live:
      return "live";
    case EngineState::paused:
      return "paused";
    case EngineState::error:
      return "error";
  }
  // Reached only by a value outside the enumerators; each named state returns above.
  return "error";
}

}  // namespace

// Shows the two largest units and drops the remainder without rounding: 7547 s gives "2h 5m",
// losing 47 s. Negative durations read "0s".
std::string remaining_text(std::chrono::nanoseconds d) {
  auto s = static_cast<std::uint64_t>(std::max<std::int64_t>(0, d.count()) / 1000000000);
  if (s >= 3600) return fmt::format("{}h {}m", s / 3600, (s % 3600) / 60);
  if (s >= 60) return fmt::format("{}m {}s", s / 60, s % 60);
  return fmt::format("{}s", s);
}

std::string speed_text(double bytes_per_second) { return fmt::format("{:.2f} MiB/s", bytes_per_second / 1048576.0); }

Result<std::string> preview_status_json(const TorrentMetadata& metadata, const EngineStats& stats,
                                        std::optional<std::uint64_t> file) {
  std::uint64_t total = 0;
  std::uint64_t progress = 0;
  if (file) {
    // Checked before the index is used below; this is the one error the function returns.
    if (*file >= metadata.files.size()) return Error("file index is out of range");
    total = metadata.files[*file].size;
    // The progress list may be shorter than the file list, for example empty while the engine has
    // no metadata; a file without an entry counts as 0 bytes.
    progress = *file < stats.file_progress.size() ? stats.file_progress[*file] : 0;
  } else {
    for (const auto& f : metadata.files) total += f.size;
    for (auto p : stats.file_progress) progress += p;
  }
  Json s = Json::object();
  s["state"] = state_name(stats.state);
  // The whole list goes out even when `file` narrows the computed fields.
  s["file_progress"] = stats.file_progress;
  s["error"] = stats.error ? Json(*stats.error) : Json(nullptr);
  s["progress_bytes"] = progress;
  s["uploaded_bytes"] = stats.uploaded_bytes;
  s["total_bytes"] = total;
  // Without the total > 0 test, an empty file or an empty file list would count as finished at 0
  // of 0 bytes.
  s["finished"] = total > 0 && progress >= total;
  if (stats.live) {
    const LiveStats& l = *stats.live;
    Json live = Json::object();
    Json snapshot = Json::object();
    snapshot["downloaded_and_checked_bytes"] = l.downloaded_and_checked_bytes;
    snapshot["fetched_bytes"] = l.fetched_bytes;
    snapshot["uploaded_bytes"] = l.uploaded_bytes;
    snapshot["downloaded_and_checked_pieces"] = l.downloaded_and_checked_pieces;
    snapshot["total_piece_download_ms"] = l.total_piece_download_ms;
    Json peers = Json::object();
    peers["queued"] = l.peers.queued;
    peers["connecting"] = l.peers.connecting;
    peers["live"] = l.peers.live;
    peers["seen"] = l.peers.seen;
    peers["dead"] = l.peers.dead;
    peers["not_needed"] = l.peers.not_needed;
    peers["steals"] = l.peers.steals;
    snapshot["peer_stats"] = std::move(peers);
    live["snapshot"] = std::move(snapshot);
    live["average_piece_download_time"] =
        l.average_piece_download_time ? duration_json(*l.average_piece_download_time) : Json(nullptr);
    live["download_speed"] = speed_json(l.download_bytes_per_second);
    live["upload_speed"] = speed_json(l.upload_bytes_per_second);
    if (l.time_remaining) {
      Json remaining = Json::object();
      remaining["duration"] = duration_json(*l.time_remaining);
      remaining["human_readable"] = remaining_text(*l.time_remaining);
      live["time_remaining"] = std::move(remaining);
    } else {
      live["time_remaining"] = nullptr;
    }
    s["live"] = std::move(live);
  } else {
    // The key stays present as null, so the reply has the same top-level fields in every state.
    s["live"] = nullptr;
  }
  Json out = Json::object();
  out["name"] = metadata.name ? Json(*metadata.name) : Json(nullptr);
  out["stats"] = std::move(s);
  return json_text(out, JsonStyle::compact);
}

}  // namespace qb::preview
