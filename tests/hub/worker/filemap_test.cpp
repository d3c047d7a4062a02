// Pushes of a file-map subscription, read back the way a subscriber reads them.

#include "hub/worker/filemap.h"

#include <unistd.h>

#include <functional>

#include <gtest/gtest.h>

#include "hub/temp_root.h"
#include "proto/frame.h"
#include "proto/wire.h"
#include "support/noise.h"

namespace {

// Keeps every byte written; `before_first` runs once, as the first bytes go out.
class Capture final : public stream::ByteWriter {
 public:
  Capture(std::shared_ptr<std::vector<std::uint8_t>> out, std::function<void()> before_first)
      : out_(std::move(out)), before_first_(std::move(before_first)) {}
  io_error::Result<std::size_t> write_some(std::span<const std::uint8_t> buf) override {
    if (before_first_) std::exchange(before_first_, nullptr)();
    out_->insert(out_->end(), buf.begin(), buf.end());
    return buf.size();
  }

 private:
  std::shared_ptr<std::vector<std::uint8_t>> out_;
  std::function<void()> before_first_;
};

// The complete versions a stream carries, as a subscriber assembles them.
std::vector<std::string> versions_in(const std::vector<std::uint8_t>& bytes) {
  auto in = ZstdReader::create(std::make_unique<stream::SpanReader>(bytes));
  EXPECT_TRUE(in);
  std::vector<std::string> done;
  std::string open;
  while (in) {
    auto f = frame::read_frame(*in);
    if (!f) break;
    EXPECT_EQ(f->tag, Tag::PullFileReply);
    EXPECT_GE(f->payload.size(), 5u);
    if (f->payload.size() < 5) break;
    open.append(f->payload.begin() + 5, f->payload.end());
    if (f->payload[4] != 0 || f->payload.size() == 5) done.push_back(std::exchange(open, {}));
  }
  return done;
}

struct Pushed {
  bool stop;
  std::vector<std::string> versions;
};

Pushed push(const std::string& path, std::function<void()> before_first = nullptr) {
  auto bytes = std::make_shared<std::vector<std::uint8_t>>();
  bool stop;
  {
    auto out = ZstdAutoWriter::create(std::make_unique<Capture>(bytes, std::move(before_first)), 3);
    EXPECT_TRUE(out);
    if (!out) return {true, {}};
    stop = filemap::push_file(path, true, *out, "peer");
  }
  return {stop, versions_in(*bytes)};
}

class FileMapPushTest : public harness::TempRootTest {
 protected:
  FileMapPushTest() : TempRootTest("quarn-filemap-") {}
};

// Emptied and rewritten shorter, or cut short, once the first piece is sent: the start of
// the old file with no end is no version. The stream ends without one, and the next push
// carries the file as it is now.
TEST_F(FileMapPushTest, AFileThatShrinksWhilePushedEndsTheStreamWithoutAVersion) {
  std::string old(3 * wire::MAX_CHUNK, '\0');
  support::fill_noise(old.data(), old.size(), 7);
  const struct Row {
    const char* name;
    off_t keep;          // bytes of the old file left by the cut
    std::string append;  // then written at its end
  } rows[] = {
      {"rewritten", 0, "a new, short version"},
      {"cut", 1000, ""},
      {"cut into the first piece and grown", 1000, std::string(2000, 'g')},
  };
  for (const auto& row : rows) {
    const std::string path = at(row.name);
    write(row.name, old);
    Pushed first = push(path, [&] {
      ASSERT_EQ(::truncate(path.c_str(), row.keep), 0);
      std::ofstream(path, std::ios::binary | std::ios::app) << row.append;
    });
    EXPECT_TRUE(first.stop) << row.name;
    EXPECT_TRUE(first.versions.empty()) << row.name << ": " << first.versions.front().size() << " bytes";
    Pushed next = push(path);
    EXPECT_FALSE(next.stop) << row.name;
    ASSERT_EQ(next.versions.size(), 1u) << row.name;
    EXPECT_TRUE(next.versions[0] == old.substr(0, static_cast<std::size_t>(row.keep)) + row.append) << row.name;
  }
}

// Growing while pushed is no tear: the version holds the file as far as it was read.
TEST_F(FileMapPushTest, AFileThatGrowsWhilePushedIsPushedWhole) {
  std::string old(2 * wire::MAX_CHUNK + 10, 'o');
  write("log", old);
  const std::string path = at("log");
  Pushed p = push(path, [&] { std::ofstream(path, std::ios::binary | std::ios::app) << "appended"; });
  EXPECT_FALSE(p.stop);
  ASSERT_EQ(p.versions.size(), 1u);
  EXPECT_TRUE(p.versions[0] == old + "appended");
}

}  // namespace
