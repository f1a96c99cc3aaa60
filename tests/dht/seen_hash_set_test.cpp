/*
 * Checks the set that remembers which info hashes were admitted recently. The caller passes the
 * time to each call, so expiry is tested with made-up instants and no waiting. An insert returns
 * true when the hash is new, expired or already evicted, and false while it is still remembered.
 * Small cases pin the edges of age and capacity, then a long random run compares the set with a
 * plain model.
 */
#include "dht/seen_hash_set.hpp"

#include <deque>
#include <map>
#include <random>
#include <set>

#include <gtest/gtest.h>

namespace qb {
namespace {

using namespace std::chrono;
using clock = SeenHashSet::clock;

// Spreads n over the first four bytes, lowest first, so different numbers give different hashes:
// h(258) starts with bytes 2 and 1.
InfoHash h(std::uint32_t n) {
  InfoHash x;
  for (int i = 0; i < 4; ++i) x.bytes[i] = static_cast<std::uint8_t>(n >> (8 * i));
  return x;
}

const clock::time_point t0{hours(1000)};

TEST(SeenHashSet, ForgetsAfterTheTimeToLiveCountedFromFirstAdmission) {
  SeenHashSet seen(100, 3600);
  EXPECT_TRUE(seen.insert(h(1), t0));
  EXPECT_FALSE(seen.insert(h(1), t0 + minutes(30)));  // offered again: still the first admission that counts
  EXPECT_FALSE(seen.insert(h(1), t0 + seconds(3599)));
  // Expiry is inclusive: at 3599 seconds the hash is still held, at exactly 3600 it is new. This
  // admission restarts the count, so the next call sees an age of one second.
  EXPECT_TRUE(seen.insert(h(1), t0 + seconds(3600)));
  EXPECT_FALSE(seen.insert(h(1), t0 + seconds(3601)));
  // An instant before the admission counts as age zero.
  EXPECT_FALSE(seen.insert(h(1), t0));
}

TEST(SeenHashSet, ContainsLooksWithoutAdmitting) {
  SeenHashSet seen(2, 3600);
  EXPECT_FALSE(seen.contains(h(1), t0));
  EXPECT_TRUE(seen.insert(h(1), t0));  // the look above admitted nothing
  EXPECT_TRUE(seen.contains(h(1), t0 + seconds(3599)));
  EXPECT_FALSE(seen.contains(h(1), t0 + seconds(3600)));
  EXPECT_TRUE(seen.insert(h(2), t0 + seconds(1)));
  EXPECT_TRUE(seen.insert(h(3), t0 + seconds(2)));  // the oldest leaves for it
  EXPECT_FALSE(seen.contains(h(1), t0 + seconds(2)));
  EXPECT_TRUE(seen.contains(h(3), t0 + seconds(2)));
}

// With a lifetime of 0 an entry is expired at age 0, so even a repeat at the same instant is
// admitted. Each admission clears the expired one before it, hence a size of 1.
TEST(SeenHashSet, ZeroTimeToLiveAdmitsEverythingAndKeepsOnlyTheLast) {
  SeenHashSet seen(100, 0);
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(seen.insert(h(7), t0));
  EXPECT_TRUE(seen.insert(h(8), t0));
  EXPECT_EQ(seen.size(), 1u);
}

TEST(SeenHashSet, CapacityEvictsTheOldestFirst) {
  SeenHashSet one(1, 3600);
  EXPECT_TRUE(one.insert(h(1), t0));
  EXPECT_TRUE(one.insert(h(2), t0));
  EXPECT_TRUE(one.insert(h(1), t0));

  SeenHashSet three(3, 3600);
  for (std::uint32_t i : {1, 2, 3, 4}) EXPECT_TRUE(three.insert(h(i), t0));  // evicts 1
  EXPECT_TRUE(three.insert(h(1), t0));                                       // new again; evicts 2
  // The set now holds 3, 4 and 1, so these two are refused, and admitting 2 afterwards pushes out
  // one more to stay at 3.
  EXPECT_FALSE(three.insert(h(3), t0));
  EXPECT_FALSE(three.insert(h(4), t0));
  EXPECT_TRUE(three.insert(h(2), t0));
  EXPECT_EQ(three.size(), 3u);
}

TEST(SeenHashSet, HugeTimeToLiveSaturatesInsteadOfOverflowing) {
  SeenHashSet seen(2, UINT64_MAX);
  EXPECT_TRUE(seen.insert(h(1), t0));
  // UINT64_MAX seconds does not fit a signed 64-bit tick count, so a wrapped lifetime could make
  // the hash look expired. After 200 years it must still be held.
  EXPECT_FALSE(seen.insert(h(1), t0 + hours(24 * 365 * 200)));
  // Only eviction makes room.
  EXPECT_TRUE(seen.insert(h(2), t0));
  // Capacity is 2, so this evicts 1, which is why 1 is new again on the next line.
  EXPECT_TRUE(seen.insert(h(3), t0));
  EXPECT_TRUE(seen.insert(h(1), t0));
}

TEST(SeenHashSet, AgreesWithASimpleModelUnderChurn) {
  // Many hashes over a small key space with a moving clock, against an obviously correct model, across growth of
  // the ring beyond its first allocation.
  SeenHashSet seen(150000, 100);
  // The model maps each remembered key to its admission time, while order queues the admissions
  // oldest first. The fixed seed makes a failing step repeatable.
  std::map<std::uint32_t, clock::time_point> model;
  std::deque<std::pair<std::uint32_t, clock::time_point>> order;
  std::mt19937 rng(42);
  auto now = t0;
  for (int step = 0; step < 600000; ++step) {
    if (step % 1000 == 0) now += milliseconds(rng() % 800);
    std::uint32_t key = rng() % 1000000;
    // The clock never goes back, so the front of the queue is the oldest and the loop can stop at
    // the first entry younger than 100 seconds.
    while (!order.empty() && now - order.front().second >= seconds(100)) {
      auto it = model.find(order.front().first);
      if (it != model.end() && it->second == order.front().second) model.erase(it);
      order.pop_front();
    }
    // A key still held keeps its old time, as in the set, where a refused insert does not renew
    // the lifetime.
    bool expected = !model.count(key);
    if (expected) {
      while (model.size() >= 150000) {
        auto it = model.find(order.front().first);
        if (it != model.end() && it->second == order.front().second) model.erase(it);
        order.pop_front();
      }
      model[key] = now;
      order.emplace_back(key, now);
    }
    // Result and size are compared at each step, so the run stops at the first difference and not
    // at some later effect of it.
    ASSERT_EQ(seen.insert(h(key), now), expected) << "step " << step;
    ASSERT_EQ(seen.size(), model.size()) << "step " << step;
  }
}

}  // namespace
}  // namespace qb
