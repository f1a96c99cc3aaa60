#pragma once

#include <chrono>
#include <optional>
#include <string>

namespace qb::preview::detail {

// A torrent's failure to store its data, and when it is tried again. libtorrent stops writing such a torrent until
// told otherwise, and the page that shows it keeps polling it, so a full disk would otherwise keep the torrent in
// error for as long as the page stays open, long after the room came back. Other failures (a file-size limit, a
// folder it may not write) give no sign of their end and stand until the torrent is reaped.
class StorageFault {
 public:
  using Clock = std::chrono::steady_clock;
  // At most one try this long after a failure: each try of a torrent that still cannot write costs fetched pieces.
  static constexpr Clock::duration retry_spacing = std::chrono::seconds(3);

  // Records a failure; false while one is recorded already. `out_of_space`: the file system was full.
  bool record(std::string error, bool out_of_space, Clock::time_point now);
  const std::optional<std::string>& error() const { return error_; }
  // A full disk was recorded and the spacing since has passed: whether there is room decides.
  bool due(Clock::time_point now) const { return error_ && out_of_space_ && now >= next_try_; }
  // Clears a due failure when there is `room`, so that the torrent is tried again, and answers true; else keeps it.
  bool try_again(Clock::time_point now, bool room);

 private:
  std::optional<std::string> error_;
  bool out_of_space_ = false;
  Clock::time_point next_try_{};
};

}  // namespace qb::preview::detail
