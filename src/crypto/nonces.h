// Reservation of AES-CTR counter values (nonces).
//
// A counter value must never be used twice under one key, although several
// clients write to the same repository one after another and a client may
// crash after using counters it never recorded. Before each encryption the
// key asks its NonceManager to make sure the counters it is about to use lie
// in a range reserved in two places: the repository's "nonce" file and the
// "nonce" file in this client's security directory for the repository.
// Both hold the next unreserved counter as 16 lower-case hex digits.
// Reservations are taken in steps of NONCE_SPACE_RESERVATION blocks, so the
// files are written rarely; a crash can waste counters, never reuse them.
//
// The repository operations need its exclusive lock. A remote repository
// whose server does not know them (InvalidRPCMethod) is reported once on
// standard error and left alone from then on: the local file alone guards
// the counters.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "repository/interface.h"

namespace vorn {

// Largest counter value; reservations must end below it.
inline constexpr std::uint64_t MAX_REPRESENTABLE_NONCE = 18446744073709551615ULL;  // 2^64 - 1
// Cipher blocks reserved beyond what an encryption needs (4 GiB of
// ciphertext).
inline constexpr std::uint64_t NONCE_SPACE_RESERVATION = 268435456;  // 2^28

class NonceManager {
 public:
  // `repository` must outlive the manager and be open (its id names the
  // security directory). `manifest_nonce` is the counter after the
  // manifest object the key was opened with (0 for a new key). Nothing is
  // read or written before the first ensure_reservation().
  NonceManager(RepositoryInterface& repository, std::uint64_t manifest_nonce);

  // Returns the counter value the next encryption must start with: `nonce`
  // (the cipher's next unused counter) when `nonce_space_needed` blocks from
  // it lie in the current reservation; otherwise a new reservation is taken
  // and committed to the repository and then to the local file, and its
  // start is returned, which may be larger than `nonce` (counters used
  // meanwhile by other clients, or left over from an earlier run, are
  // skipped).
  //
  // Throws:
  //  - std::logic_error when `nonce` lies beyond the current reservation or
  //    the new reservation would reach MAX_REPRESENTABLE_NONCE (the caller
  //    lost track of its counter, or the counter space is used up);
  //  - Error "nonce space reservation with mismatched previous state" when
  //    a nonce file changed between reading and committing (another
  //    process), "Local security dir has an invalid nonce file: REASON" for
  //    a damaged local file, and the repository's own errors;
  //  - SystemError when the local file cannot be read or written.
  // After a failure the manager holds no new reservation and nothing may
  // be encrypted; a later call starts over.
  std::uint64_t ensure_reservation(std::uint64_t nonce, std::uint64_t nonce_space_needed);

  // End of the current reservation (the first counter not reserved), or
  // nothing before the first one.
  std::optional<std::uint64_t> end_of_nonce_reservation() const { return end_of_nonce_reservation_; }
  std::uint64_t manifest_nonce() const { return manifest_nonce_; }

  // The local nonce file of this manager's repository
  // (SECURITY_DIR/REPOSITORY_ID/nonce; creates the directory).
  std::string nonce_file() const;

 private:
  std::optional<std::uint64_t> get_repo_free_nonce();
  void commit_repo_nonce_reservation(std::uint64_t next_unreserved, std::optional<std::uint64_t> start_nonce);
  std::optional<std::uint64_t> get_local_free_nonce();
  void commit_local_nonce_reservation(std::uint64_t next_unreserved, std::optional<std::uint64_t> start_nonce);

  RepositoryInterface& repository_;
  std::optional<std::uint64_t> end_of_nonce_reservation_;
  std::uint64_t manifest_nonce_;
  // False once the repository turned out not to support nonce storage.
  bool repo_supports_nonces_ = true;
};

}  // namespace vorn
