/*
 * Exercises key files, endpoint ids and the peer allowlist on real files in a scratch directory.
 * The fixture points the configuration root there, so a load that names no path finds its key
 * beside the files a test has put down. Key tests follow one file through creation, reloading,
 * migration from an older name, clean-up after a killed creator and a race of threads. The parser
 * and allowlist tests feed tables of texts and compare exact error messages, so a change of
 * wording fails here too.
 */
#include "core/identity.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <optional>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "core/scratch.h"
#include "core/store.h"
#include "proto/io_error.h"

namespace fs = std::filesystem;

class IdentityTest : public ::testing::Test {
 protected:
  void SetUp() override { env_.set("QUARN_CONFIG_DIR", dir_.path().string()); }

  // The assertion sits in a helper, so a failed write marks the test as failed but returns only
  // from here; the test itself runs on.
  void put(const fs::path& p, std::string_view bytes) {
    ASSERT_TRUE(store::atomic_write_bytes(p, bytes).has_value());
  }
  // The same fill gives the same key each time, so a test can name a key by one byte and compare
  // it with a file of 32 such bytes.
  identity::SecretKey key_from(std::uint8_t fill) {
    identity::SecretKey::Seed seed;
    seed.fill(fill);
    return identity::SecretKey(seed);
  }
  // Unpadded base32, to build inputs independently of the parser under test. Digits are taken from
  // the top of the collected bits: 32 bytes are 256 bits, which give 51 full digits and one bit
  // left over, so an id becomes 52 characters.
  static std::string base32(std::span<const std::uint8_t> id) {
    static const char* kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567";
    std::string out;
    std::uint32_t acc = 0;
    int bits = 0;
    for (std::uint8_t b : id) {
      // Old bits shifted out of the top do no harm: at most 4 unread bits remain before each byte,
      // so no more than 12 matter.
      acc = (acc << 8) | b;
      bits += 8;
      while (bits >= 5) {
        bits -= 5;
        out += kAlphabet[(acc >> bits) & 31];
      }
    }
    // The leftover bits are moved to the high end of a last digit and filled with zeros, here one
    // bit and four zeros for an id.
    if (bits > 0) out += kAlphabet[(acc << (5 - bits)) & 31];
    return out;
  }

  scratch::Dir dir_;
  scratch::Env env_;
};

TEST_F(IdentityTest, CreatesQuarnKeyOnceWithOwnerOnlyMode) {
  auto first = identity::load_or_create_quarn_key();
  ASSERT_TRUE(first.has_value()) << first.error();
  const fs::path path = dir_.path() / "quarn.key";
  EXPECT_EQ(fs::file_size(path), 32u);
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // The second load must find the file made by the first; a fresh key would differ.
  auto second = identity::load_or_create_quarn_key();
  ASSERT_TRUE(second.has_value()) << second.error();
  EXPECT_EQ(second->public_key(), first->public_key());
  // The file holds the bare seed bytes, with no header or text encoding.
  EXPECT_EQ(scratch::slurp(path), std::string(first->seed().begin(), first->seed().end()));
}

TEST_F(IdentityTest, LegacyKeyIsMovedOnlyWhenNoPrimaryExists) {
  const auto legacy = key_from(7);
  put(dir_.path() / "device.key", std::string_view(reinterpret_cast<const char*>(legacy.seed().data()), 32));
  auto moved = identity::load_or_create_quarn_key();
  ASSERT_TRUE(moved.has_value()) << moved.error();
  EXPECT_EQ(moved->public_key(), legacy.public_key());
  EXPECT_FALSE(fs::exists(dir_.path() / "device.key"));

  // The primary now exists from the first half, so this second legacy key must be neither used nor
  // removed.
  const auto other = key_from(9);
  put(dir_.path() / "device.key", std::string_view(reinterpret_cast<const char*>(other.seed().data()), 32));
  auto kept = identity::load_or_create_quarn_key();
  ASSERT_TRUE(kept.has_value()) << kept.error();
  EXPECT_EQ(kept->public_key(), legacy.public_key());
  EXPECT_TRUE(fs::exists(dir_.path() / "device.key"));
}

TEST_F(IdentityTest, KeyFileFaults) {
  const fs::path key = dir_.path() / "quarnd.key";
  // An empty file counts as a bad key, not as a missing one: replacing it would silently change
  // the identity.
  for (const std::string& bytes : {std::string(), std::string(33, 'x')}) {
    put(key, bytes);
    auto r = identity::load_or_create_key(key);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), key.string() + ": expected 32 key bytes");
    EXPECT_EQ(fs::file_size(key), bytes.size()) << "a bad key file is never replaced";
  }

  const fs::path as_dir = dir_.path() / "dir.key";
  fs::create_directory(as_dir);
  auto r = identity::load_or_create_key(as_dir);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), io_error::os_text(EISDIR));

  // A regular file stands where a directory is needed, so the path below it fails with ENOTDIR.
  put(dir_.path() / "blocker", "x");
  r = identity::load_or_create_key(dir_.path() / "blocker" / "quarnd.key");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), io_error::os_text(ENOTDIR));

  put(dir_.path() / "legacy.key", std::string(32, 'l'));
  // The legacy key is there, but the directory to move it into is not; the message must name both
  // paths as well as the cause.
  const fs::path primary = dir_.path() / "missing" / "quarn.key";
  r = identity::load_or_create_with_migration(primary, dir_.path() / "legacy.key");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), "migrate " + (dir_.path() / "legacy.key").string() + " -> " + primary.string() + ": " +
                           io_error::os_text(ENOENT));
}

// A process killed while it created the key (before or just after linking it into place)
// leaves its temporary holding a secret; the next load removes it, but not one whose
// creator still holds it.
TEST_F(IdentityTest, ATemporaryLeftByAKilledCreatorIsRemoved) {
  const fs::path key = dir_.path() / "quarnd.key";
  const fs::path dead = dir_.path() / ".quarnd.key.quarnd-Dead01";
  const fs::path live = dir_.path() / ".quarnd.key.quarnd-LiVe01";
  for (bool key_linked : {false, true}) {
    SCOPED_TRACE(key_linked ? "killed after the link" : "killed before the link");
    fs::remove(key);
    put(dead, std::string(32, 'd'));
    // Both names now lead to one inode, as after a creator killed between linking and removing its
    // temporary. Removing one name leaves the key readable under the other.
    if (key_linked) fs::create_hard_link(dead, key);
    put(live, std::string(32, 'l'));
    const int fd = ::open(live.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    // A flock lock belongs to the open file, not to the process, so holding it here stands for a
    // living creator even though the load runs in the same process.
    ASSERT_EQ(::flock(fd, LOCK_EX), 0);

    auto r = identity::load_or_create_key(key);
    ::close(fd);
    ASSERT_TRUE(r.has_value()) << r.error();
    EXPECT_FALSE(fs::exists(dead)) << "a dead creator's temporary stays for good";
    EXPECT_TRUE(fs::exists(live)) << "a temporary still being written is not touched";
    EXPECT_EQ(fs::file_size(key), 32u);
    // Once linked, the dead creator's key is the identity and must be kept. Without the link its
    // seed was never published, so the load has to make a different one.
    EXPECT_EQ(r->public_key() == key_from('d').public_key(), key_linked);
    fs::remove(live);
  }
}

TEST_F(IdentityTest, WithoutHomeTheRootErrorPassesUp) {
  // Both variables must go, or the root could still be worked out from the one that remains.
  env_.unset("QUARN_CONFIG_DIR");
  env_.unset("HOME");
  auto r = identity::load_or_create_quarn_key();
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), "HOME is not set");
  auto p = identity::peers_path();
  ASSERT_FALSE(p.has_value());
  EXPECT_EQ(p.error(), "HOME is not set");
}

TEST_F(IdentityTest, EndpointIdParserAcceptsRealKeysInBothForms) {
  const auto id = key_from(1).public_key();
  const std::string hex = identity::endpoint_text(id);
  ASSERT_EQ(hex.size(), 64u);
  std::string lower32 = base32(id);
  for (char& c : lower32) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  for (const std::string& text : {hex, base32(id), lower32}) {
    auto parsed = identity::parse_endpoint_id(text);
    ASSERT_TRUE(parsed.has_value()) << text << ": " << parsed.error();
    EXPECT_EQ(*parsed, id) << text;
  }
}

TEST_F(IdentityTest, EndpointIdParserRejections) {
  const auto id = key_from(2).public_key();
  std::string upper_hex = identity::endpoint_text(id);
  for (char& c : upper_hex) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  identity::EndpointId short_id{};
  std::string b32_31 = base32(std::span(id).first(31));
  // The form is told by length: 64 characters are read as hex, others as base32. 31 bytes are 248
  // bits, or 50 digits, which decode well but come out a byte short. 51 digits carry 255 bits,
  // which no whole number of bytes encodes to, and the digit 1 is not in the alphabet.
  const std::pair<std::string, std::string> rows[] = {
      {upper_hex, "invalid hex: expected 64 lowercase hexadecimal digits"},
      {std::string(63, 'g') + "0", "invalid hex: expected 64 lowercase hexadecimal digits"},
      {"", "invalid length: expected 32 bytes, got 0"},
      {b32_31, "invalid length: expected 32 bytes, got 31"},
      {base32(id).substr(0, 51), "invalid base32"},
      {base32(id).substr(0, 51) + "1", "invalid base32"},
      {std::string(64, 'f'), "not a valid Ed25519 public key"},
      {base32(short_id), "not a valid Ed25519 public key"},
  };
  for (const auto& [text, reason] : rows) {
    auto r = identity::parse_endpoint_id(text);
    ASSERT_FALSE(r.has_value()) << text;
    EXPECT_EQ(r.error(), reason) << text;
  }
}

TEST_F(IdentityTest, FingerprintShowsBothEnds) {
  const auto id = key_from(3).public_key();
  const std::string hex = identity::endpoint_text(id);
  // Shortening starts at 18 characters: eight from each end and the ellipsis make 17, so a text of
  // 17 or fewer would gain nothing and is returned whole.
  EXPECT_EQ(identity::fingerprint(id), hex.substr(0, 8) + "…" + hex.substr(56));
  EXPECT_EQ(identity::fingerprint(id).size(), 19u);  // 17 characters, "…" is three bytes
  EXPECT_EQ(identity::fingerprint("abc"), "abc");
  EXPECT_EQ(identity::fingerprint("0123456789abcdefg"), "0123456789abcdefg");
  EXPECT_EQ(identity::fingerprint("0123456789abcdefgh"), "01234567…abcdefgh");
}

TEST_F(IdentityTest, AllowlistFileForms) {
  const auto a = key_from(4).public_key();
  const std::string ha = identity::endpoint_text(a);
  const fs::path peers = dir_.path() / "peers.json";

  // A missing file is an empty list, not an error, unlike the directory in the fault test.
  auto absent = identity::load_allowlist(peers);
  ASSERT_TRUE(absent.has_value()) << absent.error();
  EXPECT_TRUE(absent->empty());

  // The size counts distinct keys after parsing: one key written twice, or once in hex and once in
  // base32, is a single entry.
  const std::pair<std::string, std::size_t> good[] = {
      {"[]", 0},
      {" \n [] \t\n", 0},
      {"[\"  " + ha + "\\t\"]", 1},
      // White space of any script, as a pasted key brings it: raw and escaped.
      {"[\"\xC2\xA0" + ha + "\xE3\x80\x80\"]", 1},
      {"[\"\\u00a0\\u2003" + ha + "\\u0085\\u000b\"]", 1},
      {"[\"" + ha + "\",\"" + ha + "\"]", 1},
      {"[\"" + ha + "\", \"" + base32(a) + "\"]", 1},
  };
  for (const auto& [text, size] : good) {
    put(peers, text);
    auto r = identity::load_allowlist(peers);
    ASSERT_TRUE(r.has_value()) << text << ": " << r.error();
    EXPECT_EQ(r->size(), size) << text;
    if (size == 1) {
      EXPECT_TRUE(r->contains(a));
    }
  }
}

TEST_F(IdentityTest, AllowlistFileFaults) {
  const auto a = key_from(5).public_key();
  std::string upper = identity::endpoint_text(a);
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // Columns count from the start of the text. In the unclosed list, two opening characters, 64
  // digits and a quote make 67, where the input ends. The upper-case row keeps its leading space
  // in the message: the entry is quoted as written, though it is trimmed for parsing.
  const std::pair<std::string, std::string> rows[] = {
      {"{}", "invalid type: map, expected a sequence at line 1 column 0"},
      {"[] x", "trailing characters at line 1 column 4"},
      {"[\"" + identity::endpoint_text(a) + "\"", "EOF while parsing a list at line 1 column 67"},
      {"[\" " + upper + "\"]",
       "invalid authorized peer  " + upper + ": invalid hex: expected 64 lowercase hexadecimal digits"},
      {"[\"abc\"]", "invalid authorized peer abc: invalid base32"},
      {"[\"\xff\"]", "stream did not contain valid UTF-8"},
  };
  const fs::path peers = dir_.path() / "peers.json";
  for (const auto& [text, error] : rows) {
    put(peers, text);
    auto r = identity::load_allowlist(peers);
    ASSERT_FALSE(r.has_value()) << text;
    EXPECT_EQ(r.error(), error) << text;
  }
  fs::remove(peers);
  fs::create_directory(peers);
  auto r = identity::load_allowlist(peers);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), io_error::os_text(EISDIR));
}

// Threads making the first load of an empty root all get the one key that lands on disk.
TEST_F(IdentityTest, RacingFirstLoadsAllGetOneKey) {
  constexpr int kThreads = 8;
  // Each round uses a new root, since only the first load of a root can race to create the key.
  for (int round = 0; round < 20; ++round) {
    const fs::path root = dir_.path() / ("round" + std::to_string(round));
    env_.set("QUARN_CONFIG_DIR", root.string());
    // Sized before the threads start, so each writes its own element without a lock and nothing is
    // reallocated under them.
    std::vector<std::optional<identity::EndpointId>> got(kThreads);
    std::atomic<int> ready{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i) {
      threads.emplace_back([&, i] {
        // Each thread waits until all eight have arrived, so the loads start as close together as
        // possible.
        ++ready;
        while (ready.load() < kThreads) std::this_thread::yield();
        // A failed load leaves its slot empty, which is reported after the join.
        if (auto k = identity::load_or_create_quarn_key()) got[static_cast<std::size_t>(i)] = k->public_key();
      });
    }
    for (auto& t : threads) t.join();
    auto on_disk = identity::load_or_create_key(root / "quarn.key");
    ASSERT_TRUE(on_disk.has_value()) << on_disk.error();
    for (const auto& k : got) {
      ASSERT_TRUE(k.has_value()) << "round " << round;
      EXPECT_EQ(*k, on_disk->public_key()) << "round " << round;
    }
    std::size_t entries = 0;
    for (const auto& e : fs::directory_iterator(root)) {
      (void)e;
      ++entries;
    }
    EXPECT_EQ(entries, 1u) << "no temporary is left behind";
  }
}
