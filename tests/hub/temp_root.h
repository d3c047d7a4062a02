#pragma once
// A fixture with a private directory per test, removed afterwards, and a few helpers
// for files under it.

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>
#include <system_error>

#include <gtest/gtest.h>

namespace harness {

class TempRootTest : public ::testing::Test {
 protected:
  // `prefix` names the directory, so that one left behind tells which tests made it.
  explicit TempRootTest(std::string prefix) : prefix_(std::move(prefix)) {}

  void SetUp() override {
    std::string tmpl = (std::filesystem::temp_directory_path() / (prefix_ + "XXXXXX")).native();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    root_ = tmpl;
  }
  void TearDown() override {
    std::error_code ec;
    std::filesystem::remove_all(root_, ec);
  }

  std::string at(std::string_view rel) const { return (root_ / rel).native(); }
  // Writes a file, making the directories above it.
  void write(std::string_view rel, std::string_view bytes) const {
    std::filesystem::create_directories(std::filesystem::path(at(rel)).parent_path());
    std::ofstream(at(rel), std::ios::binary) << bytes;
  }
  std::string read(std::string_view rel) const {
    std::ifstream in(at(rel), std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  std::filesystem::path root_;

 private:
  std::string prefix_;
};

}  // namespace harness
