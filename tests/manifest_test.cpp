/*
 * Exercises the manifest against a real repository: it is packed, authenticated, encrypted, stored
 * under a fixed id and loaded back, and damaged or unsuitable forms must be refused with the right
 * exception. Tests store an object either through Manifest::write or, for hand-made contents,
 * through put_manifest, and then call Manifest::load. The fixture keeps the repository entered for
 * the whole test, because keys and manifests refer to it. Later tests cover the client-side TAM
 * record, archive metadata TAMs and the archive list with its order and filters; the list works
 * without a repository.
 */
#include "helpers/manifest.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>

#include "archiver/args.h"
#include "crypto/key.h"
#include "helpers/errors.h"
#include "helpers/parseformat/location.h"
#include "helpers/text.h"
#include "helpers/workarounds.h"
#include "item.h"
#include "logger.h"
#include "repository/repository.h"
#include "support/env.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"
#include "support/user_fixture.h"

namespace vorn {
namespace {

namespace fs = std::filesystem;
using msgpack::Value;
using Ops = std::vector<Manifest::Operation>;

// Archive ids are 32 bytes long. Repeating one character gives valid ids that are easy to tell
// apart, such as 32 times 'a' for id_of('a').
std::string id_of(char c) { return std::string(32, c); }

Instant at(std::string_view text) { return parse_timestamp(text); }

// A real repository (created in a temporary directory and held open), the
// per-user directories and passphrases in temporary places, and logging
// captured at DEBUG level.
class ManifestTest : public test::UserStateFixture {
 protected:
  // In memory when possible: some tests store the manifest hundreds of
  // times, and every store syncs.
  ManifestTest() : UserStateFixture(test::scratch_dir(), "vorn-manifest") {}

  // The base class is set up first, as the repository is created below base_. Entering the
  // repository here and leaving it in TearDown lets test bodies put and get objects without
  // further steps.
  void SetUp() override {
    UserStateFixture::SetUp();
    path_ = (base_ / "repo").string();
    repo_ = std::make_unique<Repository>(path_, true, true);
    repo_->enter();
  }
  // Undoes SetUp in reverse: the repository is left and destroyed before the base class tears down
  // its own state.
  void TearDown() override {
    repo_->leave(nullptr);
    repo_.reset();
    UserStateFixture::TearDown();
  }

  // The result holds a plain pointer to the repository that the fixture owns, so it is valid only
  // until TearDown.
  KeyRepository where() { return KeyRepository{repo_.get(), Location::from_path(path_)}; }
  std::shared_ptr<KeyBase> new_key(std::string_view mode) { return std::shared_ptr<KeyBase>(key_creator(where(), mode)); }

  // Stores `plaintext` as the manifest object, sealed by `key`.
  void put_manifest(KeyBase& key, const std::string& plaintext) { repo_->put(MANIFEST_ID, key.encrypt(plaintext)); }

  std::string tam_file() { return tam_required_file(repo_->id(), false); }
  bool tam_file_exists() { return fs::exists(tam_file()); }

  std::string path_;
  std::unique_ptr<Repository> repo_;
};

// A manifest map as written by this program (before its TAM is added).
msgpack::Map manifest_map(Value version = Value(1), msgpack::Map config = msgpack::StableDict()) {
  // The version is a Value, not an integer, so that tests can also pass null or text. The default
  // config has no tam_required entry, so a verified load of this map counts as "TAM not required".
  return msgpack::StableDict({
      {Value("version"), std::move(version)},
      {Value("archives"), Value(msgpack::StableDict())},
      {Value("timestamp"), Value("2026-01-02T03:04:05.000006")},
      {Value("config"), Value(std::move(config))},
      {Value("item_keys"), Value(msgpack::Array{Value("path"), Value("mtime")})},
  });
}

// ---------------------------------------------------------------------------
// Write and load, per key kind
// ---------------------------------------------------------------------------

class ManifestKindTest : public ManifestTest, public ::testing::WithParamInterface<const char*> {};

// Key kinds differ in whether they require a TAM. The test bodies ask key->tam_required() for the
// expected outcome, so another kind can be added here without changing them.
INSTANTIATE_TEST_SUITE_P(Kinds, ManifestKindTest, ::testing::Values("none", "repokey", "authenticated"));

TEST_P(ManifestKindTest, WriteThenLoadGivesTheSameManifest) {
  auto key = new_key(GetParam());
  Manifest written(key, *repo_);
  // The bytes 0xFF and 0xFE cannot occur in UTF-8. The name must be stored as these bytes and come
  // back in the text form that safe_decode gives.
  const std::string odd_name = std::string("b-\xff\xfe-odd");  // not UTF-8
  written.archives().set("zeta", id_of('z'), at("2026-03-01T10:00:00.000001"));
  written.archives().set(odd_name, id_of('o'), std::string_view("2026-03-02T10:00:00"));
  written.archives().set("alpha", id_of('a'), at("2026-03-03T10:00:00.5"));
  written.config().set(Value("custom"), Value("kept"));
  written.set_item_keys({"path", "mtime", "newer_key"});
  // A new manifest is neither verified nor dated. The write below creates the TAM and the
  // timestamp, so both states change there without a load.
  EXPECT_FALSE(written.tam_verified());
  EXPECT_FALSE(written.timestamp());
  written.write();
  EXPECT_TRUE(written.tam_verified());
  ASSERT_TRUE(written.timestamp());
  EXPECT_EQ(written.id().size(), 32u);
  EXPECT_EQ(written.id_str(), bin_to_hex(written.id()));
  repo_->commit();

  // With no key given, load must work out the key from the stored object itself; otherwise it uses
  // the one passed in. Both ways have to produce the same manifest.
  for (bool with_key : {false, true}) {
    SCOPED_TRACE(with_key ? "key given" : "key opened from the manifest");
    auto [loaded, loaded_key] = Manifest::load(where(), {Manifest::Operation::READ}, with_key ? key : nullptr);
    ASSERT_TRUE(loaded_key);
    EXPECT_EQ(loaded_key->type(), key->type());
    // The manifest and the caller share one key object, so a change made through the returned
    // pointer is seen by the manifest too.
    EXPECT_EQ(&loaded.key(), loaded_key.get());
    EXPECT_TRUE(loaded.tam_verified());
    EXPECT_EQ(loaded.id(), written.id());
    EXPECT_EQ(loaded.timestamp(), written.timestamp());
    EXPECT_EQ(loaded.last_timestamp(), parse_timestamp(*written.timestamp()));
    // Sorted by the stored bytes after loading.
    EXPECT_EQ(loaded.archives().names(), (std::vector<std::string>{"alpha", safe_decode(odd_name), "zeta"}));
    // The lookup uses the raw bytes, while the entry reports the decoded name. The time was given
    // as text without a fraction and must equal the instant parsed from the same text.
    EXPECT_EQ(loaded.archives().at(odd_name), (ArchiveInfo{safe_decode(odd_name), id_of('o'), at("2026-03-02T10:00:00")}));
    EXPECT_EQ(loaded.archives().at("alpha").ts, at("2026-03-03T10:00:00.5"));
    ASSERT_TRUE(loaded.config().find("custom"));
    EXPECT_EQ(*loaded.config().find("custom"), Value("kept"));
    // TAM-requiring keys record the requirement in the manifest.
    EXPECT_EQ(loaded.config().contains("tam_required"), key->tam_required());
    // Built-in item keys plus the stored ones.
    EXPECT_TRUE(loaded.item_keys().contains("newer_key"));
    for (const std::string& k : item_keys()) EXPECT_TRUE(loaded.item_keys().contains(k)) << k;
  }
}

// Flips the lowest and then the highest bit of each stored byte, one at a time, and loads the
// result. Allowed outcomes are an IntegrityError, an unchanged manifest, or, for a key that does
// not require TAMs, a changed manifest that is reported as unverified.
TEST_P(ManifestKindTest, NoFlippedByteOfTheStoredObjectChangesWhatIsTrusted) {
  auto key = new_key(GetParam());
  Manifest written(key, *repo_);
  written.archives().set("a", id_of('a'), at("2026-03-01T10:00:00"));
  written.write();
  const std::string stored = repo_->get(MANIFEST_ID);
  std::size_t accepted_changed = 0;
  for (std::size_t i = 0; i < stored.size(); ++i) {
    for (unsigned char mask : {0x01, 0x80}) {
      // Each round starts from the saved copy, because the repository still holds the damaged
      // object of the round before. Starting from that one would pile up the damage.
      std::string damaged = stored;
      damaged[i] = static_cast<char>(damaged[i] ^ mask);
      repo_->put(MANIFEST_ID, damaged);
      try {
        auto [loaded, k] = Manifest::load(where(), Manifest::NO_OPERATION_CHECK, key);
        // Accepted: either nothing that is read changed (the kind byte of
        // repokeys, which also accept the legacy passphrase kind's byte, or
        // the compression level byte), or the key does not require TAMs
        // and the damage hit the TAM itself, so the manifest is not
        // trusted.
        if (loaded.id() != written.id()) {
          ++accepted_changed;
          EXPECT_FALSE(key->tam_required()) << "byte " << i << " mask " << int(mask);
          EXPECT_FALSE(loaded.tam_verified()) << "byte " << i << " mask " << int(mask);
        }
      } catch (const IntegrityError&) {
      } catch (const std::exception& e) {
        // Damage has to surface as an IntegrityError whichever layer notices it, be it decryption,
        // decompression or unpacking. A different exception type counts as a failure even though
        // the manifest was refused.
        ADD_FAILURE() << "byte " << i << " mask " << int(mask) << ": not an integrity error: " << e.what();
      }
    }
  }
  if (key->tam_required()) {
    EXPECT_EQ(accepted_changed, 0u);
  }
}

TEST_P(ManifestKindTest, ForeignSuitesAndMissingTamsFailOnlyWhenRequired) {
  auto key = new_key(GetParam());
  const bool required = key->tam_required();
  // A TAM of another suite.
  msgpack::Map m = msgpack::unpackb(key->pack_and_authenticate_metadata(manifest_map()), msgpack::limited_unpack_options("manifest")).as_map();
  m.at("tam").as_map().set(Value("type"), Value("HKDF_HMAC_SHA3"));
  put_manifest(*key, msgpack::packb(Value(m)));
  if (required) {
    EXPECT_THROW(Manifest::load(where(), Manifest::NO_OPERATION_CHECK, key), TAMUnsupportedSuiteError);
  } else {
    // Without the requirement, an unknown suite does not stop the load, but the result must say
    // that it is unverified.
    auto [loaded, k] = Manifest::load(where(), Manifest::NO_OPERATION_CHECK, key);
    EXPECT_FALSE(loaded.tam_verified());
  }
  // No TAM at all.
  put_manifest(*key, msgpack::packb(Value(manifest_map())));
  if (required) {
    EXPECT_THROW(Manifest::load(where(), Manifest::NO_OPERATION_CHECK, key), TAMRequiredError);
  } else {
    auto [loaded, k] = Manifest::load(where(), Manifest::NO_OPERATION_CHECK, key);
    EXPECT_FALSE(loaded.tam_verified());
  }
  // Forcing: loads, unverified, with a warning when a TAM was required.
  new_log();
  auto [loaded, k] = Manifest::load(where(), Manifest::NO_OPERATION_CHECK, key, /*force_tam_not_required=*/true);
  EXPECT_FALSE(loaded.tam_verified());
  // new_log returns what was logged since its previous call, so only the forced load is looked at.
  // The warning must appear exactly when the key would have required a TAM.
  EXPECT_EQ(new_log().find("Manifest authentication DISABLED.") != std::string::npos, required);
}

// ---------------------------------------------------------------------------
// Damage inside the authenticated map
// ---------------------------------------------------------------------------

TEST_F(ManifestTest, EveryChangedByteOfTheAuthenticatedMapIsRefused) {
  auto key = new_key("repokey");
  msgpack::Map m = manifest_map();
  m.at("archives").as_map().set(Value("arch"), Value(msgpack::StableDict({{Value("id"), Value(id_of('x'))},
                                                                          {Value("time"), Value("2026-01-01T00:00:00")}})));
  const std::string packed = key->pack_and_authenticate_metadata(m);
  put_manifest(*key, packed);
  // The undamaged map has to load and verify first; otherwise the refusals in the loop could have
  // some other cause and would prove nothing.
  ASSERT_TRUE(Manifest::load(where(), Manifest::NO_OPERATION_CHECK, key).first.tam_verified());
  // The salt, the hmac, the type and every byte of the content: the envelope
  // is valid each time, only the authenticated map changed.
  for (std::size_t i = 0; i < packed.size(); ++i) {
    std::string damaged = packed;
    // Flipping one bit makes the byte differ whatever its value was. The damage is done to the
    // plaintext before put_manifest encrypts it, so decryption succeeds and the refusal has to
    // come from verifying or unpacking the map.
    damaged[i] = static_cast<char>(damaged[i] ^ 0x01);
    put_manifest(*key, damaged);
    EXPECT_THROW(Manifest::load(where(), Manifest::NO_OPERATION_CHECK, key), IntegrityError) << "byte " << i;
  }
}

// The context string takes part in the authentication, so a TAM made for "archive" does not verify
// as a manifest, nor the reverse, although key and map are the same. This keeps one kind of object
// from being passed off as the other.
TEST_F(ManifestTest, ManifestTamIsNoArchiveTamAndViceVersa) {
  auto key = new_key("repokey");
  put_manifest(*key, key->pack_and_authenticate_metadata(manifest_map(), "archive"));
  EXPECT_THROW(Manifest::load(where(), Manifest::NO_OPERATION_CHECK, key), TAMInvalid);
  const std::string manifest_sealed = key->pack_and_authenticate_metadata(manifest_map(), "manifest");
  EXPECT_THROW(key->unpack_and_verify_archive(manifest_sealed), ArchiveTAMInvalid);
}

// ---------------------------------------------------------------------------
// Versions, envelopes, feature flags
// ---------------------------------------------------------------------------

TEST_F(ManifestTest, OnlyVersionsOneAndTwoLoad) {
  auto key = new_key("repokey");
  struct Case {
    Value version;
    bool loads;
  };
  // Type matters as well as value: null and the text "1" are refused just like the integers 0 and
  // 3.
  const Case cases[] = {{Value(1), true}, {Value(2), true}, {Value(3), false}, {Value(0), false},
                        {Value(nullptr), false}, {Value("1"), false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.version.repr());
    // Each map gets a valid TAM, so a refusal is due to the version and not to authentication.
    put_manifest(*key, key->pack_and_authenticate_metadata(manifest_map(c.version)));
    if (c.loads) {
      // Loads, and is written back as version 1.
      auto [loaded, k] = Manifest::load(where(), Manifest::NO_OPERATION_CHECK, key);
      loaded.write();
      // Decrypts and unpacks the stored object by hand, because the version field is checked in
      // the raw map rather than through a loaded Manifest.
      const auto [stored, verified] = key->unpack_and_verify_manifest(key->decrypt(std::nullopt, repo_->get(MANIFEST_ID)));
      EXPECT_EQ(stored.at("version"), Value(1));
    } else {
      try {
        Manifest::load(where(), Manifest::NO_OPERATION_CHECK, key);
        ADD_FAILURE() << "loaded";
      } catch (const Error& e) {
        // The general Error is caught, so the message text is what tells this refusal from other
        // failures.
        EXPECT_NE(std::string(e.what()).find("Invalid manifest version"), std::string::npos) << e.what();
      }
    }
  }
}

// The plaintext begins with four 0xC1 bytes, a value that MessagePack leaves unused, so it cannot
// be an ordinary packed map. Load has to recognise this marker before unpacking, or an object from
// a newer version would be reported as damaged.
TEST_F(ManifestTest, NewerEnvelopeIsUnsupportedNotDamaged) {
  auto key = new_key("repokey");
  put_manifest(*key, std::string("\xC1\xC1\xC1\xC1", 4) + "anything a newer version may write");
  EXPECT_THROW(Manifest::load(where(), Manifest::NO_OPERATION_CHECK, key), UnsupportedManifestError);
}

// The fixture creates the repository without storing a manifest, so the lookup itself fails. This
// needs its own exception, distinct from a manifest that is there but unreadable.
TEST_F(ManifestTest, MissingManifest) {
  EXPECT_THROW(Manifest::load(where(), Manifest::NO_OPERATION_CHECK), NoManifestError);
}

// The maps are authenticated correctly and wrong only in content, so they pass the TAM check and
// reach the parsing of the fields. Type and conversion errors raised there must come out as
// IntegrityError, not as exceptions of the lower layers.
TEST_F(ManifestTest, MalformedContentsAreIntegrityErrors) {
  auto key = new_key("repokey");
  const msgpack::Map entry = msgpack::StableDict({{Value("id"), Value(id_of('x'))}, {Value("time"), Value("2026-01-01T00:00:00")}});
  // Replaces one field of an otherwise valid map, so each case tests a single defect.
  auto with = [&](const char* field, Value v) {
    msgpack::Map m = manifest_map();
    m.set(Value(field), std::move(v));
    return m;
  };
  auto archive = [&](Value name, Value e) { return Value(msgpack::StableDict({{std::move(name), std::move(e)}})); };
  // Both maps copy the valid entry and spoil one field each: "short" has 5 bytes instead of 32,
  // and "yesterday" does not parse as a time.
  msgpack::Map bad_id = entry;
  bad_id.set(Value("id"), Value("short"));
  msgpack::Map bad_time = entry;
  bad_time.set(Value("time"), Value("yesterday"));
  const std::pair<const char*, msgpack::Map> cases[] = {
      {"archives not a map", with("archives", Value(7))},
      {"archive name not text", with("archives", archive(Value(5), Value(entry)))},
      {"entry not a map", with("archives", archive(Value("a"), Value("x")))},
      {"id of wrong size", with("archives", archive(Value("a"), Value(bad_id)))},
      {"time unreadable", with("archives", archive(Value("a"), Value(bad_time)))},
      {"timestamp unreadable", with("timestamp", Value("soon"))},
      {"config not a map", with("config", Value(msgpack::Array{}))},
      {"item_keys not texts", with("item_keys", Value(msgpack::Array{Value(1)}))},
  };
  for (const auto& [what, m] : cases) {
    SCOPED_TRACE(what);
    put_manifest(*key, key->pack_and_authenticate_metadata(m));
    EXPECT_THROW(Manifest::load(where(), Manifest::NO_OPERATION_CHECK, key), IntegrityError);
  }
}

TEST_F(ManifestTest, MandatoryFeaturesRefuseTheirOperationsOnly) {
  auto key = new_key("repokey");
  Manifest m(key, *repo_);
  // Flags are grouped by operation, and only a "mandatory" list blocks its operation. Here zz and
  // aa block WRITE, while the "optional" x leaves READ alone.
  m.config().set(Value("feature_flags"),
                 Value(msgpack::StableDict({
                     {Value("write"), Value(msgpack::StableDict({{Value("mandatory"), Value(msgpack::Array{Value("zz"), Value("aa")})}}))},
                     {Value("read"), Value(msgpack::StableDict({{Value("optional"), Value(msgpack::Array{Value("x")})}}))},
                 })));
  m.write();
  using Op = Manifest::Operation;
  // An empty set of operations asks for no check, so the manifest loads despite its mandatory
  // write features.
  EXPECT_NO_THROW(Manifest::load(where(), Manifest::NO_OPERATION_CHECK));
  EXPECT_NO_THROW(Manifest::load(where(), {Op::READ, Op::CHECK, Op::DELETE}));
  try {
    // One blocked operation is enough to refuse the whole set: READ alone would pass, but WRITE
    // does not.
    Manifest::load(where(), {Op::READ, Op::WRITE});
    ADD_FAILURE() << "write allowed";
  } catch (const MandatoryFeatureUnsupported& e) {
    // The message keeps the stored order, zz before aa. get_all_mandatory_features below returns
    // sets, so the same features appear there as aa, zz.
    EXPECT_EQ(e.get_message(),
              "Unsupported repository feature(s) ['zz', 'aa']. A newer version of vorn is required to access this "
              "repository.");
  }
  auto [loaded, k] = Manifest::load(where(), {Op::READ});
  EXPECT_EQ(loaded.get_all_mandatory_features(),
            (std::map<std::string, std::set<std::string>>{{"write", {"aa", "zz"}}}));
  // Without feature flags every operation passes and nothing is mandatory.
  Manifest plain(key, *repo_);
  // The check reads the config held in memory, so it works on a manifest that was never written.
  EXPECT_NO_THROW(plain.check_repository_compatibility({Op::READ, Op::CHECK, Op::WRITE, Op::DELETE}));
  EXPECT_TRUE(plain.get_all_mandatory_features().empty());
}

TEST(ManifestOperations, Names) {
  using Op = Manifest::Operation;
  // These names are also the group keys inside feature_flags, as "read" and "write" are in the
  // test above. Changing one would make the flags already stored for that operation go unnoticed.
  EXPECT_EQ(Manifest::operation_name(Op::READ), "read");
  EXPECT_EQ(Manifest::operation_name(Op::CHECK), "check");
  EXPECT_EQ(Manifest::operation_name(Op::WRITE), "write");
  EXPECT_EQ(Manifest::operation_name(Op::DELETE), "delete");
  EXPECT_TRUE(Manifest::NO_OPERATION_CHECK.empty());
  EXPECT_EQ(MANIFEST_ID, std::string(32, '\0'));
}

// ---------------------------------------------------------------------------
// Timestamps and limits
// ---------------------------------------------------------------------------

TEST_F(ManifestTest, TimestampsStrictlyIncrease) {
  auto key = new_key("repokey");
  Manifest m(key, *repo_);
  Instant now = at("2026-05-05T12:00:00.000000");
  // The clock function captures now by reference, so assigning now in the loop sets the time that
  // the next write sees.
  m.set_clock([&now] { return now; });
  struct Step {
    const char* clock;
    const char* stored;
  };
  // A write stores the later of the clock and the previous timestamp plus one microsecond. In the
  // third step the clock says 11:00 while 12:00:00.000001 is stored, which gives 12:00:00.000002.
  // In the fourth the clock equals the stored time, and equal is not enough, so it becomes
  // .000003. Once the clock is ahead again, it is used as it is.
  const Step steps[] = {
      {"2026-05-05T12:00:00.000000", "2026-05-05T12:00:00.000000"},  // first write: the clock
      {"2026-05-05T12:00:00.000000", "2026-05-05T12:00:00.000001"},  // same microsecond
      {"2026-05-05T11:00:00.000000", "2026-05-05T12:00:00.000002"},  // clock went back
      {"2026-05-05T12:00:00.000002", "2026-05-05T12:00:00.000003"},  // caught up exactly
      {"2026-05-05T12:30:00.250000", "2026-05-05T12:30:00.250000"},  // clock ahead again
      {"2026-12-31T23:59:59.999999", "2026-12-31T23:59:59.999999"},
      {"2026-01-01T00:00:00.000000", "2027-01-01T00:00:00.000000"},  // +1 µs across the year
  };
  for (const Step& s : steps) {
    now = at(s.clock);
    m.write();
    EXPECT_EQ(m.timestamp(), std::optional<std::string>(s.stored)) << "clock " << s.clock;
  }
  // A loaded manifest continues from the stored timestamp.
  auto [loaded, k] = Manifest::load(where(), Manifest::NO_OPERATION_CHECK, key);
  // This clock is years behind, so the expected value can come only from the loaded timestamp,
  // 2027-01-01T00:00:00.000000, plus one microsecond.
  loaded.set_clock([] { return at("2020-01-01T00:00:00"); });
  loaded.write();
  EXPECT_EQ(loaded.timestamp(), std::optional<std::string>("2027-01-01T00:00:00.000001"));
}

TEST_F(ManifestTest, WriteRefusesWhatExceedsTheLimits) {
  auto key = new_key("repokey");
  Manifest m(key, *repo_);
  m.write();
  const std::string before = repo_->get(MANIFEST_ID);
  const auto ts_before = m.timestamp();

  // 255 characters (not bytes) are fine.
  std::string name;
  // Each é takes two bytes, so the name has 255 characters but 510 bytes. A limit counted in bytes
  // would refuse it.
  for (int i = 0; i < 255; ++i) name += "\xC3\xA9";  // é
  m.archives().set(name, id_of('n'), at("2026-01-01T00:00:00"));
  EXPECT_NO_THROW(m.write());
  const std::string accepted = repo_->get(MANIFEST_ID);

  m.archives().set(name + "x", id_of('n'), at("2026-01-01T00:00:00"));
  EXPECT_THROW(m.write(), Error);
  // The name of 256 characters is removed again, so that the next refusal is due to the item keys
  // alone.
  m.archives().erase(name + "x");

  std::set<std::string> keys;
  // k0 to k100 make 101 keys, which is one too many; erasing k0 further down leaves 100, and the
  // write passes.
  for (int i = 0; i < 101; ++i) keys.insert("k" + std::to_string(i));
  m.set_item_keys(keys);
  EXPECT_THROW(m.write(), Error);
  EXPECT_EQ(repo_->get(MANIFEST_ID), accepted);  // nothing stored by a refused write
  keys.erase("k0");
  m.set_item_keys(keys);
  EXPECT_NO_THROW(m.write());
  EXPECT_NE(before, accepted);
  EXPECT_NE(m.timestamp(), ts_before);
}

// ---------------------------------------------------------------------------
// The client-side TAM record
// ---------------------------------------------------------------------------

TEST_F(ManifestTest, ClientSideRecordFollowsVerifiedManifestsOnly) {
  auto key = new_key("repokey");
  ASSERT_FALSE(tam_file_exists());

  // A verified manifest that requires TAMs creates the record.
  Manifest(key, *repo_).write();
  new_log();
  Manifest::load(where(), Manifest::NO_OPERATION_CHECK, key);
  EXPECT_TRUE(tam_file_exists());
  EXPECT_NE(new_log().find("Manifest is TAM verified and says TAM is required, updating security database..."),
            std::string::npos);
  // The record already agrees with the manifest, so this second load has nothing to update and
  // must not log the message again.
  Manifest::load(where(), Manifest::NO_OPERATION_CHECK, key);
  EXPECT_EQ(new_log().find("updating security database"), std::string::npos);  // already in line

  // A manifest that fails verification changes nothing.
  put_manifest(*key, key->pack_and_authenticate_metadata(manifest_map(), "archive"));
  // Load throws before it acts on what the manifest says about TAMs. If the record were updated
  // first, a manifest that does not verify could lift the requirement.
  EXPECT_THROW(Manifest::load(where(), Manifest::NO_OPERATION_CHECK, key), TAMInvalid);
  EXPECT_TRUE(tam_file_exists());

  // An unverified (forced) load of a manifest without TAM changes nothing.
  put_manifest(*key, msgpack::packb(Value(manifest_map())));
  // Forcing lets the map load, but its missing tam_required entry is unauthenticated and so says
  // nothing reliable about the repository. The record has to stay.
  EXPECT_FALSE(Manifest::load(where(), Manifest::NO_OPERATION_CHECK, key, true).first.tam_verified());
  EXPECT_TRUE(tam_file_exists());

  // A verified manifest that does not require TAMs removes the record.
  put_manifest(*key, key->pack_and_authenticate_metadata(manifest_map()));
  new_log();
  // The same default map, now with a valid TAM: this time the missing tam_required entry can be
  // relied on, and the record is removed.
  Manifest::load(where(), Manifest::NO_OPERATION_CHECK, key);
  EXPECT_FALSE(tam_file_exists());
  EXPECT_NE(new_log().find("Manifest is TAM verified and says TAM is *not* required, updating security database..."),
            std::string::npos);

  // A verified manifest with an explicit false is "not required" as well.
  tam_required_file(repo_->id(), true);
  {
    // An empty file is enough, as this test looks only at whether the record exists. It is put
    // back because the previous load removed it, so that the load below has something to remove.
    std::FILE* f = std::fopen(tam_file().c_str(), "w");
    ASSERT_TRUE(f);
    std::fclose(f);
  }
  put_manifest(*key, key->pack_and_authenticate_metadata(
                         manifest_map(Value(1), msgpack::StableDict({{Value("tam_required"), Value(false)}}))));
  Manifest::load(where(), Manifest::NO_OPERATION_CHECK, key);
  EXPECT_FALSE(tam_file_exists());
}

TEST_F(ManifestTest, PlaintextManifestsNeverChangeTheClientSideRecord) {
  // A repository with a TAM-requiring key, whose manifest a server replaced
  // by one of the plaintext kind: its "TAM" is a checksum anybody can
  // compute.
  auto key = new_key("repokey");
  Manifest(key, *repo_).write();
  Manifest::load(where(), Manifest::NO_OPERATION_CHECK, key);
  ASSERT_TRUE(tam_file_exists());
  // This key is built directly rather than through key_creator, so its ciphers are initialised by
  // hand before it seals a manifest.
  auto plain = std::make_shared<PlaintextKey>(where());
  plain->init_ciphers();
  Manifest(plain, *repo_).write();
  // No key is passed, so load picks the key kind from the stored object and ends up with the
  // plaintext one.
  auto [forged, opened] = Manifest::load(where(), Manifest::NO_OPERATION_CHECK);
  EXPECT_EQ(opened->type(), PlaintextKey::TYPE);
  // tam_verified alone must therefore not decide about the record: the manifest counts as verified
  // and has no tam_required entry, yet the record stays because of the kind of key.
  EXPECT_TRUE(forged.tam_verified());
  EXPECT_TRUE(tam_file_exists());
  // Nor does one claim the requirement.
  fs::remove(tam_file());
  Manifest claiming(plain, *repo_);
  // The opposite direction: the record is gone and the manifest claims that TAMs are required, but
  // a plaintext key must not bring the record back either.
  claiming.config().set(Value("tam_required"), Value(true));
  claiming.write();
  Manifest::load(where(), Manifest::NO_OPERATION_CHECK);
  EXPECT_FALSE(tam_file_exists());
}

// ---------------------------------------------------------------------------
// Archive metadata authentication
// ---------------------------------------------------------------------------

TEST_F(ManifestTest, ArchiveTamVerification) {
  auto key = new_key("repokey");
  const msgpack::Map meta = msgpack::StableDict({{Value("version"), Value(1)}, {Value("name"), Value("arch")}});
  // Passing a fixed salt makes sealing repeatable, so that the sealed bytes can be compared below.
  const std::string salt(64, 's');
  const std::string sealed = key->pack_and_authenticate_metadata(meta, "archive", salt);

  {
    auto [m, verified, got_salt] = key->unpack_and_verify_archive(sealed);
    EXPECT_TRUE(verified);
    EXPECT_EQ(got_salt, std::optional<std::string>(salt));
    // The map equals the original input, so the TAM entry added by sealing has been taken out
    // before the map is returned.
    EXPECT_EQ(m, meta);
  }
  // Repacking with the returned salt reproduces the bytes.
  EXPECT_EQ(key->pack_and_authenticate_metadata(meta, "archive", salt), sealed);

  std::string damaged = sealed;
  // Turns the name arch into Arch. The map still unpacks, and only the TAM no longer matches its
  // content.
  damaged[sealed.find("arch")] = 'A';
  EXPECT_THROW(key->unpack_and_verify_archive(damaged), ArchiveTAMInvalid);
  // Forcing does not accept a present but wrong TAM.
  EXPECT_THROW(key->unpack_and_verify_archive(damaged, true), ArchiveTAMInvalid);
  {
    // The workaround holds for the lifetime of this object. Within it a wrong TAM is tolerated,
    // but the result is marked unverified and carries no salt; after the block the same bytes are
    // refused again.
    IgnoreInvalidArchiveTam ignore;
    EXPECT_TRUE(workaround_enabled("ignore_invalid_archive_tam"));
    new_log();
    auto [m, verified, got_salt] = key->unpack_and_verify_archive(damaged);
    EXPECT_FALSE(verified);
    EXPECT_FALSE(got_salt);
    EXPECT_EQ(m.at("name"), Value("Arch"));
    EXPECT_NE(new_log().find("ignoring invalid archive TAM due to VORN_WORKAROUNDS"), std::string::npos);
  }
  EXPECT_FALSE(workaround_enabled("ignore_invalid_archive_tam"));
  EXPECT_THROW(key->unpack_and_verify_archive(damaged), ArchiveTAMInvalid);

  // Missing TAM: refused only when required and not forced.
  const std::string bare = msgpack::packb(Value(meta));
  try {
    key->unpack_and_verify_archive(bare);
    ADD_FAILURE() << "accepted";
  } catch (const ArchiveTAMRequiredError& e) {
    // The archive name in the message is taken from the map itself, although that map is
    // unauthenticated.
    EXPECT_EQ(e.get_message(), "Archive 'arch' is unauthenticated, but it is required for this repository.");
  }
  EXPECT_FALSE(std::get<1>(key->unpack_and_verify_archive(bare, true)));
  // Clears the requirement on this key object, after which the same bare map is accepted without
  // forcing. It is still reported as unverified.
  key->set_tam_required(false);
  EXPECT_FALSE(std::get<1>(key->unpack_and_verify_archive(bare)));
}

TEST_F(ManifestTest, IgnoreInvalidArchiveTamRestoresThePreviousList) {
  test::ScopedEnv env("VORN_WORKAROUNDS", "retry_erofs");
  reload_workarounds();
  {
    IgnoreInvalidArchiveTam outer;
    {
      // The inner guard must restore the list it found instead of just dropping its entry;
      // otherwise the outer guard would lose its effect at the end of this block. Entries from the
      // environment have to survive both.
      auto inner = ignore_invalid_archive_tam();
      EXPECT_TRUE(workaround_enabled("ignore_invalid_archive_tam"));
    }
    EXPECT_TRUE(workaround_enabled("ignore_invalid_archive_tam"));
    EXPECT_TRUE(workaround_enabled("retry_erofs"));
  }
  EXPECT_EQ(workarounds(), std::vector<std::string>{"retry_erofs"});
}

// ---------------------------------------------------------------------------
// The archive list
// ---------------------------------------------------------------------------

TEST(ArchivesTest, MapOperationsAndOrder) {
  Archives a;
  msgpack::Map raw = msgpack::StableDict();
  for (const char* n : {"c", "a", "b"})
    raw.set(Value(n), Value(msgpack::StableDict({{Value("id"), Value(id_of(n[0]))}, {Value("time"), Value("2026-01-01T00:00:00")}})));
  a.set_raw_dict(raw);
  EXPECT_EQ(a.names(), (std::vector<std::string>{"a", "b", "c"}));  // sorted when loaded
  // set adds a new name at the end and does not sort, so 0-new follows c although it would sort
  // first. Sorting happens when a raw map is taken over.
  a.set("0-new", id_of('0'), at("2026-01-02T00:00:00"));
  a.set("b", id_of('B'), std::string_view("2026-01-03T00:00:00.25"));  // replaced in place
  EXPECT_EQ(a.names(), (std::vector<std::string>{"a", "b", "c", "0-new"}));
  EXPECT_EQ(a.at("b"), (ArchiveInfo{"b", id_of('B'), at("2026-01-03T00:00:00.25")}));
  EXPECT_TRUE(a.contains("c"));
  EXPECT_EQ(a.count("c"), 1u);
  EXPECT_TRUE(a.erase("c"));
  EXPECT_FALSE(a.erase("c"));
  EXPECT_FALSE(a.contains("c"));
  EXPECT_EQ(a.count("c"), 0u);
  // A missing name is reported in two ways: get returns an empty result, while at throws
  // ArchiveDoesNotExist.
  EXPECT_FALSE(a.get("c"));
  EXPECT_THROW(a.at("c"), ArchiveDoesNotExist);
  EXPECT_EQ(a.size(), 3u);

  std::vector<std::string> iterated;
  for (const std::string& name : a) iterated.push_back(name);
  EXPECT_EQ(iterated, (std::vector<std::string>{"a", "b", "0-new"}));

  // Copies are independent.
  Archives copy = a;
  copy.erase("a");
  copy.set("z", id_of('z'), at("2026-01-01T00:00:00"));
  EXPECT_TRUE(a.contains("a"));
  EXPECT_FALSE(a.contains("z"));
  EXPECT_EQ(copy.names(), (std::vector<std::string>{"b", "0-new", "z"}));

  // Stored times are kept as they are; new ones are written with fraction.
  const msgpack::Map out = a.get_raw_dict();
  EXPECT_EQ(out.at("a").at("time"), Value("2026-01-01T00:00:00"));
  EXPECT_EQ(out.at("0-new").at("time"), Value("2026-01-02T00:00:00.000000"));
  EXPECT_EQ(out.at("b").at("id"), Value(id_of('B')));

  // Bad values passed in by a caller give invalid_argument. Bad values in a stored map give
  // IntegrityError instead, as the test of malformed raw maps shows.
  EXPECT_THROW(a.set("x", "short id", at("2026-01-01T00:00:00")), std::invalid_argument);
  EXPECT_THROW(a.set("x", id_of('x'), std::string_view("not a time")), std::invalid_argument);
}

TEST(ArchivesTest, UndecodableNamesSurviveAndMatchEitherForm) {
  Archives a;
  const std::string raw_name = "host-\xe9t\xe9";  // Latin-1, not UTF-8
  a.set(raw_name, id_of('r'), at("2026-01-01T00:00:00"));
  const std::string text = safe_decode(raw_name);
  EXPECT_NE(text, raw_name);
  // The list reports the decoded text, and lookups accept that text or the raw bytes. Both forms
  // must lead to the same entry, or an archive shown in a listing could not be found by its name.
  EXPECT_EQ(a.names(), std::vector<std::string>{text});
  EXPECT_TRUE(a.contains(raw_name));
  EXPECT_TRUE(a.contains(text));
  EXPECT_EQ(a.get_raw_dict().entries().front().first, Value(raw_name));  // stored as the original bytes
  // A glob with the same byte selects it.
  EXPECT_EQ(a.list({.glob = "host-\xe9*"}).size(), 1u);
  // The undecodable byte is matched as itself and is not reduced to a plain e, so this pattern
  // finds nothing.
  EXPECT_EQ(a.list({.glob = "host-e*"}).size(), 0u);
}

TEST(ArchivesTest, MalformedRawDictLeavesTheListUnchanged) {
  Archives a;
  a.set("keep", id_of('k'), at("2026-01-01T00:00:00"));
  // The entry has an id but no time. The old list must survive the refusal, so a new map has to be
  // checked completely before it replaces the old one.
  msgpack::Map bad = msgpack::StableDict({{Value("x"), Value(msgpack::StableDict({{Value("id"), Value(id_of('x'))}}))}});
  EXPECT_THROW(a.set_raw_dict(bad), IntegrityError);
  EXPECT_EQ(a.names(), std::vector<std::string>{"keep"});
}

// The list: a, b, c, a.checkpoint, a.checkpoint.1, d at increasing times
// except that b and c start at the same time; ids descend with the names.
class ArchivesListTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // c is added before b although both have the same time. A sort by time alone must therefore
    // give c, b, while adding the name as a second key gives b, c.
    a_.set("a", id_of('6'), at("2026-01-01T00:00:00"));
    a_.set("c", id_of('4'), at("2026-01-02T00:00:00"));
    a_.set("b", id_of('5'), at("2026-01-02T00:00:00"));
    a_.set("a.checkpoint", id_of('3'), at("2026-01-03T00:00:00"));
    a_.set("a.checkpoint.1", id_of('2'), at("2026-01-04T00:00:00"));
    a_.set("d", id_of('1'), at("2026-01-05T00:00:00"));
  }
  std::vector<std::string> names(const ArchiveFilter& f) {
    std::vector<std::string> out;
    for (const ArchiveInfo& i : a_.list(f)) out.push_back(i.name);
    return out;
  }
  Archives a_;
};

TEST_F(ArchivesListTest, Selections) {
  using V = std::vector<std::string>;
  struct Case {
    const char* what;
    ArchiveFilter filter;
    V expected;
  };
  // The steps run in a fixed order: filter, sort, take first or last, reverse. In "reverse after
  // last" the names sort to a, a.checkpoint, a.checkpoint.1, b, c, d; the last three are b, c, d,
  // and reversing gives d, c, b. Reversing earlier would have kept the a entries instead. In
  // "filters before first/last" the checkpoints are dropped first, so the last two of a, c, b, d
  // are b and d. Cutting first would have left only d.
  const Case cases[] = {
      {"everything in map order", {}, {"a", "c", "b", "a.checkpoint", "a.checkpoint.1", "d"}},
      {"checkpoints hidden", {.consider_checkpoints = false}, {"a", "c", "b", "d"}},
      {"glob", {.glob = "a*"}, {"a", "a.checkpoint", "a.checkpoint.1"}},
      {"glob is anchored", {.glob = "checkpoint*"}, {}},
      {"glob with set", {.glob = "[bc]"}, {"c", "b"}},
      {"custom match end", {.glob = "a", .match_end = "(?:\\.checkpoint(?:\\.\\d+)?)?\\z"}, {"a", "a.checkpoint", "a.checkpoint.1"}},
      {"by time, ties keep map order", {.sort_by = {"ts"}}, {"a", "c", "b", "a.checkpoint", "a.checkpoint.1", "d"}},
      {"by time then name", {.sort_by = {"ts", "name"}}, {"a", "b", "c", "a.checkpoint", "a.checkpoint.1", "d"}},
      {"by name", {.sort_by = {"name"}}, {"a", "a.checkpoint", "a.checkpoint.1", "b", "c", "d"}},
      {"by id", {.sort_by = {"id"}}, {"d", "a.checkpoint.1", "a.checkpoint", "c", "b", "a"}},
      {"first", {.sort_by = {"ts"}, .first = 2}, {"a", "c"}},
      {"last", {.sort_by = {"ts"}, .last = 2}, {"a.checkpoint.1", "d"}},
      {"first beyond the list", {.glob = "[ab]", .first = 3}, {"a", "b"}},
      {"last beyond the list", {.glob = "[ab]", .last = 3}, {"a", "b"}},
      {"first wins over last", {.first = 1, .last = 1}, {"a"}},
      {"zero is off", {.glob = "[ab]", .first = 0, .last = 0}, {"a", "b"}},
      {"filters before first/last", {.consider_checkpoints = false, .last = 2}, {"b", "d"}},
      {"reverse after last", {.sort_by = {"name"}, .last = 3, .reverse = true}, {"d", "c", "b"}},
      {"nothing matches", {.glob = "zz*"}, {}},
  };
  for (const Case& c : cases) EXPECT_EQ(names(c.filter), c.expected) << c.what;
  // The key for the time is "ts". An unknown sort key must throw, since ignoring it would return a
  // list in an unexpected order.
  EXPECT_THROW(a_.list({.sort_by = {"timestamp"}}), std::invalid_argument);
}

TEST_F(ArchivesListTest, ConsideringCommandOptions) {
  using V = std::vector<std::string>;
  auto considering = [&](Args args) {
    V out;
    for (const ArchiveInfo& i : a_.list_considering(args)) out.push_back(i.name);
    return out;
  };
  Args args;
  args.set("location", Location("/repo"));
  args.set("sort_by", std::string("ts,name"));
  args.set("first", 0LL);
  args.set("last", 0LL);
  // The text "ts,name" is split into two sort keys, so b precedes c at their common time. Zero for
  // first and last means no limit.
  EXPECT_EQ(considering(args), (V{"a", "b", "c", "a.checkpoint", "a.checkpoint.1", "d"}));
  args.set("consider_checkpoints", false);
  EXPECT_EQ(considering(args), (V{"a", "b", "c", "d"}));
  args.set("last", 3LL);
  EXPECT_EQ(considering(args), (V{"b", "c", "d"}));
  args.set("last", 0LL);
  args.set("prefix", std::string("a"));
  args.set("consider_checkpoints", true);
  // The prefix works like the pattern a*, so it takes in the checkpoints of a as well.
  EXPECT_EQ(considering(args), (V{"a", "a.checkpoint", "a.checkpoint.1"}));
  args.erase("prefix");
  args.set("glob_archives", std::string("?"));
  args.set("sort_by", std::string("id"));
  // The pattern ? matches names of exactly one character, which leaves out both checkpoints. The
  // ids of d, c, b and a begin with 1, 4, 5 and 6, hence this order.
  EXPECT_EQ(considering(args), (V{"d", "c", "b", "a"}));

  // A filter stored with another type is a programming error, never a
  // filter silently dropped.
  Args mistyped = args;
  // The literal 3 is an int, while the valid values above are long long. Options are read by their
  // exact type, so the mismatch must throw.
  mistyped.set("first", 3);
  EXPECT_THROW(a_.list_considering(mistyped), std::logic_error);

  // "::a" makes the location name a single archive. Options that select among archives, such as
  // the glob still set here, make no sense for it and are refused.
  args.set("location", Location("/repo::a"));
  try {
    a_.list_considering(args);
    ADD_FAILURE() << "archive location accepted";
  } catch (const Error& e) {
    EXPECT_EQ(e.get_message(),
              "Error: The options --first, --last, --prefix, and --glob-archives, and --consider-checkpoints can only "
              "be used on repository targets.");
  }
}

}  // namespace
}  // namespace vorn
