// The RPC protocol pieces: version sequences, the server's request handling
// and restrictions, the client's error mapping, and the client against
// broken or hostile servers.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <limits>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include "archiver/archiver.h"
#include "helpers/errors.h"
#include "helpers/msgpack.h"
#include "logger.h"
#include "remote/protocol.h"
#include "remote/ratelimit.h"
#include "remote/remote_repository.h"
#include "remote/server.h"
#include "repository/repository.h"
#include "support/env.h"
#include "support/fake_server.h"
#include "support/remote_fixture.h"
#include "support/temp_dir.h"
#include "version.h"

namespace vorn {
namespace {

namespace fs = std::filesystem;
using msgpack::Array;
using msgpack::Map;
using msgpack::Value;

// ---------------------------------------------------------------------------
// Version sequences

TEST(VersionTest, ParseFormatAndOrder) {
  // In seq the fourth number ranks the release stage: -4 for a, -3 for b, -2 for rc and -1 for a
  // final version. The three pre-release stages carry their own number as a fifth element, so
  // "2.0.0rc12" becomes {2, 0, 0, -2, 12}.
  struct Case {
    const char* text;
    VersionSequence seq;
    const char* formatted;
  };
  // Text after the third number that is not a known pre-release mark is dropped and the version
  // counts as final. "1.0.8.dev4+g1234" therefore formats back as "1.0.8", so formatting does not
  // restore every input.
  for (const Case& c : {Case{"1.4.1", {1, 4, 1, -1}, "1.4.1"}, Case{"1.2.0a8", {1, 2, 0, -4, 8}, "1.2.0a8"},
                        Case{"1.1.0b3", {1, 1, 0, -3, 3}, "1.1.0b3"}, Case{"2.0.0rc12", {2, 0, 0, -2, 12}, "2.0.0rc12"},
                        Case{"1.0.8.dev4+g1234", {1, 0, 8, -1}, "1.0.8"}, Case{"10.20.30x", {10, 20, 30, -1}, "10.20.30"}}) {
    EXPECT_EQ(parse_version(c.text), c.seq) << c.text;
    EXPECT_EQ(format_version(c.seq), c.formatted) << c.text;
  }
  // The first differing element decides. 1.2.0a8 and 1.2.0 agree up to the fourth element, where
  // -4 is less than -1, so a pre-release sorts before its final version even though its sequence
  // is longer.
  EXPECT_LT(parse_version("1.2.0a8"), parse_version("1.2.0"));
  EXPECT_LT(parse_version("1.2.0b1"), parse_version("1.2.0rc1"));
  EXPECT_LT(parse_version("1.1.0b2"), parse_version("1.1.0b3"));
  EXPECT_LT(parse_version("1.0.8"), parse_version("1.1.0b3"));
  // Three numbers separated by dots are the minimum, with nothing in front of them. ADD_FAILURE is
  // used instead of FAIL so that one wrongly accepted string does not stop the loop before the
  // others are tried.
  for (const char* bad : {"", "1", "1.2", "a.b.c", "1..2", "v1.2.3"}) {
    try {
      parse_version(bad);
      ADD_FAILURE() << bad;
    } catch (const std::invalid_argument& e) {
      EXPECT_EQ(std::string(e.what()), std::string("Invalid version string ") + bad);
    }
  }
  // Pins the program's own version, so this line has to change together with it.
  EXPECT_EQ(program_version(), (VersionSequence{1, 4, 1, -1}));
}

// ---------------------------------------------------------------------------
// Message packing

Map open_args_for_packing() {
  // One value of each simple kind that open uses: string, bool, double and nil. The default
  // Value() packs as nil.
  Map a;
  a.set(Value("path"), Value("/srv/repo"));
  a.set(Value("create"), Value(false));
  a.set(Value("lock_wait"), Value(1.5));
  a.set(Value("exclusive"), Value());
  return a;
}

TEST(ProtocolTest, PiecewisePackingGivesTheBytesOfTheWholeMessage) {
  // A request packed piece by piece is the map {"i", "m", "a"} packed whole.
  Map stable = Map::stable({{Value("zeta"), Value(1)}, {Value("alpha"), Value(Array{Value(2), Value()})}});
  Map put;
  put.set(Value("id"), Value(std::string(32, 'k')));
  // 70000 bytes is more than a 16-bit length can hold (65535), so this value needs the 32-bit
  // length header, while the 32-byte id above needs only the 16-bit one.
  put.set(Value("data"), Value(std::string(70000, 'd')));
  Map nested;
  nested.set(Value("client_data"), Value(stable));
  nested.set(Value("limit"), Value(-5));
  for (const Map& args : {Map{}, put, nested, open_args_for_packing()}) {
    // The three ids fit a one-byte, a 16-bit and a 64-bit msgpack integer, so the piecewise packer
    // must choose the same width as the general one.
    for (const std::uint64_t msgid : {std::uint64_t{1}, std::uint64_t{300}, std::uint64_t{1} << 40}) {
      Map whole;
      whole.set(Value("i"), Value(msgid));
      whole.set(Value("m"), Value("put"));
      whole.set(Value("a"), Value(args));
      // The comparison is byte for byte, which also fixes the order of the keys: "i", then "m",
      // then "a". Moving one of the set calls above would break it.
      EXPECT_EQ(remote::pack_request(msgid, "put", args, true), msgpack::packb(Value(std::move(whole))))
          << Value(args) << " " << msgid;
    }
  }

  // The head of a raw result is the packed answer's prefix, and it is
  // recognized exactly: with any integer form of the id, never in a cut
  // head, never in other answers.
  for (const std::uint64_t msgid : {0ull, 127ull, 128ull, 255ull, 256ull, 65535ull, 65536ull, 4294967295ull,
                                    4294967296ull, 18446744073709551615ull}) {
    // Both loops step over the borders where msgpack changes its header. For example, 31 is the
    // last length that fits in the first byte of a raw value and 32 the first that needs a
    // separate length; 65535 and 65536 do the same for 16 bits.
    for (const std::size_t size : {0u, 31u, 32u, 65535u, 65536u, 1048579u}) {
      const std::string data(size, 'x');
      Map answer;
      answer.set(Value("i"), Value(msgid));
      answer.set(Value("r"), Value(data));
      const std::string packed = msgpack::packb(Value(std::move(answer)));
      // The head is everything up to the data. For id 0 and size 0 it is 1 byte for the map, 2 for
      // "i", 1 for the id, 2 for "r" and 1 for the length, 7 in all.
      const std::string head = remote::pack_raw_result_head(msgid, size);
      ASSERT_EQ(head + data, packed) << msgid << " " << size;
      // None of these starting values is a right answer in the loops, so a parser that returned
      // true without filling in its results would be noticed.
      std::uint64_t got_id = 1;
      std::size_t got_size = 1, head_size = 0;
      ASSERT_TRUE(remote::parse_raw_result_head(packed, got_id, got_size, head_size)) << msgid << " " << size;
      EXPECT_EQ(got_id, msgid);
      EXPECT_EQ(got_size, size);
      EXPECT_EQ(head_size, head.size());
      // Tries each proper prefix, starting with the empty string. A head cut inside the id or the
      // length must not be read as a shorter but valid one, because the size found here tells how
      // many data bytes follow.
      for (std::size_t cut = 0; cut < head.size(); ++cut)
        EXPECT_FALSE(remote::parse_raw_result_head(head.substr(0, cut), got_id, got_size, head_size)) << cut;
    }
  }
  std::uint64_t id = 0;
  std::size_t size = 0, head_size = 0;
  // The signed forms of a non-negative id, as other packers write them.
  EXPECT_TRUE(remote::parse_raw_result_head(std::string("\x82\xa1i\xd1\x01\x00\xa1r\xa3" "abc", 11), id, size, head_size));
  // The byte d1 starts a signed 16-bit integer, so 01 00 after it reads as 256. The head is 1 + 2
  // + 3 + 2 + 1 = 9 bytes, and the size of 3 comes from its last byte, a3.
  EXPECT_EQ(id, 256u);
  EXPECT_EQ(size, 3u);
  EXPECT_EQ(head_size, 9u);
  // Three near misses, each a map of two entries like a raw result: one has another second key,
  // one has "r" with an integer instead of raw data, and one has the two keys in reverse order.
  Map error;
  error.set(Value("i"), Value(3));
  error.set(Value("exception_class"), Value("DoesNotExist"));
  Map int_result;
  int_result.set(Value("i"), Value(3));
  int_result.set(Value("r"), Value(5));
  Map swapped;
  swapped.set(Value("r"), Value("abc"));
  swapped.set(Value("i"), Value(3));
  // The first entry is an answer in the older array form. The byte strings are written in two
  // pieces because a hex escape takes in as many hex digits as follow, so "\xa3abc" in one piece
  // would not be a3 and three letters.
  for (const std::string& other :
       {msgpack::packb(Value(Array{Value(1), Value(3), Value(), Value("abc")})), msgpack::packb(Value(error)),
        msgpack::packb(Value(int_result)), msgpack::packb(Value(swapped)),
        std::string("\x82\xa1i\xd0\xff\xa1r\xa3" "abc", 10),   // a negative id
        std::string("\x82\xa1i\x03\xa1r\xd9\x03" "abc", 10),   // str8, which this protocol never writes
        std::string("\x83\xa1i\x03\xa1r\xa3" "abc", 9)})        // three entries
    EXPECT_FALSE(remote::parse_raw_result_head(other, id, size, head_size)) << Value(other);
}

// ---------------------------------------------------------------------------
// The server's request handling, in process

Value request(std::uint64_t id, const std::string& method, Map args = {}) {
  // Builds the map form of a request: "i" is the id that the answer repeats, "m" the method name
  // and "a" the arguments by name.
  Map m;
  m.set(Value("i"), Value(id));
  m.set(Value("m"), Value(method));
  m.set(Value("a"), Value(std::move(args)));
  return Value(std::move(m));
}

// Arguments for an open with an exclusive lock that is waited for at most one second. With
// make_parent_dirs false, the directory above the path has to exist already.
Map open_args(const std::string& path, bool create) {
  Map a;
  a.set(Value("path"), Value(path));
  a.set(Value("create"), Value(create));
  a.set(Value("lock_wait"), Value(1.0));
  a.set(Value("lock"), Value(true));
  a.set(Value("exclusive"), Value(true));
  a.set(Value("append_only"), Value(false));
  a.set(Value("make_parent_dirs"), Value(false));
  return a;
}

// The answer's map; its exception class or empty.
struct Answer {
  Map map;
  // Success is told by the missing "exception_class" key, so an empty string means that the
  // request worked.
  std::string error() const {
    const Value* c = map.find("exception_class");
    return c ? c->as_bytes() : std::string();
  }
  // Gives an empty string both when the key is missing and when its array is empty, so tests can
  // compare it without checking first.
  std::string arg0() const {
    const Value* a = map.find("exception_args");
    return a && !a->as_array().empty() ? a->as_array()[0].as_bytes() : std::string();
  }
};

// Packs and unpacks without a connection: handle_message returns the answer's bytes and this reads
// them back. It expects a map, so tests that send array requests call handle_message themselves.
Answer ask(remote::RepositoryServer& server, const Value& req) {
  return Answer{msgpack::unpackb(server.handle_message(req)).as_map()};
}

// Sets up a small directory tree for the path tests: srv/repo is the place where repositories are
// allowed, and outside is the place that must stay empty when a path is refused.
class ServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The tests provoke many errors on purpose, and this level keeps their log lines out of the
    // test output.
    setup_logging(stderr, {}, "VORN_LOGGING_CONF", LogLevel::CRITICAL);
    // The tests compare resolved paths with strings built from root_, so a symlink in the
    // temporary directory's own path has to be resolved first.
    root_ = fs::canonical(dir_.path()).string();
    fs::create_directories(root_ + "/srv/repo");
    fs::create_directories(root_ + "/outside");
  }
  // Opens (creating) `path` on a server with the given restrictions; the
  // error class or "" on success.
  std::string try_open(const remote::ServerOptions& options, const std::string& path, bool create = true) {
    // Each call has its own server, so an open never meets a repository that an earlier call left
    // open on the same server object.
    remote::RepositoryServer server(options);
    return ask(server, request(1, "open", open_args(path, create))).error();
  }
  test::TempDir dir_;
  std::string root_;
};

// The cases try the ways a path can look inside the allowed directory but lead outside it, and the
// reverse. Allowed paths are really created, since create defaults to true, so each may appear
// just once.
TEST_F(ServerTest, RestrictToPathHoldsAgainstEscapes) {
  remote::ServerOptions o;
  o.restrict_to_paths = {root_ + "/srv/repo"};
  // One link lies inside the allowed directory and leads out, the other lies outside and leads in.
  // The answer must follow where a link ends, not where its name stands.
  fs::create_directory_symlink(root_ + "/outside", root_ + "/srv/repo/link-out");
  fs::create_directory_symlink(root_ + "/srv/repo", root_ + "/alias-in");
  struct Case {
    std::string path;
    bool allowed;
  };
  // "/srv/repo2" begins with the same characters as "/srv/repo", so a plain prefix comparison
  // would accept it. The path through "missing" climbs out by way of a directory that does not
  // exist, which must not hide the ".." parts after it.
  for (const Case& c : {Case{root_ + "/srv/repo/r1", true},
                        Case{root_ + "/srv/repo2", false},
                        Case{root_ + "/srv/repo2/r", false},
                        Case{root_ + "/srv/repo/../repo2", false},
                        Case{root_ + "/srv/repo/../../outside/r", false},
                        Case{root_ + "/srv/repo/missing/../../../outside/r", false},
                        Case{root_ + "/srv/repo/link-out/r", false},
                        Case{root_ + "/alias-in/r2", true},
                        Case{root_ + "/srv", false},
                        Case{"/./../outside/r", false}}) {
    const std::string err = try_open(o, c.path);
    EXPECT_EQ(err, c.allowed ? "" : "PathNotAllowed") << c.path;
  }
  // Refusals created nothing.
  EXPECT_TRUE(fs::is_empty(root_ + "/outside"));
  EXPECT_FALSE(fs::exists(root_ + "/srv/repo2"));
  EXPECT_TRUE(Repository::is_repository(root_ + "/srv/repo/r1"));
  // r2 was opened through alias-in, so finding it here shows that the link was followed to the
  // real directory.
  EXPECT_TRUE(Repository::is_repository(root_ + "/srv/repo/r2"));
}

// Unlike a path restriction, this one also refuses what lies below the given path. The order
// matters at the end: the form with the trailing slash creates the repository, and the last line
// opens that same one with create false.
TEST_F(ServerTest, RestrictToRepositoryAllowsExactlyThatPath) {
  remote::ServerOptions o;
  o.restrict_to_repositories = {root_ + "/srv/repo/r"};
  EXPECT_EQ(try_open(o, root_ + "/srv/repo/r/sub"), "PathNotAllowed");
  EXPECT_EQ(try_open(o, root_ + "/srv/repo/r2"), "PathNotAllowed");
  EXPECT_EQ(try_open(o, root_ + "/srv/repo"), "PathNotAllowed");
  EXPECT_EQ(try_open(o, root_ + "/srv/repo/r/"), "");
  EXPECT_EQ(try_open(o, root_ + "/srv/repo/r", false), "");
}

TEST_F(ServerTest, HomeAndRelativePathForms) {
  // The two variables point to different directories so that the results show which one was used:
  // below, a tilde followed by a slash and more path resolves under VORN_BASE_DIR, and a bare
  // tilde resolves to HOME.
  test::ScopedEnv env({{"VORN_BASE_DIR", root_ + "/srv"}, {"HOME", root_ + "/outside"}});
  EXPECT_EQ(remote::RepositoryServer::resolve_path("/~/repo"), root_ + "/srv/repo");
  EXPECT_EQ(remote::RepositoryServer::resolve_path("~/repo/x"), root_ + "/srv/repo/x");
  EXPECT_EQ(remote::RepositoryServer::resolve_path("~"), root_ + "/outside");
  EXPECT_EQ(remote::RepositoryServer::resolve_path("/~"), root_ + "/outside");
  EXPECT_EQ(remote::RepositoryServer::resolve_path("/./x"), fs::current_path().string() + "/x");
  remote::ServerOptions o;
  o.restrict_to_paths = {root_ + "/srv/repo"};
  EXPECT_EQ(try_open(o, "/~/repo/r"), "");
  // Resolves to srv/../outside/r, which is outside/r, so the restriction has to be checked after
  // the tilde is replaced and the ".." is taken out.
  EXPECT_EQ(try_open(o, "/~/../outside/r"), "PathNotAllowed");
  EXPECT_EQ(try_open(o, "~"), "PathNotAllowed");
  EXPECT_TRUE(fs::is_empty(root_ + "/outside"));
}

TEST_F(ServerTest, RequestsBeforeOpenUnknownMethodsAndArguments) {
  remote::RepositoryServer server({});
  Map get_args;
  get_args.set(Value("id"), Value(std::string(32, 'a')));
  // The same arguments are sent again at the end of the test. Here no repository is open and the
  // answer is a general Error; there one is open and the answer is ObjectNotFound.
  EXPECT_EQ(ask(server, request(1, "get", get_args)).error(), "Error");
  // Being a method of the repository interface is not enough to be callable: get_many is one, yet
  // it is refused here. The refused name comes back as the first argument of the error.
  for (const char* m : {"get_many", "migrate_lock", "scan_low_level", "__init__"}) {
    Answer a = ask(server, request(2, m));
    EXPECT_EQ(a.error(), "InvalidRPCMethod") << m;
    EXPECT_EQ(a.arg0(), m);
  }
  // A newer client's extra argument is dropped.
  Map args = open_args(root_ + "/srv/repo/r", true);
  args.set(Value("some_future_flag"), Value(true));
  Answer opened = ask(server, request(3, "open", args));
  EXPECT_EQ(opened.error(), "");
  // A successful open returns the repository's id, which is 32 bytes long.
  EXPECT_EQ(opened.map.at("r").as_bytes().size(), 32u);
  EXPECT_EQ(opened.map.at("i"), Value(3));
  // Numbers no computation can take are refused, not used.
  for (const Value& bad : {Value(1e300), Value(-1e300), Value(std::nan(""))}) {
    Map check_args;
    check_args.set(Value("max_duration"), bad);
    EXPECT_EQ(ask(server, request(10, "check", check_args)).error(), "TypeError") << bad;
    Map commit_args;
    commit_args.set(Value("threshold"), bad);
    EXPECT_EQ(ask(server, request(11, "commit", commit_args)).error(), "TypeError") << bad;
  }
  Map wide = open_args(root_ + "/srv/repo/r", false);
  wide.set(Value("lock_wait"), Value(std::numeric_limits<double>::infinity()));
  // Uses a second server because the first one already has this repository open and is needed
  // again below. The infinite wait must be refused for its value, not tried out on the lock.
  remote::RepositoryServer other({});
  EXPECT_EQ(ask(other, request(12, "open", wide)).error(), "TypeError");
  // The server goes on after errors.
  EXPECT_EQ(ask(server, request(4, "get", get_args)).error(), "ObjectNotFound");
  EXPECT_EQ(ask(server, request(5, "__len__")).map.at("r"), Value(0));
}

// The older form uses arrays instead of maps. A request is [1, id, method, [arguments by
// position]] and an answer is [1, id, error, result], with nil as the error on success. The server
// answers in the form in which it was asked.
TEST_F(ServerTest, LegacyRequestsAndAnswers) {
  remote::RepositoryServer server({});
  EXPECT_EQ(msgpack::unpackb(server.handle_message(Value(Array{Value(1), Value(1), Value("negotiate"),
                                                                Value(Array{Value(2)})}))),
            Value(Array{Value(1), Value(1), Value(), Value(2)}));
  // An old client's four-argument open.
  Value open = Value(Array{Value(1), Value(2), Value("open"),
                           Value(Array{Value(root_ + "/srv/repo/r"), Value(true), Value(1.0), Value(true)})});
  // The four arguments are path, create, lock_wait and lock; what newer clients send beyond these
  // has to get default values.
  Value answer = msgpack::unpackb(server.handle_message(open));
  ASSERT_TRUE(answer.is_array());
  EXPECT_EQ(answer.as_array()[3].as_bytes().size(), 32u);
  Value get = Value(Array{Value(1), Value(3), Value("get"), Value(Array{Value(std::string(32, 'x'))})});
  // On an error the third element is the bare class name and the fourth a fixed text. The key that
  // was not found is not in the answer, so a client of this form cannot name it.
  EXPECT_EQ(msgpack::unpackb(server.handle_message(get)),
            Value(Array{Value(1), Value(3), Value("ObjectNotFound"),
                        Value("Remote Exception (see remote log for the traceback)")}));
}

TEST_F(ServerTest, MalformedMessagesEndTheServerAfterClosingTheRepository) {
  // A number, a string, an array that is too short for a request, and a map without an id. None of
  // them gives the server a usable id to answer to, so it throws instead of sending an error.
  for (const Value& bad : {Value(5), Value("text"), Value(Array{Value(1), Value(2)}),
                           Value(Map{{Value("m"), Value("get")}})}) {
    remote::RepositoryServer server({});
    // The first round creates the repository and the later rounds open the same one. Because the
    // open is exclusive, a lock left behind by one round would also disturb the next.
    ASSERT_EQ(ask(server, request(1, "open", open_args(root_ + "/srv/repo/r", !fs::exists(root_ + "/srv/repo/r"))))
                  .error(),
              "");
    EXPECT_THROW(server.handle_message(bad), UnexpectedRPCDataFormatFromClient) << bad;
    EXPECT_FALSE(server.repository_open());
    EXPECT_FALSE(fs::exists(root_ + "/srv/repo/r/lock.exclusive"));
  }
}

// Runs an error the whole way: the server turns it into an answer map, and raise_remote_error
// turns that map back into an exception on the client's side.
TEST_F(ServerTest, InjectedExceptionsReachTheClientAsTheirOwnErrors) {
  remote::RepositoryServer server({});
  // The messages name this location, which only the client knows here. The server in this test has
  // no repository open and never gets to see the string.
  const std::string loc = "ssh://host/repo";
  // Returns the exception as text, with the msgid in front, or "none" when the answer carries no
  // error at all.
  auto mapped = [&](const std::string& kind) -> std::string {
    Map a;
    a.set(Value("kind"), Value(kind));
    Answer answer = ask(server, request(1, "inject_exception", a));
    if (answer.error().empty()) return "none";
    try {
      remote::raise_remote_error(answer.map, loc);
    } catch (const remote::RPCError& e) {
      // RPCError is itself an ErrorBase, so this handler has to stand before the general one;
      // otherwise the class name from the server would be lost from the text.
      return "RPCError " + e.exception_class() + ": " + e.get_message();
    } catch (const ErrorBase& e) {
      return std::string(e.msgid()) + ": " + e.get_message();
    }
    return "nothing raised";
  };
  EXPECT_EQ(mapped("DoesNotExist"), "Repository.DoesNotExist: Repository ssh://host/repo does not exist.");
  EXPECT_EQ(mapped("AlreadyExists"), "Repository.AlreadyExists: A repository already exists at ssh://host/repo.");
  EXPECT_EQ(mapped("CheckNeeded"),
            "Repository.CheckNeeded: Inconsistency detected. Please run \"vorn check ssh://host/repo\".");
  EXPECT_EQ(mapped("IntegrityError"), "IntegrityError: Data integrity error: test string");
  EXPECT_EQ(mapped("PathNotAllowed"), "PathNotAllowed: Repository path not allowed: foo");
  EXPECT_EQ(mapped("ObjectNotFound"),
            "Repository.ObjectNotFound: Object with key test string not found in repository ssh://host/repo.");
  EXPECT_EQ(mapped("InvalidRPCMethod"), "InvalidRPCMethod: RPC method test string is not valid");
  // The client has no error type of its own for this class, so it arrives as an RPCError that
  // keeps the server's class name and short description.
  EXPECT_EQ(mapped("divide"), "RPCError ZeroDivisionError: ZeroDivisionError: division by zero");
  EXPECT_EQ(mapped("whatever"), "none");
}

TEST(RemoteErrorMappingTest, OldServersAndUnknownClasses) {
  // Catches ErrorBase, which covers RPCError too, and returns an empty string if nothing is
  // thrown.
  auto raised = [](Map answer) -> std::string {
    try {
      remote::raise_remote_error(answer, "LOC");
    } catch (const ErrorBase& e) {
      return std::string(e.msgid()) + ": " + e.get_message();
    }
    return "";
  };
  // An answer with just the class name and no arguments, as older servers give it. The client must
  // fill the gaps in its messages with placeholders instead of reading arguments that are not
  // there.
  auto legacy = [](const char* cls) { return Map{{Value("i"), Value(1)}, {Value("exception_class"), Value(cls)}}; };
  EXPECT_EQ(raised(legacy("ObjectNotFound")),
            "Repository.ObjectNotFound: Object with key (not available) not found in repository LOC.");
  EXPECT_EQ(raised(legacy("PathNotAllowed")), "PathNotAllowed: Repository path not allowed: (unknown)");
  EXPECT_EQ(raised(legacy("LockTimeout")), "LockTimeout: Failed to create/acquire the lock (not available) (timeout).");
  // With neither a known class nor a short description, the class name is all that is left for the
  // message. Further below, where "exception_short" is present, that text is used instead.
  EXPECT_EQ(raised(legacy("SomethingElse")), "RPCError: SomethingElse");
  Map quota = legacy("StorageQuotaExceeded");
  // The order of the arguments counts: the limit comes first and the amount in use second.
  quota.set(Value("exception_args"), Value(Array{Value("10.00 MB"), Value("12.00 MB")}));
  EXPECT_EQ(raised(quota),
            "Repository.StorageQuotaExceeded: The storage quota (10.00 MB) has been exceeded (12.00 MB). Try deleting "
            "some archives.");
  Map unknown = legacy("OSError");
  unknown.set(Value("exception_args"), Value(Array{Value("x")}));
  unknown.set(Value("exception_short"), Value(Array{Value("OSError: [Errno 28] No space left on device")}));
  unknown.set(Value("exception_full"), Value(Array{Value("line 1\n"), Value("line 2\n")}));
  unknown.set(Value("exception_trace"), Value(false));
  unknown.set(Value("sysinfo"), Value("Platform: test\n"));
  try {
    remote::raise_remote_error(unknown, "LOC");
    FAIL();
  } catch (const remote::RPCError& e) {
    EXPECT_EQ(e.get_message(), "OSError: [Errno 28] No space left on device");
    EXPECT_FALSE(e.traceback());
    // The full text arrives as an array of lines that keep their own line ends, so joining them
    // adds nothing in between.
    EXPECT_EQ(e.exception_full(), "line 1\nline 2\n");
    EXPECT_EQ(e.sysinfo(), "Platform: test\n");
    EXPECT_EQ(e.exit_code(), 2);
  }
}

// The first argument of get_args is the fixed command line that the server's owner set; the second
// is the command that the client asked for. The client may tune waiting and logging, but must not
// widen its own access.
TEST(ForcedCommandTest, OnlyLockWaitLogLevelAndDebugTopicsComeFromTheClient) {
  Archiver archiver("vorn");
  Args args = archiver.get_args({"serve", "--restrict-to-path", "/data", "--append-only"},
                                std::string("VAR=1 vorn serve --restrict-to-path / --lock-wait 10 --debug "
                                            "--debug-topic repository --storage-quota 20G"));
  // The client asked for "/" as well. Had the two lists been merged, the whole file system would
  // be open to it.
  EXPECT_EQ(args.get<std::vector<std::string>>("restrict_to_paths"), std::vector<std::string>{"/data"});
  EXPECT_EQ(args.get<long long>("lock_wait"), 10);
  EXPECT_EQ(args.get<std::string>("log_level"), "debug");
  EXPECT_EQ(args.get<std::vector<std::string>>("debug_topics"), std::vector<std::string>{"repository"});
  EXPECT_TRUE(args.flag("append_only"));
  // The client's 20G is dropped and the fixed command sets no quota, so the option has no value at
  // all.
  EXPECT_FALSE(args.get_opt<std::int64_t>("storage_quota").has_value());
  // A client command line that is not a plain serve leaves the fixed one.
  for (const char* client : {"env VORN_X=1 vorn serve --restrict-to-path /", "vorn serve --no-such-option",
                             "vorn --help", "vorn serve --lock-wait", "vorn list /"}) {
    Args fixed = archiver.get_args({"serve", "--restrict-to-path", "/data"}, std::string(client));
    EXPECT_EQ(fixed.get<std::vector<std::string>>("restrict_to_paths"), std::vector<std::string>{"/data"}) << client;
    EXPECT_EQ(fixed.get_or<long long>("lock_wait", 1), 1) << client;
  }
}

// ---------------------------------------------------------------------------
// The client's remote command line

TEST(RemoteCommandTest, ShellWordsAndForwardedOptions) {
  // VORN_REMOTE_PATH is removed so that a value in the tester's own environment cannot change the
  // expected words. The quotes in VORN_RSH keep "my key" together as one word.
  test::ScopedEnv env({{"VORN_RSH", "ssh -i 'my key'"}, {"VORN_REMOTE_PATH", std::nullopt}});
  RemoteOptions o;
  o.log_level = LogLevel::INFO;
  // A short topic name gets "vorn.debug." put in front, and a name with dots is passed on
  // unchanged. The expected command has no word for "cache".
  o.debug_topics = {"repository", "cache", "vorn.repository.io"};
  o.storage_quota = 20000000;
  // The port and the user@host word belong to the remote shell and stand before the remote
  // program. The repository path is not among the words.
  EXPECT_EQ(RemoteRepository::remote_command(Location("ssh://alice@host:2222/srv/repo"), o),
            (std::vector<std::string>{"ssh", "-i", "my key", "-p", "2222", "alice@host", "vorn", "serve", "--info",
                                      "--debug-topic=vorn.debug.repository", "--debug-topic=vorn.repository.io",
                                      "--storage-quota=20000000"}));
  // VORN_RSH is still set, so finding "myrsh" as the first word shows that the option wins over
  // the environment.
  o = {};
  o.rsh = "myrsh";
  o.remote_path = "/opt/vorn-{hostname}x";
  const auto words = RemoteRepository::remote_command(Location("host:repo"), o);
  // Without a port, a user or a changed option there are just four words: the shell, the host, the
  // remote program and "serve".
  ASSERT_EQ(words.size(), 4u);
  EXPECT_EQ(words[0], "myrsh");
  EXPECT_EQ(words[1], "host");
  EXPECT_EQ(words[2].find("{hostname}"), std::string::npos);
  EXPECT_EQ(words[3], "serve");
}

// ---------------------------------------------------------------------------
// The client against scripted servers


class FakeServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    setup_logging(stderr, {}, "VORN_LOGGING_CONF", LogLevel::CRITICAL);
    script_ = dir_ / "fake";
    // The stream is a temporary and is closed at the end of this statement. That matters because
    // Linux refuses to execute a file that is still open for writing.
    std::ofstream(script_) << test::FAKE_SERVER;
    ::chmod(script_.c_str(), 0755);
  }
  // Connects with the fake server in `mode`; returns the error's msgid, or
  // "" when connecting worked (the repository is then left in `repo_`).
  std::string connect(const std::string& mode) {
    // The variable is set only while connect runs. That is enough, because the constructor starts
    // the fake server, which inherits the environment at that moment.
    test::ScopedEnv env({{"FAKE_MODE", mode}});
    RemoteOptions o = test::local_remote_options(script_);
    try {
      repo_ = std::make_unique<RemoteRepository>(Location("ssh://fake/repo"), false, true, std::nullopt, true, false,
                                                 false, o);
    } catch (const ErrorBase& e) {
      // Kept for tests that check the wording. A later success does not clear it, and a failed
      // connect leaves repo_ as it was.
      message_ = e.get_message();
      return std::string(e.msgid());
    }
    return "";
  }
  test::TempDir dir_;
  std::string script_;
  std::unique_ptr<RemoteRepository> repo_;
  std::string message_;
};

TEST_F(FakeServerTest, BrokenServersGiveClearErrorsNotCrashesOrHangs) {
  struct Case {
    const char* mode;
    const char* error;
  };
  // Only "exit" ends in a closed connection. In the other modes the server does send something,
  // and the client must call it unexpected data instead of waiting for more or reserving memory
  // for whatever size is announced.
  for (const Case& c : {Case{"exit", "ConnectionClosedWithHint"},
                        Case{"garbage", "UnexpectedRPCDataFormatFromServer"},
                        Case{"not-a-message", "UnexpectedRPCDataFormatFromServer"},
                        Case{"wrong-id", "UnexpectedRPCDataFormatFromServer"},
                        Case{"duplicate-id", "UnexpectedRPCDataFormatFromServer"},
                        Case{"huge", "UnexpectedRPCDataFormatFromServer"},
                        Case{"endless-array", "UnexpectedRPCDataFormatFromServer"}}) {
    // The time limit makes a client that gives up very late fail the test, even if it reports the
    // right error in the end.
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(connect(c.mode), c.error) << c.mode << ": " << message_;
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20)) << c.mode;
    if (std::string(c.mode) == "exit") {
      EXPECT_EQ(message_, "Connection closed by remote host. Is vorn working on the server?");
    }
    if (std::string(c.mode) == "garbage") {
      // The error shows the first bytes received in hex, which helps to recognize output that is
      // not part of the protocol.
      EXPECT_NE(message_.find("C1 C1 20 74"), std::string::npos) << message_;
    }
    repo_.reset();
  }
}

TEST_F(FakeServerTest, OlderServerIsRefusedBeforeSending) {
  ASSERT_EQ(connect("old"), "") << message_;
  EXPECT_EQ(format_version(repo_->server_version()), "1.1.0b2");
  // Remembered to show at the end that both refusals happened on the client's side, without a
  // message being sent.
  const auto sent = repo_->messages_sent();
  try {
    repo_->scan();
    FAIL();
  } catch (const RemoteRepositoryRPCServerOutdated& e) {
    EXPECT_EQ(e.get_message(), "Vorn server is too old for scan. Required version 1.1.0b3");
  }
  try {
    // Here it is the argument that is too new, not the method. The message names max_duration=10
    // and a version of its own, so requirements are kept for single arguments as well as for whole
    // methods.
    repo_->check(false, false, 10);
    FAIL();
  } catch (const RemoteRepositoryRPCServerOutdated& e) {
    EXPECT_EQ(e.get_message(), "Vorn server is too old for check max_duration=10. Required version 1.2.0a4");
  }
  EXPECT_EQ(repo_->messages_sent(), sent);
}

TEST_F(FakeServerTest, LegacyServerGetsPositionalRequests) {
  ASSERT_EQ(connect("legacy"), "") << message_;
  // False means that requests go out as arrays with arguments by position.
  EXPECT_FALSE(repo_->dict_format());
  EXPECT_EQ(repo_->id(), std::string(32, '\1'));
  try {
    repo_->get(std::string(32, 'k'));
    FAIL();
  } catch (const RepositoryObjectNotFound& e) {
    EXPECT_EQ(e.get_message(), "Object with key (not available) not found in repository ssh://fake/repo.");
  }
}

TEST_F(FakeServerTest, AnswersCutAnywhereAndOutOfOrderArriveWholeInRequestOrder) {
  const std::string log = dir_ / "taken";
  // Has to be set before connect, since the fake server gets its environment when it is started.
  test::ScopedEnv env({{"FAKE_LOG", log}});
  ASSERT_EQ(connect("chunked"), "") << message_;
  // Sizes around the raw header forms and the size from which results are
  // read straight into place; the fake server sends the id repeated.
  std::vector<std::string> ids;
  for (int round = 0; round < 12; ++round) {
    // Twelve sizes in twelve rounds give 144 ids. Large and tiny answers follow each other, so a
    // reader that loses its place by even one byte shows up in the next answer.
    for (std::uint32_t n : {0u, 5u, 31u, 32u, 4095u, 4096u, 4097u, 65535u, 65536u, 65537u, 200000u, 1048579u}) {
      std::string id(32, static_cast<char>('a' + round));
      // The first four bytes hold the size, highest byte first, so 4097 is stored as 00 00 10 01.
      // The fifth byte is the position in the list, which fits because 144 is below 256.
      for (int k = 0; k < 4; ++k) id[k] = static_cast<char>(n >> (24 - 8 * k));
      id[4] = static_cast<char>(ids.size());
      ids.push_back(id);
    }
  }
  // Works out the answer from the id alone: reads the size back and repeats the id up to that
  // length. For size 5 this is the first five bytes of the id. The casts to unsigned char keep
  // bytes such as FF from turning negative.
  const auto expected = [](const std::string& id) {
    const std::size_t n = (std::size_t{static_cast<unsigned char>(id[0])} << 24) |
                          (std::size_t{static_cast<unsigned char>(id[1])} << 16) |
                          (std::size_t{static_cast<unsigned char>(id[2])} << 8) | static_cast<unsigned char>(id[3]);
    std::string data;
    while (data.size() < n) data += id;
    data.resize(n);
    return data;
  };
  // Both passes use the same connection, so the second also shows that the first left no unread
  // bytes behind.
  for (const bool preloaded : {false, true}) {
    if (preloaded) repo_->preload(ids);
    auto stream = repo_->get_many(ids, preloaded);
    for (std::size_t k = 0; k < ids.size(); ++k) {
      std::optional<std::string> data = stream->next();
      ASSERT_TRUE(data) << k;
      ASSERT_EQ(data->size(), expected(ids[k]).size()) << k << " preloaded " << preloaded;
      // Compared with == inside EXPECT_TRUE so that a mismatch does not print strings of up to a
      // megabyte.
      EXPECT_TRUE(*data == expected(ids[k])) << k << " preloaded " << preloaded;
    }
    EXPECT_FALSE(stream->next());
    if (!preloaded) {
      // The caller's own requests: never more than MAX_INFLIGHT unanswered.
      std::ifstream in(log);
      std::size_t most = 0, taken = 0, total = 0;
      // Each number in the log is a count of requests taken by the fake server. Their sum must be
      // the number of ids, and the largest must not exceed the limit.
      while (in >> taken) {
        most = std::max(most, taken);
        total += taken;
      }
      EXPECT_EQ(total, ids.size());
      EXPECT_LE(most, remote::MAX_INFLIGHT);
    }
  }
  repo_.reset();
}

TEST(RateLimitTest, WritesAtMostTheRatePerPeriodWithBurstsOfTwo) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  std::string sink(65536, '\0');
  const std::string data(100000, 'x');
  // 100 KiB/s: 10240 bytes per 0.1 s period.
  remote::SleepingBandwidthLimiter limiter(102400);
  // 102400 bytes per second over a tenth of a second is 10240 bytes, so just that much of the
  // 100000 offered is written. The read after it empties the pipe, so that a later write cannot
  // block on a full one.
  EXPECT_EQ(limiter.write(fds[1], data.data(), data.size()), 10240u);
  (void)!::read(fds[0], sink.data(), sink.size());
  const auto start = std::chrono::steady_clock::now();
  std::size_t total = 0;
  // 30720 bytes are three periods of 10240. The write above already used up the current period, so
  // each of these has to wait for a new one.
  while (total < 30720) {
    const std::size_t n = limiter.write(fds[1], data.data(), data.size());
    EXPECT_LE(n, 10240u);
    total += n;
    (void)!::read(fds[0], sink.data(), sink.size());
  }
  // Three more periods' worth takes about 0.3 s.
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(250));
  // After a pause, what was not used of one period adds to the next: at
  // most two periods' worth at once.
  remote::SleepingBandwidthLimiter idle(102400);
  std::this_thread::sleep_for(std::chrono::milliseconds(350));
  // The pause covers more than three periods, yet only one unused period is carried over: 10240 +
  // 10240 = 20480.
  EXPECT_EQ(idle.write(fds[1], data.data(), data.size()), 20480u);
  ::close(fds[0]);
  ::close(fds[1]);
}

}  // namespace
}  // namespace vorn
