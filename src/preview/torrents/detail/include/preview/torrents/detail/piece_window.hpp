#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <vector>

namespace qb::preview::detail {

// An inclusive range of piece indexes.
struct PieceSpan {
  int first = 0;
  int last = 0;
  bool operator==(const PieceSpan&) const = default;
};

// How many streams want each piece of a torrent, and which pieces are downloaded. The engine hears only of the
// changes that matter: a piece is raised when its first stream claims it, and lowered when its last stream lets go of
// it, unless it is downloaded. A downloaded piece is never lowered: the engine counts a piece lowered after its hash
// passed but before it was written as both wanted-and-had and unwanted, takes itself for finished until the write
// ends, and a piece raised meanwhile is never asked for.
class PieceWants {
 public:
  // Claims every piece of `span`; answers the pieces to raise (no stream wanted them and they are not downloaded),
  // in order.
  std::vector<int> want(PieceSpan span);
  // Lets go of every piece of `span`; answers the pieces to lower (no stream wants them any more and they are not
  // downloaded), in order. Pieces not claimed are ignored.
  std::vector<int> unwant(PieceSpan span);
  // Records that `piece` is downloaded. True when it must be raised again: no stream wants it, so it was lowered
  // while its last blocks were on their way.
  bool downloaded(int piece);
  bool is_downloaded(int piece) const;
  // The number of streams that want `piece`.
  int count(int piece) const;
  bool empty() const { return counts_.empty(); }
  // Whether some wanted piece is not downloaded yet.
  bool missing() const { return missing_ > 0; }

 private:
  std::map<int, int> counts_;
  std::vector<bool> downloaded_;
  int missing_ = 0;
};

// The pieces one stream holds: from the piece being read to the piece holding the last byte of its look-ahead
// window, never past the end of its range. As the read position moves on, the pieces behind it are let go and the
// pieces coming into the window are claimed.
class StreamWindow {
 public:
  // A range of the torrent's bytes ending at `end` (exclusive), keeping `window` bytes (at least one) ahead.
  StreamWindow(std::int64_t piece_length, std::int64_t end, std::int64_t window);

  struct Move {
    std::optional<PieceSpan> release;  // pieces to let go of
    std::optional<PieceSpan> claim;    // pieces to claim
  };
  // The change of the held pieces for a read at `position` (positions only grow).
  Move move_to(std::int64_t position);
  // The pieces held now, to be let go of when the stream ends.
  std::optional<PieceSpan> held() const;

 private:
  std::int64_t piece_length_;
  std::int64_t end_;
  std::int64_t window_;
  int first_ = -1;
  int last_ = -1;
};

}  // namespace qb::preview::detail
