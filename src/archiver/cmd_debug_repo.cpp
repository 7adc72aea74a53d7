// The object-level debug sub-commands: dumping and searching every object,
// reading, writing and deleting single objects by id, reference counts and
// the repository's bookkeeping.
#include <algorithm>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "archiver/cmd_debug.h"
#include "archiver/with_repository.h"
#include "cache/cache.h"
#include "constants.h"
#include "crypto/key.h"
#include "hashindex.h"
#include "helpers/errors.h"
#include "helpers/manifest.h"
#include "helpers/strformat.h"
#include "helpers/text.h"
#include "repository/interface.h"
#include "repository/repository.h"

namespace vorn {

namespace {

// Works on stored objects by id, beneath archives and items. The commands that go through all
// objects share for_each_object(), which gets its key from a stored object, because they are
// registered with no_manifest(). Commands on given ids first turn hex into a binary id of this
// length; get-obj and put-obj then move the stored bytes without decrypting them. put-obj and
// delete-obj end in a commit, while dump-hints opens a transaction only to read and rolls it back
// on every path. refcount-obj differs in that it asks the local cache and so needs the key and
// manifest.
constexpr std::size_t OBJECT_ID_SIZE = 32;

// The 32-byte id of `hex_id`, or the reason why it is none.
std::optional<std::string> decode_object_id(const std::string& hex_id, std::string* reason) {
  std::string id;
  try {
    // Text that is not hexadecimal makes hex_to_bin() throw, and the exception's message becomes
    // the reason.
    id = hex_to_bin(hex_id);
  } catch (const std::invalid_argument& e) {
    *reason = e.what();
    return std::nullopt;
  }
  // Valid hex of the wrong length is refused too. "abcd" decodes to 2 bytes and gives "Expected 32
  // bytes (64 hex digits), got 2 bytes."
  if (id.size() != OBJECT_ID_SIZE) {
    *reason = pformat("Expected %d bytes (%d hex digits), got %d bytes.", static_cast<std::int64_t>(OBJECT_ID_SIZE),
                      static_cast<std::int64_t>(2 * OBJECT_ID_SIZE), static_cast<std::int64_t>(id.size()));
    return std::nullopt;
  }
  return id;
}

// For commands on one object: a malformed id ends the command before the
// repository is touched.
std::string object_id_or_fail(const std::string& hex_id) {
  // Used where a command has a single id and nothing is left to do without it. Commands that take
  // a list call decode_object_id() themselves and go on with the next id.
  std::string reason;
  if (auto id = decode_object_id(hex_id, &reason)) return *id;
  throw CommandError(pformat("object id %s is invalid [%s].", hex_id, reason));
}

// The repository's key, recognized from `object` (any stored object: every
// envelope starts with the kind's type byte).
std::unique_ptr<KeyBase> key_from_object(RepositoryInterface& repository, const Args& args,
                                         const std::string& object) {
  // The commands that call this do not read ctx.key. The object must be in its stored, still
  // encrypted form, since the type byte is taken from there.
  return key_factory(KeyRepository{&repository, command_location(args)}, object);
}

// Plaintext of a stored object; the manifest's id is not a hash of it.
std::string decrypt_object(KeyBase& key, const std::string& id, const std::string& data) {
  // Any other object hands its id to decrypt() along with the data; doing the same for the
  // manifest would pair the content with an id that does not belong to it.
  if (id == MANIFEST_ID) return key.decrypt(std::nullopt, data);
  return key.decrypt(id, data);
}

// Calls `fn(id, plaintext)` for every object in on-disk order; the key is
// made from the first object of the index. Nothing when there are none.
void for_each_object(RepositoryInterface& repository, const Args& args,
                     const std::function<void(const std::string&, const std::string&)>& fn) {
  // One id is enough to find the key. An empty repository has no object to recognize it from, so
  // the function returns before key_from_object() is called.
  const std::vector<std::string> first = repository.list(1);
  if (first.empty()) return;
  std::unique_ptr<KeyBase> key = key_from_object(repository, args, repository.get(first[0]));
  // Unset for the first batch, so the scan starts at the beginning; afterwards it holds the last
  // id handled and the scan resumes behind it. With a limit of 2 and objects A, B, C the batches
  // are A B, then C, then an empty one that ends the loop.
  std::optional<std::string> marker;
  for (;;) {
    const std::vector<std::string> ids = repository.scan(LIST_SCAN_LIMIT, marker);
    if (ids.empty()) break;
    // Only one object's content is loaded at a time. The plaintext is a temporary that ends with
    // the call, so a callback that needs it later has to copy it.
    for (const std::string& id : ids) fn(id, decrypt_object(*key, id, repository.get(id)));
    marker = ids.back();
  }
}

// For commands that need members found only on Repository and not on RepositoryInterface. Any
// other implementation makes the cast yield null and the command fail, for instance with
// "dump-hints needs a local repository". The object stays owned by ctx.
Repository& local_repository(CommandContext& ctx, const char* what) {
  auto* local = dynamic_cast<Repository*>(ctx.repository.get());
  if (local == nullptr) throw CommandError(std::string(what) + " needs a local repository");
  return *local;
}

void do_debug_dump_repo_objs(Archiver&, Args& args, CommandContext& ctx) {
  RepositoryInterface& repository = *ctx.repository;
  // Numbers the files of either mode, so that a sort by name gives the order in which the objects
  // were visited.
  std::size_t i = 0;
  auto dump = [&](const std::string& name, std::string_view data) {
    std::printf("Dumping %s\n", name.c_str());
    write_dump_file(name, data);
  };
  // The normal mode asks the index and sees current objects; --ghost reads the segment files entry
  // by entry and so also meets superseded and deleted ones. --segment and --offset are read only
  // in the second branch.
  if (!args.flag("ghost")) {
    for_each_object(repository, args, [&](const std::string& id, const std::string& data) {
      dump(pformat("%08d_%s.obj", static_cast<std::int64_t>(i++), bin_to_hex(id)), data);
    });
  } else {
    Repository& local = local_repository(ctx, "--ghost");
    // Made at the first PUT entry, as only those carry an object to recognize the key from. A scan
    // that meets nothing but deletes and commits never needs one.
    std::unique_ptr<KeyBase> key;
    const auto segment = args.get_opt<long long>("segment");
    const auto offset = args.get_opt<long long>("offset");
    local.scan_low_level(
        [&](const LowLevelEntry& e) {
          // The third entry, if it is a delete at offset 8 of segment 5, is named
          // 00000002_5_8_del_ followed by the id and .obj. Segment and offset keep several entries
          // for the same id apart.
          std::string name = pformat("%08d_%d_%d_", static_cast<std::int64_t>(i++), static_cast<std::int64_t>(e.segment),
                                     static_cast<std::int64_t>(e.offset));
          // Stays empty for deletes and commits, which still get a file so that the listing shows
          // every entry visited.
          std::string data;
          if (e.tag == TAG_PUT) {
            if (!key) key = key_from_object(repository, args, e.data);
            name += "put_" + bin_to_hex(e.key);
            data = decrypt_object(*key, e.key, e.data);
          } else if (e.tag == TAG_DELETE) {
            name += "del_" + bin_to_hex(e.key);
          } else {
            name += "commit";
          }
          dump(name + ".obj", data);
          // The narrowing casts of segment and offset below lose nothing, because parse_count()
          // accepts only values that fit 32 bits.
          return true;
        },
        segment ? std::optional<std::uint32_t>(static_cast<std::uint32_t>(*segment)) : std::nullopt,
        offset ? std::optional<std::uint32_t>(static_cast<std::uint32_t>(*offset)) : std::nullopt);
  }
  std::printf("Done.\n");
}

// A byte string as an escaped literal: b'...' with printable ASCII kept
// and everything else as \xNN (\\, \' , \t, \n, \r as such).
std::string byte_literal(std::string_view data) {
  std::string out = "b'";
  static const char* digits = "0123456789abcdef";
  for (const char ch : data) {
    // Where char is signed, a byte such as 0xe9 would be negative, which would break both the
    // range test and the digit lookup below.
    const auto c = static_cast<unsigned char>(ch);
    if (c == '\\' || c == '\'') {
      out += '\\';
      out += ch;
    } else if (c == '\t') {
      out += "\\t";
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      // The upper bound leaves out 0x7f, the delete character, which is not printable and is
      // written as \x7f.
      out += "\\r";
    } else if (c >= 0x20 && c < 0x7f) {
      out += ch;
    } else {
      out += "\\x";
      // High half first: for 0xe9 the shift gives 14, digit e, and the mask gives 9, so the output
      // is \xe9.
      out += digits[c >> 4];
      out += digits[c & 15];
    }
  }
  return out + "'";
}

// Bytes of context on each side of a finding. The search also widens its boundary buffer by this
// amount, so that a term split between two objects gets as much context as one inside an object.
constexpr std::size_t SEARCH_CONTEXT = 32;

// "INFO: BEFORE TERM AFTER == b'BEFORE' b'TERM' b'AFTER'" for the term at
// `pos` of `data`.
void print_finding(const std::string& info, std::string_view data, std::size_t pos, std::size_t length) {
  // The test comes before the subtraction because the type is unsigned and would wrap. A term at
  // position 40 has context from 8 on; one at position 10 has context from 0, just 10 bytes.
  const std::size_t start = pos >= SEARCH_CONTEXT ? pos - SEARCH_CONTEXT : 0;
  const std::string_view before = data.substr(start, pos - start);
  const std::string_view term = data.substr(pos, length);
  // substr() throws when the start lies beyond the end, so the start is capped. A term at the very
  // end gets an empty context after it.
  const std::string_view after = data.substr(std::min(data.size(), pos + length), SEARCH_CONTEXT);
  std::printf("%s: %s %s %s == %s %s %s\n", info.c_str(), bin_to_hex(before).c_str(), bin_to_hex(term).c_str(),
              bin_to_hex(after).c_str(), byte_literal(before).c_str(), byte_literal(term).c_str(),
              byte_literal(after).c_str());
}

// Returns the raw bytes to look for: "hex:6162" and "str:ab" both give the two bytes ab. An empty
// term is refused in either form, as it would match at every position.
std::string parse_search_term(const std::string& wanted) {
  const char* usage = "search term needs to be hex:123abc or str:foobar style";
  // rfind() with position 0 can only match at the start, so this is a prefix test that does not
  // search the rest of the text.
  if (wanted.rfind("hex:", 0) == 0) {
    try {
      std::string term = hex_to_bin(wanted.substr(4));
      if (term.empty()) throw CommandError(usage);
      return term;
    } catch (const std::invalid_argument&) {
      throw CommandError(usage);
    }
  }
  if (wanted.rfind("str:", 0) == 0 && wanted.size() > 4) return wanted.substr(4);
  throw CommandError(usage);
}

void do_debug_search_repo_objs(Archiver&, Args& args, CommandContext& ctx) {
  const std::string wanted = parse_search_term(args.get<std::string>("wanted"));
  const std::size_t n = wanted.size();
  std::size_t i = 0;
  std::string last_id;
  std::string last_data;
  for_each_object(*ctx.repository, args, [&](const std::string& id, const std::string& data) {
    // A one-byte term cannot be split. For the first object there is no previous one to join with.
    if (n > 1 && i > 0) {
      // A term split between the end of the previous object and the start
      // of this one.
      const std::size_t tail = std::min(last_data.size(), n - 1);
      const std::string boundary = last_data.substr(last_data.size() - tail) + data.substr(0, n - 1);
      if (boundary.find(wanted) != std::string::npos) {
        // Only built after a match, to print it with context. It reaches further back than the
        // boundary, up to the start of the previous object.
        const std::size_t wide_tail = std::min(last_data.size(), n - 1 + SEARCH_CONTEXT);
        const std::string widened =
            last_data.substr(last_data.size() - wide_tail) + data.substr(0, n - 1 + SEARCH_CONTEXT);
        // Starts where the boundary began, so an earlier match wholly inside the previous object
        // is not picked up. For "xxabc" and "dexx" wide_tail is 5 and tail 2; the search starts at
        // 3 and finds "cde" at 4.
        const std::size_t pos = widened.find(wanted, wide_tail - tail);
        // Names both objects, the earlier one first; the number is the index of the later one.
        print_finding(pformat("%d %s | %s", static_cast<std::int64_t>(i), bin_to_hex(last_id), bin_to_hex(id)),
                      widened, pos, n);
      }
    }
    const std::size_t first = data.find(wanted);
    if (first != std::string::npos) {
      std::int64_t count = 0;
      // Moving on by one byte counts overlapping matches too: "aa" occurs 3 times in "aaaa". Only
      // the first is printed in context, with the total after the # sign.
      for (std::size_t p = first; p != std::string::npos; p = data.find(wanted, p + 1)) ++count;
      print_finding(pformat("%d %s #%d", static_cast<std::int64_t>(i), bin_to_hex(id), count), data, first, n);
    }
    ++i;
    if (i % 10000 == 0) std::printf("%d objects processed.\n", static_cast<int>(i));
    // Copies, since the references passed in end with this call and the next object has to be
    // compared with this one.
    last_id = id;
    last_data = data;
  });
  std::printf("Done.\n");
}

// Fetches the object in its stored form, with no key involved, which is the form put-obj takes.
void do_debug_get_obj(Archiver&, Args& args, CommandContext& ctx) {
  const std::string hex_id = args.get<std::string>("id");
  const std::string id = object_id_or_fail(hex_id);
  std::string data;
  try {
    data = ctx.repository->get(id);
  } catch (const RepositoryObjectNotFound&) {
    throw RTError(pformat("object %s not found.", hex_id));
  }
  // The output is opened only after the fetch succeeded, so an unknown id leaves an existing file
  // at the path alone.
  write_dump_file(args.get<std::string>("path"), data);
  std::printf("object %s fetched.\n", hex_id.c_str());
}

void do_debug_put_obj(Archiver&, Args& args, CommandContext& ctx) {
  const std::string hex_id = args.get<std::string>("id");
  const std::string id = object_id_or_fail(hex_id);
  // Id and input are both settled before the repository is changed; an unreadable file ends the
  // command with nothing put. The whole object is held in memory.
  const std::string data = read_dump_input(args.get<std::string>("path"));
  ctx.repository->put(id, data);
  std::printf("object %s put.\n", hex_id.c_str());
  // Ends the transaction that the put belongs to, with compaction turned off for this commit.
  ctx.repository->commit(/*save_space=*/false, /*compact=*/false);
}

// Handles each id on its own, so a malformed or missing one does not stop the others, and puts all
// deletions into a single commit at the end. An error other than a missing object leaves the loop
// before that commit.
void do_debug_delete_obj(Archiver&, Args& args, CommandContext& ctx) {
  bool modified = false;
  for (const std::string& hex_id : args.get_or<std::vector<std::string>>("ids", {})) {
    std::string reason;
    const std::optional<std::string> id = decode_object_id(hex_id, &reason);
    if (!id) {
      std::printf("object id %s is invalid.\n", hex_id.c_str());
      continue;
    }
    try {
      ctx.repository->delete_(*id);
      // Set only after delete_() has returned. If no id was found, there is nothing to commit and
      // the repository is left as it was.
      modified = true;
      std::printf("object %s deleted.\n", hex_id.c_str());
    } catch (const RepositoryObjectNotFound&) {
      std::printf("object %s not found.\n", hex_id.c_str());
    }
  }
  if (modified) ctx.repository->commit(/*save_space=*/false, /*compact=*/false);
  std::printf("Done.\n");
}

// Reads the counts from the chunks index of the cache, not by going through the archives, so the
// answer is as current as that index.
void do_debug_refcount_obj(Archiver& archiver, Args& args, CommandContext& ctx) {
  CacheOptions options;
  options.progress = args.flag("progress");
  options.lock_wait = static_cast<double>(archiver.lock_wait);
  options.location = ctx.repository->canonical_location();
  std::unique_ptr<CacheBase> cache = Cache::open(*ctx.repository, *ctx.key, *ctx.manifest, std::move(options));
  // Cache::open() returns the base type, but the lookup needs the chunks() index of LocalCache, so
  // another kind of cache ends the command.
  auto* local = dynamic_cast<LocalCache*>(cache.get());
  if (local == nullptr) throw CommandError("refcount-obj needs the local cache");
  for (const std::string& hex_id : args.get_or<std::vector<std::string>>("ids", {})) {
    std::string reason;
    const std::optional<std::string> id = decode_object_id(hex_id, &reason);
    if (!id) {
      std::printf("object id %s is invalid.\n", hex_id.c_str());
      continue;
    }
    // An id the index does not know is reported as missing, and the loop goes on.
    if (const auto entry = local->chunks().find(*id))
      std::printf("object %s has %d referrers [info from chunks cache].\n", hex_id.c_str(),
                  static_cast<int>(entry->refcount));
    else
      std::printf("object %s not found [info from chunks cache].\n", hex_id.c_str());
  }
  cache->close();
}

// Collects the bookkeeping into one JSON object. Everything from opening the transaction to
// writing the file sits in the try block, so each way out passes a rollback.
void do_debug_dump_hints(Archiver&, Args& args, CommandContext& ctx) {
  Repository& repository = local_repository(ctx, "dump-hints");
  try {
    // Has to come before the reads below, which take their figures from the repository's
    // transaction state.
    repository.ensure_transaction();
    Json segments = Json::object();
    // JSON keys are strings, so segment numbers are written in decimal.
    for (const auto& [segment, count] : repository.segments()) segments[std::to_string(segment)] = count;
    Json compact = Json::object();
    for (const auto& [segment, freeable] : repository.compact_map()) compact[std::to_string(segment)] = freeable;
    std::vector<std::string> shadow_ids;
    for (const auto& entry : repository.shadow_index()) shadow_ids.push_back(entry.first);
    // Sorting gives the output an order that does not depend on how the index stores its entries.
    // The order of the raw bytes is also that of their hex form, so the printed keys are
    // ascending.
    std::sort(shadow_ids.begin(), shadow_ids.end());
    Json shadow = Json::object();
    for (const auto& id : shadow_ids) shadow[bin_to_hex(id)] = repository.shadow_index().at(id);
    Json hints = Json::object();
    hints["segments"] = std::move(segments);
    hints["compact"] = std::move(compact);
    hints["storage_quota_use"] = repository.storage_quota_use();
    hints["shadow_index"] = std::move(shadow);
    write_dump_file(args.get<std::string>("path"), dump_json(hints) + "\n");
  } catch (...) {
    // Undoes the transaction first and then passes on the original error, for instance one from
    // writing the dump.
    repository.rollback();
    throw;
  }
  // The rollback on success is what keeps this command read-only; a commit here would store a
  // transaction that was opened just for reading.
  repository.rollback();
}

// The result is stored as a long long, the type get_opt() asks for in do_debug_dump_repo_objs();
// both have to change together.
std::any parse_count(const std::string& text) {
  try {
    std::size_t used = 0;
    const long long v = std::stoll(text, &used);
    // Comparing used with the length refuses trailing text: for "5x" only 1 of 2 characters is
    // used. The range ends at 4294967295, the largest 32-bit value, so the later cast cannot cut
    // anything off.
    if (used == text.size() && v >= 0 && v <= 0xffffffffLL) return std::any(v);
  } catch (const std::exception&) {
  }
  // Reached for partial or out-of-range numbers and also after an exception from stoll(), so all
  // bad input gives the same message.
  throw ArgumentTypeError("invalid int value: '" + text + "'");
}

// Takes the help text from the caller, as the commands word it differently. Every sub-command here
// declares this argument ahead of its other positionals.
ArgDef& repository_argument(ArgumentParser& p, const std::string& help) {
  auto& def = p.positional("location", NArgs::Optional, "REPOSITORY", help,
                           [](const std::string& text) -> std::any { return location_validator(false)(text); });
  def.default_value = std::any(std::string());
  return def;
}

// For commands that do without ctx.manifest. The flag is true for put-obj, delete-obj and
// dump-hints and false for dump-repo-objs, search-repo-objs and get-obj.
RepositoryOptions no_manifest(bool exclusive) {
  RepositoryOptions options;
  options.manifest = false;
  options.exclusive = exclusive;
  return options;
}

}  // namespace

// Registers one sub-command per block, each with its handler wrapped in with_repository(). The
// options given there have to match what the handler uses: one that reads ctx.manifest cannot be
// registered with no_manifest().
void add_debug_repository_commands(ArgumentParser& group, const CommonOptions& common) {
  {
    auto& p = add_subcommand(
        group, common, "dump-repo-objs", "dump repo objects (debug)",
        "dump (decrypted, decompressed) repo objects, repo index MUST be current/correct",
        "This command dumps raw (but decrypted and decompressed) repo objects to files in the current "
        "directory.\n\n"
        "Without --ghost, every current object is dumped in on-disk order to \"NNNNNNNN_ID.obj\". With "
        "--ghost, every entry of every segment file is dumped, committed or not, current or superseded, to "
        "\"NNNNNNNN_SEGMENT_OFFSET_TAG_ID.obj\" (TAG is put, del or commit; only PUT entries have content); "
        "damaged segments are reported and skipped from the damage on. --segment and --offset limit what "
        "--ghost looks at.\n\n"
        "::\n\n"
        "    $ vorn debug dump-repo-objs /path/to/repo\n"
        "    $ vorn debug dump-repo-objs --ghost --segment 5 /path/to/repo",
        "do_debug_dump_repo_objs", with_repository(no_manifest(false), do_debug_dump_repo_objs));
    repository_argument(p, "repository to dump");
    p.flag({"--ghost"}, "ghost", "dump all segment file contents, including deleted/uncommitted objects and commits.");
    // parse_count() runs when the arguments are parsed, so a bad number is refused before the
    // handler starts. Leaving the option out gives the handler an empty optional, which means no
    // limit.
    p.option({"--segment"}, "segment", "SEG", "used together with --ghost: limit processing to given segment.",
             parse_count, "int");
    p.option({"--offset"}, "offset", "OFFS", "used together with --ghost: limit processing to given offset.",
             parse_count, "int");
  }
  {
    auto& p = add_subcommand(
        group, common, "search-repo-objs", "search repo objects (debug)",
        "search for byte sequences in repo objects, repo index MUST be current/correct",
        "This command searches raw (but decrypted and decompressed) repo objects for a specific bytes "
        "sequence, given as \"hex:\" followed by hexadecimal digits or \"str:\" followed by text (UTF-8). "
        "Occurrences that span two objects adjacent on disk are found too (for terms longer than one byte). "
        "Each finding is shown with 32 bytes of context on both sides, in hexadecimal and as byte "
        "literals.\n\n"
        "::\n\n"
        "    $ vorn debug search-repo-objs /path/to/repo str:secret\n"
        "    $ vorn debug search-repo-objs /path/to/repo hex:deadbeef",
        "do_debug_search_repo_objs", with_repository(no_manifest(false), do_debug_search_repo_objs));
    repository_argument(p, "repository to search");
    // Kept as plain text here; the handler checks the prefix through parse_search_term() before it
    // reads any object.
    p.positional("wanted", NArgs::One, "WANTED", "term to search the repo for: hex:HEXDIGITS or str:TEXT");
  }
  {
    auto& p = add_subcommand(
        group, common, "get-obj", "get object from repository (debug)",
        "get object contents from the repository and write it into file",
        "This command gets an object from the repository and writes it, still encrypted and compressed, to "
        "PATH (\"-\": standard output). ID is the object's id in hexadecimal (64 digits).\n\n"
        "::\n\n"
        "    $ vorn debug get-obj /path/to/repo 0123...cdef obj.bin",
        "do_debug_get_obj", with_repository(no_manifest(false), do_debug_get_obj));
    repository_argument(p, "repository to use");
    // Also plain text at this point; object_id_or_fail() checks length and digits in the handler.
    p.positional("id", NArgs::One, "ID", "hex object ID to get from the repo");
    p.positional("path", NArgs::One, "PATH", "file to write object data into");
  }
  {
    auto& p = add_subcommand(
        group, common, "put-obj", "put object to repository (debug)",
        "put file contents into the repository",
        "This command stores the bytes of the file PATH (\"-\": standard input) unchanged as the object ID "
        "and commits. The data must already be in the stored form (encrypted and compressed, as get-obj "
        "writes it); nothing checks that it fits the id. Use it only to put back what get-obj fetched.\n\n"
        "::\n\n"
        "    $ vorn debug put-obj /path/to/repo 0123...cdef obj.bin",
        "do_debug_put_obj", with_repository(no_manifest(true), do_debug_put_obj));
    repository_argument(p, "repository to use");
    p.positional("id", NArgs::One, "ID", "hex object ID to put into the repo");
    p.positional("path", NArgs::One, "PATH", "file to read and create object from");
  }
  {
    auto& p = add_subcommand(
        group, common, "delete-obj", "delete object from repository (debug)",
        "delete the objects with the given IDs from the repo",
        "This command deletes the objects with the given ids (hexadecimal, 64 digits) from the repository and "
        "commits. Malformed and missing ids are reported and skipped. The chunks index of the cache is not "
        "told: run \"vorn check --repair\" afterwards if archives referred to the objects.\n\n"
        "::\n\n"
        "    $ vorn debug delete-obj /path/to/repo 0123...cdef",
        "do_debug_delete_obj", with_repository(no_manifest(true), do_debug_delete_obj));
    repository_argument(p, "repository to use");
    // May be empty, in which case the handler's loop does not run and it prints just "Done."
    p.positional("ids", NArgs::ZeroOrMore, "IDs", "hex object ID(s) to delete from the repo");
  }
  {
    // Built by hand because no_manifest() does not fit: the handler passes the key and the
    // manifest to Cache::open(). The empty compatibility list is the same setting that
    // shared_with_manifest() makes for the archive-level commands.
    RepositoryOptions options;
    options.exclusive = true;
    options.compatibility = std::vector<Operation>{};
    auto& p = add_subcommand(
        group, common, "refcount-obj", "show refcount for object from repository (debug)",
        "display refcounts for the objects with the given IDs",
        "This command shows the reference count of the objects with the given ids (hexadecimal, 64 digits) "
        "as the chunks index of this client's cache knows it.\n\n"
        "::\n\n"
        "    $ vorn debug refcount-obj /path/to/repo 0123...cdef",
        "do_debug_refcount_obj", with_repository(options, do_debug_refcount_obj));
    repository_argument(p, "repository to use");
    p.positional("ids", NArgs::ZeroOrMore, "IDs", "hex object ID(s) to show refcounts for");
  }
  {
    // Registered as exclusive like the commands that write, as its handler also opens a
    // transaction.
    auto& p = add_subcommand(
        group, common, "dump-hints", "dump repo hints (debug)", "dump repository hints",
        "This command writes the repository's bookkeeping of its current state as JSON to PATH (\"-\": "
        "standard output): the object count per segment (\"segments\"), the freeable bytes per segment "
        "(\"compact\"), the storage quota in use (\"storage_quota_use\") and the superseded entries per id "
        "(\"shadow_index\"). Nothing is changed.\n\n"
        "::\n\n"
        "    $ vorn debug dump-hints /path/to/repo -",
        "do_debug_dump_hints", with_repository(no_manifest(true), do_debug_dump_hints));
    repository_argument(p, "repository to dump");
    p.positional("path", NArgs::One, "PATH", "file to dump data into");
  }
}

}  // namespace vorn
