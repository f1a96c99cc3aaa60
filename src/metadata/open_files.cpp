/*
 * Fits the number of concurrent resolvers to the process's limit on open descriptors.
 * plan_open_files is pure arithmetic on the configuration and the two limits;
 * apply_open_file_limit reads the real limits, raises the soft one where the plan asks for it and
 * plans again if that fails. Sums and products saturate, so huge configured values count as "more
 * than any limit" instead of wrapping to small ones.
 */
#include "metadata/open_files.hpp"

#include <sys/resource.h>

#include <algorithm>
#include <cerrno>
#include <limits>

#include "common/error.hpp"
#include "common/log.hpp"

namespace qb {

namespace {

std::uint64_t saturating_mul(std::uint64_t a, std::uint64_t b) {
  if (a != 0 && b > std::numeric_limits<std::uint64_t>::max() / a) return std::numeric_limits<std::uint64_t>::max();
  return a * b;
}

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  return b > std::numeric_limits<std::uint64_t>::max() - a ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

// RLIM_INFINITY becomes the largest value, so the plan can compare limits as plain numbers.
std::uint64_t limit_value(rlim_t v) {
  return v == RLIM_INFINITY ? std::numeric_limits<std::uint64_t>::max() : static_cast<std::uint64_t>(v);
}

}  // namespace

// With concurrency 100, 8 sockets per resolver and database_concurrency 4, the reserve is 1024 +
// 32 = 1056 and needed is 1856. A hard limit of 4096 lets the soft limit rise to 1856 and all 100
// run. With both limits at 1024, the reserve shrinks to 512 and the other 512 descriptors run 64
// resolvers.
OpenFilePlan plan_open_files(const MetadataConfig& config, std::uint64_t soft, std::uint64_t hard) {
  std::uint64_t per_resolver =
      std::max<std::uint64_t>(1, std::min(config.peer_attempt_concurrency, config.peer_attempts));
  std::uint64_t reserve = saturating_add(open_files_reserve, saturating_mul(config.database_concurrency, 8));
  OpenFilePlan plan;
  plan.needed = saturating_add(saturating_mul(config.concurrency, per_resolver), reserve);
  // Never below the current soft limit, and never raised past the hard one.
  plan.soft_limit = std::max(soft, std::min(plan.needed, hard));
  plan.concurrency = config.concurrency;
  if (plan.soft_limit < plan.needed) {
    // A small limit cannot hold the whole reserve: half of it stays for everything else, half runs resolvers.
    reserve = std::min(reserve, plan.soft_limit / 2);
    std::uint64_t room = plan.soft_limit > reserve ? plan.soft_limit - reserve : 0;
    // At least one resolver runs, even when the room is smaller than its sockets need.
    plan.concurrency = std::max<std::uint64_t>(1, std::min(config.concurrency, room / per_resolver));
  }
  return plan;
}

std::uint64_t apply_open_file_limit(const MetadataConfig& config) {
  rlimit current{};
  if (getrlimit(RLIMIT_NOFILE, &current) != 0) {
    QB_WARN(log::metadata, "could not read the open file limit", {"error", Error::os(errno).message()});
    return config.concurrency;
  }
  std::uint64_t soft = limit_value(current.rlim_cur);
  OpenFilePlan plan = plan_open_files(config, soft, limit_value(current.rlim_max));
  if (plan.soft_limit > soft) {
    rlimit raised = current;
    // At the hard limit its own value is used, so RLIM_INFINITY is passed back as it came.
    raised.rlim_cur =
        plan.soft_limit >= limit_value(current.rlim_max) ? current.rlim_max : static_cast<rlim_t>(plan.soft_limit);
    if (setrlimit(RLIMIT_NOFILE, &raised) == 0) {
      QB_INFO(log::metadata, "raised the open file limit for metadata fetching", {"from", soft},
              {"to", plan.soft_limit}, {"needed", plan.needed});
    } else {
      QB_WARN(log::metadata, "could not raise the open file limit", {"error", Error::os(errno).message()});
      // The old soft limit stays in force, so it is given as both limits and the concurrency is
      // cut to fit it.
      plan = plan_open_files(config, soft, soft);
    }
  }
  if (plan.concurrency < config.concurrency)
    QB_WARN(log::metadata, "metadata concurrency bounded by the open file limit", {"limit", plan.soft_limit},
            {"needed", plan.needed}, {"concurrency", plan.concurrency});
  return plan.concurrency;
}

}  // namespace qb
