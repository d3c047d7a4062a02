#include "hub/server/fs.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <memory>

#include <fmt/format.h>

#include "hub/server/fs_internal.h"
#include "hub/server/server.h"
#include "proto/io_error.h"
#include "proto/record.h"
#include "proto/wire.h"

namespace fs {
namespace {

struct DirCloser {
  void operator()(DIR* d) const { ::closedir(d); }
};
using Dir = std::unique_ptr<DIR, DirCloser>;

bool has_nul(std::string_view p) { return p.find('\0') != std::string_view::npos; }

std::unexpected<Failure> fail(std::string_view code, std::string_view context, std::string_view cause) {
  return std::unexpected(Failure{std::string(code), fmt::format("{}: {}", context, cause)});
}

std::unexpected<Failure> fail_errno(std::string_view code, std::string_view context, int err) {
  return fail(code, context, io_error::os_text(err));
}

// Opens a directory for listing (close-on-exec); the system error on failure.
std::expected<Dir, int> open_dir(const char* path) {
  // Non-blocking: a FIFO named here must fail at once, not wait for a writer.
  int fd = ::open(path, O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return std::unexpected(errno);
  DIR* d = ::fdopendir(fd);
  if (!d) {
    int err = errno;
    ::close(fd);
    return std::unexpected(err);
  }
  return Dir(d);
}

bool is_dot_or_dotdot(const char* name) {
  return name[0] == '.' && (name[1] == '\0' || (name[1] == '.' && name[2] == '\0'));
}

// Whether the last component of path is "." or "..".
bool names_dot_or_dotdot(std::string_view path) {
  const std::size_t sep = path.rfind('/');
  const std::string_view last = sep == std::string_view::npos ? path : path.substr(sep + 1);
  return last == "." || last == "..";
}

std::uint64_t regular_size(const struct stat& st) {
  return S_ISREG(st.st_mode) ? static_cast<std::uint64_t>(st.st_size) : 0;
}

struct Listed {
  FsEntryInfo info;
  std::string key;  // lower-cased name
};

// The entry's own type when its target cannot be read.
bool entry_is_dir(DIR* dir, const dirent* e) {
  if (e->d_type != DT_UNKNOWN) return e->d_type == DT_DIR;
  struct stat st {};
  return ::fstatat(::dirfd(dir), e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode);
}

// Directories a removal or a copy keeps open at once, those nearest the one it works in;
// the ones above are closed, and opened again through ".." on the way back up, so however
// deep the tree, neither takes the process's descriptors nor its thread's stack.
constexpr std::size_t kHeldDirs = 16;

// One directory on the way down of a removal.
struct RemoveLevel {
  Dir dir;           // none while closed for want of room
  dev_t dev = 0;     // its identity, checked when it is opened again
  ino_t ino = 0;
  std::string name;  // its entry in the level above
};

// Opens the directory `name` of parent, never through a link.
std::expected<RemoveLevel, int> open_level(int parent, const char* name) {
  int fd = ::openat(parent, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return std::unexpected(errno);
  struct stat st {};
  DIR* raw = ::fstat(fd, &st) == 0 ? ::fdopendir(fd) : nullptr;
  if (!raw) {
    int err = errno;
    ::close(fd);
    return std::unexpected(err);
  }
  return RemoveLevel{Dir(raw), st.st_dev, st.st_ino, name};
}

// The parent of the open directory `below`, which must still be the directory of that
// identity: one moved away meanwhile is not followed.
std::expected<Fd, int> open_parent(int below, dev_t dev, ino_t ino) {
  Fd fd(::openat(below, "..", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (fd.get() < 0) return std::unexpected(errno);
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return std::unexpected(errno);
  if (st.st_dev != dev || st.st_ino != ino) return std::unexpected(ENOENT);
  return fd;
}

// Removes name under parent: a directory (never entered through a link) with all it
// holds, anything else by unlinking. The first failure stops and is returned.
std::expected<void, int> remove_tree(int parent, const char* name) {
  auto top = open_level(parent, name);
  if (!top) {
    if (top.error() != ENOTDIR && top.error() != ELOOP) return std::unexpected(top.error());
    if (::unlinkat(parent, name, 0) != 0) return std::unexpected(errno);
    return {};
  }
  std::vector<RemoveLevel> levels;
  levels.push_back(std::move(*top));
  std::size_t first_open = 0;  // the levels before it are closed
  while (!levels.empty()) {
    DIR* dir = levels.back().dir.get();
    errno = 0;
    dirent* e = ::readdir(dir);
    if (e) {
      if (is_dot_or_dotdot(e->d_name)) continue;
      if (e->d_type == DT_DIR || e->d_type == DT_UNKNOWN) {
        auto sub = open_level(::dirfd(dir), e->d_name);
        if (sub) {
          levels.push_back(std::move(*sub));
          if (levels.size() - first_open > kHeldDirs) levels[first_open++].dir.reset();
          continue;
        }
        if (sub.error() != ENOTDIR && sub.error() != ELOOP) return std::unexpected(sub.error());
        if (::unlinkat(::dirfd(dir), e->d_name, 0) != 0) return std::unexpected(errno);
      } else if (::unlinkat(::dirfd(dir), e->d_name, 0) != 0 && errno != ENOENT) {
        return std::unexpected(errno);
      }
      continue;
    }
    if (errno != 0) return std::unexpected(errno);
    // Emptied: it goes from the level above, which reads on from its start (what it
    // held before is gone) when it had to be opened again.
    RemoveLevel done = std::move(levels.back());
    levels.pop_back();
    if (levels.empty()) break;
    RemoveLevel& up = levels.back();
    if (!up.dir) {
      auto again = open_parent(::dirfd(done.dir.get()), up.dev, up.ino);
      if (!again) return std::unexpected(again.error());
      up.dir.reset(::fdopendir(again->get()));
      if (!up.dir) return std::unexpected(errno);
      again->release();
      first_open = levels.size() - 1;
    }
    done.dir.reset();
    if (::unlinkat(::dirfd(up.dir.get()), done.name.c_str(), AT_REMOVEDIR) != 0) return std::unexpected(errno);
  }
  if (::unlinkat(parent, name, AT_REMOVEDIR) != 0) return std::unexpected(errno);
  return {};
}

// Copies len bytes at off from in to out at the same offset: in the kernel when it can,
// else through a buffer. Gives the number of bytes copied, fewer when the source ended first.
std::expected<off_t, std::string> copy_range(int in, int out, off_t off, off_t len) {
  off_t in_off = off, out_off = off;
  bool kernel = true;
  while (in_off - off < len) {
    const off_t left = len - (in_off - off);
    if (kernel) {
      ssize_t n = ::copy_file_range(in, &in_off, out, &out_off, static_cast<std::size_t>(left), 0);
      if (n > 0) continue;
      if (n == 0) break;  // the source shrank
      if (errno == EINTR) continue;
      if (errno != EXDEV && errno != ENOSYS && errno != EINVAL && errno != EOPNOTSUPP) {
        return std::unexpected(io_error::os_text(errno));
      }
      kernel = false;  // the kernel cannot copy between these two
    }
    std::vector<std::uint8_t> buf(static_cast<std::size_t>(std::min<off_t>(left, 1 << 16)));
    ssize_t n = ::pread(in, buf.data(), buf.size(), in_off);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(io_error::os_text(errno));
    }
    if (n == 0) break;
    for (std::size_t done = 0; done < static_cast<std::size_t>(n);) {
      ssize_t w = ::pwrite(out, buf.data() + done, static_cast<std::size_t>(n) - done, out_off);
      if (w < 0) {
        if (errno == EINTR) continue;
        return std::unexpected(io_error::os_text(errno));
      }
      if (w == 0) return std::unexpected(std::string(kWriteZero));
      done += static_cast<std::size_t>(w);
      out_off += w;
    }
    in_off += n;
  }
  return in_off - off;
}

}  // namespace

std::expected<void, Cause> copy_contents(int in, int out, off_t size) {
  off_t pos = 0;
  while (pos < size) {
    off_t data = ::lseek(in, pos, SEEK_DATA);
    off_t hole = size;
    if (data < 0) {
      if (errno == ENXIO) break;  // only a hole is left
      if (errno != EINVAL && errno != EOPNOTSUPP) return std::unexpected(io_error::os_text(errno));
      data = pos;  // no hole support: all of it is data
    } else {
      hole = ::lseek(in, data, SEEK_HOLE);
      if (hole < 0 || hole > size) hole = size;
    }
    if (data >= size) break;
    auto copied = copy_range(in, out, data, hole - data);
    if (!copied) return std::unexpected(copied.error());
    if (*copied < hole - data) {
      // The source shrank while it was copied: the copy ends where it did, rather than
      // in zeros it never held.
      size = data + *copied;
      break;
    }
    pos = hole;
  }
  // A shrink inside a hole is met by no read.
  struct stat now {};
  if (::fstat(in, &now) == 0 && now.st_size < size) size = now.st_size;
  if (::ftruncate(out, size) != 0) return std::unexpected(io_error::os_text(errno));
  return {};
}

namespace {

// The source of a copy, opened: a regular file, followed through links, with its bits.
std::expected<std::pair<Fd, struct stat>, std::string> open_source(const std::string& src) {
  struct stat st {};
  if (::stat(src.c_str(), &st) != 0) return std::unexpected(io_error::os_text(errno));
  if (!S_ISREG(st.st_mode)) return std::unexpected(std::string(kNotRegular));
  auto opened = open_for_read(src);
  if (!opened) {
    if (opened.error() == EINVAL) return std::unexpected(std::string(kNotRegular));
    return std::unexpected(io_error::os_text(opened.error()));
  }
  if (::fstat(opened->get(), &st) != 0) return std::unexpected(io_error::os_text(errno));
  if (!S_ISREG(st.st_mode)) return std::unexpected(std::string(kNotRegular));
  return std::pair{std::move(*opened), st};
}

// The bits a copy gets: the source's permissions without set-user and set-group, as cp
// gives them. The copy is ours: a program another user made set-user to themselves would
// run as us for anyone (and the kernel keeps the bits through our writes when we are root).
mode_t copied_bits(const struct stat& src) { return src.st_mode & 07777 & ~mode_t{S_ISUID | S_ISGID}; }

// The bits of a directory the copy makes: the source directory's, less the umask, as cp -r
// gives them, so a directory kept private stays so. This user may always enter it and
// write into it, or the copy could not go on.
mode_t dir_bits(const struct stat& src) { return (src.st_mode & 0777) | S_IRWXU; }

// Whether the open destination is the source's own file (the same name, a link to it or
// a hard link): emptying it would lose what is to be copied, and it holds it already.
bool same_file(int out, const struct stat& src) {
  struct stat ost {};
  return ::fstat(out, &ost) == 0 && ost.st_dev == src.st_dev && ost.st_ino == src.st_ino;
}

// Copies one file's contents and permission bits to the destination the user named; src
// is followed through links. A copy that fails once dst is opened removes dst: half a
// file is worse than none.
std::expected<void, std::string> copy_file(const std::string& src, const std::string& dst) {
  auto source = open_source(src);
  if (!source) return std::unexpected(source.error());
  auto& [in, st] = *source;
  const mode_t perm = copied_bits(st);
  auto opened = open_for_write(dst, O_CREAT, perm);
  if (!opened) return std::unexpected(io_error::os_text(opened.error()));
  Fd out = std::move(*opened);
  if (same_file(out.get(), st)) return {};
  auto copied = [&]() -> std::expected<void, std::string> {
    if (::ftruncate(out.get(), 0) != 0) return std::unexpected(io_error::os_text(errno));
    // An existing file keeps its old bits through open; set the source's.
    if (::fchmod(out.get(), perm) != 0) return std::unexpected(io_error::os_text(errno));
    return copy_contents(in.get(), out.get(), st.st_size);
  }();
  if (!copied) ::unlink(dst.c_str());
  return copied;
}

// Copies a file to the entry `name` of the directory dir, inside a destination the copy
// descends into. Whoever else can write there may have planted a link: the entry is never
// followed, and the source's bits go only on a file this copy creates.
std::expected<void, std::string> copy_file_within(const std::string& src, int dir, const char* name) {
  auto source = open_source(src);
  if (!source) return std::unexpected(source.error());
  auto& [in, st] = *source;
  const mode_t perm = copied_bits(st);
  bool created = true;
  Fd out(::openat(dir, name, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, perm));
  if (out.get() < 0 && errno == EEXIST) {
    created = false;
    out = Fd(::openat(dir, name, O_WRONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  }
  if (out.get() < 0) return std::unexpected(io_error::os_text(errno));
  struct stat ost {};
  if (::fstat(out.get(), &ost) != 0) return std::unexpected(io_error::os_text(errno));
  if (!S_ISREG(ost.st_mode)) return std::unexpected(io_error::os_text(EINVAL));
  if (!created && same_file(out.get(), st)) return {};
  auto copied = [&]() -> std::expected<void, std::string> {
    if (!created && ::ftruncate(out.get(), 0) != 0) return std::unexpected(io_error::os_text(errno));
    if (created && ::fchmod(out.get(), perm) != 0) return std::unexpected(io_error::os_text(errno));
    return copy_contents(in.get(), out.get(), st.st_size);
  }();
  if (!copied) ::unlinkat(dir, name, 0);
  return copied;
}

// Opens the directory `name` of dir for the copy to descend into, making it with `mode`
// when missing; an entry that is a link or no directory fails (ELOOP, ENOTDIR).
std::expected<Fd, std::string> enter_dir_within(int dir, const char* name, mode_t mode) {
  if (::mkdirat(dir, name, mode) != 0 && errno != EEXIST) return std::unexpected(io_error::os_text(errno));
  Fd fd(::openat(dir, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (fd.get() < 0) return std::unexpected(io_error::os_text(errno));
  return fd;
}

// Whether dst, once made, would lie at or under the directory src.
bool inside(const std::string& src, const std::string& dst) {
  std::error_code ec;
  auto s = std::filesystem::canonical(src, ec);
  if (ec) return false;
  auto d = std::filesystem::weakly_canonical(std::filesystem::absolute(dst, ec), ec);
  if (ec) return false;
  auto [si, di] = std::mismatch(s.begin(), s.end(), d.begin(), d.end());
  return si == s.end();
}

}  // namespace

Result<ListDirReply> list_dir(const ListDir& req, std::size_t budget) {
  constexpr std::string_view ctx = "cannot list directory";
  if (has_nul(req.path)) return fail(kIo, ctx, kNulInPath);
  auto dir = open_dir(req.path.c_str());
  if (!dir) return fail_errno(kIo, ctx, dir.error());
  // What each entry adds to the reply at the least, beside its name and path: a directory
  // of millions of entries is refused once that passes the budget, not after all of it
  // was held in memory.
  static const std::size_t kLeastEntryBytes = record::encode(FsEntryInfo{"", "", true, 0, std::nullopt}).size();
  std::size_t least = 0;
  std::vector<Listed> listed;
  for (;;) {
    errno = 0;
    dirent* e = ::readdir(dir->get());
    if (!e) break;  // the end, or a failure of the reader: what was read is listed
    if (is_dot_or_dotdot(e->d_name)) continue;
    Listed l;
    std::string joined = join(req.path, e->d_name);
    l.info.name = lossy(e->d_name);
    l.info.path = lossy(joined);
    struct stat st {};
    if (::stat(joined.c_str(), &st) == 0) {
      l.info.is_dir = S_ISDIR(st.st_mode);
      l.info.size = regular_size(st);
    } else {
      l.info.is_dir = entry_is_dir(dir->get(), e);
    }
    least += kLeastEntryBytes + l.info.name.size() + l.info.path.size();
    if (least > budget) return fail(kIo, ctx, kTooManyEntries);
    l.key = lower(l.info.name);
    listed.push_back(std::move(l));
  }
  std::stable_sort(listed.begin(), listed.end(), [](const Listed& a, const Listed& b) {
    if (a.info.is_dir != b.info.is_dir) return a.info.is_dir;
    return a.key < b.key;
  });
  ListDirReply reply{req.id, req.path, std::nullopt, {}};
  if (auto parent = parent_text(req.path)) reply.parent = lossy(*parent);
  reply.entries.reserve(listed.size());
  for (auto& l : listed) reply.entries.push_back(std::move(l.info));
  return reply;
}

Result<std::vector<std::uint8_t>> list_dir_body(const ListDir& req) {
  auto reply = list_dir(req, wire::MAX_BODY);
  if (!reply) return std::unexpected(reply.error());
  auto body = record::encode(*reply);
  if (body.size() > wire::MAX_BODY) return fail(kIo, "cannot list directory", kTooManyEntries);
  return body;
}

Result<StatPathReply> stat_path(const StatPath& req) {
  constexpr std::string_view ctx = "cannot stat path";
  if (has_nul(req.path)) return fail(kFs, ctx, kNulInPath);
  struct stat st {};
  if (::stat(req.path.c_str(), &st) != 0 && ::lstat(req.path.c_str(), &st) != 0) return fail_errno(kFs, ctx, errno);
  auto name = file_name(req.path);
  FsEntryInfo info{lossy(name ? *name : std::string_view(req.path)), lossy(req.path), S_ISDIR(st.st_mode),
                   regular_size(st), std::nullopt};
  return StatPathReply{req.id, std::move(info)};
}

Result<IdReply> mkdir_path(const MkdirPath& req) {
  if (auto made = create_dir_all(req.path); !made) return fail(kFs, "cannot create dir", made.error());
  return IdReply{req.id};
}

Result<IdReply> move_path(const MovePath& req) {
  constexpr std::string_view ctx = "cannot rename";
  if (has_nul(req.src) || has_nul(req.dst)) return fail(kFs, ctx, kNulInPath);
  if (::rename(req.src.c_str(), req.dst.c_str()) != 0) return fail_errno(kFs, ctx, errno);
  return IdReply{req.id};
}

// Copies the entries of the directory src into the open directory dst, and so on down.
// The levels it is in are kept on the heap, not the stack: a thread's stack would end
// long before the length of a path does. Only the kHeldDirs deepest levels keep their
// directories open: one above them has the names it has left read into memory, and its
// copy is opened again through ".." on the way back up.
std::expected<void, std::string> copy_dir_within(const std::string& src, int dst) {
  struct Level {
    Dir from;                        // none once its names were read ahead
    std::vector<std::string> ahead;  // the names it had left then
    std::size_t next = 0;            // of ahead
    std::string path;
    Fd to;                           // none at the top, whose directory is dst, and while closed
    dev_t dev = 0;                   // to's identity, checked when it is opened again
    ino_t ino = 0;
  };
  auto os_error = [](int err) { return std::unexpected(io_error::os_text(err)); };
  auto first = open_dir(src.c_str());
  if (!first) return os_error(first.error());
  std::vector<Level> levels;
  levels.push_back(Level{std::move(*first), {}, 0, src, Fd(), 0, 0});
  std::size_t first_open = 0;  // the levels before it are closed
  while (!levels.empty()) {
    Level& cur = levels.back();
    std::string name;
    if (cur.from) {
      errno = 0;
      dirent* e = ::readdir(cur.from.get());
      if (e && is_dot_or_dotdot(e->d_name)) continue;
      if (e) name = e->d_name;
      else if (errno != 0) return os_error(errno);
    } else if (cur.next < cur.ahead.size()) {
      name = std::move(cur.ahead[cur.next++]);
    }
    if (name.empty()) {
      Level done = std::move(levels.back());
      levels.pop_back();
      if (levels.size() > 1 && levels.back().to.get() < 0) {
        Level& up = levels.back();
        auto again = open_parent(done.to.get(), up.dev, up.ino);
        if (!again) return os_error(again.error());
        up.to = std::move(*again);
      }
      first_open = std::min(first_open, levels.size() - (levels.empty() ? 0 : 1));
      continue;
    }
    const int to = levels.size() == 1 ? dst : cur.to.get();
    std::string from = join(cur.path, name);
    struct stat st {};
    if (::lstat(from.c_str(), &st) != 0) return os_error(errno);
    if (!S_ISDIR(st.st_mode)) {
      if (auto r = copy_file_within(from, to, name.c_str()); !r) return r;
      continue;
    }
    auto sub = enter_dir_within(to, name.c_str(), dir_bits(st));
    if (!sub) return std::unexpected(sub.error());
    struct stat made {};
    if (::fstat(sub->get(), &made) != 0) return os_error(errno);
    auto listing = open_dir(from.c_str());
    if (!listing) return os_error(listing.error());
    levels.push_back(Level{std::move(*listing), {}, 0, std::move(from), std::move(*sub), made.st_dev, made.st_ino});
    if (levels.size() - first_open > kHeldDirs) {
      Level& old = levels[first_open++];
      while (old.from) {
        errno = 0;
        dirent* e = ::readdir(old.from.get());
        if (e && !is_dot_or_dotdot(e->d_name)) old.ahead.emplace_back(e->d_name);
        if (e) continue;
        if (errno != 0) return os_error(errno);
        old.from.reset();
      }
      old.to = Fd();
    }
  }
  return {};
}

std::expected<void, std::string> copy_recursive(const std::string& src, const std::string& dst) {
  if (has_nul(src) || has_nul(dst)) return std::unexpected(std::string(kNulInPath));
  struct stat st {};
  if (::lstat(src.c_str(), &st) != 0) return std::unexpected(io_error::os_text(errno));
  if (!S_ISDIR(st.st_mode)) {
    if (auto parent = parent_text(dst)) {
      if (auto made = create_dir_all(std::string(*parent)); !made) return made;
    }
    return copy_file(src, dst);
  }
  if (auto made = create_dir_all(dst, dir_bits(st)); !made) return made;
  // The destination the user named is followed; everything below it is reached by
  // descriptor, so no link inside it is.
  Fd top(::open(dst.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (top.get() < 0) return std::unexpected(io_error::os_text(errno));
  return copy_dir_within(src, top.get());
}

Result<IdReply> copy_path(const CopyPath& req) {
  constexpr std::string_view ctx = "cannot copy";
  struct stat st {};
  // Copying a directory into itself would descend into its own copies without end.
  if (!has_nul(req.src) && !has_nul(req.dst) && ::lstat(req.src.c_str(), &st) == 0 && S_ISDIR(st.st_mode) &&
      inside(req.src, req.dst)) {
    return fail(kFs, ctx, kIntoItself);
  }
  if (auto r = copy_recursive(req.src, req.dst); !r) return fail(kFs, ctx, r.error());
  return IdReply{req.id};
}

Result<IdReply> remove_path(const RemovePath& req) {
  if (has_nul(req.path)) return fail(kFs, "cannot stat path", kNulInPath);
  struct stat st {};
  if (::lstat(req.path.c_str(), &st) != 0) return fail_errno(kFs, "cannot stat path", errno);
  // "link/" and "link/." resolve the link: decide on the entry itself, so that a link is
  // removed and its target never touched. The read above keeps the system's answer for
  // spellings that name nothing ("file/" is not a directory).
  const std::string entry(final_entry(req.path));
  // As rm does: "x/.." would be resolved physically, through a link, to a directory the
  // user never named.
  if (names_dot_or_dotdot(entry)) return fail(kFs, "cannot delete", kDotOrDotDot);
  if (entry.size() != req.path.size() && ::lstat(entry.c_str(), &st) != 0) {
    return fail_errno(kFs, "cannot stat path", errno);
  }
  if (S_ISDIR(st.st_mode)) {
    if (auto r = remove_tree(AT_FDCWD, entry.c_str()); !r) return fail_errno(kFs, "cannot delete", r.error());
  } else if (::unlink(entry.c_str()) != 0) {
    return fail_errno(kFs, "cannot delete", errno);
  }
  return IdReply{req.id};
}

Result<PreviewFileReply> preview_file(const PreviewFile& req) {
  if (has_nul(req.path)) return fail(kIo, "cannot stat file", kNulInPath);
  struct stat st {};
  if (::stat(req.path.c_str(), &st) != 0) return fail_errno(kIo, "cannot stat file", errno);
  std::uint64_t limit = req.max_bytes == 0 ? PREVIEW_CAP : std::min(req.max_bytes, PREVIEW_CAP);
  auto size = static_cast<std::uint64_t>(st.st_size);
  PreviewFileReply reply{req.id, "", size, false, false};
  if (size > limit) {
    reply.too_large = true;
    return reply;
  }
  auto opened = open_for_read(req.path);
  if (!opened) return fail_errno(kIo, "cannot read file", opened.error());
  Fd fd = std::move(*opened);
  // Never more than the limit, even when the file grew since its size was read.
  std::string bytes;
  for (;;) {
    std::size_t have = bytes.size();
    std::size_t step = std::min<std::uint64_t>(limit - have, std::max<std::uint64_t>(size - std::min<std::uint64_t>(size, have), 1 << 16));
    if (step == 0) break;
    bytes.resize(have + step);
    auto n = read_full(fd.get(), std::span(reinterpret_cast<std::uint8_t*>(bytes.data()) + have, step));
    if (!n) return fail(kIo, "cannot read file", n.error());
    bytes.resize(have + *n);
    if (*n < step) break;
  }
  if (bytes.find('\0') != std::string::npos) {
    reply.binary = true;
    return reply;
  }
  reply.content = lossy(bytes);
  return reply;
}

Result<WriteFileReply> write_file(const WriteFile& req) {
  constexpr std::string_view ctx = "cannot write file";
  if (has_nul(req.path)) return fail(kIo, ctx, kNulInPath);
  auto opened = open_for_write(req.path, O_CREAT | O_TRUNC, 0666);
  if (!opened) return fail_errno(kIo, ctx, opened.error());
  Fd fd = std::move(*opened);
  auto bytes = std::span(reinterpret_cast<const std::uint8_t*>(req.contents.data()), req.contents.size());
  if (auto w = write_all(fd.get(), bytes); !w) return fail(kIo, ctx, w.error());
  return WriteFileReply{req.id};
}

PathReply current_dir(const CurrentDir& req) {
  if (auto dir = server::resolve_cwd(std::nullopt)) return PathReply{req.id, lossy(*dir)};
  std::error_code ec;
  auto cwd = std::filesystem::current_path(ec);
  if (!ec) return PathReply{req.id, lossy(cwd.native())};
  return PathReply{req.id, "/"};
}

}  // namespace fs
