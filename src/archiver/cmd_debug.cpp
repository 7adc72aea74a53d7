// The debug command group: low-level access for diagnosis and repair by
// hand. Every sub-command goes through the ordinary repository, key,
// manifest and cache interfaces; the object-level ones live in
// cmd_debug_repo.cpp.
#include <cstdio>
#include <string>

#include "algorithms/checksums.h"
#include "archiver/cmd_debug.h"
#include "archiver/commands.h"
#include "archiver/with_repository.h"
#include "crypto/key.h"
#include "helpers/data_files.h"
#include "helpers/dump.h"
#include "helpers/errors.h"
#include "helpers/manifest.h"
#include "helpers/msgpack.h"
#include "helpers/strformat.h"
#include "helpers/text.h"
#include "platform/durable.h"
#include "platform/identity.h"
#include "repository/interface.h"

namespace vorn {

namespace {

// Shows what a repository holds above the level of single objects (archive metadata, item streams,
// the manifest) and adds system information, id hashes and profile conversion. debug_command()
// declares the sub-commands and binds them to their handlers; with_repository() passes a handler
// the repository, key and manifest in a CommandContext, while info and convert-profile run without
// one. For the decoded dumps, bytes go from repository->get() through key->decrypt() and the
// MessagePack decoder to prepare_dump_dict() and dump_json(). Output files go through DumpOutput,
// which must be closed to keep its file; an exception on the way discards it.
void do_debug_info(Archiver&, Args&) {
  std::string out = sysinfo();
  out += "CRC implementation: " + std::string(crc32_implementation()) + "\n";
  const auto pid = platform::get_process_id();
  out += "Process ID: (" + FormatArg(pid.host).repr() + ", " + std::to_string(pid.pid) + ", " +
         std::to_string(pid.thread) + ")\n";
  // The result is optional: without a data directory the line reads "(not found)" and the command
  // still succeeds.
  const auto data_dir = find_data_dir(PAPERKEY_HTML, executable_path());
  out += "Data directory: " + data_dir.value_or("(not found)") + "\n";
  // Written by length and not as a printf format, so a percent sign in a host name or path is
  // printed as it is.
  std::fwrite(out.data(), 1, out.size(), stdout);
}

// Every line of `text` but the first indented by `blanks` more blanks.
std::string indent_following_lines(const std::string& text, std::size_t blanks) {
  // The caller has already written the indentation of the first line, so only the text after a
  // newline is padded. With 4 blanks, "{\n    \"a\": 1\n}" becomes "{\n        \"a\": 1\n    }",
  // which nests a dump_json() result one level deeper.
  std::string out;
  const std::string pad(blanks, ' ');
  for (const char c : text) {
    out += c;
    if (c == '\n') out += pad;
  }
  return out;
}

// Writes the decrypted chunks of the item stream as they are, without decoding them. An item may
// therefore begin in one file and end in the next; joining the files in the order of their numbers
// gives the whole stream.
void do_debug_dump_archive_items(Archiver&, Args& args, CommandContext& ctx) {
  const Location location = command_location(args);
  // The dereference needs a location that names an archive; archive_positional() parses the
  // argument with location_validator(true) for that.
  const ArchiveInfo info = ctx.manifest->archives().at(*location.archive());
  const msgpack::Value meta = msgpack::unpackb(ctx.key->decrypt(info.id, ctx.repository->get(info.id)),
                                               msgpack::limited_unpack_options("archive"));
  const msgpack::Value* items = meta.is_map() ? meta.get("items") : nullptr;
  // Unlike dump-archive, which prints an empty list in this case, this command has nothing to
  // write without an item list and fails.
  if (items == nullptr || !items->is_array()) throw IntegrityError("archive metadata without an item list");
  std::size_t i = 0;
  for (const msgpack::Value& id : items->as_array()) {
    const std::string& chunk_id = id.as_bytes();
    const std::string data = ctx.key->decrypt(chunk_id, ctx.repository->get(chunk_id));
    // The zero-padded counter makes a sort by name follow the stream order: the first chunk gets
    // 000000_ and its id in hex, the second 000001_. The id alone would lose that order.
    const std::string filename = pformat("%06d_%s.items", static_cast<std::int64_t>(i++), bin_to_hex(chunk_id));
    std::printf("Dumping %s\n", filename.c_str());
    write_dump_file(filename, data);
  }
  std::printf("Done.\n");
}

// Writes the outer JSON object by hand and serializes only its parts, so the items go out one at a
// time and a large archive is never held as one JSON tree.
void do_debug_dump_archive(Archiver&, Args& args, CommandContext& ctx) {
  const Location location = command_location(args);
  const std::string name = *location.archive();
  const msgpack::Map raw = ctx.manifest->archives().get_raw_dict();
  // The raw dictionary has byte strings as keys, hence safe_encode(). The entry found points into
  // raw, which has to stay alive until the entry is dumped below.
  const msgpack::Value* entry = raw.find(std::string_view(safe_encode(name)));
  if (entry == nullptr) throw ArchiveDoesNotExist(name);
  const ArchiveInfo info = ctx.manifest->archives().at(name);
  const msgpack::Value meta = msgpack::unpackb(ctx.key->decrypt(info.id, ctx.repository->get(info.id)),
                                               msgpack::limited_unpack_options("archive"));
  // Opened only after the archive has been found and its metadata decoded, so a wrong name fails
  // before any output is begun.
  DumpOutput out(args.get<std::string>("path"));
  out.write("{\n");
  out.write("    \"_name\": " + dump_json(Json(name)) + ",\n");
  out.write("    \"_manifest_entry\":\n");
  out.write("    " + indent_following_lines(dump_json(prepare_dump_dict(*entry)), 4) + ",\n");
  out.write("    \"_meta\":\n");
  out.write("    " + indent_following_lines(dump_json(prepare_dump_dict(meta)), 4) + ",\n");
  out.write("    \"_items\": [\n");
  const msgpack::Value* items = meta.is_map() ? meta.get("items") : nullptr;
  if (items != nullptr && items->is_array()) {
    // One unpacker serves all chunks, because chunk borders fall anywhere in the stream. An item
    // cut by a border is completed by the next feed(); a new unpacker per chunk would lose its
    // first half.
    msgpack::Unpacker unpacker(msgpack::limited_unpack_options("archive"));
    bool first = true;
    for (const msgpack::Value& id : items->as_array()) {
      const std::string& chunk_id = id.as_bytes();
      unpacker.feed(ctx.key->decrypt(chunk_id, ctx.repository->get(chunk_id)));
      // A chunk can complete several items or none, so next() is called until it has no whole item
      // left.
      while (auto item = unpacker.next()) {
        // The separator goes before each item but the first, since the loop cannot know which item
        // is the last. Two items give item, comma, item; no items give an empty list without a
        // stray comma or blank line.
        if (!first) out.write(",\n");
        first = false;
        out.write("        " + indent_following_lines(dump_json(prepare_dump_dict(*item)), 8));
      }
    }
    if (!first) out.write("\n");
  }
  out.write("    ]\n}\n");
  // Without this call the destructor would discard the finished file.
  out.close();
}

void do_debug_dump_manifest(Archiver&, Args& args, CommandContext& ctx) {
  // The manifest is stored under a fixed id that is not derived from its content, so decrypt()
  // gets no id to go with the data.
  const std::string data = ctx.key->decrypt(std::nullopt, ctx.repository->get(MANIFEST_ID));
  const msgpack::Value meta = msgpack::unpackb(data, msgpack::limited_unpack_options("manifest"));
  DumpOutput out(args.get<std::string>("path"));
  out.write(dump_json(prepare_dump_dict(meta)) + "\n");
  out.close();
}

// Hashes the bytes of the input as given, with the repository's key. The same file can thus give
// another id in a repository with another key.
void do_debug_id_hash(Archiver&, Args& args, CommandContext& ctx) {
  const std::string data = read_dump_input(args.get<std::string>("path"));
  std::printf("%s\n", bin_to_hex(ctx.key->id_hash(data)).c_str());
}

// The profile of --debug-profile, a MessagePack map of figures, as text:
// one "name value" line per figure, in the stored order.
void do_debug_convert_profile(Archiver&, Args& args) {
  const std::string data = read_dump_input(args.get<std::string>("input"));
  msgpack::Value profile;
  try {
    // Whatever the decoder throws on foreign or truncated input becomes a CommandError, so the
    // user sees a message about the file and not a decoder failure. Valid MessagePack that is no
    // map is turned down by the check after it.
    profile = msgpack::unpackb(data);
  } catch (const std::exception& e) {
    throw CommandError(std::string("not a profile written by --debug-profile: ") + e.what());
  }
  if (!profile.is_map()) throw CommandError("not a profile written by --debug-profile");
  std::string text;
  for (const auto& [k, v] : profile.as_map()) {
    // Keys are normally byte strings; a key of another type is shown by its repr() so that no
    // figure is dropped. Values follow the same pattern, with floats fixed at six decimals: 1.5
    // becomes 1.500000.
    const std::string key = k.is_bytes() ? safe_decode(k.as_bytes()) : k.repr();
    std::string value;
    if (v.is_bytes())
      value = safe_decode(v.as_bytes());
    else if (v.is_float())
      value = pformat("%.6f", v.as_float());
    else
      value = v.repr();
    text += key + " " + value + "\n";
  }
  // Opened when the whole text exists, so an unusable profile ends the command before any output
  // is begun.
  DumpOutput out(args.get<std::string>("output"));
  out.write(text);
  out.close();
}

// Returns the definition so that a caller could adjust it further. The location may be left out
// here, in contrast to archive_positional(), which takes exactly one.
ArgDef& repository_positional(ArgumentParser& p) {
  auto& def = p.positional("location", NArgs::Optional, "REPOSITORY", "repository to dump",
                           [](const std::string& text) -> std::any { return location_validator(false)(text); });
  def.default_value = std::any(std::string());
  return def;
}

ArgDef& archive_positional(ArgumentParser& p, const std::string& help) {
  return p.positional("location", NArgs::One, "ARCHIVE", help,
                      [](const std::string& text) -> std::any { return location_validator(true)(text); });
}

// Options for the commands that use ctx.key or ctx.manifest. The compatibility list is set but
// empty, which differs from leaving it unset.
RepositoryOptions shared_with_manifest() {
  RepositoryOptions options;
  // The manifest is loaded without checking its feature flags.
  options.compatibility = std::vector<Operation>{};
  return options;
}

}  // namespace

// ---- helpers shared with the object-level sub-commands ----

std::string dump_json(const Json& value) { return value.dump(4, ' ', /*ensure_ascii=*/true); }

// For "-" file_ stays null. write() and close() therefore branch on to_stdout_, and the destructor
// tests file_ before it uses it.
DumpOutput::DumpOutput(const std::string& path) : to_stdout_(path == "-") {
  if (!to_stdout_) file_ = std::make_unique<platform::SaveFile>(path);
}

// Reached without close() when a handler throws halfway. What was written to the temporary file is
// dropped then and the target keeps its old content; text already sent to standard output cannot
// be taken back.
DumpOutput::~DumpOutput() {
  if (file_ && !closed_) file_->discard();
}

void DumpOutput::write(std::string_view data) {
  if (to_stdout_) {
    // A short count is an error, reported under the name "<stdout>" in place of a path. Empty data
    // passes, as fwrite() then returns 0 and the size is 0 too.
    if (std::fwrite(data.data(), 1, data.size(), stdout) != data.size()) throw_errno("<stdout>");
  } else {
    file_->write(data);
  }
}

void DumpOutput::close() {
  if (closed_) return;
  // Set before commit(), so that after a commit that throws neither a second close() commits again
  // nor the destructor calls discard().
  closed_ = true;
  if (to_stdout_)
    std::fflush(stdout);
  else
    file_->commit();
}

void write_dump_file(const std::string& path, std::string_view data) {
  DumpOutput out(path);
  out.write(data);
  out.close();
}

std::string read_dump_input(const std::string& path) {
  // Binary mode keeps the bytes exact, which matters for hashing and for objects put back into a
  // repository.
  std::FILE* f = path == "-" ? stdin : std::fopen(path.c_str(), "rb");
  if (f == nullptr) throw_errno(path);
  std::string data;
  char buf[65536];
  for (;;) {
    const std::size_t n = std::fread(buf, 1, sizeof buf, f);
    data.append(buf, n);
    // A short read means end of file or an error; ferror() tells them apart below. A file of 70000
    // bytes gives 65536 and then 4464 bytes; one of exactly 65536 bytes needs a second read that
    // returns 0.
    if (n < sizeof buf) break;
  }
  // Has to be asked before fclose(), after which the stream must not be used. Since fclose() may
  // also change errno, the error is reported with a fixed EIO.
  const bool failed = std::ferror(f) != 0;
  if (f != stdin) std::fclose(f);
  if (failed) throw SystemError(EIO, path);
  return data;
}

// Builds the definition of the group; the lambda fills in the sub-commands when it is called with
// the group's parser.
CommandDef debug_command() {
  return CommandDef{
    "debug",
    "debugging command (not intended for normal use)",
    "debugging command (not intended for normal use)",
    "These commands are not intended for normal use and potentially very dangerous if used incorrectly.\n\n"
    "They exist to improve debugging capabilities without direct system access, e.g. in case you ever run into "
    "some severe malfunction. Use them only if you know what you are doing or if a trusted developer tells you "
    "what to do.",
    [](Archiver&, ArgumentParser& group, const CommonOptions& common) {
      add_subcommand(group, common, "info", "show system infos for debugging / bug reports (debug)",
                     "display system information for debugging / bug reports",
                     "This command displays some system information that might be useful for bug reports and "
                     "debugging problems. If a traceback happens, this information is already appended at the end "
                     "of the traceback.",
                     "do_debug_info", do_debug_info);
      {
        // Each block keeps its own p, the parser of one sub-command, so that its positionals
        // cannot end up on another one. Handlers that take a CommandContext have to be wrapped in
        // with_repository().
        auto& p = add_subcommand(
            group, common, "dump-archive-items", "dump archive items (metadata) (debug)",
            "dump (decrypted, decompressed) archive items metadata (not: data)",
            "This command dumps raw (but decrypted and decompressed) archive items (only metadata) to files in "
            "the current directory, one file \"NNNNNN_ID.items\" per chunk of the archive's item stream, in "
            "stream order. The files hold MessagePack data.\n\n"
            "::\n\n"
            "    $ vorn debug dump-archive-items /path/to/repo::my-archive",
            "do_debug_dump_archive_items", with_repository(shared_with_manifest(), do_debug_dump_archive_items));
        archive_positional(p, "archive to dump");
      }
      {
        auto& p = add_subcommand(
            group, common, "dump-archive", "dump decoded archive metadata (debug)",
            "dump decoded archive metadata (not: data)",
            "This command dumps all metadata of an archive in a decoded form to a file: the archive's entry of "
            "the manifest, its metadata object and every item of its item stream, as JSON-like text. Byte "
            "strings that are not valid UTF-8 are shown as the character U+007F followed by their bytes in "
            "hexadecimal. \"-\" as PATH writes to standard output.\n\n"
            "::\n\n"
            "    $ vorn debug dump-archive /path/to/repo::my-archive archive.json",
            "do_debug_dump_archive", with_repository(shared_with_manifest(), do_debug_dump_archive));
        archive_positional(p, "archive to dump");
        p.positional("path", NArgs::One, "PATH", "file to dump data into");
      }
      {
        auto& p = add_subcommand(
            group, common, "dump-manifest", "dump decoded repository metadata (debug)",
            "dump decoded repository manifest",
            "This command dumps the decrypted and decoded manifest of the repository as JSON (indentation 4) "
            "to PATH (\"-\": standard output). Byte strings that are not valid UTF-8 are shown as the "
            "character U+007F followed by their bytes in hexadecimal.\n\n"
            "::\n\n"
            "    $ vorn debug dump-manifest /path/to/repo -",
            "do_debug_dump_manifest", with_repository(shared_with_manifest(), do_debug_dump_manifest));
        repository_positional(p);
        p.positional("path", NArgs::One, "PATH", "file to dump data into");
      }
      {
        auto& p = add_subcommand(
            group, common, "id-hash", "compute id-hash for some file content (debug)",
            "compute id-hash for file contents",
            "This command computes the id-hash of the content of a file (\"-\": standard input) with the "
            "repository's key, the id such content gets as a chunk in this repository, and prints it in "
            "hexadecimal.\n\n"
            "::\n\n"
            "    $ vorn debug id-hash /path/to/repo somefile",
            "do_debug_id_hash", with_repository(shared_with_manifest(), do_debug_id_hash));
        // Declared here and not through repository_positional(), because this command requires the
        // repository argument.
        p.positional("location", NArgs::One, "REPOSITORY", "repository",
                     [](const std::string& text) -> std::any { return location_validator(false)(text); });
        p.positional("path", NArgs::One, "PATH", "content for which the id-hash shall get computed");
      }
      // Keeps the object-level commands in the same group; their handlers are private to
      // cmd_debug_repo.cpp.
      add_debug_repository_commands(group, common);
      {
        // The handler is passed bare, since a profile is an ordinary file and no repository has to
        // be opened to convert it.
        auto& p = add_subcommand(
            group, common, "convert-profile", "convert a --debug-profile profile to text (debug)",
            "convert Vorn profile to text",
            "This command converts a profile written by --debug-profile (MessagePack) to text, one line "
            "\"NAME VALUE\" per figure: wall-clock, user and system time in seconds, peak memory, page "
            "faults, block I/O operations and context switches. \"-\" as OUTPUT writes to standard output.\n\n"
            "::\n\n"
            "    $ vorn --debug-profile create.prof create /path/to/repo::arch ~\n"
            "    $ vorn debug convert-profile create.prof -",
            "do_debug_convert_profile", do_debug_convert_profile);
        p.positional("input", NArgs::One, "INPUT", "Vorn profile");
        p.positional("output", NArgs::One, "OUTPUT", "Output file");
      }
    },
    true};
}

}  // namespace vorn
