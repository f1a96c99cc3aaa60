#include "preview/torrents/detail/piece_window.hpp"

#include <map>
#include <string>

#include <gtest/gtest.h>

namespace qb::preview::detail {
namespace {

// Streams over one torrent of 10-byte pieces: what the engine is told as they open, read and end.
struct Torrent {
  PieceWants wants;
  std::map<std::string, StreamWindow> streams;
  std::string told;  // "+p" raised, "-p" lowered, "^p" raised again once downloaded, in order

  void apply(const StreamWindow::Move& move) {
    if (move.release) note('-', wants.unwant(*move.release));
    if (move.claim) note('+', wants.want(*move.claim));
  }
  void note(char sign, const std::vector<int>& pieces) {
    for (int p : pieces) {
      told += sign;
      told += std::to_string(p);
    }
  }
  // A stream over [first, end) keeping `window` bytes ahead.
  void open(const std::string& name, std::int64_t first, std::int64_t end, std::int64_t window) {
    auto [it, added] = streams.emplace(name, StreamWindow(10, end, window));
    apply(it->second.move_to(first));
  }
  void read_at(const std::string& name, std::int64_t position) { apply(streams.at(name).move_to(position)); }
  void drop(const std::string& name) {
    auto it = streams.find(name);
    if (auto held = it->second.held()) apply({held, std::nullopt});
    streams.erase(it);
  }
  void finish(int piece) {
    if (wants.downloaded(piece)) note('^', {piece});
  }
};

TEST(PieceWindow, StreamsWantAndLetGoOfTheirPieces) {
  struct Step {
    enum { open, read, drop, finish } kind;
    std::string stream;
    std::int64_t a = 0, b = 0, c = 0;  // open: first, end, window; read: position; finish: piece
    std::string told;                  // what the engine hears at this step
  };
  struct Case {
    std::string name;
    std::vector<Step> steps;
    std::string wanted_after;    // pieces still wanted at the end, with their counts
    bool missing_after = false;  // some wanted piece is not downloaded
  };
  const std::vector<Case> cases{
      {"a window of three pieces moves with the reads",
       {{Step::open, "a", 0, 100, 30, "+0+1+2"},
        {Step::read, "a", 5, 0, 0, "+3"},  // the window's end reaches into piece 3
        {Step::read, "a", 10, 0, 0, "-0"},
        {Step::read, "a", 35, 0, 0, "-1-2+4+5+6"},
        {Step::drop, "a", 0, 0, 0, "-3-4-5-6"}},
       ""},
      {"a range ending mid-piece holds no piece past its last byte",
       {{Step::open, "a", 0, 25, 1000, "+0+1+2"},
        {Step::read, "a", 24, 0, 0, "-0-1"},
        {Step::drop, "a", 0, 0, 0, "-2"}},
       ""},
      {"a window of one byte holds only the piece being read",
       {{Step::open, "a", 12, 100, 1, "+1"}, {Step::read, "a", 19, 0, 0, ""}, {Step::read, "a", 20, 0, 0, "-1+2"}},
       "2:1",
       true},
      {"overlapping streams: a piece goes when its last stream lets go",
       {{Step::open, "a", 0, 100, 30, "+0+1+2"},
        {Step::open, "b", 15, 100, 30, "+3+4"},  // pieces 1 and 2 are shared
        {Step::read, "a", 20, 0, 0, "-0"},       // b still holds piece 1; a's window moves into b's pieces
        {Step::read, "b", 30, 0, 0, "-1+5"},     // a still holds piece 2
        {Step::drop, "a", 0, 0, 0, "-2"},
        {Step::drop, "b", 0, 0, 0, "-3-4-5"}},
       ""},
      {"a stream dropped mid-window leaves the other's pieces wanted",
       {{Step::open, "a", 0, 100, 50, "+0+1+2+3+4"},
        {Step::open, "b", 20, 100, 20, ""},
        {Step::read, "a", 12, 0, 0, "-0+5+6"},
        {Step::drop, "a", 0, 0, 0, "-1-4-5-6"}},
       "2:1 3:1",
       true},
      {"two streams over the same bytes count each piece twice",
       {{Step::open, "a", 40, 60, 100, "+4+5"}, {Step::open, "b", 40, 60, 100, ""}, {Step::drop, "b", 0, 0, 0, ""}},
       "4:1 5:1",
       true},
      // Many small files in one piece: each stream reads its piece and ends, the next starts at once.
      {"a downloaded piece is never lowered, so the next stream's piece is asked for",
       {{Step::open, "a", 0, 3, 3, "+0"},
        {Step::finish, "", 0, 0, 0, ""},
        {Step::drop, "a", 0, 0, 0, ""},
        {Step::open, "b", 10, 13, 3, "+1"},
        {Step::drop, "b", 0, 0, 0, "-1"},
        {Step::open, "c", 3, 6, 3, ""}},  // piece 0 is there: nothing to raise
       "0:1"},
      {"a piece downloaded after its last stream let go is raised again",
       {{Step::open, "a", 0, 100, 30, "+0+1+2"},
        {Step::finish, "", 0, 0, 0, ""},
        {Step::drop, "a", 0, 0, 0, "-1-2"},
        {Step::finish, "", 1, 0, 0, "^1"},
        {Step::finish, "", 1, 0, 0, ""},  // told once
        {Step::open, "b", 10, 40, 30, "+2+3"}},
       "1:1 2:1 3:1",
       true},
      {"a stream handed a piece another let go of asks for it again",
       {{Step::open, "a", 20, 30, 10, "+2"},
        {Step::drop, "a", 0, 0, 0, "-2"},
        {Step::open, "b", 25, 30, 5, "+2"},
        {Step::finish, "", 2, 0, 0, ""}},
       "2:1"},
  };
  for (const auto& c : cases) {
    Torrent t;
    for (const auto& step : c.steps) {
      t.told.clear();
      switch (step.kind) {
        case Step::open:
          t.open(step.stream, step.a, step.b, step.c);
          break;
        case Step::read:
          t.read_at(step.stream, step.a);
          break;
        case Step::drop:
          t.drop(step.stream);
          break;
        case Step::finish:
          t.finish(static_cast<int>(step.a));
          break;
      }
      EXPECT_EQ(t.told, step.told) << c.name << ", stream " << step.stream;
    }
    std::string wanted;
    for (int p = 0; p < 10; ++p) {
      int n = t.wants.count(p);
      if (n == 0) continue;
      if (!wanted.empty()) wanted += ' ';
      wanted += std::to_string(p);
      wanted += ':';
      wanted += std::to_string(n);
    }
    EXPECT_EQ(wanted, c.wanted_after) << c.name;
    EXPECT_EQ(t.wants.empty(), c.wanted_after.empty()) << c.name;
    EXPECT_EQ(t.wants.missing(), c.missing_after) << c.name;
  }
}

TEST(PieceWindow, LettingGoOfUnclaimedPiecesChangesNothing) {
  PieceWants wants;
  EXPECT_EQ(wants.unwant({0, 3}), std::vector<int>{});
  EXPECT_EQ(wants.want({2, 3}), (std::vector<int>{2, 3}));
  EXPECT_EQ(wants.unwant({0, 2}), std::vector<int>{2});
  EXPECT_EQ(wants.count(3), 1);
  EXPECT_EQ(wants.count(2), 0);
}

}  // namespace
}  // namespace qb::preview::detail
