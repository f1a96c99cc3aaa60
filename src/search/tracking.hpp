#pragma once

#include <cstdint>
#include <optional>
#include <stop_token>
#include <string>

#include "common/result.hpp"

namespace qb {

class Connection;

// The tracking identity (absent when the database has no tracking table) and revision (0 then).
struct TrackingState {
  std::optional<std::string> identity;
  std::int64_t revision = 0;
};

// Creates the change-tracking tables, index and triggers on `torrents` when missing and the state row with
// a fresh random identity, in one "BEGIN IMMEDIATE" transaction. Called outside any transaction. Takes no write
// lock when everything already exists; when it must, it waits for other writers however long they write, unless
// a stop is requested.
Status ensure_change_tracking(Connection& connection, std::stop_token stop = {});

// Reads the tracking state inside whatever transaction the caller holds.
Result<TrackingState> read_tracking_state(Connection& connection);

}  // namespace qb
