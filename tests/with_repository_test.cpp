/*
 * Exercises the frame that wraps a command handler: resources are opened before the handler runs,
 * and their release callbacks wait on a `ScopeStack` until it ends. A success or failure flag
 * reaches each callback, which is how a handler's exception turns a close into a rollback. Most
 * cases record events in a local `log` and compare the order, while the last one works on a real
 * repository in a temporary directory. The openers are process-wide state, so a test that replaces
 * them saves a copy first and puts it back at the end.
 */
#include <gtest/gtest.h>

#include "archiver/with_repository.h"

#include <cerrno>
#include <filesystem>
#include <string>

#include "helpers/errors.h"
#include "logger.h"
#include "repository/repository.h"
#include "support/temp_dir.h"

namespace vorn {
namespace {

// The log is declared outside the inner blocks because callbacks hold it by reference and may run
// as late as the stack's destructor.
TEST(ScopeStack, ReleasesInReverseOrderOnEveryOutcome) {
  std::vector<std::string> log;
  {
    ScopeStack s;
    s.push("repository", [&](bool failed) { log.push_back(std::string("repo ") + (failed ? "rollback" : "close")); });
    s.push("cache", [&](bool failed) { log.push_back(std::string("cache ") + (failed ? "rollback" : "close")); });
    s.release_all(false);
    // Released entries are gone from the stack, so the destructor at the end of the block has
    // nothing left to run a second time.
    EXPECT_EQ(s.size(), 0u);
  }
  EXPECT_EQ(log, (std::vector<std::string>{"cache close", "repo close"}));
  log.clear();
  {
    ScopeStack s;
    s.push("repository", [&](bool) { log.push_back("repo"); });
    s.push("cache", [&](bool) {
      log.push_back("cache");
      throw std::runtime_error("cache commit failed");
    });
    // A failing release does not keep the others from running, and its
    // failure is reported when nothing else failed.
    EXPECT_THROW(s.release_all(false), std::runtime_error);
  }
  // Exactly one entry each: the callback that threw is not retried by the destructor.
  EXPECT_EQ(log, (std::vector<std::string>{"cache", "repo"}));
  log.clear();
  {
    // Left by an exception: the destructor releases, never throws.
    try {
      ScopeStack s;
      s.push("repository", [&](bool failed) { log.push_back(failed ? "rollback" : "close"); });
      throw std::runtime_error("handler failed");
    } catch (const std::runtime_error&) {
    }
  }
  // Nobody called `release_all` here; the destructor ran during unwinding and passed `failed` as
  // true.
  EXPECT_EQ(log, (std::vector<std::string>{"rollback"}));
}

TEST(WithRepository, DeclarationsAreChecked) {
  // A manifest is wanted by default, and then the operations it must be compatible with have to be
  // declared.
  RepositoryOptions manifest_without_ops;
  EXPECT_THROW(validate_repository_options(manifest_without_ops), std::logic_error);
  RepositoryOptions ops_without_manifest;
  ops_without_manifest.manifest = false;
  ops_without_manifest.compatibility = std::vector<Operation>{Operation::READ};
  EXPECT_THROW(validate_repository_options(ops_without_manifest), std::logic_error);
  RepositoryOptions ok;
  ok.compatibility = std::vector<Operation>{Operation::READ};
  EXPECT_NO_THROW(validate_repository_options(ok));
  RepositoryOptions no_manifest;
  no_manifest.manifest = false;
  EXPECT_NO_THROW(validate_repository_options(no_manifest));
}

TEST(WithRepository, FakeRunsTheHandlerWithoutARepository) {
  RepositoryOptions o;
  // Names the arguments that make a call fake when set. The choice is made per call, so the same
  // wrapped `h` serves both halves of this test.
  o.fake = std::vector<std::string>{"dry_run"};
  o.compatibility = std::vector<Operation>{Operation::WRITE};
  bool called = false;
  Handler h = with_repository(o, [&](Archiver&, Args&, CommandContext& ctx) {
    called = true;
    EXPECT_EQ(ctx.repository, nullptr);
  });
  Archiver archiver;
  Args args;
  args.set("dry_run", true);
  h(archiver, args);
  EXPECT_TRUE(called);
  // Not fake: without a way to open the repository there is a clear
  // error, and the handler does not run.
  auto saved = resource_openers();
  resource_openers().repository = nullptr;
  called = false;
  args.set("dry_run", false);
  EXPECT_THROW(h(archiver, args), RTError);
  EXPECT_FALSE(called);
  resource_openers() = saved;
}

TEST(WithRepository, OpensInOrderAndReleasesInReverse) {
  std::vector<std::string> log;
  auto saved = resource_openers();
  auto& openers = resource_openers();
  // The null repository returned here does not stop the frame: the manifest and cache openers
  // still run after it.
  openers.repository = [&](Args&, const RepositoryOptions&, bool lock, bool exclusive, long long, ScopeStack& s) {
    log.push_back(std::string("open repo lock=") + (lock ? "1" : "0") + " exclusive=" + (exclusive ? "1" : "0"));
    s.push("repo", [&](bool failed) { log.push_back(failed ? "repo rollback" : "repo close"); });
    return std::shared_ptr<RepositoryInterface>();
  };
  // Pushes no release callback, so loading the manifest has no counterpart in the closing half of
  // the log.
  openers.manifest = [&](Args&, const RepositoryOptions&, CommandContext&, long long, ScopeStack&) {
    log.push_back("load manifest");
  };
  openers.cache = [&](Args&, CommandContext&, long long, ScopeStack& s) {
    log.push_back("open cache");
    s.push("cache", [&](bool failed) { log.push_back(failed ? "cache rollback" : "cache close"); });
  };
  RepositoryOptions o;
  o.exclusive = true;
  o.cache = true;
  o.compatibility = std::vector<Operation>{Operation::WRITE};
  Archiver archiver;
  Args args;
  args.set("lock", false);  // --bypass-lock
  with_repository(o, [&](Archiver&, Args&, CommandContext&) { log.push_back("handler"); })(archiver, args);
  EXPECT_EQ(log, (std::vector<std::string>{"open repo lock=0 exclusive=1", "load manifest", "open cache", "handler",
                                           "cache close", "repo close"}));
  log.clear();
  Args args2;
  EXPECT_THROW(with_repository(o, [&](Archiver&, Args&, CommandContext&) {
                 log.push_back("handler");
                 throw Error("boom");
               })(archiver, args2),
               Error);
  // The last opened is released first: the log ends with "cache rollback", "repo rollback", and
  // the handler's `Error` still reaches the caller.
  EXPECT_EQ(log.back(), "repo rollback");
  EXPECT_EQ(log[log.size() - 2], "cache rollback");
  resource_openers() = saved;
}

TEST(WithRepository, TheRepositoryLearnsTheErrorTheCommandEndsWith) {
  // A command that runs out of space mid-transaction: the frame leaves the
  // repository with that error, so the partial transaction's segments are
  // deleted at once (the space they hold is what the user lacks).
  if (!logging_is_set_up()) setup_logging(stderr, {}, "VORN_LOGGING_CONF", LogLevel::WARNING);
  test::TempDir dir;
  const std::string path = dir / "repo";
  const std::string id1(32, '\1'), id2(32, '\2');
  std::uint32_t committed = 0;
  {
    Repository repo(path, /*create=*/true, /*exclusive=*/true);
    repo.enter();
    repo.put(id1, "committed");
    repo.commit(false, false);
    // Dereferencing relies on the commit just above, which guarantees that a transaction id
    // exists.
    committed = *repo.io().get_segments_transaction_id();
    repo.leave(nullptr);
  }
  RepositoryOptions o;
  o.exclusive = true;
  // The repository holds one bare object and no manifest, so loading one would fail before the
  // handler ran.
  o.manifest = false;
  Archiver archiver;
  Args args;
  args.set("location", Location(path));
  std::exception_ptr raised;
  try {
    with_repository(o, [&](Archiver&, Args&, CommandContext& ctx) {
      ctx.repository->put(id2, std::string(100000, 'x'));
      throw SystemError(ENOSPC, path + "/data/0/9");
    })(archiver, args);
  } catch (...) {
    // Kept so that the type can be examined after the frame has finished; an exception other than
    // `SystemError` escapes the rethrow below and fails the test.
    raised = std::current_exception();
  }
  ASSERT_TRUE(raised);
  try {
    std::rethrow_exception(raised);
  } catch (const SystemError& e) {
    EXPECT_EQ(e.errnum(), ENOSPC);
  }
  Repository again(path, false, true);
  again.enter();
  // Segments are numbered upwards, so the uncommitted put went past the committed one: with
  // `committed` at 1, segment 2 must be gone, while `id1` stays readable.
  EXPECT_FALSE(again.io().segment_exists(committed + 1));
  EXPECT_EQ(again.get(id1), "committed");
  again.leave(nullptr);
}

}  // namespace
}  // namespace vorn
