#pragma once
// A release server for updater tests: the loopback stub serving latest.json and one
// archive built in the test, QUARN_UPDATE_URL pointing at it, and an "installed" executable
// in a scratch directory.

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "core/scratch.h"
#include "support/http_stub.h"
#include "support/tar_gz.h"
#include "update/net.h"

class ReleaseFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    env_.set("QUARN_UPDATE_URL", " " + stub_.url() + "/releases/latest.json\n");
    std::ofstream(exe_, std::ios::binary) << "old build";
  }

  // Publishes `archive` as this build's artifact of `version` (none: no version key);
  // size and digest are the archive's unless given.
  void publish(std::optional<std::string> version, const std::string& archive, std::string os = "linux",
               std::optional<std::uint64_t> size = std::nullopt, std::optional<std::string> sha256 = std::nullopt) {
    const std::string v = version ? fmt::format(R"(,"version":"{}")", *version) : "";
    const std::string manifest =
        fmt::format(R"({{"pub_date":"2026-12-01","artifacts":[{{"product":"quarnd","os":"{}","arch":"x64",)"
                    R"("filename":"quarnd.tar.gz","url":"{}/dl/quarnd.tar.gz","sha256":"{}","size":{}{}}}]}})",
                    os, stub_.url(), sha256.value_or(net::sha256_hex(archive)), size.value_or(archive.size()),
                    v);
    stub_.route("/releases/latest.json", {{200, manifest}});
    stub_.route("/dl/quarnd.tar.gz", {{200, archive, {}}});
  }
  static std::string release(const std::string& content) {
    return support::tar_gz({{support::TarEntry::Type::File, "quarnd", content}});
  }
  std::size_t downloads() {
    std::size_t n = 0;
    for (const auto& r : stub_.requests()) n += r.line.starts_with("GET /dl/");
    return n;
  }
  std::string exe_content() const { return scratch::slurp(exe_); }

  scratch::Env env_;
  scratch::Dir dir_;
  support::HttpStub stub_;
  const std::filesystem::path exe_ = dir_.path() / "quarnd";
};
