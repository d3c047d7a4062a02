// Pasted blobs: written to new files in the temporary directory, of which only the
// newest PASTE_KEEP are kept.

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <sodium.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <memory>

#include <fmt/format.h>

#include "hub/server/fs.h"
#include "hub/server/fs_internal.h"
#include "proto/codec.h"
#include "proto/io_error.h"
#include "proto/utf8.h"

namespace fs {
namespace {

// Taken once per paste, also when the write then fails; never reset.
std::atomic<std::uint64_t> paste_counter{0};

// Names taken by something else are skipped this many times before the paste fails.
constexpr int kNameAttempts = 64;
// After this many taken names in a row the counter jumps ahead by a random stride of up to
// kMaxStride at each try: names are easy to guess, and in a shared directory anyone can
// plant them ahead in bulk, but not ahead of a jump they cannot predict.
constexpr int kSteppedAttempts = 8;
constexpr std::uint32_t kMaxStride = std::uint32_t{1} << 31;

struct Candidate {
  struct timespec mtime;
  std::string name;
};

bool older(const Candidate& a, const Candidate& b) {
  if (a.mtime.tv_sec != b.mtime.tv_sec) return a.mtime.tv_sec < b.mtime.tv_sec;
  return a.mtime.tv_nsec < b.mtime.tv_nsec;
}

// Creates a new paste file; never opens one that exists or a link planted in its place.
std::expected<std::pair<std::string, Fd>, Cause> create_paste(const std::filesystem::path& dir, std::string_view ext) {
  int err = 0;
  for (int attempt = 0; attempt < kNameAttempts; ++attempt) {
    const std::uint64_t stride = attempt < kSteppedAttempts ? 1 : 1 + randombytes_uniform(kMaxStride);
    const std::uint64_t n = paste_counter.fetch_add(stride) + stride - 1;
    std::string path = (dir / fmt::format("{}{}-{}.{}", kPastePrefix, ::getpid(), n, ext)).native();
    if (path.find('\0') != std::string::npos) return std::unexpected(std::string(kNulInPath));
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd >= 0) return std::pair{std::move(path), Fd(fd)};
    err = errno;
    if (err != EEXIST) break;
  }
  return std::unexpected(io_error::os_text(err));
}

}  // namespace

std::filesystem::path temp_dir() {
  const char* dir = std::getenv("TMPDIR");
  if (dir && *dir) return dir;
  return "/tmp";
}

Result<PathReply> write_temp_file(const WriteTempFile& req) {
  auto bytes = codec::base64_decode(req.data_b64);
  if (!bytes) return std::unexpected(Failure{std::string(kDecode), fmt::format("base64 decode failed: {}", bytes.error())});
  auto dir = temp_dir();
  auto made = create_paste(dir, clean_ext(req.ext));
  if (!made) return std::unexpected(Failure{std::string(kIo), fmt::format("temp write failed: {}", made.error())});
  auto& [path, fd] = *made;
  if (auto w = write_all(fd.get(), *bytes); !w) {
    // Nobody learns the name of a paste that failed: leave nothing of it behind.
    ::unlink(path.c_str());
    return std::unexpected(Failure{std::string(kIo), fmt::format("temp write failed: {}", w.error())});
  }
  fd = Fd();
  prune_paste_files(dir, std::filesystem::path(path).filename().native());
  return PathReply{req.id, lossy(path)};
}

void prune_paste_files(const std::filesystem::path& dir, std::string_view written) {
  int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd < 0) return;
  DIR* raw = ::fdopendir(dfd);
  if (!raw) {
    ::close(dfd);
    return;
  }
  std::unique_ptr<DIR, int (*)(DIR*)> d(raw, ::closedir);
  const uid_t me = ::geteuid();
  std::vector<Candidate> found;
  while (dirent* e = ::readdir(d.get())) {
    std::string_view name = e->d_name;
    if (!name.starts_with(kPastePrefix) || !utf8::valid(name)) continue;
    struct stat st {};
    if (name == written) continue;
    if (::fstatat(::dirfd(d.get()), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    // In a shared directory anyone can make such names, and date them as they like.
    if (st.st_uid != me) continue;
    found.push_back({st.st_mtim, std::string(name)});
  }
  // The file just written is one of those kept.
  const std::size_t keep = PASTE_KEEP - 1;
  if (found.size() <= keep) return;
  std::stable_sort(found.begin(), found.end(), older);
  for (std::size_t i = 0; i < found.size() - keep; ++i) {
    ::unlinkat(::dirfd(d.get()), found[i].name.c_str(), 0);
  }
}

}  // namespace fs
