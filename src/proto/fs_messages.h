#pragma once
// Records of the file requests and their JSON replies. The binary bodies (PushChunk,
// PullFileReply) are in fsops.h.
//
// Requests of one shape share one layout, named per tag so that each keeps its own name
// in decode errors: PathRequest for ListDir, StatPath, RemovePath and MkdirPath,
// SrcDstRequest for MovePath and CopyPath. In every request's array form only the
// trailing nodeId may be left out.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "proto/record.h"
#include "proto/tag.h"

// Tag WriteTempFile: write base64 data to a new file in the node's temporary directory.
struct WriteTempFile {
  std::uint32_t id = 0;
  std::string data_b64;  // strict standard base64 (codec::base64_decode)
  std::string ext;
  std::optional<std::string> node_id;
};

// Tags ListDir, StatPath, RemovePath, MkdirPath.
template <Tag T>
struct PathRequest {
  std::uint32_t id = 0;
  std::string path;
  std::optional<std::string> node_id;
};
using ListDir = PathRequest<Tag::ListDir>;
using StatPath = PathRequest<Tag::StatPath>;
using RemovePath = PathRequest<Tag::RemovePath>;
using MkdirPath = PathRequest<Tag::MkdirPath>;

// Tag PreviewFile.
struct PreviewFile {
  std::uint32_t id = 0;
  std::string path;
  std::uint64_t max_bytes = 0;  // 0 and anything above 2 MiB mean 2 MiB
  std::optional<std::string> node_id;
};

// Tag CurrentDir.
struct CurrentDir {
  std::uint32_t id = 0;
  std::optional<std::string> node_id;
};

// Tag WriteFile; its id is 64 bits wide, unlike every other file request's.
struct WriteFile {
  std::uint64_t id = 0;
  std::string path;
  std::string contents;
  std::optional<std::string> node_id;
};

// Tags MovePath, CopyPath.
template <Tag T>
struct SrcDstRequest {
  std::uint32_t id = 0;
  std::string src;
  std::string dst;
  std::optional<std::string> node_id;
};
using MovePath = SrcDstRequest<Tag::MovePath>;
using CopyPath = SrcDstRequest<Tag::CopyPath>;

// Tag PullFile: at most min(len, MAX_CHUNK) bytes from offset; answered by a binary PullFileReply.
struct PullFile {
  std::uint32_t id = 0;
  std::string path;
  std::uint64_t offset = 0;
  std::uint32_t len = 0;
  std::optional<std::string> node_id;
};

// Body of WriteTempFileReply and CurrentDirReply.
struct PathReply {
  std::uint32_t id = 0;
  std::string path;
};

// One path as a listing or a stat describes it.
struct FsEntryInfo {
  std::string name;
  std::string path;
  bool is_dir = false;
  std::uint64_t size = 0;
  std::optional<std::uint64_t> mtime;  // ms since the Unix epoch
};

// Tag ListDirReply.
struct ListDirReply {
  std::uint32_t id = 0;
  std::string path;
  std::optional<std::string> parent;  // none for the root directory or an empty path
  std::vector<FsEntryInfo> entries;
};

// Tag PreviewFileReply.
struct PreviewFileReply {
  std::uint32_t id = 0;
  std::string content;
  std::uint64_t size = 0;
  bool too_large = false;
  bool binary = false;
};

// Tag WriteFileReply.
struct WriteFileReply {
  std::uint64_t id = 0;
};

// Body of MovePathReply, RemovePathReply, PushFileReply, MkdirPathReply, CopyPathReply.
struct IdReply {
  std::uint32_t id = 0;
};

// Tag StatPathReply.
struct StatPathReply {
  std::uint32_t id = 0;
  FsEntryInfo entry;
};

namespace fs_messages {

constexpr std::string_view request_name(Tag t) {
  switch (t) {
    case Tag::ListDir: return "ListDir";
    case Tag::StatPath: return "StatPath";
    case Tag::RemovePath: return "RemovePath";
    case Tag::MkdirPath: return "MkdirPath";
    case Tag::MovePath: return "MovePath";
    case Tag::CopyPath: return "CopyPath";
    default: return "";
  }
}

// The body a file request goes to a remote node with: decoded and written again with
// nodeId null, so unknown keys are dropped and absent optional keys appear as null
// (PushFile: the chunk with node length 0). No value when the tag is no file request
// or the body does not decode; the body then goes as received.
std::optional<std::vector<std::uint8_t>> forward_body(Tag tag, std::span<const std::uint8_t> body);

}  // namespace fs_messages

// ---------------------------------------------------------------- tables

template <>
struct record::Def<WriteTempFile> {
  static constexpr std::string_view name = "WriteTempFile";
  static constexpr std::size_t array_required = 3;
  static constexpr auto fields = std::tuple{
      req("id", &WriteTempFile::id),
      req("dataB64", &WriteTempFile::data_b64),
      req("ext", &WriteTempFile::ext),
      opt("nodeId", &WriteTempFile::node_id),
  };
};

template <Tag T>
struct record::Def<PathRequest<T>> {
  static constexpr std::string_view name = fs_messages::request_name(T);
  static_assert(!name.empty(), "a tag of this shape");
  static constexpr std::size_t array_required = 2;
  static constexpr auto fields = std::tuple{
      req("id", &PathRequest<T>::id),
      req("path", &PathRequest<T>::path),
      opt("nodeId", &PathRequest<T>::node_id),
  };
};

template <>
struct record::Def<PreviewFile> {
  static constexpr std::string_view name = "PreviewFile";
  static constexpr std::size_t array_required = 3;
  static constexpr auto fields = std::tuple{
      req("id", &PreviewFile::id),
      req("path", &PreviewFile::path),
      req("maxBytes", &PreviewFile::max_bytes),
      opt("nodeId", &PreviewFile::node_id),
  };
};

template <>
struct record::Def<CurrentDir> {
  static constexpr std::string_view name = "CurrentDir";
  static constexpr std::size_t array_required = 1;
  static constexpr auto fields = std::tuple{
      req("id", &CurrentDir::id),
      opt("nodeId", &CurrentDir::node_id),
  };
};

template <>
struct record::Def<WriteFile> {
  static constexpr std::string_view name = "WriteFile";
  static constexpr std::size_t array_required = 3;
  static constexpr auto fields = std::tuple{
      req("id", &WriteFile::id),
      req("path", &WriteFile::path),
      req("contents", &WriteFile::contents),
      opt("nodeId", &WriteFile::node_id),
  };
};

template <Tag T>
struct record::Def<SrcDstRequest<T>> {
  static constexpr std::string_view name = fs_messages::request_name(T);
  static_assert(!name.empty(), "a tag of this shape");
  static constexpr std::size_t array_required = 3;
  static constexpr auto fields = std::tuple{
      req("id", &SrcDstRequest<T>::id),
      req("src", &SrcDstRequest<T>::src),
      req("dst", &SrcDstRequest<T>::dst),
      opt("nodeId", &SrcDstRequest<T>::node_id),
  };
};

template <>
struct record::Def<PullFile> {
  static constexpr std::string_view name = "PullFile";
  static constexpr std::size_t array_required = 4;
  static constexpr auto fields = std::tuple{
      req("id", &PullFile::id),
      req("path", &PullFile::path),
      req("offset", &PullFile::offset),
      req("len", &PullFile::len),
      opt("nodeId", &PullFile::node_id),
  };
};

template <>
struct record::Def<PathReply> {
  static constexpr std::string_view name = "PathReply";
  static constexpr std::size_t array_required = 2;
  static constexpr auto fields = std::tuple{
      req("id", &PathReply::id),
      req("path", &PathReply::path),
  };
};

template <>
struct record::Def<FsEntryInfo> {
  static constexpr std::string_view name = "FsEntryInfo";
  static constexpr std::size_t array_required = 4;
  static constexpr auto fields = std::tuple{
      req("name", &FsEntryInfo::name),
      req("path", &FsEntryInfo::path),
      req("isDir", &FsEntryInfo::is_dir),
      req("size", &FsEntryInfo::size),
      opt("mtime", &FsEntryInfo::mtime),
  };
};

template <>
struct record::Def<ListDirReply> {
  static constexpr std::string_view name = "ListDirReply";
  static constexpr std::size_t array_required = 4;
  static constexpr auto fields = std::tuple{
      req("id", &ListDirReply::id),
      req("path", &ListDirReply::path),
      opt("parent", &ListDirReply::parent),
      req("entries", &ListDirReply::entries),
  };
};

template <>
struct record::Def<PreviewFileReply> {
  static constexpr std::string_view name = "PreviewFileReply";
  static constexpr std::size_t array_required = 5;
  static constexpr auto fields = std::tuple{
      req("id", &PreviewFileReply::id),
      req("content", &PreviewFileReply::content),
      req("size", &PreviewFileReply::size),
      req("tooLarge", &PreviewFileReply::too_large),
      req("binary", &PreviewFileReply::binary),
  };
};

template <>
struct record::Def<WriteFileReply> {
  static constexpr std::string_view name = "WriteFileReply";
  static constexpr std::size_t array_required = 1;
  static constexpr auto fields = std::tuple{req("id", &WriteFileReply::id)};
};

template <>
struct record::Def<IdReply> {
  static constexpr std::string_view name = "IdReply";
  static constexpr std::size_t array_required = 1;
  static constexpr auto fields = std::tuple{req("id", &IdReply::id)};
};

template <>
struct record::Def<StatPathReply> {
  static constexpr std::string_view name = "StatPathReply";
  static constexpr std::size_t array_required = 2;
  static constexpr auto fields = std::tuple{
      req("id", &StatPathReply::id),
      req("entry", &StatPathReply::entry),
  };
};
