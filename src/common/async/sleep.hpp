#pragma once

#include <chrono>
#include <stop_token>

#include <boost/asio/awaitable.hpp>

namespace qb::async {

// Waits until `deadline` (true) unless `stop` is requested first (false, at once).
boost::asio::awaitable<bool> sleep_until(std::chrono::steady_clock::time_point deadline, std::stop_token stop);
boost::asio::awaitable<bool> sleep_for(std::chrono::steady_clock::duration duration, std::stop_token stop);

}  // namespace qb::async
