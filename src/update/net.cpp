#include "update/net.h"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <dirent.h>
#include <sodium.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <optional>
#include <thread>

#include <fmt/format.h>

#include "core/host.h"
#include "core/http.h"
#include "proto/codec.h"
#include "proto/io_error.h"

namespace net {
namespace {

constexpr std::size_t kShownDigest = 12;

// The Unicode-scalar check with the description a strict UTF-8 decoder gives: the first
// invalid sequence's length (the longest prefix that could have started a character) and
// index, or "incomplete" when the input ends inside a character.
std::optional<std::string> utf8_fault(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      ++i;
      continue;
    }
    std::size_t need;
    unsigned char lo = 0x80, hi = 0xBF;  // range of the second byte
    if (c >= 0xC2 && c <= 0xDF) {
      need = 1;
    } else if (c >= 0xE0 && c <= 0xEF) {
      need = 2;
      if (c == 0xE0) lo = 0xA0;
      if (c == 0xED) hi = 0x9F;
    } else if (c >= 0xF0 && c <= 0xF4) {
      need = 3;
      if (c == 0xF0) lo = 0x90;
      if (c == 0xF4) hi = 0x8F;
    } else {
      return fmt::format("invalid utf-8 sequence of 1 bytes from index {}", i);
    }
    for (std::size_t k = 1; k <= need; ++k) {
      if (i + k >= s.size()) return fmt::format("incomplete utf-8 byte sequence from index {}", i);
      const auto b = static_cast<unsigned char>(s[i + k]);
      const bool ok = k == 1 ? (b >= lo && b <= hi) : (b >= 0x80 && b <= 0xBF);
      if (!ok) return fmt::format("invalid utf-8 sequence of {} bytes from index {}", k, i);
    }
    i += need + 1;
  }
  return std::nullopt;
}

std::string sys_error(int err) { return io_error::os_text(err); }

// Closes a descriptor on scope exit.
struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

// Whether name is `prefix` followed by the six letters and digits mkstemp fills in.
bool temporary_form(std::string_view name, std::string_view prefix) {
  if (name.size() != prefix.size() + 6 || !name.starts_with(prefix)) return false;
  return std::all_of(name.begin() + static_cast<std::ptrdiff_t>(prefix.size()), name.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
  });
}

// An install killed while writing leaves its temporary behind, under a name no later install
// takes again: each install removes those of its target. Only this user's regular files of
// exactly that form go, never through a link, and none that a live install holds locked.
void remove_stale_temporaries(const std::filesystem::path& dir, std::string_view prefix) {
  const int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd < 0) return;
  DIR* listing = ::fdopendir(dfd);
  if (listing == nullptr) {
    ::close(dfd);
    return;
  }
  std::unique_ptr<DIR, int (*)(DIR*)> closing(listing, ::closedir);
  const uid_t me = ::geteuid();
  while (dirent* e = ::readdir(listing)) {
    if (!temporary_form(e->d_name, prefix)) continue;
    struct stat named {};
    if (::fstatat(dfd, e->d_name, &named, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (!S_ISREG(named.st_mode) || named.st_uid != me) continue;
    Fd file{::openat(dfd, e->d_name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC)};
    struct stat opened {};
    if (file.fd < 0 || ::fstat(file.fd, &opened) != 0) continue;
    if (opened.st_dev != named.st_dev || opened.st_ino != named.st_ino) continue;
    if (::flock(file.fd, LOCK_EX | LOCK_NB) != 0) continue;
    // Under the lock the name must still be this file, which no install holds any more.
    if (::fstatat(dfd, e->d_name, &named, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (named.st_dev != opened.st_dev || named.st_ino != opened.st_ino) continue;
    ::unlinkat(dfd, e->d_name, 0);
  }
}

struct ArchiveDeleter {
  void operator()(archive* a) const { archive_read_free(a); }
};

// An install holds its directory's lock for a sweep and one file's creation; another holder
// is waited for about two seconds at most.
constexpr int kDirLockTries = 200;
constexpr std::chrono::milliseconds kDirLockPause{10};

// Room in the unpacked tar for headers and small neighbours of the executable.
constexpr std::uint64_t kTarSlack = 1 << 20;
constexpr std::size_t kTarBlock = 512;

// The gzip stream's content, read no further than cap bytes.
std::expected<std::string, std::string> gunzip(std::string_view bytes, std::uint64_t cap) {
  std::unique_ptr<archive, ArchiveDeleter> a(archive_read_new());
  archive_read_support_filter_gzip(a.get());
  archive_read_support_format_raw(a.get());
  auto fail = [&] {
    const char* why = archive_error_string(a.get());
    return std::unexpected(fmt::format("reading tar.gz entry: {}", why != nullptr ? why : "unknown error"));
  };
  if (archive_read_open_memory(a.get(), bytes.data(), bytes.size()) != ARCHIVE_OK) return fail();
  archive_entry* entry = nullptr;
  if (archive_read_next_header(a.get(), &entry) != ARCHIVE_OK) return fail();
  std::string out;
  char buf[65536];
  for (;;) {
    const la_ssize_t n = archive_read_data(a.get(), buf, sizeof buf);
    if (n == 0) return out;
    if (n < 0) return fail();
    if (static_cast<std::uint64_t>(n) > cap - std::min<std::uint64_t>(cap, out.size())) {
      return std::unexpected(fmt::format("reading tar.gz entry: the archive expands past the {}-byte cap", cap));
    }
    out.append(buf, static_cast<std::size_t>(n));
  }
}

// The type byte of the entry whose first header block starts at pos in the tar: extended
// headers before the entry's own (pax 'x' and 'g', GNU 'L' and 'K') are stepped over.
std::optional<char> entry_type(std::string_view tar, la_int64_t pos) {
  constexpr std::size_t kType = 156, kSize = 124, kSizeLen = 12;
  for (int hops = 0; hops < 8 && pos >= 0; ++hops) {
    const auto at = static_cast<std::uint64_t>(pos);
    if (at > tar.size() || tar.size() - at < kTarBlock) return std::nullopt;
    const char type = tar[at + kType];
    if (type != 'x' && type != 'g' && type != 'L' && type != 'K') return type;
    std::uint64_t size = 0;
    for (char c : tar.substr(at + kSize, kSizeLen)) {
      if (c < '0' || c > '7') break;
      size = size * 8 + static_cast<std::uint64_t>(c - '0');
    }
    if (size > tar.size()) return std::nullopt;
    pos = static_cast<la_int64_t>(at + kTarBlock + (size + kTarBlock - 1) / kTarBlock * kTarBlock);
  }
  return std::nullopt;
}

}  // namespace

std::expected<std::string, std::string> http_get(const std::string& url, std::uint64_t cap, const Options& options,
                                                 std::uint64_t declared) {
  http::Request request;
  request.url = url;
  request.body_cap = static_cast<std::size_t>(std::min<std::uint64_t>(cap, SIZE_MAX));
  request.body_reserve = static_cast<std::size_t>(std::min<std::uint64_t>(declared, request.body_cap));
  const std::uint64_t expected = declared != 0 ? std::min(declared, cap) : cap;
  const auto transfer = std::chrono::milliseconds(expected / std::max<std::uint64_t>(options.min_rate, 1) * 1000);
  request.limits = http::Limits{options.connect, options.response_head, options.body_floor, options.body_window,
                                options.base_total + transfer};
  request.http1_only = true;
  request.follow_redirects = true;
  request.skip_error_body = true;
  request.ca_file = options.ca_file;
  auto reply = http::perform(request);
  if (!reply) {
    switch (reply.error().kind) {
      case http::Error::Kind::BodyTooLarge:
        return std::unexpected(fmt::format("response from {} exceeds the {}-byte cap", url, cap));
      case http::Error::Kind::Read:
        return std::unexpected(fmt::format("reading {}: {}", url, reply.error().text));
      case http::Error::Kind::Request:
      case http::Error::Kind::HeadTimeout:
      case http::Error::Kind::OutOfMemory:
        break;
    }
    return std::unexpected(fmt::format("GET {}: {}", url, reply.error().text));
  }
  if (reply->status >= 400) return std::unexpected(fmt::format("GET {}: http status: {}", url, reply->status));
  return std::move(reply->body);
}

std::expected<void, std::string> check_utf8(std::string_view bytes) {
  if (auto fault = utf8_fault(bytes)) return std::unexpected(std::move(*fault));
  return {};
}

std::expected<manifest::Manifest, std::string> fetch_manifest(const std::string& url, const Options& options) {
  auto body = http_get(url, MANIFEST_BYTE_CAP, options);
  if (!body) return std::unexpected(std::move(body.error()));
  if (auto ok = check_utf8(*body); !ok) return std::unexpected(fmt::format("{}: body is not UTF-8: {}", url, ok.error()));
  return manifest::Manifest::parse(*body);
}

std::string sha256_hex(std::string_view bytes) {
  unsigned char digest[crypto_hash_sha256_BYTES];
  crypto_hash_sha256(digest, reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
  return codec::hex_encode(std::span<const std::uint8_t>(digest, sizeof digest));
}

std::expected<void, std::string> verify(const manifest::Artifact& artifact, std::string_view bytes) {
  if (bytes.size() != artifact.size) {
    return std::unexpected(fmt::format("{}: size mismatch - manifest says {} bytes, downloaded {}", artifact.filename,
                                       artifact.size, bytes.size()));
  }
  const std::string got = sha256_hex(bytes);
  const std::string& want = artifact.sha256;
  const bool same = want.size() == got.size() && std::equal(want.begin(), want.end(), got.begin(), [](char a, char b) {
                      if (a >= 'A' && a <= 'Z') a = static_cast<char>(a - 'A' + 'a');
                      return a == b;
                    });
  if (same) return {};
  return std::unexpected(fmt::format("{}: sha256 mismatch - manifest {}\u2026, downloaded {}\u2026", artifact.filename,
                                     want.substr(0, kShownDigest), got.substr(0, kShownDigest)));
}

std::expected<std::string, std::string> extract_tar_gz_entry(std::string_view bytes, std::string_view name,
                                                             std::uint64_t cap) {
  if (bytes.size() < 2 || static_cast<unsigned char>(bytes[0]) != 0x1f || static_cast<unsigned char>(bytes[1]) != 0x8b) {
    return std::unexpected(std::string("reading tar.gz entry: invalid gzip header"));
  }
  // The tar is unpacked into memory first, so that each entry's own type byte can be read:
  // the tar reader reports a contiguous file ('7') and unknown types as regular files.
  auto tar = gunzip(bytes, cap + kTarSlack);
  if (!tar) return std::unexpected(std::move(tar.error()));
  std::unique_ptr<archive, ArchiveDeleter> a(archive_read_new());
  archive_read_support_format_tar(a.get());
  auto fail = [&](std::string_view prefix) {
    const char* why = archive_error_string(a.get());
    return std::unexpected(fmt::format("{}{}", prefix, why != nullptr ? why : "unknown error"));
  };
  if (archive_read_open_memory(a.get(), tar->data(), tar->size()) != ARCHIVE_OK) return fail("reading tar.gz entry: ");
  for (;;) {
    archive_entry* entry = nullptr;
    const int rc = archive_read_next_header(a.get(), &entry);
    if (rc == ARCHIVE_EOF) break;
    if (rc < ARCHIVE_WARN) return fail("reading tar.gz entry: ");
    std::string_view path = archive_entry_pathname(entry) != nullptr ? archive_entry_pathname(entry) : "";
    while (path.ends_with('/')) path.remove_suffix(1);
    const auto slash = path.rfind('/');
    const std::string_view last = slash == std::string_view::npos ? path : path.substr(slash + 1);
    // A hard link reads as a regular file with a link target; only real content counts.
    if (last != name || archive_entry_filetype(entry) != AE_IFREG || archive_entry_hardlink(entry) != nullptr) continue;
    const auto type = entry_type(*tar, archive_read_header_position(a.get()));
    if (!type || (*type != '0' && *type != '\0')) continue;
    const std::string shown = archive_entry_pathname(entry);
    auto too_big = [&] { return std::unexpected(fmt::format("extracting {}: the file exceeds the {}-byte cap", shown, cap)); };
    if (archive_entry_size_is_set(entry) && static_cast<std::uint64_t>(archive_entry_size(entry)) > cap) return too_big();
    std::string out;
    char buf[65536];
    for (;;) {
      const la_ssize_t n = archive_read_data(a.get(), buf, sizeof buf);
      if (n == 0) return out;
      if (n < 0) return fail(fmt::format("extracting {}: ", shown));
      if (static_cast<std::uint64_t>(n) > cap - out.size()) return too_big();
      out.append(buf, static_cast<std::size_t>(n));
    }
  }
  return std::unexpected(fmt::format("no `{}` file inside the archive", name));
}

std::expected<void, std::string> install_binary(std::string_view bytes, const std::filesystem::path& target) {
  const std::filesystem::path dir = target.parent_path();
  if (dir.empty() || target == target.root_path()) {
    return std::unexpected(fmt::format("no parent dir for {}", target.string()));
  }
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) return std::unexpected(fmt::format("{}: {}", dir.string(), sys_error(ec.value())));

  // Unique beside the target: two installers never share a temporary, and the rename stays
  // on one file system.
  const std::string stem = std::filesystem::path(target).replace_extension(kTempExtension).string() + ".";
  // The sweep and the creation and locking of this install's temporary happen under a lock
  // on the directory: another install's sweep would otherwise find the fresh temporary not
  // yet locked and remove it. Anyone who can read the directory can lock it too, so the
  // wait is bounded; without the lock the install goes ahead unguarded.
  Fd dir_lock{::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)};
  for (int tries = 0; dir_lock.fd >= 0 && ::flock(dir_lock.fd, LOCK_EX | LOCK_NB) != 0; ++tries) {
    if ((errno != EWOULDBLOCK && errno != EINTR) || tries == kDirLockTries) {
      ::close(dir_lock.fd);
      dir_lock.fd = -1;
      break;
    }
    std::this_thread::sleep_for(kDirLockPause);
  }
  remove_stale_temporaries(dir, std::filesystem::path(stem).filename().native());
  std::string tmp = stem + "XXXXXX";
  Fd out{::mkostemp(tmp.data(), O_CLOEXEC)};
  if (out.fd < 0) return std::unexpected(fmt::format("{}: {}", tmp, sys_error(errno)));
  // Held on a description of its own until the rename is done, so that closing `out` (whose
  // close reports late write errors) does not drop it: the temporary is live, not stale.
  Fd held{::open(tmp.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC)};
  if (held.fd >= 0) ::flock(held.fd, LOCK_EX);
  if (dir_lock.fd >= 0) ::close(dir_lock.fd);
  dir_lock.fd = -1;
  auto fail = [&](const std::string& path, int err) {
    ::unlink(tmp.c_str());
    return std::unexpected(fmt::format("{}: {}", path, sys_error(err)));
  };
  for (std::size_t done = 0; done < bytes.size();) {
    const ssize_t n = ::write(out.fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(tmp, errno);
    done += static_cast<std::size_t>(n);
  }
  int rc;
  do {
    rc = ::fchmod(out.fd, 0755);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) return fail(tmp, errno);
  // On disk before the rename: after a crash the name holds the old file or all of the new one.
  if (const int err = host::full_fsync(out.fd); err != 0) return fail(tmp, err);
  if (::close(out.fd) != 0) {
    out.fd = -1;
    return fail(tmp, errno);
  }
  out.fd = -1;
  if (::rename(tmp.c_str(), target.c_str()) != 0) return fail(target.string(), errno);
  return {};
}

}  // namespace net
