/*
 * Tests five jobs of the mapping module: keeping the mapping table as JSON, turning a local bind
 * text into a socket address, framing tunnel and file-map descriptors, clearing unix socket paths
 * before a bind, and joining pulled replies into one version. The tests that touch files work
 * under a temporary root from their fixture, and the others need only values. Several tests run a
 * table of cases through one loop. The cases share the files on disk, so a case can see what an
 * earlier one wrote or removed.
 */
#include "hub/mapping/mapping.h"

#include <malloc.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>

#include <gtest/gtest.h>

#include "hub/temp_root.h"

namespace {

namespace fs = std::filesystem;

class MappingStoreTest : public harness::TempRootTest {
 protected:
  MappingStoreTest() : TempRootTest("quarn-mapping-store-") {}
  fs::path file() const { return root_ / "mapping.json"; }
};

// The spaces around 9000 must survive save and load unchanged. They are trimmed only when
// resolve_tcp_bind reads the text, which the bind test checks with the same string.
const Mapping kTcp{"01a271f0-13a5-721f-b12c-617402d38e9e", "tcp", " 9000 ", "127.0.0.1:22", "n1", true, "ro", "web"};
const Mapping kFile{"01a271f0-1499-7df6-bd84-0eb82cb6231e", "file", "/tmp/c", "/etc/motd", "n2", false, "ro",
                    std::nullopt};

TEST_F(MappingStoreTest, SaveWritesThePrettyTableWithMode0600AndLoadReadsItBack) {
  ASSERT_TRUE(mapping::save(file(), {kTcp, kFile}));
  EXPECT_EQ(read("mapping.json"), R"([
  {
    "id": "01a271f0-13a5-721f-b12c-617402d38e9e",
    "kind": "tcp",
    "local": " 9000 ",
    "remote": "127.0.0.1:22",
    "nodeId": "n1",
    "enabled": true,
    "mode": "ro",
    "name": "web"
  },
  {
    "id": "01a271f0-1499-7df6-bd84-0eb82cb6231e",
    "kind": "file",
    "local": "/tmp/c",
    "remote": "/etc/motd",
    "nodeId": "n2",
    "enabled": false,
    "mode": "ro",
    "name": null
  }
])");
  // The mask keeps the permission and set-id bits and drops the file type, so the mode must be
  // exactly 0600, with nothing for group or others.
  struct stat st {};
  ASSERT_EQ(::stat(file().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);

  auto back = mapping::load(file());
  ASSERT_TRUE(back) << back.error();
  ASSERT_EQ(back->size(), 2u);
  EXPECT_EQ((*back)[0].local, " 9000 ");
  EXPECT_EQ((*back)[0].name, "web");
  EXPECT_FALSE((*back)[1].enabled);
  EXPECT_FALSE((*back)[1].name);

  // Saving over the existing two rows must replace them all. An empty table is written as an empty
  // array, not as an empty or missing file.
  ASSERT_TRUE(mapping::save(file(), {}));
  EXPECT_EQ(read("mapping.json"), "[]");
}

TEST_F(MappingStoreTest, MissingFileIsAnEmptyTableAndAbsentFieldsTakeTheirDefaults) {
  auto none = mapping::load(file());
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());

  // Leaves out enabled, mode and name, which fall back to true, "ro" and no name. The unknown key
  // "extra" is ignored rather than refused.
  write("mapping.json", R"([{"id":"a","kind":"tcp","local":"1","remote":"r","nodeId":"n","extra":1}])");
  auto t = mapping::load(file());
  ASSERT_TRUE(t) << t.error();
  ASSERT_EQ(t->size(), 1u);
  EXPECT_TRUE((*t)[0].enabled);
  EXPECT_EQ((*t)[0].mode, "ro");
  EXPECT_FALSE((*t)[0].name);
}

TEST_F(MappingStoreTest, FaultsOfTheFileAreNamed) {
  struct Case {
    const char* name;
    const char* body;
    const char* error_start;
  };
  // Only the start of each message is compared, so whatever the parser adds after it may vary. A
  // repeated key is an error; the later value does not win.
  const Case cases[] = {
      {"not an array", R"({"id":"a"})", "parse mapping.json: invalid type: map, expected a sequence"},
      {"missing nodeId", R"([{"id":"a","kind":"tcp","local":"1","remote":"r"}])",
       "parse mapping.json: missing field `nodeId`"},
      {"repeated key", R"([{"id":"a","id":"b","kind":"tcp","local":"1","remote":"r","nodeId":"n"}])",
       "parse mapping.json: duplicate field `id`"},
      {"trailing bytes", R"([] x)", "parse mapping.json: trailing characters"},
      {"truncated", R"([{"id":"a")", "parse mapping.json: EOF while parsing"},
  };
  for (const auto& c : cases) {
    write("mapping.json", c.body);
    auto r = mapping::load(file());
    ASSERT_FALSE(r) << c.name;
    EXPECT_TRUE(r.error().starts_with(c.error_start)) << c.name << ": " << r.error();
  }
  // The last case left a regular file at this path, and a directory cannot be created until it is
  // gone.
  fs::remove(file());
  fs::create_directory(file());
  auto dir = mapping::load(file());
  ASSERT_FALSE(dir);
  EXPECT_EQ(dir.error(), "read mapping.json: Is a directory (os error 21)");
}

TEST(MappingBindTest, PortsAndSocketAddressesResolveHostNamesDoNot) {
  struct Case {
    const char* text;
    const char* bound;  // null: refused
  };
  const Case cases[] = {
      {"8080", "127.0.0.1:8080"},     {" 9000 ", "127.0.0.1:9000"},  {"+80", "127.0.0.1:80"},
      {"0", "127.0.0.1:0"},           {"65535", "127.0.0.1:65535"},  {"0.0.0.0:1234", "0.0.0.0:1234"},
      {"[::1]:22", "[::1]:22"},       {"65536", nullptr},            {"localhost:8080", nullptr},
      {"-1", nullptr},                {"", nullptr},                 {"1.2.3.4", nullptr},
      {"::1:22", nullptr},
  };
  for (const auto& c : cases) {
    auto r = mapping::resolve_tcp_bind(c.text);
    if (c.bound) {
      ASSERT_TRUE(r) << c.text << ": " << r.error();
      EXPECT_EQ(r->text, c.bound) << c.text;
    } else {
      ASSERT_FALSE(r) << c.text;
    }
  }
  // The message quotes the text after trimming, so the outer spaces do not appear in it.
  EXPECT_EQ(mapping::resolve_tcp_bind(" localhost:8080 ").error(),
            "invalid local bind localhost:8080 (want a port or host:port): invalid socket address syntax");
}

TEST(MappingDescriptorTest, FramesCarryTheCompactTargetAfterLengthAndTag) {
  auto d = mapping::build_tunnel_descriptor("unix", "/tmp/a.sock", 3);
  ASSERT_TRUE(d);
  const std::string body = R"({"kind":"unix","target":"/tmp/a.sock","compressionLevel":3})";
  ASSERT_EQ(body.size(), 59u);
  ASSERT_EQ(d->size(), 64u);
  // The length is big-endian and counts the tag but not itself: 59 bytes of JSON plus 1 tag byte
  // give 60, and with the 4 length bytes the frame is 64.
  EXPECT_EQ(std::vector<std::uint8_t>(d->begin(), d->begin() + 5), (std::vector<std::uint8_t>{0, 0, 0, 60, 42}));
  EXPECT_EQ(std::string(d->begin() + 5, d->end()), body);

  auto f = mapping::build_filemap_descriptor("/etc/motd", "ro", 5, true);
  ASSERT_TRUE(f);
  EXPECT_EQ((*f)[4], 45);
  EXPECT_EQ(std::string(f->begin() + 5, f->end()),
            R"({"remote":"/etc/motd","mode":"ro","compressionLevel":5,"subscribe":true})");

  // The target alone is 16 MiB, so the JSON around it takes the frame beyond that size, and the
  // builder returns an error instead of a frame.
  auto huge = mapping::build_tunnel_descriptor("tcp", std::string(16 * 1024 * 1024, 'x'), 3);
  ASSERT_FALSE(huge);
  EXPECT_EQ(huge.error(), "serialize TunnelOpen descriptor: frame exceeds MAX_FRAME");
}

class UnixPathTest : public harness::TempRootTest {
 protected:
  UnixPathTest() : TempRootTest("quarn-mapping-unix-") {}
};

TEST_F(UnixPathTest, OnlyASocketIsRemovedBeforeBinding) {
  const std::string sock = at("s.sock");
  int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un sa{};
  sa.sun_family = AF_UNIX;
  // Copies the path without its terminator; the zeroed struct supplies it, so the path must be
  // shorter than sun_path.
  std::memcpy(sa.sun_path, sock.c_str(), sock.size());
  // Closing a bound socket leaves its file on disk with nobody behind it, which is the stale state
  // that may be removed.
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  ::close(fd);
  const std::string live = at("live.sock");
  int listener = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un la{};
  la.sun_family = AF_UNIX;
  std::memcpy(la.sun_path, live.c_str(), live.size());
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&la), sizeof la), 0);
  // The listener has to stay open until the loop is over, or live.sock would be as stale as
  // s.sock.
  ASSERT_EQ(::listen(listener, 1), 0);
  write("file.txt", "keep me");
  fs::create_directory(at("dir"));
  fs::create_symlink(at("file.txt"), at("link"));
  fs::create_symlink(sock, at("link-to-socket"));

  struct Case {
    const char* name;
    mapping::UnixPathState state;
    bool still_there;
  };
  // Order matters: s.sock is removed first, so link-to-socket dangles by its turn. It must still
  // be Other, not Missing, because the link itself is judged and not its target.
  const Case cases[] = {
      {"s.sock", mapping::UnixPathState::Socket, false},
      {"live.sock", mapping::UnixPathState::Live, true},
      {"file.txt", mapping::UnixPathState::Other, true},
      {"dir", mapping::UnixPathState::Other, true},
      {"link", mapping::UnixPathState::Other, true},
      {"link-to-socket", mapping::UnixPathState::Other, true},
      {"missing", mapping::UnixPathState::Missing, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(mapping::clear_stale_socket(at(c.name)), c.state) << c.name;
    std::error_code ec;
    // symlink_status does not follow links, so a dangling link still counts as present.
    EXPECT_EQ(fs::symlink_status(at(c.name), ec).type() != fs::file_type::not_found, c.still_there) << c.name;
  }
  EXPECT_EQ(read("file.txt"), "keep me");
  ::close(listener);
}

}  // namespace

namespace {

mapping::PullChunk reply(std::string_view data, bool last = false) {
  mapping::PullChunk c;
  c.last = last;
  // Five leading bytes, the fifth repeating the last flag, come before the data. Generation must
  // leave them out, since its size is later compared with the data alone.
  c.body = {0, 0, 0, 1, static_cast<std::uint8_t>(last)};
  c.body.insert(c.body.end(), data.begin(), data.end());
  return c;
}

}  // namespace

// A node may send a version a byte per reply: the version then holds about its size, not a
// buffer and its bookkeeping for each reply, and its bytes still come out in order.
TEST(MappingGenerationTest, RepliesOfAByteHoldAboutTheirSizeAndKeepTheirOrder) {
  const std::string big_a(256 * 1024, 'a'), big_b(256 * 1024, 'b');
  constexpr std::size_t kBytes = 1 << 20;
  std::string expect = big_a;
  // Read after the big strings exist, so their first allocations are not charged to the version.
  const auto before = ::mallinfo2().uordblks;
  std::size_t held = 0;
  std::string got;
  {
    mapping::Generation gen;
    ASSERT_TRUE(gen.add(reply(big_a)));
    for (std::size_t i = 0; i < kBytes; ++i) {
      // Digits repeat every ten bytes, so i = 23 gives '3' and swapped neighbours show up in the
      // final comparison.
      const char c = static_cast<char>('0' + i % 10);
      expect += c;
      ASSERT_TRUE(gen.add(reply(std::string_view(&c, 1))));
    }
    ASSERT_TRUE(gen.add(reply(big_b)));
    ASSERT_TRUE(gen.add(reply("", true)));
    expect += big_b;
    // Must be read while gen is alive, otherwise its memory would already be released and the
    // limit would prove nothing. The version is 1.5 MiB, so the limit is 9 MiB; a separate heap
    // block per one-byte reply would need at least 32 MiB with glibc's 32-byte minimum on 64-bit.
    held = ::mallinfo2().uordblks - before;
    EXPECT_EQ(gen.size(), expect.size());
    for (const auto piece : gen.pieces()) got.append(piece.begin(), piece.end());
  }
  // The expected text itself is part of what was taken meanwhile.
  EXPECT_LT(held, 6 * expect.size()) << "held " << held << " bytes for a version of " << expect.size();
  // Compared as a bool so that a failure prints two sizes instead of two 1.5 MiB strings.
  EXPECT_TRUE(got == expect) << "the bytes came out of order or incomplete (" << got.size() << " of " << expect.size() << ")";
}
