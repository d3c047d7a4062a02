#pragma once
// Gzip-compressed tar archives built in memory for tests (libarchive's writer).

#include <archive.h>
#include <archive_entry.h>
#include <sys/stat.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <fmt/format.h>

namespace support {

struct TarEntry {
  enum class Type { File, Dir, Symlink, Hardlink } type = Type::File;
  std::string path;
  std::string content;  // file content, or the link target
};

inline std::string tar_gz(const std::vector<TarEntry>& entries) {
  std::vector<char> buf(1 << 20);
  for (const auto& e : entries) buf.resize(buf.size() + e.content.size() * 2 + 4096);
  std::size_t used = 0;
  archive* a = archive_write_new();
  archive_write_add_filter_gzip(a);
  archive_write_set_format_pax_restricted(a);
  if (archive_write_open_memory(a, buf.data(), buf.size(), &used) != ARCHIVE_OK) std::abort();
  for (const auto& e : entries) {
    archive_entry* entry = archive_entry_new();
    archive_entry_set_pathname(entry, e.path.c_str());
    archive_entry_set_perm(entry, 0755);
    switch (e.type) {
      case TarEntry::Type::File:
        archive_entry_set_filetype(entry, AE_IFREG);
        archive_entry_set_size(entry, static_cast<la_int64_t>(e.content.size()));
        break;
      case TarEntry::Type::Dir:
        archive_entry_set_filetype(entry, AE_IFDIR);
        break;
      case TarEntry::Type::Symlink:
        archive_entry_set_filetype(entry, AE_IFLNK);
        archive_entry_set_symlink(entry, e.content.c_str());
        break;
      case TarEntry::Type::Hardlink:
        archive_entry_set_filetype(entry, AE_IFREG);
        archive_entry_set_hardlink(entry, e.content.c_str());
        break;
    }
    if (archive_write_header(a, entry) != ARCHIVE_OK) std::abort();
    if (e.type == TarEntry::Type::File && !e.content.empty()) {
      archive_write_data(a, e.content.data(), e.content.size());
    }
    archive_entry_free(entry);
  }
  archive_write_close(a);
  archive_write_free(a);
  return std::string(buf.data(), used);
}

// A tar with one file whose header type byte is `type` (ustar, checksum kept right).
inline std::string tar_gz_typed(char type, const std::string& name, const std::string& content) {
  std::string tar(512, '\0');
  std::memcpy(tar.data(), name.data(), name.size());
  std::memcpy(tar.data() + 100, "0000755", 7);
  std::memcpy(tar.data() + 108, "0000000", 7);
  std::memcpy(tar.data() + 116, "0000000", 7);
  const std::string size = fmt::format("{:011o}", content.size());
  std::memcpy(tar.data() + 124, size.data(), 11);
  std::memcpy(tar.data() + 136, "00000000000", 11);
  tar[156] = type;
  std::memcpy(tar.data() + 257, "ustar\0" "00", 8);
  std::memset(tar.data() + 148, ' ', 8);
  unsigned sum = 0;
  for (unsigned char c : tar) sum += c;
  const std::string chk = fmt::format("{:06o}", sum);
  std::memcpy(tar.data() + 148, chk.data(), 6);
  tar[154] = '\0';
  tar += content;
  tar.append((512 - content.size() % 512) % 512, '\0');
  tar.append(1024, '\0');
  // Gzipped through libarchive's raw writer: its tar writer knows no such types.
  std::vector<char> buf(tar.size() + 65536);
  std::size_t used = 0;
  archive* a = archive_write_new();
  archive_write_add_filter_gzip(a);
  archive_write_set_format_raw(a);
  archive_write_open_memory(a, buf.data(), buf.size(), &used);
  archive_entry* e = archive_entry_new();
  archive_entry_set_filetype(e, AE_IFREG);
  archive_entry_set_pathname(e, "tar");
  archive_write_header(a, e);
  archive_write_data(a, tar.data(), tar.size());
  archive_entry_free(e);
  archive_write_close(a);
  archive_write_free(a);
  return std::string(buf.data(), used);
}

}  // namespace support
