/*
 * Exercises the update's network and install steps against local servers and a scratch directory:
 * http_get and fetch_manifest download, verify checks size and digest, extract_tar_gz_entry takes
 * the binary out of the archive, and install_binary puts it in place. Each step is tested by
 * itself, with inputs built in the test. The error prefix tells which stage failed: "GET" up to
 * the response head, "reading" for the body. Several tests count the requests the stub received,
 * to prove that something was not fetched. The install tests also look for leftover temporaries,
 * since a correct target file alone would not reveal them.
 */
#include "update/net.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <thread>

#include <fmt/format.h>

#include <gtest/gtest.h>

#include "core/scratch.h"
#include "support/http_stub.h"
#include "support/local_user.h"
#include "support/tar_gz.h"
#include "support/tls_stub.h"
#include "support/ports.h"

using namespace std::chrono_literals;
using support::TarEntry;
namespace fs = std::filesystem;

// GoogleTest builds a new fixture for every test, so the stub's request list and the directory
// start out empty each time.
class NetTest : public ::testing::Test {
 protected:
  // Matches by substring and looks at this directory alone, not below it. That is wider than the
  // names install_binary sweeps up, so a leftover with an unexpected suffix shows up too.
  std::vector<std::string> temporaries(const fs::path& dir) {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir)) {
      if (e.path().filename().string().find("update-tmp") != std::string::npos) names.push_back(e.path().string());
    }
    return names;
  }
  // Fills in just the fields that the verify tests depend on; the others stay at their defaults.
  manifest::Artifact artifact_for(const std::string& bytes) {
    manifest::Artifact a;
    a.filename = "quarnd-linux-x64.tar.gz";
    a.size = bytes.size();
    a.sha256 = net::sha256_hex(bytes);
    return a;
  }

  support::HttpStub stub_;
  scratch::Dir dir_;
};

TEST_F(NetTest, BodyCapIsInclusive) {
  const std::string url = stub_.url() + "/latest.json";
  // A body of exactly 1048576 bytes passes and one byte more fails. Changing the constant also
  // means changing the number in the message expected below.
  stub_.reply(200, std::string(net::MANIFEST_BYTE_CAP, 'a'));
  auto at_cap = net::http_get(url, net::MANIFEST_BYTE_CAP);
  ASSERT_TRUE(at_cap.has_value()) << at_cap.error();
  EXPECT_EQ(at_cap->size(), net::MANIFEST_BYTE_CAP);

  stub_.reply(200, std::string(net::MANIFEST_BYTE_CAP + 1, 'a'));
  auto over = net::http_get(url, net::MANIFEST_BYTE_CAP);
  ASSERT_FALSE(over.has_value());
  EXPECT_EQ(over.error(), "response from " + url + " exceeds the 1048576-byte cap");
}

TEST_F(NetTest, FailureStatusAndRedirects) {
  stub_.route("/gone", {{404, "not here", {}}});
  stub_.route("/moved", {{302, "", {"Location: " + stub_.url() + "/real"}}});
  stub_.route("/real", {{200, "payload", {}}});
  // This Location is relative while the one of /moved is absolute, so both forms get resolved.
  stub_.route("/loop", {{302, "", {"Location: /loop"}}});

  auto gone = net::http_get(stub_.url() + "/gone", 100);
  ASSERT_FALSE(gone.has_value());
  // The message names the URL the caller asked for.
  EXPECT_EQ(gone.error(), "GET " + stub_.url() + "/gone: http status: 404");

  auto moved = net::http_get(stub_.url() + "/moved", 100);
  ASSERT_TRUE(moved.has_value()) << moved.error();
  EXPECT_EQ(*moved, "payload");

  auto loop = net::http_get(stub_.url() + "/loop", 100);
  ASSERT_FALSE(loop.has_value());
  EXPECT_TRUE(loop.error().starts_with("GET " + stub_.url() + "/loop: ")) << loop.error();
  EXPECT_EQ(stub_.requests().size(), 1u + 2u + 11u);  // the first try and ten redirects
}

TEST_F(NetTest, BodyCutShortIsAReadError) {
  // Nine bytes are sent where 100 are announced. The cap of 1000 is above both, so the missing
  // bytes are what fails the read, and a short body is not handed on as if it were complete.
  stub_.route("/cut", {{200, "only part", {}, 100}});
  auto r = net::http_get(stub_.url() + "/cut", 1000);
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().starts_with("reading " + stub_.url() + "/cut: ")) << r.error();
}

TEST_F(NetTest, SilentServerHitsTheHeadLimit) {
  stub_.stall();
  net::Options options;
  options.response_head = 200ms;
  const auto start = std::chrono::steady_clock::now();
  auto r = net::http_get(stub_.url() + "/x", 100, options);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), "GET " + stub_.url() + "/x: timed out waiting for the response head");
  // The bound is far above the 200 ms limit, so a busy machine does not fail the test, yet a GET
  // that ignored the limit would still be noticed.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
}

// A release server that starts to answer and then stalls or crawls ends the GET within its
// limit: the head limit covers the whole head, the body has a floor and the GET a total.
TEST_F(NetTest, StalledOrCrawlingServerEndsWithinItsLimit) {
  using Pace = support::HttpStub::Reply::Pace;
  net::Options options;
  options.response_head = 700ms;
  options.body_floor = 1024;
  options.body_window = 1s;
  options.base_total = 60s;
  struct Case {
    const char* name;
    support::HttpStub::Reply reply;
    std::string error;  // after "<verb> <url>: "; "" when it only has to fail
    std::chrono::milliseconds base_total;
    std::size_t floor;
  };
  const std::string body(4096, 'x');
  // The first two cases end at the 700 ms head limit: neither a status line nor a slow trickle of
  // header bytes renews it. The third gets its head but stays under 1024 bytes in the 1 s window.
  // In the last one a floor of 8 bytes lets the slow body through, so the 1500 ms total has to end
  // it.
  const Case cases[] = {
      {"status line, then nothing", {200, body, {}, -1, Pace::StatusThenStall}, "GET {}: timed out waiting for the response head",
       60s, 1024},
      {"head trickled", {200, body, {}, -1, Pace::TrickleHead, 50ms}, "GET {}: timed out waiting for the response head", 60s,
       1024},
      {"body trickled", {200, body, {}, -1, Pace::TrickleBody, 50ms},
       "reading {}: timed out reading the response body: under 1024 bytes in 1 s", 60s, 1024},
      {"body over the floor, past the total", {200, body, {}, -1, Pace::TrickleBody, 20ms}, "", 1500ms, 8},
  };
  for (const auto& c : cases) {
    // Each case has its own server, so a reply still stalled or trickling cannot hold up the next
    // case.
    support::HttpStub stub;
    stub.route("/a", {c.reply});
    const std::string url = stub.url() + "/a";
    // These two differ by case, while the head limit and the window stay as set above the table.
    // Both have to be set before http_get is called.
    options.base_total = c.base_total;
    options.body_floor = c.floor;
    const auto start = std::chrono::steady_clock::now();
    // The cap of 16384 also lies above the 4096-byte body, so it cannot be what ends the GET.
    auto r = net::http_get(url, 1 << 14, options);  // a cap small enough to add nothing to the total
    const auto took = std::chrono::steady_clock::now() - start;
    ASSERT_FALSE(r.has_value()) << c.name;
    if (!c.error.empty()) {
      // The format string comes from the table at run time, so it needs fmt::runtime to get past
      // fmt's compile-time check.
      EXPECT_EQ(r.error(), fmt::format(fmt::runtime(c.error), url)) << c.name;
    } else {
      EXPECT_TRUE(r.error().starts_with("reading " + url + ": ")) << r.error();
    }
    // Well below the 60 s total of the first three cases, so it was the head limit or the body
    // floor that ended them.
    EXPECT_LT(took, 5s) << c.name;
  }
}

TEST_F(NetTest, ADeclaredSizeThatCannotBeHeldFailsBeforeTheRequest) {
  const std::string url = stub_.url() + "/dl";
  stub_.reply(200, "small");
  // The last argument is the size to expect, and room for it is made before anything is sent. The
  // cap is SIZE_MAX as well, so the cap is not the reason for the refusal.
  auto r = net::http_get(url, SIZE_MAX, {}, SIZE_MAX);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), "GET " + url + ": cannot hold the response body: out of memory");
  // An empty request list proves that the failure came before the server was contacted.
  EXPECT_TRUE(stub_.requests().empty());
  auto ok = net::http_get(url, 100, {}, 5);
  ASSERT_TRUE(ok.has_value()) << ok.error();
  EXPECT_EQ(*ok, "small");
}

TEST_F(NetTest, RefusedConnectionNamesTheUrl) {
  // Nothing listens there.
  const std::string url = "http://127.0.0.1:" + std::to_string(support::free_tcp_port()) + "/latest.json";
  // fetch_manifest hands the error of the GET on unchanged, so it starts with the same prefix as
  // in the http_get tests.
  auto r = net::fetch_manifest(url);
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().starts_with("GET " + url + ": ")) << r.error();
}

TEST_F(NetTest, HttpsNeverRedirectsToHttp) {
  // The TLS stub is built first because it puts its certificate in ca.pem, which options then name
  // as the trusted root.
  support::HttpStub tls(std::make_unique<support::TlsTransport>(dir_.path() / "ca.pem"));
  net::Options options;
  options.ca_file = (dir_.path() / "ca.pem").string();
  const std::string manifest = R"({"version":"0.9.0"})";
  // Both servers offer the same valid manifest. A redirect wrongly followed to plain http would
  // thus succeed and be caught, instead of failing for some other reason.
  stub_.route("/latest.json", {{200, manifest, {}}});
  tls.route("/latest.json", {{200, manifest, {}}});
  tls.route("/same", {{302, "", {"Location: " + tls.url() + "/latest.json"}}});
  tls.route("/down", {{302, "", {"Location: " + stub_.url() + "/latest.json"}}});
  stub_.route("/up", {{302, "", {"Location: " + tls.url() + "/latest.json"}}});

  auto direct = net::fetch_manifest(tls.url() + "/latest.json", options);
  ASSERT_TRUE(direct.has_value()) << direct.error();
  EXPECT_EQ(direct->version, "0.9.0");
  auto same = net::fetch_manifest(tls.url() + "/same", options);
  ASSERT_TRUE(same.has_value()) << same.error();
  // Going from http up to https is allowed; only the way down is refused.
  auto up = net::fetch_manifest(stub_.url() + "/up", options);
  ASSERT_TRUE(up.has_value()) << up.error();

  auto down = net::fetch_manifest(tls.url() + "/down", options);
  ASSERT_FALSE(down.has_value());
  EXPECT_TRUE(down.error().starts_with("GET " + tls.url() + "/down: ")) << down.error();
  // The one request is the earlier /up. Had /down been followed, there would be two.
  EXPECT_TRUE(stub_.requests().size() == 1u) << "the plain-http target was fetched";

  // The system's roots do not know the stub's certificate: verification stays on.
  auto untrusted = net::fetch_manifest(tls.url() + "/latest.json");
  ASSERT_FALSE(untrusted.has_value());
  EXPECT_TRUE(untrusted.error().starts_with("GET " + tls.url() + "/latest.json: ")) << untrusted.error();
}

// Without a scheme libcurl would guess plain http, past the loopback-only rule for it.
TEST_F(NetTest, AUrlWithoutASchemeIsHttps) {
  support::HttpStub tls(std::make_unique<support::TlsTransport>(dir_.path() / "ca.pem"));
  net::Options options;
  options.ca_file = (dir_.path() / "ca.pem").string();
  const std::string manifest = R"({"version":"0.9.0"})";
  // The port belongs to the TLS stub, so a client that took the bare host for plain http could not
  // complete the request.
  const std::string host = "127.0.0.1:" + std::to_string(tls.port());
  stub_.route("/latest.json", {{200, manifest, {}}});
  tls.route("/latest.json", {{200, manifest, {}}});
  tls.route("/down", {{302, "", {"Location: " + stub_.url() + "/latest.json"}}});

  auto direct = net::fetch_manifest(host + "/latest.json", options);
  ASSERT_TRUE(direct.has_value()) << direct.error();
  EXPECT_EQ(direct->version, "0.9.0");
  auto down = net::fetch_manifest(host + "/down", options);
  ASSERT_FALSE(down.has_value());
  // The message keeps the URL as given, without the https scheme that was assumed for it.
  EXPECT_TRUE(down.error().starts_with("GET " + host + "/down: ")) << down.error();
  // Unlike in the test above, nothing here goes to the plain stub on purpose, so the list has to
  // be empty.
  EXPECT_TRUE(stub_.requests().empty()) << "the plain-http target was fetched";
}

TEST_F(NetTest, ManifestMustBeUtf8ThenValid) {
  struct Row {
    std::string body;
    std::string error;
  };
  // The index is a byte offset: the opening text up to the quote takes 12 bytes, so the bad byte
  // is at 12. The length counts the bytes that could still begin a character: e2 82 is a good
  // start broken by the quote, hence 2, while ed cannot be followed by a0, which would encode a
  // surrogate, hence 1. In the third row the body ends inside a character, which is reported as
  // incomplete.
  const Row rows[] = {
      {"{\"version\":\"\xff\"}", "body is not UTF-8: invalid utf-8 sequence of 1 bytes from index 12"},
      {"{\"version\":\"\xe2\x82\"}", "body is not UTF-8: invalid utf-8 sequence of 2 bytes from index 12"},
      {"{\"version\":\"\xf0\x9f\x98", "body is not UTF-8: incomplete utf-8 byte sequence from index 12"},
      {"{\"version\":\"\xed\xa0\x80\"}", "body is not UTF-8: invalid utf-8 sequence of 1 bytes from index 12"},
  };
  const std::string url = stub_.url() + "/latest.json";
  for (const auto& r : rows) {
    stub_.reply(200, r.body);
    auto m = net::fetch_manifest(url);
    ASSERT_FALSE(m.has_value());
    // The UTF-8 check comes before parsing: the third row is also broken JSON, yet the encoding is
    // what gets reported.
    EXPECT_EQ(m.error(), url + ": " + r.error);
  }
  stub_.reply(200, R"({"artifacts":[{"product":"quarnd"}]})");
  auto invalid = net::fetch_manifest(url);
  ASSERT_FALSE(invalid.has_value());
  // Faults found by the parser carry no URL, unlike encoding faults. Column 34 is the closing
  // brace of the artifact: 14 characters of prefix plus 20 of the object.
  EXPECT_EQ(invalid.error(), "invalid latest.json: missing field `os` at line 1 column 34");
}

TEST_F(NetTest, Sha256IsLowerCaseHex) {
  EXPECT_EQ(net::sha256_hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(net::sha256_hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

TEST_F(NetTest, VerifyChecksSizeThenDigest) {
  const std::string bytes = "archive bytes";
  manifest::Artifact a = artifact_for(bytes);
  EXPECT_TRUE(net::verify(a, bytes).has_value());
  std::string upper = a.sha256;
  // The digest from the manifest may be in upper case. The cast to unsigned char is needed because
  // toupper is undefined for negative values.
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  a.sha256 = upper;
  EXPECT_TRUE(net::verify(a, bytes).has_value());

  // Both size and digest are wrong here, and the size is what gets reported: 13 bytes expected, 12
  // received.
  auto short_one = net::verify(a, bytes.substr(1));
  ASSERT_FALSE(short_one.has_value());
  EXPECT_EQ(short_one.error(), "quarnd-linux-x64.tar.gz: size mismatch - manifest says 13 bytes, downloaded 12");

  // A digest with a space in front is not trimmed, so it does not match. The message shows the
  // first 12 characters of the manifest's value, here the space and 11 digits, which is why two
  // spaces follow "manifest".
  a.sha256 = " " + net::sha256_hex(bytes);
  auto spaced = net::verify(a, bytes);
  ASSERT_FALSE(spaced.has_value());
  EXPECT_EQ(spaced.error(), "quarnd-linux-x64.tar.gz: sha256 mismatch - manifest  " + a.sha256.substr(1, 11) +
                                "\u2026, downloaded " + net::sha256_hex(bytes).substr(0, 12) + "\u2026");
  // A value shorter than 12 characters is shown whole, still followed by the ellipsis.
  a.sha256 = "abc";
  EXPECT_EQ(net::verify(a, bytes).error(), "quarnd-linux-x64.tar.gz: sha256 mismatch - manifest abc\u2026, downloaded " +
                                               net::sha256_hex(bytes).substr(0, 12) + "\u2026");
}

TEST_F(NetTest, ExtractTakesTheFirstRegularFileOfThatName) {
  using T = TarEntry::Type;
  struct Row {
    std::vector<TarEntry> entries;
    std::string result;  // the content, or the error
    bool ok;
  };
  // The last path component has to match exactly, in any directory, so quarnd.sig is passed over.
  // Directories and links of that name are skipped, so a symlink to /bin/sh yields an error and
  // not a file. An empty regular file is a valid result, which is why ok is kept apart from the
  // text.
  const Row rows[] = {
      {{{T::Dir, "quarnd/", ""}, {T::File, "quarnd/quarnd", "inner"}}, "inner", true},
      {{{T::File, "./quarnd", "dot"}}, "dot", true},
      {{{T::File, "pkg/quarnd", "one"}, {T::File, "quarnd", "two"}}, "one", true},
      {{{T::File, "README", "r"}, {T::File, "quarnd.sig", "s"}, {T::File, "quarnd", ""}}, "", true},
      {{{T::Symlink, "quarnd", "/bin/sh"}}, "no `quarnd` file inside the archive", false},
      {{{T::File, "other", "x"}, {T::Hardlink, "quarnd", "other"}}, "no `quarnd` file inside the archive", false},
      {{}, "no `quarnd` file inside the archive", false},
  };
  for (const auto& r : rows) {
    auto got = net::extract_tar_gz_entry(support::tar_gz(r.entries), "quarnd");
    ASSERT_EQ(got.has_value(), r.ok) << r.result;
    EXPECT_EQ(r.ok ? *got : got.error(), r.result);
  }

  auto not_gzip = net::extract_tar_gz_entry("plain text, no archive", "quarnd");
  ASSERT_FALSE(not_gzip.has_value());
  EXPECT_TRUE(not_gzip.error().starts_with("reading tar.gz entry: ")) << not_gzip.error();
  const std::string archive = support::tar_gz({{T::File, "a", std::string(4096, 'x')}, {T::File, "quarnd", "q"}});
  auto truncated = net::extract_tar_gz_entry(archive.substr(0, archive.size() / 2), "quarnd");
  ASSERT_FALSE(truncated.has_value());
  // Where the cut falls in the compressed data decides whether the fault shows while stepping
  // through the entries or while reading quarnd, so either prefix is accepted.
  EXPECT_TRUE(truncated.error().starts_with("reading tar.gz entry: ") ||
              truncated.error().starts_with("extracting quarnd: "))
      << truncated.error();
}

TEST_F(NetTest, OnlyTypeZeroOrNulIsARegularFile) {
  struct Row {
    char type;
    bool taken;
  };
  // Name and payload are the same in every row, so the type byte alone decides. Type 7 is refused
  // although the entry carries data.
  const Row rows[] = {{'0', true}, {'\0', true}, {'7', false}};
  for (const auto& r : rows) {
    auto got = net::extract_tar_gz_entry(support::tar_gz_typed(r.type, "quarnd", "payload"), "quarnd");
    if (r.taken) {
      // The cast prints the type as a number; a NUL would not be visible in the message.
      ASSERT_TRUE(got.has_value()) << int(r.type) << " " << got.error();
      EXPECT_EQ(*got, "payload");
    } else {
      ASSERT_FALSE(got.has_value()) << int(r.type);
      EXPECT_EQ(got.error(), "no `quarnd` file inside the archive") << int(r.type);
    }
  }
  // Behind a pax header the entry's own type still decides.
  const std::string long_name = std::string(120, 'd') + "/quarnd";
  auto pax = net::extract_tar_gz_entry(support::tar_gz({{TarEntry::Type::File, long_name, "deep"}}), "quarnd");
  ASSERT_TRUE(pax.has_value()) << pax.error();
  EXPECT_EQ(*pax, "deep");
}

TEST_F(NetTest, ExtractedFileIsCapped) {
  const std::string content(10000, 'z');
  // The cap is inclusive, as it is for a downloaded body: 10000 bytes pass at a cap of 10000 and
  // fail at 9999.
  auto at_cap = net::extract_tar_gz_entry(support::tar_gz({{TarEntry::Type::File, "quarnd", content}}), "quarnd", 10000);
  ASSERT_TRUE(at_cap.has_value()) << at_cap.error();
  EXPECT_EQ(at_cap->size(), 10000u);
  auto over = net::extract_tar_gz_entry(support::tar_gz({{TarEntry::Type::File, "quarnd", content}}), "quarnd", 9999);
  ASSERT_FALSE(over.has_value());
  EXPECT_EQ(over.error(), "extracting quarnd: the file exceeds the 9999-byte cap");
  // An archive that expands far past the cap is not read to its end.
  const std::string bomb = support::tar_gz({{TarEntry::Type::File, "quarnd", std::string(8 << 20, '\0')}});
  // Makes sure the sample really is small: 8 MiB of zeros has to pack into less than 64 KiB,
  // otherwise the case would not test expansion.
  ASSERT_LT(bomb.size(), 64u << 10);
  auto expanded = net::extract_tar_gz_entry(bomb, "quarnd", 1 << 20);
  ASSERT_FALSE(expanded.has_value());
  // The archive as a whole has its own limit, here 2097152 bytes for a file cap of 1048576. It
  // applies to the unpacked data, so the small compressed size does not help the archive past it.
  EXPECT_EQ(expanded.error(), fmt::format("reading tar.gz entry: the archive expands past the {}-byte cap", (1 << 20) + (1 << 20)));
}

TEST_F(NetTest, InstallCreatesTheDirectoryAndAnExecutable) {
  const fs::path target = dir_.path() / "bin" / "quarnd";
  ASSERT_TRUE(net::install_binary("new build", target).has_value());
  EXPECT_EQ(scratch::slurp(target), "new build");
  struct stat st {};
  ASSERT_EQ(::stat(target.c_str(), &st), 0);
  // The mask keeps the setuid, setgid and sticky bits along with the permissions, so the check
  // also fails if one of those is set.
  EXPECT_EQ(st.st_mode & 07777, 0755u);
  EXPECT_TRUE(temporaries(target.parent_path()).empty());

  // The second install finds both the directory and an older binary in place and has to replace
  // the content.
  ASSERT_TRUE(net::install_binary("newer", target).has_value());
  EXPECT_EQ(scratch::slurp(target), "newer");

  // For "/" std::filesystem returns "/" itself as the parent path, so looking for an empty parent
  // would catch only the second case.
  EXPECT_EQ(net::install_binary("x", "/").error(), "no parent dir for /");
  EXPECT_EQ(net::install_binary("x", "").error(), "no parent dir for ");
}

TEST_F(NetTest, FailedRenameLeavesTheTargetAsItWas) {
  // A non-empty directory in the way: rename fails even for root.
  const fs::path target = dir_.path() / "quarnd";
  fs::create_directories(target / "inside");
  auto r = net::install_binary("new build", target);
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().starts_with(target.string() + ": ")) << r.error();
  EXPECT_TRUE(r.error().ends_with(" (os error 21)")) << r.error();  // EISDIR
  EXPECT_TRUE(fs::is_directory(target / "inside"));
  // A failed install has to remove its own temporary too, not just leave the target alone.
  EXPECT_TRUE(temporaries(dir_.path()).empty());

  // A file in place of the directory: nothing can be created under it.
  const fs::path blocked = dir_.path() / "file" / "bin" / "quarnd";
  std::ofstream(dir_.path() / "file") << "x";
  auto dir_fail = net::install_binary("new build", blocked);
  ASSERT_FALSE(dir_fail.has_value());
  // The error names the directory that could not be created, not the target below it.
  EXPECT_TRUE(dir_fail.error().starts_with((dir_.path() / "file" / "bin").string() + ": ")) << dir_fail.error();
}

// An install killed while writing leaves its uniquely named temporary: the next install
// removes such leftovers, and only those.
TEST_F(NetTest, InstallRemovesTemporariesOfKilledInstallsOnly) {
  const fs::path bin = dir_.path() / "bin", target = bin / "quarnd";
  // The directory and the symlink carry names that fit the pattern, so it is their file type that
  // has to save them. Following the link would reach the file named precious.
  fs::create_directories(bin / "quarnd.update-tmp.DiR001");
  std::ofstream(dir_.path() / "precious") << "precious";
  fs::create_symlink(dir_.path() / "precious", bin / "quarnd.update-tmp.LiNk01");
  const std::vector<std::string> stale = {"quarnd.update-tmp.Ab3xYz", "quarnd.update-tmp.000000"};
  // One an install at work holds, then names mkstemp would not make for this target.
  const std::vector<std::string> kept_files = {"quarnd.update-tmp.LiVe01", "quarnd.update-tmp.Ab3xY",
                                               "quarnd.update-tmp.Ab3xYz7", "quarnd.update-tmp.Ab-xYz",
                                               "quarnd.update-tmp", "other.update-tmp.Ab3xYz"};
  for (const auto& name : stale) std::ofstream(bin / name) << "partial";
  for (const auto& name : kept_files) std::ofstream(bin / name) << "partial";
  // A flock belongs to the open file description, so this lock conflicts with one taken through
  // another open, even within the same process. That lets the test play the part of a second
  // install at work.
  const int live = ::open((bin / "quarnd.update-tmp.LiVe01").c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(live, 0);
  ASSERT_EQ(::flock(live, LOCK_EX), 0);

  // The descriptor has to stay open throughout this call, since closing it drops the lock and
  // would turn LiVe01 into a stale file.
  ASSERT_TRUE(net::install_binary("new build", target).has_value());
  ::close(live);
  EXPECT_EQ(scratch::slurp(target), "new build");
  // symlink_status does not follow links, so even a dangling link left under that name would count
  // as existing.
  for (const auto& name : stale) EXPECT_FALSE(fs::exists(fs::symlink_status(bin / name))) << name;
  for (const auto& name : kept_files) EXPECT_EQ(scratch::slurp(bin / name), "partial") << name;
  EXPECT_TRUE(fs::is_directory(bin / "quarnd.update-tmp.DiR001"));
  EXPECT_TRUE(fs::is_symlink(bin / "quarnd.update-tmp.LiNk01"));
  EXPECT_EQ(scratch::slurp(dir_.path() / "precious"), "precious");
}

TEST_F(NetTest, InstallLeavesAnotherUsersTemporaryAlone) {
  auto other = support::LocalUser::create();
  if (!other) GTEST_SKIP() << support::LocalUser::kSkip;
  const fs::path theirs = dir_.path() / "quarnd.update-tmp.Ab3xYz";
  std::ofstream(theirs) << "theirs";
  // Giving a file to another user takes privileges that would also allow deleting it. File
  // permissions therefore do not protect it here; the sweep has to look at the owner.
  ASSERT_EQ(::chown(theirs.c_str(), other->uid(), other->gid()), 0);
  ASSERT_TRUE(net::install_binary("new build", dir_.path() / "quarnd").has_value());
  EXPECT_EQ(scratch::slurp(theirs), "theirs");
}

// `quarnd update` and the background updater may install at the same moment: each one's
// sweep for leftovers must never take the other's fresh temporary, so every install lands.
TEST_F(NetTest, ConcurrentInstallsAllSucceed) {
  const fs::path target = dir_.path() / "quarnd";
  constexpr int kThreads = 4, kRounds = 400;
  // Each thread appends to its own vector, and the vectors are read only after the join, so no
  // lock is needed.
  std::vector<std::string> failures[kThreads];
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // The thread number is captured by value because the loop variable changes while the threads
    // run.
    threads.emplace_back([&, t] {
      const std::string content = "build " + std::to_string(t);
      for (int i = 0; i < kRounds; ++i) {
        if (auto r = net::install_binary(content, target); !r) failures[t].push_back(r.error());
      }
    });
  }
  for (auto& th : threads) th.join();
  for (int t = 0; t < kThreads; ++t) {
    // The call to front() is evaluated only when the check fails, that is, when the vector has an
    // element.
    EXPECT_TRUE(failures[t].empty()) << failures[t].size() << " failed, first: " << failures[t].front();
  }
  // Which thread installs last is not fixed, so just the common start of the content can be
  // checked.
  EXPECT_TRUE(scratch::slurp(target).starts_with("build ")) << scratch::slurp(target);
  EXPECT_TRUE(temporaries(dir_.path()).empty());

  // Anyone who can read the directory can lock it: the install goes ahead without that lock.
  const int held = ::open(dir_.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(held, 0);
  ASSERT_EQ(::flock(held, LOCK_EX), 0);
  // The lock is released only after this call, so an install that waited for it would hang the
  // test here.
  auto r = net::install_binary("while locked", target);
  ::close(held);
  ASSERT_TRUE(r.has_value()) << r.error();
  EXPECT_EQ(scratch::slurp(target), "while locked");
}
