/*
 * Gives a test files and environment variables of its own and undoes both when the objects go out
 * of scope. Dir owns a fresh directory and deletes it with its contents; Env records each old
 * value before changing it.
 */
#pragma once
// Test helpers: a private scratch directory and environment variables restored on exit.

#include <stdlib.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace scratch {

class Dir {
 public:
  Dir() {
    // mkdtemp writes the chosen name over the X characters, so it needs this writable string.
    std::string tmpl = (std::filesystem::temp_directory_path() / "quarn-test-XXXXXX").string();
    path_ = ::mkdtemp(tmpl.data());
  }
  ~Dir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  Dir(const Dir&) = delete;
  Dir& operator=(const Dir&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// Sets or unsets variables for one test and puts the old values back afterwards.
class Env {
 public:
  Env() = default;
  Env(const Env&) = delete;
  Env& operator=(const Env&) = delete;
  ~Env() {
    // Undone newest first: a variable set twice gets its first test value back, then its original.
    for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
      if (it->second) ::setenv(it->first.c_str(), it->second->c_str(), 1);
      else ::unsetenv(it->first.c_str());
    }
  }
  void set(const std::string& name, const std::string& value) {
    save(name);
    ::setenv(name.c_str(), value.c_str(), 1);
  }
  void unset(const std::string& name) {
    save(name);
    ::unsetenv(name.c_str());
  }

 private:
  void save(const std::string& name) {
    const char* v = ::getenv(name.c_str());
    saved_.emplace_back(name, v ? std::optional<std::string>(v) : std::nullopt);
  }
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

inline std::string slurp(const std::filesystem::path& p) {
  std::string out;
  // A file that cannot be opened reads as an empty string, just like an empty one.
  if (FILE* f = std::fopen(p.c_str(), "rbe")) {
    char buf[4096];
    std::size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
    std::fclose(f);
  }
  return out;
}

}  // namespace scratch
