// Key kinds: envelopes, ids, key blobs and their storage, TAMs.
#include "crypto/key.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <random>
#include <thread>

#include "crypto/nonces.h"
#include "crypto/passphrase.h"
#include "helpers/base64.h"
#include "helpers/errors.h"
#include "helpers/msgpack.h"
#include "helpers/text.h"
#include "helpers/workarounds.h"
#include "item.h"
#include "logger.h"
#include "repository/repository.h"
#include "support/env.h"
#include "support/run.h"

namespace vorn {
namespace {

namespace fs = std::filesystem;
using test::ScopedEnv;
using test::TempDir;

// Binary mode keeps the bytes as they are. A file that cannot be opened reads as an empty string,
// not as an error.
std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Replaces the whole content. The stream creates the file but not its directory, which has to
// exist already.
void spit(const std::string& path, const std::string& data) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << data;
}

// A console that must not be asked (every test that expects no prompt).
class NoConsole : public PassphraseConsole {
 public:
  std::optional<Passphrase> read_hidden(std::string_view prompt) override {
    // ADD_FAILURE() records the failure and goes on, so the method still returns "no answer" and
    // the code under test can end without waiting for input.
    ADD_FAILURE() << "unexpected prompt: " << prompt;
    return std::nullopt;
  }
  void notice(std::string_view) override {}
};

// Answers prompts from a list; records the prompts.
class ScriptedConsole : public PassphraseConsole {
 public:
  explicit ScriptedConsole(std::vector<std::string> answers) : answers_(std::move(answers)) {}
  std::optional<Passphrase> read_hidden(std::string_view prompt) override {
    // The prompt is recorded before the answers are looked at, so a prompt beyond the end of the
    // list is counted too. It is copied because the view may not outlive the call.
    prompts.emplace_back(prompt);
    // When the list is used up the console gives no answer, which is a different thing from an
    // empty passphrase.
    if (next_ >= answers_.size()) return std::nullopt;
    return Passphrase(answers_[next_++]);
  }
  void notice(std::string_view) override {}
  std::vector<std::string> prompts;

 private:
  std::vector<std::string> answers_;
  // Index of the next answer; each prompt uses up one.
  std::size_t next_ = 0;
};

class KeyTest : public ::testing::Test {
 protected:
  // The block creates the repository and lets go of it again before a second object opens the same
  // path. Inside the block the scope is declared last and so ends first, while repo still exists.
  void SetUp() override {
    setup_logging(stderr, {}, "VORN_LOGGING_CONF", LogLevel::WARNING);
    repo_path_ = dir_ / "repo";
    {
      Repository repo(repo_path_, true, true);
      RepositoryScope scope(repo);
    }
    repo_ = std::make_unique<Repository>(repo_path_, false, true);
    repo_->enter();
  }
  // Pairs with enter() in SetUp() and runs before the members are destroyed. The test for null
  // covers a SetUp() that failed before repo_ was set.
  void TearDown() override {
    if (repo_) repo_->leave(nullptr);
  }

  // Holds a plain pointer to the repository, so a key made from it must not be used after repo_ is
  // gone.
  KeyRepository key_repo() { return KeyRepository{repo_.get(), Location::from_path(repo_path_)}; }

  // The new passphrase and the console that refuses prompts are in force only while key_creator()
  // runs. A test that opens the key later has to set up its own passphrase source.
  std::unique_ptr<KeyBase> create(std::string_view mode, const std::string& passphrase = "secret") {
    ScopedEnv env({{"VORN_NEW_PASSPHRASE", passphrase}});
    ScopedPassphraseConsole console(no_console_);
    return key_creator(key_repo(), mode);
  }

  // The order of the members matters: env_ and repo_path_ are built from dir_, and destruction in
  // reverse order closes repo_ and restores the environment before the directory goes.
  TempDir dir_;
  // Points the base directory into the temporary one and clears the settings that could lead to
  // the real keys or passphrases of whoever runs the tests.
  ScopedEnv env_{{"VORN_BASE_DIR", dir_ / "home"},
                 {"VORN_KEYS_DIR", std::nullopt},
                 {"VORN_SECURITY_DIR", std::nullopt},
                 {"VORN_CONFIG_DIR", std::nullopt},
                 {"VORN_KEY_FILE", std::nullopt},
                 {"VORN_PASSPHRASE", std::nullopt},
                 {"VORN_PASSCOMMAND", std::nullopt},
                 {"VORN_PASSPHRASE_FD", std::nullopt},
                 {"VORN_NEW_PASSPHRASE", std::nullopt},
                 {"VORN_DISPLAY_PASSPHRASE", "no"},
                 {"VORN_WORKAROUNDS", std::nullopt}};
  std::string repo_path_;
  std::unique_ptr<Repository> repo_;
  NoConsole no_console_;
};

// The list is made on the first call and shared afterwards, so the tests that loop over it cover a
// newly added kind without being changed.
const std::vector<std::string>& all_modes() {
  static const std::vector<std::string> modes = key_argument_names();
  return modes;
}

TEST_F(KeyTest, KindTable) {
  EXPECT_EQ(key_argument_names(), (std::vector<std::string>{"none", "keyfile", "repokey", "authenticated",
                                                            "keyfile-blake2", "repokey-blake2",
                                                            "authenticated-blake2"}));
  struct Case {
    std::string mode;
    std::uint8_t type;
    std::string name;
    KeyBlobStorage storage;
    bool encrypted;
  };
  // The type number is the first byte of each envelope, so it must stay fixed for stored data to
  // open. Number 1 has no row: it belongs to the legacy passphrase kind, which cannot be created
  // any more.
  const std::vector<Case> cases = {
      {"none", 2, "plaintext", KeyBlobStorage::NO_STORAGE, false},
      {"keyfile", 0, "key file", KeyBlobStorage::KEYFILE, true},
      {"repokey", 3, "repokey", KeyBlobStorage::REPO, true},
      {"authenticated", 7, "authenticated", KeyBlobStorage::REPO, false},
      {"keyfile-blake2", 4, "key file BLAKE2b", KeyBlobStorage::KEYFILE, true},
      {"repokey-blake2", 5, "repokey BLAKE2b", KeyBlobStorage::REPO, true},
      {"authenticated-blake2", 6, "authenticated BLAKE2b", KeyBlobStorage::REPO, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mode);
    auto key = create(c.mode);
    EXPECT_EQ(key->type(), c.type);
    EXPECT_EQ(key->name(), c.name);
    EXPECT_EQ(key->arg_name(), c.mode);
    EXPECT_EQ(key->storage(), c.storage);
    // create() uses the passphrase "secret" here. This matters because a repokey with an empty
    // passphrase reports false, as EmptyPassphraseOpensWithoutPrompt shows.
    EXPECT_EQ(key->logically_encrypted(), c.encrypted);
    EXPECT_EQ(key->tam_required(), c.mode != "none");
    // Fresh repository for the next kind (repokeys share the config).
    if (c.storage == KeyBlobStorage::REPO) repo_->save_key("");
    if (c.storage == KeyBlobStorage::KEYFILE) fs::remove(*key->target());
  }
  // The legacy kind can be read but not created, so its name is refused just like an unknown one.
  EXPECT_THROW(create("passphrase"), Error);
  EXPECT_THROW(create("bogus"), Error);
}

TEST_F(KeyTest, EnvelopeRoundTripAndTamperingForEveryKind) {
  const std::string data = "the quick brown fox jumps over the lazy dog, again and again and again";
  for (const auto& mode : all_modes()) {
    SCOPED_TRACE(mode);
    auto key = create(mode);
    // The id is computed from the plain data, before compression and encryption, so it does not
    // depend on the compressor or the counter.
    const std::string id = key->id_hash(data);
    ASSERT_EQ(id.size(), 32u);
    const std::string env = key->encrypt(data);
    EXPECT_EQ(static_cast<std::uint8_t>(env[0]), key->type());
    EXPECT_EQ(key->decrypt(id, env), data);
    // Without an id there is nothing to compare with, so the id check is left out; in the
    // encrypted kinds the MAC still covers the envelope.
    EXPECT_EQ(key->decrypt(std::nullopt, env), data);
    // Without decompression the payload comes back as stored, no id check.
    EXPECT_EQ(Compressor::decompress(key->decrypt(std::string(32, 'x'), env, false)), data);
    // A wrong id is always found.
    try {
      key->decrypt(std::string(32, '\0'), env);
      ADD_FAILURE() << "wrong id accepted";
    } catch (const IntegrityError& e) {
      EXPECT_NE(std::string(e.what()).find("id verification failed"), std::string::npos) << e.what();
    }
    // A flipped bit after the type byte: the encrypted kinds detect every
    // one (MAC); the plain kinds rest on the id, so a change that leaves
    // the decompressed data intact (e.g. in the compression header's level)
    // may pass, but wrong data never comes back.
    for (std::size_t i = 1; i < env.size(); ++i) {
      // The lowest and the highest bit of each byte are tried; byte 0 is left out because it is
      // the type, which is tested on its own below.
      for (int bit : {0, 7}) {
        std::string bad = env;
        bad[i] = static_cast<char>(bad[i] ^ (1 << bit));
        if (key->logically_encrypted()) {
          EXPECT_THROW(key->decrypt(id, bad), IntegrityError) << "byte " << i << " bit " << bit;
        } else {
          try {
            // Either outcome is accepted for the plain kinds, an IntegrityError or the right data.
            // What the test forbids is different data returned without an error.
            EXPECT_EQ(key->decrypt(id, bad), data) << "byte " << i << " bit " << bit;
          } catch (const IntegrityError&) {
          }
        }
      }
    }
    // The two repokey kinds are left out because type 1 is special for them: TypeByteRules opens
    // such an envelope with a repokey.
    if (mode != "repokey" && mode != "repokey-blake2") {
      std::string other = env;
      other[0] = 1;
      EXPECT_THROW(key->decrypt(id, other), IntegrityError);
    }
    // The key just made has to go before the next round creates another kind in the same
    // repository and key directory.
    if (key->storage() == KeyBlobStorage::REPO) repo_->save_key("");
    if (key->storage() == KeyBlobStorage::KEYFILE) fs::remove(*key->target());
  }
}

TEST_F(KeyTest, DecryptorsOpenLikeTheKeyAndConcurrently) {
  // Per kind: a decryptor gives what decrypt() gives, reports damage the
  // same way, leaves the key's encryption counter alone, and several used
  // at once on their own threads all get the right data.
  std::vector<std::string> data;
  // The fixed seed gives the same data in each run, so a failure can be repeated.
  std::mt19937 rng(7);
  // The sizes run from 1000 to 119785 bytes, so the decryptors have to cope with buffers that grow
  // and shrink between calls.
  for (std::size_t i = 0; i < 16; ++i) {
    std::string d(1000 + 7919 * i, '\0');
    // Half random, half runs: both compressed and incompressible payloads.
    for (std::size_t k = 0; k < d.size(); ++k) d[k] = static_cast<char>(k < d.size() / 2 ? rng() : k / 100);
    data.push_back(std::move(d));
  }
  for (const auto& mode : all_modes()) {
    SCOPED_TRACE(mode);
    auto key = create(mode);
    std::vector<std::string> ids, envs;
    for (const std::string& d : data) {
      ids.push_back(key->id_hash(d));
      envs.push_back(key->encrypt(d));
    }
    // The authenticated kinds share the class but have no cipher.
    auto* aes = mode.starts_with("authenticated") ? nullptr : dynamic_cast<AESKeyBase*>(key.get());
    // Taken after the encryptions above, so the comparison at the end of the round sees only what
    // decrypting does to the counter.
    const std::uint64_t iv_before = aes != nullptr ? aes->next_iv() : 0;
    auto one = key->decryptor();
    EXPECT_EQ(one->decrypt(ids[3], envs[3]), data[3]);
    // With false both calls return the payload still compressed, so it is compared with the key's
    // own result and not with the data.
    EXPECT_EQ(one->decrypt(ids[3], envs[3], false), key->decrypt(ids[3], envs[3], false));
    EXPECT_EQ(one->decrypt_owned(ids[3], envs[3]), data[3]);
    EXPECT_EQ(one->decrypt_owned(ids[3], envs[3], false), key->decrypt(ids[3], envs[3], false));
    // Only the last byte is changed. The messages of the key and of both decryptor methods must be
    // the same, so a caller can change from one to the other without changing what users see.
    std::string bad = envs[2];
    bad.back() = static_cast<char>(bad.back() ^ 1);
    std::string key_message, decryptor_message;
    try {
      key->decrypt(ids[2], bad);
    } catch (const IntegrityError& e) {
      key_message = e.what();
    }
    try {
      one->decrypt(ids[2], bad);
    } catch (const IntegrityError& e) {
      decryptor_message = e.what();
    }
    // Checked first because two empty strings would also compare equal if neither call had thrown.
    EXPECT_FALSE(decryptor_message.empty());
    EXPECT_EQ(decryptor_message, key_message);
    std::string owned_message;
    try {
      one->decrypt_owned(ids[2], bad);
    } catch (const IntegrityError& e) {
      owned_message = e.what();
    }
    EXPECT_EQ(owned_message, key_message);
    EXPECT_THROW(one->decrypt_owned(ids[1], envs[2]), IntegrityError);  // wrong id
    EXPECT_THROW(one->decrypt(ids[1], envs[2]), IntegrityError);  // wrong id

    std::vector<std::unique_ptr<Decryptor>> decryptors;
    // One decryptor per thread; they are made here, before the threads start, so key itself is not
    // called while the threads run.
    for (int t = 0; t < 4; ++t) decryptors.push_back(key->decryptor());
    std::atomic<int> wrong{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
      // t is captured by value because the loop goes on changing it. The rest is captured by
      // reference, which works because the threads are joined before those variables end.
      threads.emplace_back([&, t] {
        for (int round = 0; round < 20; ++round) {
          for (std::size_t i = 0; i < data.size(); ++i) {
            // The threads start at different places, 0, 5, 10 and 15 of 16, so they work on
            // different envelopes at the same time.
            const std::size_t k = (i + static_cast<std::size_t>(t) * 5) % data.size();
            Decryptor& d = *decryptors[static_cast<std::size_t>(t)];
            // Even rounds use decrypt() and odd ones decrypt_owned(), so both run side by side on
            // different threads. Mismatches go into an atomic counter that is checked after the
            // join.
            if ((round % 2 == 0 ? d.decrypt(ids[k], envs[k]) : d.decrypt_owned(ids[k], envs[k])) != data[k]) ++wrong;
          }
        }
      });
    }
    for (auto& th : threads) th.join();
    EXPECT_EQ(wrong.load(), 0);
    if (aes != nullptr) {
      EXPECT_EQ(aes->next_iv(), iv_before);
    }
    if (key->storage() == KeyBlobStorage::REPO) repo_->save_key("");
    if (key->storage() == KeyBlobStorage::KEYFILE) fs::remove(*key->target());
  }
}

// The order is the point of this test: counters are reserved one after another on this thread, the
// sealing then runs on several threads, and the key encrypts once more at the end. In counter mode
// a counter value used twice under one key would reveal relations between the two plain texts.
TEST_F(KeyTest, EncryptorsSealWithReservedCountersOnTheirOwnThreads) {
  // Per kind: envelopes made by encryptors on several threads open with the
  // key; every AES envelope's counters lie inside its own reservation, the
  // reservations do not overlap, and the key's own encryptions come after
  // them. The plain kinds need no counters and seal exactly as encrypt().
  std::vector<std::string> data;
  std::mt19937 rng(11);
  for (std::size_t i = 0; i < 12; ++i) {
    // Sizes run from 1 to 270282 bytes. Odd entries are random and hardly shrink, even ones are
    // long runs and shrink a lot, so the reserved blocks are used up to very different degrees.
    std::string d(1 + 24571 * i, '\0');
    for (std::size_t k = 0; k < d.size(); ++k) d[k] = static_cast<char>(i % 2 ? rng() : k / 64);
    data.push_back(std::move(d));
  }
  for (const auto& mode : all_modes()) {
    SCOPED_TRACE(mode);
    auto key = create(mode);
    // The length of the mode name picks the compressor: "keyfile" has 7 letters and gets lz4,
    // "none" has 4 and gets the automatic choice with zstd.
    key->set_compressor(Compressor(mode.size() % 2 ? "lz4" : "auto,zstd,3"));
    auto* aes = mode.starts_with("authenticated") ? nullptr : dynamic_cast<AESKeyBase*>(key.get());
    std::vector<EncryptionReservation> reservations;
    // The reservation is made from the plain size, before the compressed size is known, so it has
    // to be large enough for data that does not shrink.
    for (const std::string& d : data) reservations.push_back(key->reserve_encryption(d.size()));
    // Sized before the threads start: each thread writes only its own elements, and the vector
    // never has to move them.
    std::vector<std::string> envs(data.size());
    std::vector<std::unique_ptr<Encryptor>> encryptors;
    for (int t = 0; t < 3; ++t) encryptors.push_back(key->encryptor());
    std::vector<std::thread> threads;
    for (std::size_t t = 0; t < 3; ++t) {
      threads.emplace_back([&, t] {
        // Thread t takes every third entry from t on, so each of the three seals 4 of the 12, and
        // no reservation is used twice.
        for (std::size_t i = t; i < data.size(); i += 3) envs[i] = encryptors[t]->encrypt(data[i], reservations[i]);
      });
    }
    for (auto& th : threads) th.join();
    for (std::size_t i = 0; i < data.size(); ++i) EXPECT_EQ(key->decrypt(key->id_hash(data[i]), envs[i]), data[i]);
    const std::string later = key->encrypt(data[1]);
    if (aes != nullptr) {
      // Carries the end of the previous reservation through the loop, so a gap fails the check as
      // well as an overlap.
      std::uint64_t end = reservations[0].first;
      for (std::size_t i = 0; i < data.size(); ++i) {
        const EncryptionReservation& r = reservations[i];
        EXPECT_EQ(r.first, end) << "reservations follow each other";
        end = r.first + r.blocks;
        // The counter stands at offset 33 of the envelope as 8 bytes, the place that
        // EncryptedEnvelopeLayoutAndMessages checks.
        const std::uint64_t iv = bytes_to_long(envs[i], 33);
        const std::uint64_t used = AES256_CTR_BASE::block_count(envs[i].size() - AESKeyBase::PAYLOAD_OVERHEAD);
        EXPECT_EQ(iv, r.first);
        // Less than the reservation may be used, since compression can shrink the data; the
        // counters left over are skipped, not given to the next envelope.
        EXPECT_LE(used, r.blocks);
      }
      // The key's own encryption starts at or after the end of the last reservation, so reserving
      // must have moved the key's counter forward.
      EXPECT_GE(bytes_to_long(later, 33), end);
    } else {
      for (const auto& r : reservations) EXPECT_EQ(r.blocks, 0u);
      // Without a counter the same input gives the same bytes, so an envelope from an encryptor
      // can be compared directly with one from encrypt().
      EXPECT_EQ(envs[1], later);
    }
    // A reservation serves only the size it was made for.
    EXPECT_THROW(encryptors[0]->encrypt(data[2], reservations[3]), std::logic_error);
    // One byte above the limit is refused when reserving, before any counters are given out for
    // it.
    EXPECT_THROW(key->reserve_encryption(MAX_DATA_SIZE + 1), std::length_error);
    if (key->storage() == KeyBlobStorage::REPO) repo_->save_key("");
    if (key->storage() == KeyBlobStorage::KEYFILE) fs::remove(*key->target());
  }
}

TEST_F(KeyTest, EncryptedEnvelopeLayoutAndMessages) {
  auto key = create("repokey");
  auto* aes = dynamic_cast<AESKeyBase*>(key.get());
  ASSERT_NE(aes, nullptr);
  key->set_compressor(Compressor("none"));
  // 28 bytes and the header make 30. The envelope adds 41 bytes in front, which gives the 71
  // checked below.
  const std::string payload(30 - 2, 'a');  // "none" adds a 2-byte header
  ASSERT_EQ(key->compressor().compress(payload).size(), 30u);
  const std::string env = key->encrypt(payload);
  EXPECT_EQ(env.size(), 71u);
  EXPECT_EQ(env.substr(33, 8), std::string(8, '\0'));
  // AES works in blocks of 16 bytes, so 30 bytes need two counters. The first envelope uses 0 and
  // 1, and the second starts at 2.
  EXPECT_EQ(aes->next_iv(), 2u);
  // Reading an object does not move the counter encryption uses.
  const std::string env2 = key->encrypt(payload);
  EXPECT_EQ(bytes_to_long(env2, 33), 2u);
  key->decrypt(std::nullopt, env);
  // Two envelopes of two blocks each make 4; the decryption in between has added nothing. If it
  // moved or reset the counter, a later encryption could use a value again.
  EXPECT_EQ(aes->next_iv(), 4u);

  std::string wrong_type = env;
  wrong_type[0] = 0;  // another encrypted kind's number
  try {
    key->decrypt(std::string(32, '\x01'), wrong_type);
    FAIL();
  } catch (const IntegrityError& e) {
    EXPECT_EQ(std::string(e.what()),
              "Data integrity error: Chunk " + std::string(64, '0').replace(0, 64, bin_to_hex(std::string(32, '\x01'))) +
                  ": Invalid encryption envelope");
  }
  std::string bad_mac = env;
  // Byte 5 lies between the type byte and the counter at offset 33, in the MAC itself. Without an
  // id the message says "(unknown)" where the hex id would stand.
  bad_mac[5] ^= 1;
  try {
    key->decrypt(std::nullopt, bad_mac);
    FAIL();
  } catch (const IntegrityError& e) {
    EXPECT_EQ(std::string(e.what()), "Data integrity error: Chunk (unknown): Could not decrypt [MAC Authentication failed]");
  }
}

TEST_F(KeyTest, TypeByteRules) {
  auto repokey = create("repokey");
  // An object of the legacy passphrase kind (type 1) opens with a repokey.
  std::string env = repokey->encrypt("legacy");
  // Decryption still succeeds with the type byte changed from 3 to 1, which shows that the MAC
  // does not cover this byte.
  env[0] = 1;
  EXPECT_EQ(repokey->decrypt(std::nullopt, env), "legacy");
  // A key file does not accept it.
  repo_->save_key("");
  auto keyfile = create("keyfile");
  std::string kenv = keyfile->encrypt("x");
  kenv[0] = 1;
  EXPECT_THROW(keyfile->decrypt(std::nullopt, kenv), IntegrityError);
  // Authenticated kinds: "Invalid envelope".
  auto auth = create("authenticated");
  std::string aenv = auth->encrypt("x");
  // 3 is the repokey's number. The authenticated kinds name this error differently from the
  // encrypted kinds, hence the text compared below.
  aenv[0] = 3;
  try {
    auth->decrypt(std::nullopt, aenv);
    FAIL();
  } catch (const IntegrityError& e) {
    EXPECT_NE(std::string(e.what()).find("Chunk (unknown): Invalid envelope"), std::string::npos);
  }
}

TEST_F(KeyTest, IdentifyKey) {
  // The legacy type 1 is led to the repokey class, so the result carries type 3 and not the byte
  // that was read.
  EXPECT_EQ(identify_key(std::string(1, '\x01')).type, RepoKey::TYPE);
  for (int t : {0, 2, 3, 4, 5, 6, 7}) EXPECT_EQ(identify_key(std::string(1, static_cast<char>(t))).type, t);
  for (int t : {8, 9, 255}) {
    try {
      // Only the first byte counts, whatever follows it. For 255 the cast may give a negative
      // char, so the byte has to be read as unsigned for the message to say 255.
      identify_key(std::string(1, static_cast<char>(t)) + "rest");
      FAIL();
    } catch (const UnsupportedPayloadError& e) {
      EXPECT_EQ(std::string(e.what()), "Unsupported payload type " + std::to_string(t) +
                                           ". A newer version is required to access this repository.");
    }
  }
}

TEST_F(KeyTest, KeyMaterialFromRandomData) {
  struct Case {
    std::string tail;
    std::int32_t seed;
  };
  // The last 4 of the 100 random bytes are the chunk seed, read as a signed number with the
  // highest byte first: 7f ff ff ff gives 2147483647 and 80 00 00 00 the lowest int32. Explicit
  // lengths keep the NUL bytes in the strings.
  const std::vector<Case> cases = {{"\xff\xff\xff\xff", -1}, {"\x7f\xff\xff\xff", 2147483647}, {std::string(4, '\0'), 0},
                                   {std::string("\x80\0\0\0", 4), INT32_MIN}};
  for (const auto& c : cases) {
    RepoKey key(key_repo());
    std::string data(96, 'k');
    // Each of the 96 bytes is different, so a key cut from the wrong offset cannot pass by chance.
    for (int i = 0; i < 96; ++i) data[static_cast<std::size_t>(i)] = static_cast<char>(i);
    key.init_from_random_data(data + c.tail);
    EXPECT_EQ(key.chunk_seed(), c.seed);
    EXPECT_EQ(key.enc_key().view(), data.substr(0, 32));
    EXPECT_EQ(key.enc_hmac_key().view(), data.substr(32, 32));
    EXPECT_EQ(key.id_key().view(), data.substr(64, 32));
  }
  Blake2RepoKey b2(key_repo());
  // Only the encryption key is taken over as it is. The id and MAC keys are 128 bytes long; in the
  // id key the first 64 bytes are derived from the random data and the other 64 are padding.
  b2.init_from_random_data(std::string(100, 'z'));
  EXPECT_EQ(b2.enc_key().view(), std::string(32, 'z'));
  ASSERT_EQ(b2.id_key().size(), 128u);
  ASSERT_EQ(b2.enc_hmac_key().size(), 128u);
  EXPECT_EQ(b2.id_key().view().substr(64), std::string(64, '\0'));
  EXPECT_NE(b2.id_key().view().substr(0, 64), std::string(64, 'z'));
}

TEST_F(KeyTest, BlobRoundTripFreshSaltAndWrongPassphrase) {
  auto key = create("repokey", "pw");
  const std::string text1 = key->save_blob(Passphrase("pw"));
  const std::string text2 = key->save_blob(Passphrase("pw"));
  // The same key and passphrase give a different text each time because a new salt is drawn for
  // each blob.
  EXPECT_NE(text1, text2);
  for (const auto& line : test::lines_of(text1)) EXPECT_LE(line.size(), 70u);
  EXPECT_NE(text1.back(), '\n');
  for (const auto& text : {text1, text2}) {
    RepoKey other(key_repo());
    ASSERT_TRUE(other.load_blob(text, Passphrase("pw")));
    EXPECT_EQ(other.enc_key(), key->enc_key());
    EXPECT_EQ(other.id_key(), key->id_key());
    EXPECT_EQ(other.chunk_seed(), key->chunk_seed());
    EXPECT_TRUE(other.tam_required());
    RepoKey wrong(key_repo());
    // A wrong passphrase is an ordinary result, false, so that the caller can ask again;
    // exceptions are kept for data that cannot be used.
    EXPECT_FALSE(wrong.load_blob(text, Passphrase("PW")));
  }
  // Any flipped bit of the blob: wrong passphrase, or invalid data; never
  // a key with different material.
  const std::string blob = *base64_decode(text1);
  for (std::size_t i = 0; i < blob.size(); i += 3) {
    std::string bad = blob;
    bad[i] ^= 0x10;
    RepoKey other(key_repo());
    try {
      // A changed blob may still unpack, in which case false is the expected result; the empty
      // catch accepts damage that is reported as an error instead.
      EXPECT_FALSE(other.load_blob(base64_encode(bad), Passphrase("pw"))) << i;
    } catch (const Error&) {
    }
  }
  RepoKey other(key_repo());
  EXPECT_THROW(other.load_blob("not base64 !!", Passphrase("pw")), KeyfileInvalidError);
  // Valid base64 is not enough: the decoded bytes also have to be a packed key record.
  EXPECT_THROW(other.load_blob(base64_encode("short"), Passphrase("pw")), KeyfileInvalidError);
}

// A blob that the right passphrase opens but whose MAC fails is damaged:
// KeyfileInvalidError naming the source. Under another passphrase damage
// cannot be told from a wrong passphrase.
TEST_F(KeyTest, DamagedBlobIsInvalidDataNotAWrongPassphrase) {
  auto key = create("repokey", "pw");
  const std::string text = key->save_blob(Passphrase("pw"));
  const std::string blob = *base64_decode(text);
  const msgpack::Value packed = msgpack::unpackb(blob);
  for (const char* field : {"data", "hash"}) {
    SCOPED_TRACE(field);
    const std::string& stored = packed.at(field).as_bytes();
    // Searching for the field's bytes in the blob makes the change hit the content itself and not
    // the msgpack headers around it, which would give another kind of error.
    const std::size_t at = blob.find(stored);
    ASSERT_NE(at, std::string::npos);
    // First, middle and last byte of the field; for a 32-byte hash these are 0, 16 and 31.
    for (std::size_t i : {std::size_t{0}, stored.size() / 2, stored.size() - 1}) {
      std::string bad = blob;
      bad[at + i] ^= 0x10;
      RepoKey other(key_repo());
      try {
        other.load_blob(base64_encode(bad), Passphrase("pw"), "/keys/k");
        ADD_FAILURE() << "loaded, byte " << i;
      } catch (const KeyfileInvalidError& e) {
        EXPECT_NE(e.get_message().find("found in /keys/k."), std::string::npos) << e.get_message();
      }
      // The same damaged blob with the other passphrase gives false and not an exception, so the
      // user is asked again.
      RepoKey wrong(key_repo());
      EXPECT_FALSE(wrong.load_blob(base64_encode(bad), Passphrase("PW"))) << i;
    }
  }
}

TEST_F(KeyTest, BlobWithoutTamRequiredTakesClientRecord) {
  auto key = create("repokey", "");
  // Build a record without tam_required, as older writers did.
  Key record;
  record.set_version(1);
  record.set_repository_id(repo_->id());
  record.set_enc_key(key->enc_key().str());
  record.set_enc_hmac_key(key->enc_hmac_key().str());
  record.set_id_key(key->id_key().str());
  record.set_chunk_seed(5);
  const std::string packed = msgpack::packb(msgpack::Value(record.as_dict()));
  const std::string salt(32, 's');
  // The salt and the iteration count must be the ones stored in the EncryptedKey below, or
  // load_blob() derives a different key and returns false.
  const SecretBytes k = Passphrase("").kdf(salt, 1000, 32);
  EncryptedKey enc;
  enc.set_version(1);
  enc.set_salt(salt);
  enc.set_iterations(1000);
  enc.set_algorithm("sha256");
  // The hash is an HMAC over the packed record before encryption, made with the same derived key
  // that encrypts the data in the next line.
  enc.set_hash(hmac_sha256(k.view(), packed));
  enc.set_data(AES(k.view(), std::string(16, '\0')).encrypt(packed));
  const std::string text = base64_encode(msgpack::packb(msgpack::Value(enc.as_dict())));
  for (bool record_present : {false, true}) {
    // The client-side record is a file found by the repository id. Its presence alone decides what
    // tam_required() says when the blob does not.
    const std::string file = tam_required_file(repo_->id());
    if (record_present) spit(file, "");
    else fs::remove(file);
    RepoKey other(key_repo());
    ASSERT_TRUE(other.load_blob(text, Passphrase("")));
    EXPECT_EQ(other.tam_required(), record_present);
    EXPECT_EQ(other.chunk_seed(), 5);
  }
  // Unsupported versions and algorithms are plain errors.
  enc.set_algorithm("sha512");
  RepoKey other(key_repo());
  try {
    other.load_blob(base64_encode(msgpack::packb(msgpack::Value(enc.as_dict()))), Passphrase(""));
    FAIL();
  } catch (const Error& e) {
    EXPECT_EQ(std::string(e.what()),
              "Error: encrypted key algorithm 'sha512' is not supported by this vorn version.");
  }
}

TEST_F(KeyTest, OpenRepokeyPassphraseSources) {
  auto key = create("repokey", "right");
  // key_factory() needs an envelope as well as the repository: its type byte tells which kind of
  // key to load.
  const std::string manifest = key->encrypt("manifest");
  {
    // Environment passphrase wrong: PassphraseWrong at once, no prompt.
    ScopedEnv env({{"VORN_PASSPHRASE", "wrong"}});
    ScopedPassphraseConsole console(no_console_);
    EXPECT_THROW(key_factory(key_repo(), manifest), PassphraseWrong);
  }
  {
    ScopedEnv env({{"VORN_PASSPHRASE", "right"}});
    ScopedPassphraseConsole console(no_console_);
    auto opened = key_factory(key_repo(), manifest);
    EXPECT_EQ(opened->decrypt(std::nullopt, manifest), "manifest");
    // Equal id keys show that the same key material was loaded, not just some key that could open
    // the one envelope.
    EXPECT_EQ(opened->id_key(), key->id_key());
  }
  {
    // Interactive: three tries, the third right.
    ScriptedConsole console({"a", "b", "right"});
    ScopedPassphraseConsole scope(console);
    auto opened = key_factory(key_repo(), manifest);
    EXPECT_EQ(console.prompts.size(), 3u);
    EXPECT_EQ(console.prompts[0], "Enter passphrase for key " + repo_path_ + ": ");
  }
  {
    // The right answer comes fourth and is never asked for, since three tries are the limit.
    ScriptedConsole console({"a", "b", "c", "right"});
    ScopedPassphraseConsole scope(console);
    EXPECT_THROW(key_factory(key_repo(), manifest), PasswordRetriesExceeded);
  }
  {
    // Passphrase change: the new one opens, the old one does not.
    ScopedEnv env({{"VORN_NEW_PASSPHRASE", "new"}});
    // Only the stored blob is sealed anew, the key material stays the same. That is why the
    // manifest encrypted before the change still opens with the new passphrase below.
    key->change_passphrase();
  }
  {
    ScopedEnv env({{"VORN_PASSPHRASE", "right"}});
    EXPECT_THROW(key_factory(key_repo(), manifest), PassphraseWrong);
  }
  {
    ScopedEnv env({{"VORN_PASSPHRASE", "new"}});
    EXPECT_NO_THROW(key_factory(key_repo(), manifest));
  }
}

TEST_F(KeyTest, EmptyPassphraseOpensWithoutPrompt) {
  auto key = create("repokey", "");
  // With an empty passphrase the stored key opens for anyone who has the repository, so the data
  // does not count as encrypted although the cipher is used.
  EXPECT_FALSE(key->logically_encrypted());
  const std::string manifest = key->encrypt("m");
  ScopedPassphraseConsole console(no_console_);
  auto opened = key_factory(key_repo(), manifest);
  EXPECT_FALSE(opened->logically_encrypted());
  // The empty passphrase is kept as a value and is not the same as having none.
  EXPECT_TRUE(opened->passphrase().has_value());
}

TEST_F(KeyTest, KeyFilesAreFoundAmongForeignOnes) {
  const std::string keys_dir = dir_ / "keys";
  // Has to be set before create(), which writes the key file into this directory.
  ScopedEnv env({{"VORN_KEYS_DIR", keys_dir}});
  auto key = create("keyfile", "pw");
  ASSERT_TRUE(key->target());
  const std::string target = *key->target();
  EXPECT_EQ(fs::path(target).parent_path(), fs::path(keys_dir));
  const std::string content = slurp(target);
  // The first line of a key file is the 9-byte marker and the repository id in 64 hex digits; the
  // base64 text of the key follows.
  EXPECT_EQ(content.substr(0, 9), "VORN_KEY ");
  EXPECT_EQ(content.substr(9, 64), bin_to_hex(repo_->id()));
  EXPECT_EQ(content.back(), '\n');

  // Move it aside and surround it with foreign and broken files.
  const std::string mine = keys_dir + "/zz_mine";
  // After the renaming only the content can lead to the file, so this shows that the search goes
  // by the id in the first line and not by the name.
  fs::rename(target, mine);
  // The others are a well-formed file of another repository, one without the marker, one with the
  // right id but no key data, and a directory. None of them may end the search with an error.
  spit(keys_dir + "/aa_foreign", "VORN_KEY " + std::string(64, 'a') + "\n" + base64_encode(std::string(40, 'x')) + "\n");
  spit(keys_dir + "/ab_garbage", "hello\n");
  spit(keys_dir + "/ac_short", "VORN_KEY " + bin_to_hex(repo_->id()) + "\n");
  fs::create_directory(keys_dir + "/ad_dir");
  const std::string manifest = key->encrypt("m");
  {
    ScopedEnv pw({{"VORN_PASSPHRASE", "pw"}});
    auto opened = key_factory(key_repo(), manifest);
    EXPECT_EQ(*opened->target(), mine);
  }
  fs::remove(mine);
  try {
    ScopedEnv pw({{"VORN_PASSPHRASE", "pw"}});
    key_factory(key_repo(), manifest);
    FAIL();
  } catch (const KeyfileNotFoundError& e) {
    // The message names the directory that was searched, so the user can see where the key file
    // was expected.
    EXPECT_NE(std::string(e.what()).find(keys_dir), std::string::npos);
  }
}

TEST_F(KeyTest, NewKeyFileNamesAndVornKeyFile) {
  const std::string keys_dir = dir_ / "keys";
  ScopedEnv env({{"VORN_KEYS_DIR", keys_dir}});
  KeyfileKey probe(key_repo());
  // get_new_target() proposes a name that is still free: with the plain name taken it adds .2,
  // with that taken as well .3.
  const std::string first = probe.get_new_target();
  spit(first, "occupied");
  EXPECT_EQ(probe.get_new_target(), first + ".2");
  spit(first + ".2", "occupied");
  EXPECT_EQ(probe.get_new_target(), first + ".3");
  // Creating over an existing file is refused.
  const std::string explicit_file = dir_ / "explicit.key";
  spit(explicit_file, "x");
  {
    // This variable names one file and goes before the key directory, both when a key is created
    // and when it is opened.
    ScopedEnv kf({{"VORN_KEY_FILE", explicit_file}});
    try {
      create("keyfile");
      FAIL();
    } catch (const Error& e) {
      EXPECT_EQ(std::string(e.what()), "Error: Aborting because key in \"" + explicit_file + "\" already exists.");
    }
    fs::remove(explicit_file);
    // With the file out of the way the same setting works, so it was the existing file and not the
    // variable that was refused.
    auto key = create("keyfile", "pw");
    EXPECT_EQ(*key->target(), explicit_file);
    // VORN_KEY_FILE pointing at a broken file: its error, not "not found".
    spit(explicit_file, "garbage");
    ScopedEnv pw({{"VORN_PASSPHRASE", "pw"}});
    // key still encrypts because its material is in memory; only the new key_factory() call reads
    // the broken file.
    EXPECT_THROW(key_factory(key_repo(), key->encrypt("m")), KeyfileInvalidError);
  }
}

TEST_F(KeyTest, SanityCheckWarnings) {
  KeyfileKey key(key_repo());
  const std::string hex = bin_to_hex(repo_->id());
  struct Case {
    std::string content;
    bool mismatch;
  };
  // Only the second row is a mismatch, a proper file of another repository. The others are
  // damaged: wrong marker, no key data, text after the id, invalid base64, and data that is too
  // short.
  const std::vector<Case> cases = {
      {"NOTAKEY " + hex + "\nAAAA\n", false},
      {"VORN_KEY " + std::string(64, 'f') + "\n" + base64_encode(std::string(30, 'x')) + "\n", true},
      {"VORN_KEY " + hex, false},
      {"VORN_KEY " + hex + "   extra\n" + base64_encode(std::string(30, 'x')) + "\n", false},
      {"VORN_KEY " + hex + "\n!!!!\n", false},
      {"VORN_KEY " + hex + "\n" + base64_encode("short") + "\n", false},
  };
  for (const auto& c : cases) {
    const std::string file = dir_ / "k";
    spit(file, c.content);
    if (c.mismatch)
      EXPECT_THROW(key.sanity_check(file, repo_->id()), KeyfileMismatchError) << c.content;
    else
      EXPECT_THROW(key.sanity_check(file, repo_->id()), KeyfileInvalidError) << c.content;
  }
  const std::string good = dir_ / "good";
  spit(good, "VORN_KEY " + hex + "\n" + base64_encode(std::string(30, 'x')) + "\n");
  // On success the check returns the path it was given.
  EXPECT_EQ(key.sanity_check(good, repo_->id()), good);
}

TEST_F(KeyTest, RepokeyMissing) {
  auto key = create("repokey", "");
  const std::string manifest = key->encrypt("m");
  repo_->save_key("");
  // The manifest still says repokey, but the repository holds no key. This has its own error type,
  // separate from a key file that cannot be found.
  EXPECT_THROW(key_factory(key_repo(), manifest), RepoKeyNotFoundError);
}

TEST_F(KeyTest, AuthenticatedNoKeyWorkaround) {
  auto key = create("authenticated", "pw");
  const std::string data = "payload";
  const std::string env = key->encrypt(data);
  ScopedEnv wa({{"VORN_WORKAROUNDS", "authenticated_no_key"}});
  // The workarounds are read from the environment only when loaded, so a change of the variable
  // needs this call to take effect.
  reload_workarounds();
  ScopedPassphraseConsole console(no_console_);
  auto opened = key_factory(key_repo(), env);
  // Without the real key no TAM can be checked, so it must not be demanded either.
  EXPECT_FALSE(opened->tam_required());
  EXPECT_EQ(opened->id_key().view(), std::string(32, '\0'));
  EXPECT_EQ(opened->decrypt(std::string(32, '\x07'), env), data);  // ids not checked
  // Loaded again with the variable unset, as the setting would otherwise stay in force for the
  // tests that follow in the same process.
  ScopedEnv off({{"VORN_WORKAROUNDS", std::nullopt}});
  reload_workarounds();
}

TEST_F(KeyTest, ManifestCounterStartsAfterStoredManifest) {
  auto key = create("repokey", "");
  auto* aes = dynamic_cast<AESKeyBase*>(key.get());
  // Moves the counter on first, so the manifest's own counter is not 0 and a start value that
  // ignored it would be noticed.
  key->encrypt(std::string(1000, 'a'));
  const std::string manifest = key->encrypt("manifest data");
  const std::uint64_t iv = bytes_to_long(manifest, 33);
  ScopedPassphraseConsole console(no_console_);
  auto opened = key_factory(key_repo(), manifest);
  auto* oaes = dynamic_cast<AESKeyBase*>(opened.get());
  // The blocks are counted over the whole envelope, header included, so the start lies at or
  // beyond the end of what the manifest used. Skipping a few counters does no harm; using one
  // again would.
  EXPECT_EQ(oaes->next_iv(), iv + num_cipher_blocks(manifest.size()));
  (void)aes;
  // Another kind's manifest at cipher set-up.
  std::string other = manifest;
  // The manifest's type must fit the key before its counter is taken over.
  other[0] = 0;
  EXPECT_THROW(oaes->init_ciphers(other), IntegrityError);
}

TEST_F(KeyTest, MetadataAuthentication) {
  // One kind without a key, one encrypted and one only authenticated.
  for (const std::string mode : {"none", "repokey", "authenticated-blake2"}) {
    SCOPED_TRACE(mode);
    auto key = create(mode);
    msgpack::Map meta;
    meta.set(msgpack::Value("version"), msgpack::Value(1));
    meta.set(msgpack::Value("archives"), msgpack::Value(msgpack::Map()));
    const std::string packed = key->pack_and_authenticate_metadata(meta);
    // The kind "none" does not demand a TAM by itself, so it is switched on here to give the three
    // kinds the same checks below.
    key->set_tam_required(true);
    auto [map, verified] = key->unpack_and_verify_manifest(packed);
    EXPECT_TRUE(verified);
    // The TAM entry is taken out of the map again, so the caller sees only the fields that were
    // packed.
    EXPECT_FALSE(map.contains("tam"));
    EXPECT_EQ(map.at("version").as_int(), 1);
    // Any byte changed (salt included) fails.
    for (std::size_t i = 0; i < packed.size(); ++i) {
      // The change may hit the msgpack structure, the TAM or the data, and each fails in its own
      // way. The catch therefore takes any standard exception, and only acceptance counts as a
      // failure.
      std::string bad = packed;
      bad[i] ^= 0x01;
      try {
        auto [m2, v2] = key->unpack_and_verify_manifest(bad);
        ADD_FAILURE() << "accepted a change at byte " << i << " verified=" << v2;
      } catch (const std::exception&) {
      }
    }
    // Archive context differs from the manifest one.
    const std::string archive = key->pack_and_authenticate_metadata(meta, "archive");
    // A valid archive must not pass as a manifest, even though the same key authenticated both;
    // the context is part of what the TAM covers.
    EXPECT_THROW(key->unpack_and_verify_manifest(archive), TAMInvalid);
    auto [amap, averified, salt] = key->unpack_and_verify_archive(archive);
    EXPECT_TRUE(averified);
    ASSERT_TRUE(salt);
    // The salt is the only random part: packing the same map with the returned salt gives the same
    // bytes again.
    EXPECT_EQ(key->pack_and_authenticate_metadata(meta, "archive", *salt), archive);
    // Missing TAM.
    const std::string plain = msgpack::packb(msgpack::Value(meta));
    EXPECT_THROW(key->unpack_and_verify_manifest(plain), TAMRequiredError);
    // With true as the second argument a missing TAM is tolerated, but the result says that
    // nothing was verified.
    EXPECT_FALSE(key->unpack_and_verify_manifest(plain, true).second);
    key->set_tam_required(false);
    EXPECT_FALSE(key->unpack_and_verify_manifest(plain).second);
    // msgpack never uses the byte 0xC1, so this is no packed value at all and is reported as an
    // unsupported manifest, even when no TAM is demanded.
    EXPECT_THROW(key->unpack_and_verify_manifest(std::string("\xC1\xC1\xC1\xC1", 4)), UnsupportedManifestError);
    if (key->storage() == KeyBlobStorage::REPO) repo_->save_key("");
  }
}

}  // namespace
}  // namespace vorn
