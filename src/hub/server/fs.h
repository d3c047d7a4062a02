#pragma once
// The node's file operations as clients ask for them: listing, describing, previewing,
// writing, creating, copying, moving and removing paths, chunked pulls and pushes, and
// pasted files. Each takes a decoded request and gives its reply record or a Failure;
// the caller puts the request's id on the ErrorReply. Paths are used exactly as given:
// no trimming, no tilde expansion; relative paths resolve against the working directory.
// No function keeps state between calls except the paste counter.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "proto/fs_messages.h"
#include "proto/fsops.h"

namespace fs {

// The code and text of the ErrorReply a failed request is answered with.
struct Failure {
  std::string code;
  std::string msg;
  bool operator==(const Failure&) const = default;
};

template <class T>
using Result = std::expected<T, Failure>;

// Error codes.
inline constexpr std::string_view kIo = "io";
inline constexpr std::string_view kFs = "fs";
inline constexpr std::string_view kProtocol = "protocol";
inline constexpr std::string_view kDecode = "decode";

// Causes that are no system error.
inline constexpr std::string_view kNulInPath = "file name contained an unexpected NUL byte";
inline constexpr std::string_view kNotRegular = "the source path is neither a regular file nor a symlink to a regular file";
inline constexpr std::string_view kDotOrDotDot = "refusing to remove '.' or '..'";
inline constexpr std::string_view kIntoItself = "the destination lies inside the source directory";
inline constexpr std::string_view kTooManyEntries = "too many entries";
inline constexpr std::string_view kWriteZero = "failed to write whole buffer";
inline constexpr std::string_view kChunkTooLarge = "chunk exceeds MAX_CHUNK";

// Largest file a preview returns the content of, whatever maxBytes asks.
inline constexpr std::uint64_t PREVIEW_CAP = 2 * 1024 * 1024;
// Paste files left in the temporary directory after a paste.
inline constexpr std::size_t PASTE_KEEP = 20;
inline constexpr std::string_view kPastePrefix = "quarn-paste-";

// Entries directories first, then by the lower-cased name; "io" failure when the
// directory cannot be opened, and "too many entries" as soon as the encoded reply would
// surely pass `budget` bytes.
Result<ListDirReply> list_dir(const ListDir& req, std::size_t budget = SIZE_MAX);
// The ListDirReply body; "io" "too many entries" when it would not fit one frame.
Result<std::vector<std::uint8_t>> list_dir_body(const ListDir& req);

// The target of a link, or the link itself when the target cannot be read.
Result<StatPathReply> stat_path(const StatPath& req);
// Missing parents too (mode 0777 before the umask); an existing directory is success.
Result<IdReply> mkdir_path(const MkdirPath& req);
// One rename; no copy across file systems.
Result<IdReply> move_path(const MovePath& req);
// copy_recursive; a destination inside the source directory is refused before anything is made.
Result<IdReply> copy_path(const CopyPath& req);
// A directory with everything under it, links never followed; anything else is unlinked.
// A path whose last component is "." or ".." (after trailing "/" and "/.") is refused.
Result<IdReply> remove_path(const RemovePath& req);
// Reads at most PREVIEW_CAP bytes; larger files are answered from their metadata.
Result<PreviewFileReply> preview_file(const PreviewFile& req);
// Create or truncate, then write; parents are not created. Anything but a regular file
// (a FIFO, a device) fails before a byte is written.
Result<WriteFileReply> write_file(const WriteFile& req);
// The home directory, else the working directory, else "/". Never fails.
PathReply current_dir(const CurrentDir& req);

// dst becomes a copy of src: directories entry by entry, other files by content and
// permission bits, set-user and set-group left out as cp leaves them (links of the source
// followed). Directories it makes get the source's bits (and this user's rwx) less the
// umask. Missing parents of dst are created.
// Inside a destination directory no existing link is followed (that entry fails) and only
// files the copy creates get the source's bits. A destination that is no regular file
// fails; one that is the source's own file is left as it is. The first failure stops the
// copy and is its cause text; what was copied stays.
std::expected<void, std::string> copy_recursive(const std::string& src, const std::string& dst);

// The PullFileReply body: at most min(len, MAX_CHUNK) bytes from offset.
Result<std::vector<std::uint8_t>> pull_file(const PullFile& req);
// Writes the chunk at its offset; offset 0 creates or truncates the file first. Anything
// but a regular file fails before a byte is written.
Result<IdReply> push_file(const fsops::PushChunk& chunk);

// Decodes the data, writes it to a new paste file in the temporary directory, prunes
// old paste files and names the new one.
Result<PathReply> write_temp_file(const WriteTempFile& req);
// Leaves the PASTE_KEEP newest paste files of dir owned by this user, `written` (the
// file name just written) always among them; other users' files are never touched.
// Every failure is ignored.
void prune_paste_files(const std::filesystem::path& dir, std::string_view written);
// TMPDIR when set and not empty, else /tmp.
std::filesystem::path temp_dir();

}  // namespace fs
