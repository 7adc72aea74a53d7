// Upload rate limiting of the RPC client: writes to the remote shell are
// capped at a number of bytes per second, measured in periods of 0.1 s.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>

namespace vorn::remote {

inline constexpr double RATELIMIT_PERIOD = 0.1;

class SleepingBandwidthLimiter {
 public:
  // `limit` in bytes per second; 0 means unlimited.
  explicit SleepingBandwidthLimiter(std::uint64_t limit = 0);

  // Writes at most what the current quota allows (with one write call) and
  // returns the number of bytes written, possibly fewer than given. When
  // the quota is used up it sleeps until the current period ends. A broken
  // pipe raises ConnectionBrokenWithHint("Broken Pipe"); EAGAIN returns 0;
  // other failures throw SystemError.
  std::size_t write(int fd, const char* data, std::size_t size);

  bool limited() const { return rate_per_period_.has_value(); }

 private:
  using Clock = std::chrono::steady_clock;
  std::optional<std::uint64_t> rate_per_period_;
  Clock::time_point period_start_;
  std::uint64_t quota_ = 0;
};

// One write call; the error handling of SleepingBandwidthLimiter::write.
std::size_t write_some(int fd, const char* data, std::size_t size);

}  // namespace vorn::remote
