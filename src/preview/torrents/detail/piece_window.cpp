/*
 * Does the bookkeeping that turns read positions into piece priorities. A StreamWindow reports
 * which pieces a stream releases and claims as it advances; PieceWants adds up those claims over
 * all streams and answers just the pieces whose priority must change. Each claim has to be matched
 * by one release, or a piece stays counted.
 */
#include "preview/torrents/detail/piece_window.hpp"

#include <algorithm>
#include <cstddef>

namespace qb::preview::detail {

std::vector<int> PieceWants::want(PieceSpan span) {
  std::vector<int> raised;
  for (int p = span.first; p <= span.last; ++p) {
    // The count goes up even when the piece is skipped, so that a later unwant balances.
    if (counts_[p]++ > 0 || is_downloaded(p)) continue;
    ++missing_;
    raised.push_back(p);
  }
  return raised;
}

std::vector<int> PieceWants::unwant(PieceSpan span) {
  std::vector<int> lowered;
  for (int p = span.first; p <= span.last; ++p) {
    auto it = counts_.find(p);
    if (it == counts_.end()) continue;
    if (--it->second > 0) continue;
    // Erasing at zero keeps empty() truthful.
    counts_.erase(it);
    if (is_downloaded(p)) continue;
    --missing_;
    lowered.push_back(p);
  }
  return lowered;
}

bool PieceWants::downloaded(int piece) {
  if (piece < 0 || is_downloaded(piece)) return false;
  if (static_cast<std::size_t>(piece) >= downloaded_.size()) downloaded_.resize(static_cast<std::size_t>(piece) + 1);
  downloaded_[static_cast<std::size_t>(piece)] = true;
  // A wanted piece was counted as missing when claimed, so it leaves that count here; a repeated
  // report has already returned above.
  if (count(piece) > 0) {
    --missing_;
    return false;
  }
  return true;
}

bool PieceWants::is_downloaded(int piece) const {
  return piece >= 0 && static_cast<std::size_t>(piece) < downloaded_.size() &&
         downloaded_[static_cast<std::size_t>(piece)];
}

int PieceWants::count(int piece) const {
  auto it = counts_.find(piece);
  return it == counts_.end() ? 0 : it->second;
}

StreamWindow::StreamWindow(std::int64_t piece_length, std::int64_t end, std::int64_t window)
    : piece_length_(piece_length), end_(end), window_(std::max<std::int64_t>(window, 1)) {}

// With pieces of 10 bytes, end 100 and window 25, position 0 claims pieces 0 to 2; position 12
// then releases 0 and claims 3.
StreamWindow::Move StreamWindow::move_to(std::int64_t position) {
  const int reading = static_cast<int>(position / piece_length_);
  const std::int64_t ahead = std::min(end_, position + window_);
  const int last = static_cast<int>((std::max(ahead, position + 1) - 1) / piece_length_);
  Move move;
  if (first_ < 0) {
    move.claim = PieceSpan{reading, last};
    first_ = reading;
    last_ = last;
    return move;
  }
  if (reading > first_) move.release = PieceSpan{first_, std::min(reading - 1, last_)};
  // After a jump beyond the held pieces, the claim starts at the piece being read, so the skipped
  // ones are never claimed.
  if (last > last_) move.claim = PieceSpan{std::max(last_ + 1, reading), last};
  first_ = std::max(first_, reading);
  last_ = std::max(last_, last);
  return move;
}

std::optional<PieceSpan> StreamWindow::held() const {
  if (first_ < 0) return std::nullopt;
  return PieceSpan{first_, last_};
}

}  // namespace qb::preview::detail
