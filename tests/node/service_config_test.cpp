#include "node/service_config.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <fstream>
#include <thread>
#include <vector>

#include "core/scratch.h"
#include "core/store.h"
#include "proto/codec.h"

namespace {

class ServiceConfigTest : public ::testing::Test {
 protected:
  void SetUp() override { env_.set("QUARN_CONFIG_DIR", dir_.path().string()); }

  std::filesystem::path file() const { return dir_.path() / "quarnd.json"; }
  std::filesystem::path key_file() const { return dir_.path() / "quarnd.key"; }
  void write(const std::string& text) { std::ofstream(file(), std::ios::binary) << text; }
  std::string load_error(const std::string& text) {
    write(text);
    auto got = ServiceConfig::load();
    return got ? std::string("(loaded)") : got.error();
  }

  scratch::Dir dir_;
  scratch::Env env_;
};

constexpr const char* kDefaultText =
    "{\n"
    "  \"insecureRelay\": false,\n"
    "  \"forwardAllowAny\": false,\n"
    "  \"allowAnyFileMap\": false,\n"
    "  \"compressionLevel\": 3\n"
    "}\n";

TEST_F(ServiceConfigTest, MissingFileGivesDefaultsAndCreatesNothing) {
  auto got = ServiceConfig::load();
  ASSERT_TRUE(got) << got.error();
  EXPECT_EQ(*got, ServiceConfig{});
  EXPECT_FALSE(std::filesystem::exists(file()));
}

TEST_F(ServiceConfigTest, FaultsNameThePathOrTheRange) {
  const std::string p = file().string();
  struct Row {
    std::string text;
    std::string want;
  };
  const Row rows[] = {
      {"", p + ": EOF while parsing a value at line 1 column 0"},
      {"{\"insecureRelay\": null}", p + ": invalid type: null, expected a boolean at line 1 column 22"},
      {"{\"compressionLevel\": 0}", "quarnd.json compressionLevel 0: out of range 1..=22"},
      {"{\"compressionLevel\": 23}", "quarnd.json compressionLevel 23: out of range 1..=22"},
      {"{\"compressionLevel\": -1}", p + ": invalid value: integer `-1`, expected u32 at line 1 column 23"},
      {"{\"compressionLevel\": 1.5}", p + ": invalid type: floating point `1.5`, expected u32 at line 1 column 24"},
      {"{\"relay\": \"a\", \"relay\": \"b\"}", p + ": duplicate field `relay` at line 1 column 22"},
      {"[false]", p + ": invalid type: sequence, expected struct ServiceConfig at line 1 column 1"},
      {"{\"idleTtl\": [true, 5]}", p + ": invalid type: sequence, expected struct IdleTtlConfig at line 1 column 13"},
      {"{} x", p + ": trailing characters at line 1 column 4"},
  };
  for (const auto& r : rows) EXPECT_EQ(load_error(r.text), r.want) << r.text;
}

TEST_F(ServiceConfigTest, ReadsKeysByTheirRules) {
  write(R"({"relay": null, "compressionLevel": 22, "idleTtl": {"enabled": true, "x": [1]}, "extra": {"a": 1},
           "token": "t", "forwardAllow": ["h:1"]}  )");
  auto got = ServiceConfig::load();
  ASSERT_TRUE(got) << got.error();
  ServiceConfig want;
  want.compression_level = 22;
  want.idle_ttl.enabled = true;
  want.token = "t";
  want.forward_allow = {"h:1"};
  EXPECT_EQ(*got, want);
  EXPECT_EQ(load_error("{\"compressionLevel\": 1}"), "(loaded)");
}

TEST_F(ServiceConfigTest, SavesTheCanonicalForm) {
  auto path = ServiceConfig{}.save();
  ASSERT_TRUE(path) << path.error();
  EXPECT_EQ(*path, file());
  EXPECT_EQ(scratch::slurp(file()), kDefaultText);
  struct stat st;
  ASSERT_EQ(::stat(file().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  ServiceConfig full;
  full.relay = "https://r";
  full.insecure_relay = true;
  full.node_key = "k";
  full.token = "t";
  full.account_email = "a@b";
  full.forward_allow_any = true;
  full.forward_allow = {"h:1", "/s"};
  full.file_map_allow = {"/f"};
  full.compression_level = 9;
  full.idle_ttl.window_minutes = 45;
  EXPECT_EQ(full.encode(),
            "{\n"
            "  \"relay\": \"https://r\",\n"
            "  \"insecureRelay\": true,\n"
            "  \"nodeKey\": \"k\",\n"
            "  \"token\": \"t\",\n"
            "  \"accountEmail\": \"a@b\",\n"
            "  \"forwardAllowAny\": true,\n"
            "  \"forwardAllow\": [\n"
            "    \"h:1\",\n"
            "    \"/s\"\n"
            "  ],\n"
            "  \"allowAnyFileMap\": false,\n"
            "  \"fileMapAllow\": [\n"
            "    \"/f\"\n"
            "  ],\n"
            "  \"compressionLevel\": 9,\n"
            "  \"idleTtl\": {\n"
            "    \"enabled\": false,\n"
            "    \"windowMinutes\": 45\n"
            "  }\n"
            "}\n");
  ASSERT_TRUE(full.save());
  EXPECT_EQ(ServiceConfig::load(), full);

  ServiceConfig enabled;
  enabled.idle_ttl.enabled = true;
  EXPECT_NE(enabled.encode().find("\"idleTtl\": {\n    \"enabled\": true,\n    \"windowMinutes\": 30\n  }"),
            std::string::npos);
}

TEST_F(ServiceConfigTest, UnknownKeysAreGoneAfterSave) {
  write(R"({"future": 1, "compressionLevel": 3})");
  auto got = ServiceConfig::load();
  ASSERT_TRUE(got);
  ASSERT_TRUE(got->save());
  EXPECT_EQ(scratch::slurp(file()), kDefaultText);
}

TEST_F(ServiceConfigTest, ImportsNodeKeyWhenNoKeyFileExists) {
  std::vector<std::uint8_t> seed(32);
  for (std::size_t i = 0; i < seed.size(); ++i) seed[i] = static_cast<std::uint8_t>(i * 7 + 1);
  ServiceConfig cfg;
  cfg.node_key = "  " + codec::base64_encode(seed) + "\n";
  ASSERT_EQ(codec::base64_encode(seed).size(), 44u);
  auto got = cfg.resolve_node_key();
  ASSERT_TRUE(got) << got.error();
  EXPECT_TRUE(got->changed);
  EXPECT_FALSE(cfg.node_key);
  EXPECT_TRUE(std::equal(seed.begin(), seed.end(), got->key.seed().begin()));
  struct stat st;
  ASSERT_EQ(::stat(key_file().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(st.st_size, 32);

  // Without nodeKey the same file's key comes back unchanged.
  auto again = cfg.resolve_node_key();
  ASSERT_TRUE(again);
  EXPECT_FALSE(again->changed);
  EXPECT_EQ(again->key.public_key(), got->key.public_key());
}

TEST_F(ServiceConfigTest, PresentKeyFileWinsOverNodeKey) {
  ServiceConfig first;
  auto existing = first.resolve_node_key();  // creates quarnd.key
  ASSERT_TRUE(existing);
  ServiceConfig cfg;
  cfg.node_key = "not base64 at all";
  auto got = cfg.resolve_node_key();
  ASSERT_TRUE(got) << got.error();
  EXPECT_TRUE(got->changed);
  EXPECT_FALSE(cfg.node_key);
  EXPECT_EQ(got->key.public_key(), existing->key.public_key());
}

TEST_F(ServiceConfigTest, BadNodeKeysFailAndKeepTheEntry) {
  const std::vector<std::uint8_t> b31(31, 1), b33(33, 1);
  struct Row {
    std::string node_key;
    std::string want;
  };
  const Row rows[] = {
      {codec::base64_encode(b31), "quarnd.json nodeKey: expected 32 key bytes"},
      {codec::base64_encode(b33), "quarnd.json nodeKey: expected 32 key bytes"},
      {"QUJD", "quarnd.json nodeKey: expected 32 key bytes"},
  };
  for (const auto& r : rows) {
    ServiceConfig cfg;
    cfg.node_key = r.node_key;
    auto got = cfg.resolve_node_key();
    ASSERT_FALSE(got) << r.node_key;
    EXPECT_EQ(got.error(), r.want);
    EXPECT_EQ(cfg.node_key, r.node_key);
    EXPECT_FALSE(std::filesystem::exists(key_file()));
  }
  ServiceConfig bad;
  bad.node_key = "QU*D";
  auto got = bad.resolve_node_key();
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().starts_with("quarnd.json nodeKey: invalid base64: ")) << got.error();
  EXPECT_FALSE(std::filesystem::exists(key_file()));
}

TEST_F(ServiceConfigTest, UnreadableFileNamesThePath) {
  std::filesystem::create_directory(file());  // a directory in the way
  auto got = ServiceConfig::load();
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error(), file().string() + ": Is a directory (os error 21)");
}

TEST_F(ServiceConfigTest, EditSavesOnlyWhenTheChangeAsks) {
  const std::string stored = R"({"relay": "https://old"})";
  using Result = std::expected<bool, std::string>;
  struct Row {
    const char* name;
    Result outcome;
    std::string file;  // what the file holds afterwards
  };
  const Row rows[] = {
      {"saved", true, "{\n  \"relay\": \"https://new\",\n" + std::string(kDefaultText).substr(2)},
      {"unchanged", false, stored},
      {"failed", std::unexpected(std::string("no")), stored},
  };
  for (const auto& r : rows) {
    write(stored);
    auto got = ServiceConfig::edit([&](ServiceConfig& c) -> Result {
      EXPECT_EQ(c.relay, "https://old") << r.name;
      c.relay = "https://new";
      return r.outcome;
    });
    EXPECT_EQ(got.has_value(), r.outcome.has_value()) << r.name;
    if (!got) {
      EXPECT_EQ(got.error(), "no") << r.name;
    }
    EXPECT_EQ(scratch::slurp(file()), r.file) << r.name;
  }
  write("{broken");
  bool called = false;
  auto broken = ServiceConfig::edit([&](ServiceConfig&) -> Result { return called = true; });
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error(), file().string() + ": key must be a string at line 1 column 2");
  EXPECT_FALSE(called);
  EXPECT_EQ(scratch::slurp(file()), "{broken");
}

// Threads stand in for processes here: the lock is a file's, taken through a descriptor
// of each edit's own, and so excludes both alike.
TEST_F(ServiceConfigTest, EditsAtOnceKeepEveryChange) {
  constexpr int kWriters = 6;
  constexpr int kEach = 15;
  std::vector<std::thread> writers;
  for (int w = 0; w < kWriters; ++w) {
    writers.emplace_back([w] {
      for (int i = 0; i < kEach; ++i) {
        auto got = ServiceConfig::edit([&](ServiceConfig& c) -> std::expected<bool, std::string> {
          c.forward_allow.push_back(std::to_string(w) + ":" + std::to_string(i));
          return true;
        });
        EXPECT_TRUE(got) << got.error();
      }
    });
  }
  for (auto& t : writers) t.join();
  auto got = ServiceConfig::load();
  ASSERT_TRUE(got) << got.error();
  EXPECT_EQ(got->forward_allow.size(), static_cast<std::size_t>(kWriters * kEach));
}

}  // namespace
