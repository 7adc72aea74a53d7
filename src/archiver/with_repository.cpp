/*
 * Wraps a command handler so that it runs with its repository, manifest, key, cache and archive
 * opened as its options demand. The openers run in that order, because each later resource builds
 * on the earlier ones, and they fill a shared CommandContext. An opener can push a release action
 * on a ScopeStack, which runs the actions in reverse order once the handler returns or anything
 * throws. The openers sit in a replaceable table that is consulted when the command runs.
 */
#include "archiver/with_repository.h"

#include <exception>
#include <stdexcept>

#include "cache/security_manager.h"
#include "compress.h"
#include "crypto/key.h"
#include "helpers/errors.h"
#include "helpers/manifest.h"
#include "logger.h"
#include "remote/remote_repository.h"
#include "repository/repository.h"

namespace vorn {

namespace {
const LoggerHandle& logger() {
  static const LoggerHandle l = create_logger("vorn.archiver");
  return l;
}
}  // namespace

// with_repository empties the stack on both of its ways out, so there this finds nothing left to
// do. A stack dropped without release_all is treated as failed.
ScopeStack::~ScopeStack() {
  try {
    release_all(true);
  } catch (...) {
    // A destructor must not throw; release_all(true) only throws when no
    // failure is in flight, which is not the case when the stack unwinds.
  }
}

// Adapts an action that needs to know just whether the command failed; push_error_aware is for one
// that needs the exception itself.
void ScopeStack::push(std::string what, std::function<void(bool)> release) {
  actions_.emplace_back(std::move(what),
                        [release = std::move(release)](std::exception_ptr error) { release(error != nullptr); });
}

void ScopeStack::push_error_aware(std::string what, std::function<void(std::exception_ptr)> release) {
  actions_.emplace_back(std::move(what), std::move(release));
}

void ScopeStack::release_all(bool failed) {
  // With a bare flag the cause is unknown, so error-aware actions receive this general exception
  // in its place.
  release_all(failed ? std::make_exception_ptr(std::runtime_error("command failed")) : nullptr);
}

// Runs the actions last pushed first, and all of them even if one throws. When the command
// succeeded, the first release error is rethrown at the end; when it had already failed, release
// errors are dropped so that they do not hide the cause. For example, if a cache action throws
// after a successful command, the repository pushed before it is still released, and then the
// cache's error goes to the caller.
void ScopeStack::release_all(std::exception_ptr error) {
  const bool failed = error != nullptr;
  std::exception_ptr first;
  while (!actions_.empty()) {
    // The action is taken off the stack before it runs, so one that throws is not run a second
    // time.
    auto [what, release] = std::move(actions_.back());
    actions_.pop_back();
    try {
      release(error);
    } catch (const std::exception& e) {
      if (!first && !failed) first = std::current_exception();
      if (logging_is_set_up()) logger().debug("error while releasing %s: %s", what, std::string(e.what()));
    } catch (...) {
      if (!first && !failed) first = std::current_exception();
    }
  }
  if (first) std::rethrow_exception(first);
}

// Called when the command is wrapped, not when it runs, so a contradictory declaration shows up at
// once. Asking for the cache implies the manifest: cache alone without compatibility is refused,
// while create with manifest passes because compatibility must then be absent.
void validate_repository_options(const RepositoryOptions& options) {
  const bool loads_manifest = options.manifest || options.cache;
  if (loads_manifest && !options.create && !options.compatibility)
    throw std::logic_error("with_repository: a manifest is loaded but no compatibility operations are named");
  if (options.compatibility && (!loads_manifest || options.create))
    throw std::logic_error("with_repository: compatibility named where no manifest is loaded");
  if (options.archive && !loads_manifest)
    throw std::logic_error("with_repository: an archive needs the manifest");
}

Location command_location(const Args& args) {
  if (const auto loc = args.get_opt<Location>("location")) return *loc;
  return Location("");
}

namespace {

std::shared_ptr<RepositoryInterface> open_repository(Args& args, const RepositoryOptions& options, bool lock,
                                                     bool exclusive, long long lock_wait, ScopeStack& scope) {
  const Location location = command_location(args);
  if (location.is_remote()) {
    // Connecting negotiates and opens (creating when asked) at once.
    auto remote = std::make_shared<RemoteRepository>(
        location, options.create, exclusive, static_cast<double>(lock_wait), lock, args.flag("append_only"),
        args.flag("make_parent_dirs"), remote_options_from_args(args));
    scope.push_error_aware("repository", [remote](std::exception_ptr error) { remote->leave(error); });
    return remote;
  }
  auto repo = std::make_shared<Repository>(
      location.path(), options.create, exclusive, static_cast<double>(lock_wait), lock, args.flag("append_only"),
      args.get_opt<std::int64_t>("storage_quota"), /*check_segment_magic=*/true, args.flag("make_parent_dirs"));
  // The release is registered after enter, so leave is not called for a repository whose enter
  // threw. The lambda's shared pointer keeps the repository alive until it has run.
  repo->enter();
  // The repository is told which error ends the command: after a full
  // disk it deletes the partial transaction's segments to give the space
  // back.
  scope.push_error_aware("repository", [repo](std::exception_ptr error) { repo->leave(error); });
  return repo;
}

Manifest::Operation manifest_operation(Operation op) {
  switch (op) {
    case Operation::READ:
      return Manifest::Operation::READ;
    case Operation::WRITE:
      return Manifest::Operation::WRITE;
    case Operation::CHECK:
      return Manifest::Operation::CHECK;
    case Operation::DELETE:
      return Manifest::Operation::DELETE;
  }
  throw std::logic_error("unknown manifest operation");
}

// Loads key and manifest together (the key is recognized from the stored
// manifest object) and checks the feature flags of the command's
// operations. With `secure` the repository is then checked against the
// client's security record (a replaced, moved or rolled-back repository is
// refused before any of its data is used).
void open_manifest(Args& args, const RepositoryOptions& options, CommandContext& ctx, long long lock_wait,
                   ScopeStack&) {
  // Stays empty when a repository is being created, as the options then name no compatibility
  // operations.
  std::vector<Manifest::Operation> operations;
  if (options.compatibility)
    for (Operation op : *options.compatibility) operations.push_back(manifest_operation(op));
  auto [manifest, key] = Manifest::load(KeyRepository{ctx.repository.get(), command_location(args)}, operations);
  // Without a compression value the key keeps the compressor it was loaded with.
  if (const auto specifier = args.get_opt<CompressionSpec>("compression")) key->set_compressor(specifier->compressor());
  ctx.key = key;
  ctx.manifest = std::make_shared<Manifest>(std::move(manifest));
  if (options.secure) assert_secure(*ctx.repository, *ctx.manifest, static_cast<double>(lock_wait));
}

// The cache and archive openers are not set here; other code assigns them through the reference
// that resource_openers returns. Until then a command that needs one gets an RTError.
ResourceOpeners default_openers() {
  ResourceOpeners openers;
  openers.repository = open_repository;
  openers.manifest = open_manifest;
  return openers;
}

}  // namespace

ResourceOpeners& resource_openers() {
  static ResourceOpeners openers = default_openers();
  return openers;
}

// A list of names counts as true if one of them holds true or any value that is not a bool, even
// an empty string or zero. With a=false and b="x", the list {a, b} gives true; an empty list gives
// false.
bool evaluate_flag(const FlagOrArgs& flag, const Args& args) {
  if (const bool* b = std::get_if<bool>(&flag)) return *b;
  for (const auto& name : std::get<std::vector<std::string>>(flag)) {
    auto it = args.values().find(name);
    if (it == args.values().end() || !it->second.has_value()) continue;
    if (const bool* b = std::any_cast<bool>(&it->second)) {
      if (*b) return true;
    } else {
      return true;
    }
  }
  return false;
}

Handler with_repository(RepositoryOptions options, ContextHandler handler) {
  validate_repository_options(options);
  return [options = std::move(options), handler = std::move(handler)](Archiver& archiver, Args& args) {
    // --bypass-lock stores lock=false in the record; it wins.
    const bool lock = args.has("lock") ? args.get<bool>("lock") : options.lock;
    CommandContext context;
    // In this mode nothing is opened or locked and the handler gets an empty context, so it must
    // not use the context's pointers. invert_fake swaps the meaning: the named flag then has to be
    // set for the repository to be opened.
    if (evaluate_flag(options.fake, args) != options.invert_fake) {
      handler(archiver, args, context);
      return;
    }
    auto& openers = resource_openers();
    if (!openers.repository) throw RTError("repository access is not available in this build of vorn");
    // Declared after the context, so it is destroyed before the context's shared pointers are.
    ScopeStack scope;
    try {
      const bool exclusive = evaluate_flag(options.exclusive, args);
      context.repository = openers.repository(args, options, lock, exclusive, archiver.lock_wait, scope);
      if (options.manifest || options.cache) {
        if (!openers.manifest) throw RTError("manifest access is not available in this build of vorn");
        openers.manifest(args, options, context, archiver.lock_wait, scope);
      }
      if (options.cache) {
        if (!openers.cache) throw RTError("the cache is not available in this build of vorn");
        openers.cache(args, context, archiver.lock_wait, scope);
      }
      if (options.archive) {
        if (!openers.archive) throw RTError("archive access is not available in this build of vorn");
        openers.archive(args, context, scope);
      }
      handler(archiver, args, context);
    } catch (...) {
      // If an opener fails halfway, the resources registered so far are released. Since an error
      // is passed, release_all throws nothing of its own and the original exception continues.
      scope.release_all(std::current_exception());
      throw;
    }
    // On success a failing release reaches the caller as the command's error.
    scope.release_all(nullptr);
  };
}

}  // namespace vorn
