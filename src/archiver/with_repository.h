// Opening what a command needs, for exactly the duration of its handler.
//
// with_repository() wraps a handler: it opens the repository (local, or
// remote for an ssh location) with the requested lock, loads the key and
// the manifest with the compatibility check of the command's operation,
// runs the security check, opens the cache and, with with_archive(), the
// archive; the handler gets them in a CommandContext. Everything is released
// in reverse order of opening on every outcome, signals and errors
// included (ScopeStack); the repository is left with the very error the
// handler ended with, so that it can tell a full disk from other failures.
//
// The openers of each resource are provided by the modules that implement
// them (ResourceOpeners); a command that declares a resource whose module is
// not part of the program fails with a clear error instead of running
// without it.
#pragma once

#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "archiver/archiver.h"
#include "helpers/parseformat/location.h"

namespace vorn {

class RepositoryInterface;
class Manifest;
class KeyBase;
class CacheHandle;
class ArchiveHandle;

// Operations whose manifest feature flags are checked when it is loaded.
enum class Operation { READ, WRITE, CHECK, DELETE };

// Releases resources in reverse order of acquisition. release_all() runs
// every release action even when some fail; the first failure is rethrown
// afterwards unless the scope is already unwinding from another failure
// (then it is logged and dropped, so the original failure is reported).
class ScopeStack {
 public:
  ScopeStack() = default;
  ScopeStack(const ScopeStack&) = delete;
  ScopeStack& operator=(const ScopeStack&) = delete;
  ~ScopeStack();

  // A release action told only whether the scope failed.
  void push(std::string what, std::function<void(bool failed)> release);
  // A release action handed the failure that ends the scope (null on
  // success), for resources whose clean-up depends on what went wrong: the
  // repository frees the space of a partial transaction after a full disk.
  void push_error_aware(std::string what, std::function<void(std::exception_ptr error)> release);
  // `error`: the failure the scope ends with, null when it ends normally
  // (the release actions may roll back instead of committing).
  void release_all(std::exception_ptr error);
  // The same for a failure that is not at hand as an exception: the
  // error-aware actions get a generic one.
  void release_all(bool failed);
  std::size_t size() const { return actions_.size(); }

 private:
  std::vector<std::pair<std::string, std::function<void(std::exception_ptr)>>> actions_;
};

// What the wrappers hand to a handler.
struct CommandContext {
  std::shared_ptr<RepositoryInterface> repository;
  std::shared_ptr<Manifest> manifest;
  std::shared_ptr<KeyBase> key;
  std::shared_ptr<CacheHandle> cache;
  std::shared_ptr<ArchiveHandle> archive;
};

using ContextHandler = std::function<void(Archiver&, Args&, CommandContext&)>;

// A boolean, or the names of arguments of which any being set means true.
using FlagOrArgs = std::variant<bool, std::vector<std::string>>;

struct RepositoryOptions {
  FlagOrArgs fake = false;      // call the handler without any repository
  bool invert_fake = false;
  bool create = false;          // the repository is created (init)
  bool lock = true;
  FlagOrArgs exclusive = false;
  bool manifest = true;
  bool cache = false;
  bool secure = true;
  std::optional<std::vector<Operation>> compatibility;
  bool archive = false;         // also open the archive named by the location
};

// Throws std::logic_error for a declaration that loads a manifest without
// naming its compatibility operations, or names them where nothing is
// loaded (both are programming errors, found when the command registers).
void validate_repository_options(const RepositoryOptions& options);

// How each resource is opened. Each opener pushes its own release action
// onto the scope. The defaults open a local repository and load manifest
// and key; tests replace them.
struct ResourceOpeners {
  std::function<std::shared_ptr<RepositoryInterface>(Args&, const RepositoryOptions&, bool lock, bool exclusive,
                                                  long long lock_wait, ScopeStack&)>
      repository;
  std::function<void(Args&, const RepositoryOptions&, CommandContext&, long long lock_wait, ScopeStack&)> manifest;
  std::function<void(Args&, CommandContext&, long long lock_wait, ScopeStack&)> cache;
  std::function<void(Args&, CommandContext&, ScopeStack&)> archive;
};
ResourceOpeners& resource_openers();

// The repository location of a command: its "location" argument, else the
// one VORN_REPO names (InvalidLocation when neither exists).
Location command_location(const Args& args);

// Evaluates a FlagOrArgs against the record.
bool evaluate_flag(const FlagOrArgs& flag, const Args& args);

// Wraps `handler` as described above.
Handler with_repository(RepositoryOptions options, ContextHandler handler);

}  // namespace vorn
