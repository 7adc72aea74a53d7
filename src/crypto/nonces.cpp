/*
 * Reserves ranges of AES-CTR counters and keeps the end of the reserved range in memory, in the
 * repository and in a local file. ensure_reservation() drives everything: while the range in
 * memory still has room it touches neither store. Otherwise it reads both stores, starts the new
 * range at the highest counter known, and commits the new end to the repository, then the local
 * file, then memory. The values read are handed back at commit time as the expected previous
 * state, so the reads must come before the commits.
 */
#include "crypto/nonces.h"

#include <fcntl.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <stdexcept>

#include "helpers/errors.h"
#include "helpers/fs.h"
#include "helpers/process.h"
#include "logger.h"
#include "platform/durable.h"

namespace vorn {

namespace {

LoggerHandle& logger() {
  static LoggerHandle l = create_logger("vorn.crypto.nonces");
  return l;
}

// A valid file holds 16 hex digits and perhaps a line end; anything much
// longer is damaged and need not be read whole.
constexpr std::size_t MAX_NONCE_FILE_READ = 4096;

std::string strip_blanks(const std::string& s) {
  std::size_t b = 0, e = s.size();
  while (b < e && std::isspace(static_cast<unsigned char>(s[b]))) ++b;
  while (e > b && std::isspace(static_cast<unsigned char>(s[e - 1]))) --e;
  return s.substr(b, e - b);
}

// Being noreturn, it lets parse_local() leave `d` unset in its error branch.
[[noreturn]] void invalid_local(const std::string& reason) {
  throw Error("Local security dir has an invalid nonce file: " + reason);
}

// The counter in a local nonce file's content (8 bytes of hex, white space
// around ignored).
std::uint64_t parse_local(const std::string& content) {
  const std::string text = strip_blanks(content);
  // An empty file fails here with 0 characters, whereas a missing file never gets this far and
  // counts as no reservation.
  if (text.size() != 16) invalid_local("expected 16 hex digits, got " + std::to_string(text.size()) + " characters");
  std::uint64_t value = 0;
  for (char c : text) {
    int d;
    if (c >= '0' && c <= '9')
      d = c - '0';
    else if (c >= 'a' && c <= 'f')
      d = c - 'a' + 10;
    else if (c >= 'A' && c <= 'F')
      d = c - 'A' + 10;
    else
      invalid_local("non-hexadecimal digit found");
    // Each digit shifts the earlier ones up four bits, so a text ending in "1f" after zeros gives
    // 1 * 16 + 15 = 31. Sixteen digits fill the 64 bits exactly, so nothing is shifted out.
    value = value << 4 | static_cast<std::uint64_t>(d);
  }
  return value;
}

std::string format_nonce(std::uint64_t value) {
  // Sixteen digits and the terminating NUL; 255 becomes "00000000000000ff".
  char buf[17];
  std::snprintf(buf, sizeof buf, "%016llx", static_cast<unsigned long long>(value));
  return std::string(buf, 16);
}

// The file's content, or nothing when it does not exist. SystemError for
// other failures.
std::optional<std::string> read_small_file(const std::string& path) {
  const int fd = retry_on_eintr([&] { return ::open(path.c_str(), O_RDONLY | O_CLOEXEC); });
  if (fd < 0) {
    if (errno == ENOENT) return std::nullopt;
    throw_errno(path);
  }
  std::string content;
  char buf[512];
  for (;;) {
    const ssize_t n = retry_on_eintr([&] { return ::read(fd, buf, sizeof buf); });
    if (n < 0) {
      // close() may overwrite errno, so it is saved first.
      const int err = errno;
      ::close(fd);
      throw_errno(err, path);
    }
    if (n == 0) break;
    content.append(buf, static_cast<std::size_t>(n));
    // Leaves the loop once the limit is passed, so at most 4096 + 512 bytes are ever held.
    if (content.size() > MAX_NONCE_FILE_READ) break;
  }
  ::close(fd);
  if (content.size() > MAX_NONCE_FILE_READ) invalid_local("file is too large");
  return content;
}

}  // namespace

NonceManager::NonceManager(RepositoryInterface& repository, std::uint64_t manifest_nonce)
    : repository_(repository), manifest_nonce_(manifest_nonce) {}

std::string NonceManager::nonce_file() const { return get_security_dir(repository_.id_str()) + "/nonce"; }

std::optional<std::uint64_t> NonceManager::get_repo_free_nonce() {
  if (!repo_supports_nonces_) return std::nullopt;
  try {
    return repository_.get_free_nonce();
  } catch (const InvalidRPCMethod&) {
    // A server from before nonce storage existed. The local file still
    // guards this client's counters; the user should know that other
    // clients' are not covered.
    std::fputs("Please upgrade to vorn version 1.1+ on the server for safer AES-CTR nonce handling.\n", stderr);
    std::fflush(stderr);
    // Ends both the message and further repository calls; the empty result then simply drops out
    // of the maximum in ensure_reservation().
    repo_supports_nonces_ = false;
    return std::nullopt;
  }
}

void NonceManager::commit_repo_nonce_reservation(std::uint64_t next_unreserved,
                                                 std::optional<std::uint64_t> start_nonce) {
  // The flag may have been cleared by get_repo_free_nonce() earlier in the same reservation.
  if (!repo_supports_nonces_) return;
  repository_.commit_nonce_reservation(next_unreserved, start_nonce);
}

std::optional<std::uint64_t> NonceManager::get_local_free_nonce() {
  auto content = read_small_file(nonce_file());
  if (!content) return std::nullopt;
  return parse_local(*content);
}

void NonceManager::commit_local_nonce_reservation(std::uint64_t next_unreserved,
                                                  std::optional<std::uint64_t> start_nonce) {
  // Reads the file again and compares optionals, so a file that has appeared since a read that
  // found none is a mismatch too.
  if (get_local_free_nonce() != start_nonce) throw Error("nonce space reservation with mismatched previous state");
  platform::SaveFile f(nonce_file());
  f.write(format_nonce(next_unreserved));
  f.commit();
}

std::uint64_t NonceManager::ensure_reservation(std::uint64_t nonce, std::uint64_t nonce_space_needed) {
  if (end_of_nonce_reservation_) {
    const std::uint64_t end = *end_of_nonce_reservation_;
    // Must precede the subtraction below, which would wrap around for a nonce past the end.
    if (nonce > end) throw std::logic_error("nonce " + std::to_string(nonce) + " lies beyond the reservation end " +
                                            std::to_string(end));
    // Comparing with the room left avoids overflow in nonce + needed. With end 100 and nonce 90,
    // 10 blocks still fit, while 11 need a new reservation.
    if (nonce_space_needed <= end - nonce) return nonce;
  }

  const std::optional<std::uint64_t> repo_free = get_repo_free_nonce();
  const std::optional<std::uint64_t> local_free = get_local_free_nonce();

  // Takes the maximum, skipping absent values: manifest 10, repository 500 and no local file give
  // 500. Including the current end keeps a new range from overlapping the one already held.
  std::uint64_t free_nonce = manifest_nonce_;
  for (const auto& candidate : {repo_free, local_free, end_of_nonce_reservation_})
    if (candidate && *candidate > free_nonce) free_nonce = *candidate;

  // free + needed + NONCE_SPACE_RESERVATION < MAX_REPRESENTABLE_NONCE,
  // checked without overflowing.
  if (nonce_space_needed >= MAX_REPRESENTABLE_NONCE - NONCE_SPACE_RESERVATION ||
      free_nonce >= MAX_REPRESENTABLE_NONCE - NONCE_SPACE_RESERVATION - nonce_space_needed)
    throw std::logic_error("nonce space exhausted: a reservation from " + std::to_string(free_nonce) + " for " +
                           std::to_string(nonce_space_needed) + " blocks would pass the largest counter value");
  const std::uint64_t reservation_end = free_nonce + nonce_space_needed + NONCE_SPACE_RESERVATION;

  commit_repo_nonce_reservation(reservation_end, repo_free);
  commit_local_nonce_reservation(reservation_end, local_free);
  // Reached only when both commits succeeded; an exception from either leaves the old end in
  // place.
  end_of_nonce_reservation_ = reservation_end;
  logger().debug("reserved nonces %s to %s", std::to_string(free_nonce), std::to_string(reservation_end));
  return free_nonce;
}

}  // namespace vorn
