/*
 * Performs the write calls of the RPC client and paces them with a byte quota refilled by period.
 * Callers must expect short writes: a request is clipped to the quota left, and only what the pipe
 * took is subtracted.
 */
#include "remote/ratelimit.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <thread>

#include "helpers/errors.h"
#include "helpers/process.h"

namespace vorn::remote {

std::size_t write_some(int fd, const char* data, std::size_t size) {
  const ssize_t n = retry_on_eintr([&] { return ::write(fd, data, size); });
  if (n < 0) {
    if (errno == EAGAIN || errno == EWOULDBLOCK) return 0;
    if (errno == EPIPE) throw ConnectionBrokenWithHint("Broken Pipe");
    throw_errno();
  }
  return static_cast<std::size_t>(n);
}

SleepingBandwidthLimiter::SleepingBandwidthLimiter(std::uint64_t limit) : period_start_(Clock::now()) {
  if (limit) {
    rate_per_period_ = static_cast<std::uint64_t>(static_cast<double>(limit) * RATELIMIT_PERIOD);
    // A limit of 5 bytes per second gives 0.5 per period, truncated to 0; without this minimum no
    // write could ever progress.
    if (*rate_per_period_ == 0) rate_per_period_ = 1;
    quota_ = *rate_per_period_;
  }
}

std::size_t SleepingBandwidthLimiter::write(int fd, const char* data, std::size_t size) {
  if (!rate_per_period_) return write_some(fd, data, size);
  const auto period = std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(RATELIMIT_PERIOD));
  const std::uint64_t rate = *rate_per_period_;
  auto now = Clock::now();
  if (now - period_start_ >= period) {
    // Idle time earns at most one extra period: at 1024000 bytes per second the rate is 102400 and
    // the quota stops at 204800.
    quota_ = std::min(quota_ + rate, 2 * rate);
    period_start_ = now;
  }
  if (quota_ == 0) {
    const auto end = period_start_ + period;
    if (end > now) interruptible_sleep(std::chrono::duration<double>(end - now).count());
    quota_ += rate;
    period_start_ = Clock::now();
  }
  const std::size_t n = write_some(fd, data, std::min<std::size_t>(size, quota_));
  quota_ -= n;
  return n;
}

}  // namespace vorn::remote
