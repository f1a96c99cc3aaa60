#include "preview/torrents/detail/piece_window.hpp"

#include <algorithm>

namespace qb::preview::detail {

std::vector<int> PieceWants::want(PieceSpan span) {
  std::vector<int> added;
  for (int p = span.first; p <= span.last; ++p)
    if (counts_[p]++ == 0) added.push_back(p);
  return added;
}

std::vector<int> PieceWants::unwant(PieceSpan span) {
  std::vector<int> dropped;
  for (int p = span.first; p <= span.last; ++p) {
    auto it = counts_.find(p);
    if (it == counts_.end()) continue;
    if (--it->second > 0) continue;
    counts_.erase(it);
    dropped.push_back(p);
  }
  return dropped;
}

int PieceWants::count(int piece) const {
  auto it = counts_.find(piece);
  return it == counts_.end() ? 0 : it->second;
}

StreamWindow::StreamWindow(std::int64_t piece_length, std::int64_t end, std::int64_t window)
    : piece_length_(piece_length), end_(end), window_(std::max<std::int64_t>(window, 1)) {}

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
