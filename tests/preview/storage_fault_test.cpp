#include "preview/torrents/detail/storage_fault.hpp"

#include <gtest/gtest.h>

namespace qb::preview::detail {
namespace {

using namespace std::chrono_literals;

// One torrent's failures and the tries that new streams and status reads make, in order.
TEST(StorageFault, AFullDiskIsTriedAgainOnceDueAndWithRoom) {
  const auto t0 = StorageFault::Clock::time_point(1000h);
  enum Op { record_space, record_other, try_no_room, try_room };
  struct Step {
    Op op;
    StorageFault::Clock::duration at;
    bool answer;              // what the call answered
    const char* error_after;  // the failure that stands afterwards, or nullptr
  };
  const char* full = "No space left on device";
  const char* limit = "File too large";
  const Step steps[] = {
      {try_room, 0s, false, nullptr},     // nothing to try
      {record_space, 0s, true, full},     // the disk is full
      {record_other, 1s, false, full},    // the first failure stands
      {try_room, 2999ms, false, full},    // too soon after the failure
      {try_no_room, 3s, false, full},     // due, but the disk is still full
      {try_no_room, 10s, false, full},    // still full
      {try_room, 10s, true, nullptr},     // room again: cleared for a try
      {try_room, 20s, false, nullptr},    // nothing left to try
      {record_space, 21s, true, full},    // the try failed: the next one is spaced from this failure
      {try_room, 23s, false, full},       // too soon
      {try_room, 24s, true, nullptr},     // tried again
      {record_other, 30s, true, limit},   // a file-size limit
      {try_room, 60s, false, limit},      // room is no sign that other failures ended
      {record_space, 61s, false, limit},  // the first failure stands
  };
  StorageFault fault;
  for (const Step& step : steps) {
    const auto now = t0 + step.at;
    bool answer = false;
    switch (step.op) {
      case record_space:
        answer = fault.record(full, true, now);
        break;
      case record_other:
        answer = fault.record(limit, false, now);
        break;
      case try_no_room:
        answer = fault.try_again(now, false);
        break;
      case try_room:
        answer = fault.try_again(now, true);
        break;
    }
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(step.at).count();
    EXPECT_EQ(answer, step.answer) << "step at " << ms << " ms";
    if (step.error_after)
      EXPECT_EQ(fault.error(), std::optional<std::string>(step.error_after)) << "step at " << ms << " ms";
    else
      EXPECT_FALSE(fault.error()) << "step at " << ms << " ms";
  }
}

}  // namespace
}  // namespace qb::preview::detail
