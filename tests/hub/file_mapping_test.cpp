// File mappings: subscribed versions, pulls, and a node that does not answer.

#include "hub/mapping_manager_fixture.h"

namespace mapping_test {
namespace {

// Serves file-map streams: subscriptions get `versions`, pulls answer with `pulled`.
struct FileNode {
  std::vector<std::string> versions;
  bool refuse_subscribe = false;
  mutable std::atomic<int> unanswered_stats{0};  // StatPath requests left unanswered first
  std::string pulled;
  std::uint64_t mtime = 1;
  // After each PullFile answered, while this is above 0, the file is replaced: `pulled`
  // and `replacement` change places and the mtime moves on.
  std::atomic<int> replacements{0};
  std::string replacement;
  std::mutex mu;  // guards pulled, replacement and mtime once serving

  static void send_chunk(ZstdAutoWriter& w, bool last, std::string_view data) {
    std::vector<std::uint8_t> body{0, 0, 0, 1, static_cast<std::uint8_t>(last)};
    body.insert(body.end(), data.begin(), data.end());
    (void)frame::write_frame(w, Tag::PullFileReply, body);
  }

  void serve(FarEnd far) {
    auto open = record::decode<FileMapOpen>(far.descriptor.payload);
    if (!open || far.kind != 0x03) return;
    if (open->subscribe && refuse_subscribe) return;
    auto w = ZstdAutoWriter::create(std::move(far.out), 3);
    if (!w) return;
    if (open->subscribe) {
      for (const auto& v : versions) {
        for (std::size_t at = 0; at < v.size(); at += 4) send_chunk(*w, at + 4 >= v.size(), std::string_view(v).substr(at, 4));
        if (v.empty()) send_chunk(*w, true, "");
      }
      (void)w->flush();
      // Keep the subscription open until the mapping side lets go of it.
      std::uint8_t buf[4096];
      while (far.in->read_some(buf).value_or(0) > 0) {
      }
      return;
    }
    auto r = ZstdReader::create(std::move(far.in));
    if (!r) return;
    for (;;) {
      auto f = frame::read_frame(*r);
      if (!f) return;
      if (f->tag == Tag::StatPath) {
        if (unanswered_stats > 0) {
          --unanswered_stats;
          continue;
        }
        std::lock_guard lock(mu);
        StatPathReply reply{1, FsEntryInfo{"f", "/f", false, pulled.size(), mtime}};
        (void)frame::write_frame(*w, Tag::StatPathReply, record::encode(reply));
      } else if (f->tag == Tag::PullFile) {
        auto p = record::decode<PullFile>(f->payload);
        std::lock_guard lock(mu);
        std::string_view rest = std::string_view(pulled).substr(std::min<std::size_t>(p->offset, pulled.size()));
        send_chunk(*w, rest.size() <= p->len, rest.substr(0, p->len));
        if (replacements > 0) {
          --replacements;
          std::swap(pulled, replacement);
          ++mtime;
        }
      }
    }
  }
};

TEST_F(MappingManagerTest, FileMappingWritesEachSubscribedVersionWithMode0600) {
  auto node = std::make_shared<FileNode>();
  node->versions = {"first version", "second, longer version"};
  serve_with([node](FarEnd f) { node->serve(std::move(f)); });
  write(".copy.tmp", "unrelated");
  write(".copy.quarnd-Dead01", "left by a daemon killed while it wrote");
  const std::string local = at("copy");
  auto m = mgr->add("file", local, "/etc/motd", "n1", "ro", std::nullopt);
  ASSERT_TRUE(m) << m.error();
  EXPECT_EQ(push_text(), "binding/0");
  EXPECT_EQ(push_text(), "bound/0");
  // A version that arrives before the one ahead of it was written replaces that one, so
  // the second version is written once or after the first; either way it is the copy.
  EXPECT_TRUE(mapping_eventually([&] { return read("copy") == "second, longer version"; }));
  const std::string more = push_text(300ms);
  EXPECT_TRUE(more == "bound/0" || more == "none") << more;
  EXPECT_EQ(read("copy"), "second, longer version");
  struct stat st {};
  ASSERT_EQ(::stat(local.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_EQ(read(".copy.tmp"), "unrelated");
  EXPECT_FALSE(fs::exists(at(".copy.quarnd-Dead01"))) << "the leftover of a writer that died is swept";
}

TEST_F(MappingManagerTest, FileMappingFallsBackToPullsAndSkipsUnchangedFiles) {
  auto node = std::make_shared<FileNode>();
  node->refuse_subscribe = true;
  node->pulled = std::string(300000, 'p');
  serve_with([node](FarEnd f) { node->serve(std::move(f)); });
  auto m = mgr->add("file", at("pulled"), "/big", "n1", "ro", std::nullopt);
  ASSERT_TRUE(m);
  EXPECT_EQ(push_text(), "binding/0");
  EXPECT_EQ(push_text(), "bound/0");
  EXPECT_EQ(read("pulled"), node->pulled);
  // Later cycles find the same size and mtime and push nothing.
  EXPECT_EQ(push_text(300ms), "none");
}

// The node reads the file anew for each piece of a pull: a file replaced between two
// pieces must not be written as the start of one version and the rest of the other.
TEST_F(MappingManagerTest, APullWritesOnlyWholeVersionsOfAFileReplacedBetweenPieces) {
  const std::string a = std::string(262144, 'a') + "tail of a";
  struct Row {
    const char* what;
    std::string b;
  };
  const std::vector<Row> rows{
      {"replaced by one of the same size", std::string(262144, 'b') + "tail of b"},
      {"replaced by a shorter one", std::string(262144, 'b')},
      {"replaced by a longer one", std::string(3 * 262144, 'b')},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.what);
    auto node = std::make_shared<FileNode>();
    node->refuse_subscribe = true;
    node->pulled = a;
    node->replacement = r.b;
    node->replacements = 1;  // between the first and the second piece
    serve_with([node](FarEnd f) { node->serve(std::move(f)); });
    const std::string name = "copy" + std::to_string(&r - rows.data());
    auto m = mgr->add("file", at(name), "/f", "n1", "ro", std::nullopt);
    ASSERT_TRUE(m);
    EXPECT_EQ(push_text(), "binding/0");
    EXPECT_EQ(push_text(), "bound/0");
    const std::string copy = read(name);
    EXPECT_TRUE(copy == r.b) << "a mix of " << std::count(copy.begin(), copy.end(), 'a')
                             << " bytes of the first version and " << std::count(copy.begin(), copy.end(), 'b')
                             << " of the second";
    EXPECT_EQ(push_text(300ms), "none") << "later cycles find the written version unchanged";
    // The next row's node serves every stream: this mapping's thread must be gone first.
    auto h = mgr->stop_listener(m->id);
    ASSERT_TRUE(h && h->finished->wait(5s));
    ASSERT_TRUE(mgr->remove(m->id));
  }
}

TEST_F(MappingManagerTest, AFileThatNeverHoldsStillForAPullIsLeftForTheNextCycle) {
  auto node = std::make_shared<FileNode>();
  node->refuse_subscribe = true;
  node->pulled = std::string(300000, 'a');
  node->replacement = std::string(300000, 'b');
  // Replaced after every piece of the first cycle's three pulls of two pieces each.
  node->replacements = 2 * mapping::kPullAttempts;
  serve_with([node](FarEnd f) { node->serve(std::move(f)); });
  auto m = mgr->add("file", at("restless"), "/f", "n1", "ro", std::nullopt);
  ASSERT_TRUE(m);
  EXPECT_EQ(push_text(), "binding/0");
  // The first cycle writes nothing and pushes nothing; the second finds the file still.
  EXPECT_EQ(push_text(), "bound/0");
  EXPECT_EQ(node->replacements.load(), 0);
  EXPECT_TRUE(read("restless") == std::string(300000, 'a'));
  EXPECT_EQ(push_text(300ms), "none");
}

TEST_F(MappingManagerTest, FileMappingWithoutALinkGoesOffline) {
  auto m = mgr->add("file", at("x"), "/x", "n1", "ro", std::nullopt);
  ASSERT_TRUE(m);
  EXPECT_EQ(push_text(), "binding/0");
  EXPECT_EQ(push_text(), "offline/0");
  EXPECT_EQ(push_text(), "offline/0");
  EXPECT_FALSE(fs::exists(at("x")));
}

TEST_F(MappingManagerTest, AFileNodeThatNeverAnswersLeavesTheMappingOfflineAndRetrying) {
  auto node = std::make_shared<FileNode>();
  node->refuse_subscribe = true;
  node->unanswered_stats = 1;
  node->pulled = "now it answers";
  serve_with([node](FarEnd f) { node->serve(std::move(f)); });
  const std::size_t threads = entries("/proc/self/task");
  auto m = mgr->add("file", at("wedged"), "/x", "n1", "ro", std::nullopt);
  ASSERT_TRUE(m);
  EXPECT_EQ(push_text(), "binding/0");
  // The first generation misses its limit (1 s here), the pull's wait for StatPath its 5 s.
  EXPECT_EQ(push_text(8s), "offline/0");
  EXPECT_EQ(push_text(10s), "bound/0") << "the mapping retries and recovers";
  EXPECT_EQ(read("wedged"), "now it answers");
  ASSERT_TRUE(mgr->remove(m->id));
  EXPECT_TRUE(mapping_eventually([&] { return entries("/proc/self/task") <= threads + 1; }, 10s));
}

}  // namespace
}  // namespace mapping_test
