/*
 * Exercises PairState and the pair:: functions against a real outbound queue and a real peers.json
 * in a scratch config directory. The pairing half arms a window, moves a hand-set clock or counts
 * failed attempts, and reads the status frames that come out of the queue. The allowlist half
 * changes peers.json behind the state's back, then persists a key or polls for removals, and
 * compares the file with what memory admits. Time inside PairState comes from the fixture's now_,
 * while waits on a queue use the real steady clock.
 */
#include "core/pair.h"

#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "core/identity.h"
#include "core/logfile.h"

#include "core/scratch.h"
#include "core/store.h"
#include "proto/io_error.h"
#include "proto/pair_messages.h"
#include "proto/pairing.h"
#include "proto/record.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Shared setup for the pairing tests. Each test gets its own config directory and clock, so
// neither peers.json nor a deadline carries over from one test to the next.
class PairTest : public ::testing::Test {
 protected:
  // Has to run before a state touches the allowlist: the tests look for peers.json directly under
  // dir_, and this variable is what sends the code there.
  void SetUp() override { env_.set("QUARN_CONFIG_DIR", dir_.path().string()); }

  // The clock callback captures the fixture and reads now_ at each call, so a test moves time by
  // assigning now_ after the state is made. The state must not be used once the fixture is gone.
  std::shared_ptr<PairState> make(std::string relay = "https://relay.example/", identity::PeerSet initial = {},
                                  identity::PeerSet run_only = {}) {
    auto s = PairState::create(std::move(initial), std::move(run_only), std::move(relay), true,
                               [this] { return now_; });
    return s;
  }
  // Builds a set from fills, so that tables can name keys by small numbers instead of 64-character
  // ids.
  static identity::PeerSet keys(const std::vector<int>& fills) {
    identity::PeerSet out;
    for (int f : fills) out.insert(key(static_cast<std::uint8_t>(f)));
    return out;
  }
  // Which of the keys filled 1..9 the allowlist admits, as their fills.
  static std::vector<int> admitted(const PairState& s) {
    std::vector<int> out;
    // Fills are tried in ascending order, so expected lists must be sorted too. Fills of 10 and
    // above are not seen by this helper.
    for (int f = 1; f <= 9; ++f) {
      if (s.is_allowed(key(static_cast<std::uint8_t>(f)))) out.push_back(f);
    }
    return out;
  }
  // Fills the whole seed with one byte, so the same fill gives the same id on each call and
  // different fills stand for different peers.
  static identity::EndpointId key(std::uint8_t fill) {
    identity::SecretKey::Seed seed;
    seed.fill(fill);
    return identity::SecretKey(seed).public_key();
  }
  static std::string text(const FrameRef& f) { return std::string(f->payload.begin(), f->payload.end()); }
  // Turns the token back into JSON text, which lets a test compare field names, order and values
  // in one string.
  static std::string decode_token(const std::string& token) {
    auto t = pairing::decode_token(token);
    EXPECT_TRUE(t.has_value()) << t.error();
    return record::to_json(*t);
  }
  // Every event queued so far.
  static std::vector<std::string> drain(outbound::Receiver& rx) {
    std::vector<std::string> out;
    // try_recv does not wait, so this returns only what is queued at this moment. Frames are
    // consumed: a second drain shows just what was sent in between, which the tests use to prove
    // that an event is sent once.
    while (auto f = rx.try_recv()) {
      EXPECT_EQ((*f)->tag, Tag::PairStatus);
      out.push_back(text(*f));
    }
    return out;
  }
  // Makes a state with a 10 second window for request id 7. The receiver is moved into rx_ so that
  // it outlives this function, and the caller gets a pointer that it does not own. A second call
  // in one test would replace rx_ and leave the first pointer dangling.
  std::shared_ptr<PairState> armed(outbound::Receiver*& rx_out) {
    auto s = make();
    s->set_worker_id(key(1));
    auto [tx, rx] = outbound::make(8);
    rx_ = std::make_unique<outbound::Receiver>(std::move(rx));
    rx_out = rx_.get();
    EXPECT_TRUE(s->arm(std::move(tx), 7, 10).has_value());
    return s;
  }

  // Stands still until a test assigns it, so deadlines can be compared exactly, down to one
  // nanosecond.
  std::chrono::steady_clock::time_point now_ = std::chrono::steady_clock::time_point{} + 1000h;
  std::unique_ptr<outbound::Receiver> rx_;
  scratch::Dir dir_;
  // Declared after dir_ and therefore destroyed first: the variables have their old values back
  // before the directory is removed.
  scratch::Env env_;
};

// The relay is checked before the worker id: the first row lacks both and gets the relay error.
// Only with a relay set does a missing worker id become the reported reason.
TEST_F(PairTest, ArmNeedsRelayThenWorkerAndReleasesTheChannelOnFailure) {
  struct Row {
    std::string relay;
    bool worker;
    std::string error;
  };
  const Row rows[] = {
      {"", false, "pairing requires the overlay (run quarnd with --relay)"},
      {"", true, "pairing requires the overlay (run quarnd with --relay)"},
      {"https://relay.example/", false, "overlay not online yet; retry in a moment"},
  };
  for (const Row& row : rows) {
    auto s = make(row.relay);
    if (row.worker) s->set_worker_id(key(1));
    auto [tx, rx] = outbound::make(8);
    auto r = s->arm(std::move(tx), 1, std::nullopt);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), row.error);
    // A refused arm must leave no window behind, or a later expiry would act for a request that
    // already got an error.
    EXPECT_FALSE(s->deadline().has_value());
    // The only sender went with the failed arm, so the queue reports its end at once.
    EXPECT_FALSE(rx.recv_until(std::chrono::steady_clock::now() + 10s).has_value());
  }
}

TEST_F(PairTest, TokenCarriesRelayWorkerAndSecret) {
  auto s = make();
  s->set_worker_id(key(2));
  auto [tx, rx] = outbound::make(8);
  // The sender is copied here, not moved, because the second arm below needs it again.
  auto token = s->arm(tx, 3, std::nullopt);
  ASSERT_TRUE(token.has_value()) << token.error();
  const std::string json = decode_token(token->token);
  const std::string prefix = "{\"relay\":\"https://relay.example/\",\"workerPubkey\":\"" +
                             identity::endpoint_text(key(2)) + "\",\"insecureRelay\":true,\"otp\":\"";
  ASSERT_EQ(json.substr(0, prefix.size()), prefix);
  // After the prefix come the 64 characters of the secret and the two closing characters, a quote
  // and a brace.
  EXPECT_EQ(json.size(), prefix.size() + 64 + 2);
  auto again = s->arm(tx, 4, std::nullopt);
  ASSERT_TRUE(again.has_value());
  EXPECT_NE(decode_token(again->token), json) << "every window draws a fresh secret";
  EXPECT_TRUE(drain(rx).empty()) << "arming sends no event itself";
}

TEST_F(PairTest, WindowLength) {
  // No length given means 60 seconds. Zero is raised to one second, so a window is never born
  // expired, and a full day of 86400 seconds is taken unchanged.
  const std::pair<std::optional<std::uint32_t>, std::chrono::seconds> rows[] = {
      {std::nullopt, 60s}, {0, 1s}, {1, 1s}, {86400, 86400s}};
  for (auto [secs, length] : rows) {
    auto s = make();
    s->set_worker_id(key(1));
    auto [tx, rx] = outbound::make(8);
    ASSERT_TRUE(s->arm(std::move(tx), 1, secs).has_value());
    EXPECT_EQ(s->deadline(), now_ + length) << length.count();
  }
}

TEST_F(PairTest, ExpiryAtTheDeadlineSendsOneTimeout) {
  outbound::Receiver* rx = nullptr;
  auto s = armed(rx);
  const auto deadline = *s->deadline();
  // The window is open up to but not including its deadline: one nanosecond earlier it still
  // accepts and expire_if_due does nothing.
  now_ = deadline - 1ns;
  EXPECT_TRUE(s->window_open());
  s->expire_if_due();
  EXPECT_TRUE(drain(*rx).empty());
  EXPECT_TRUE(s->deadline().has_value());

  now_ = deadline;
  // window_open already says no at the deadline, before expire_if_due has run. The timeout event,
  // however, goes out only with that call, so something must keep calling it.
  EXPECT_FALSE(s->window_open());
  s->expire_if_due();
  EXPECT_EQ(drain(*rx), std::vector<std::string>{R"({"id":7,"state":"timeout","peer":null,"msg":null})"});
  EXPECT_FALSE(s->deadline().has_value());
  // The first call removed the window, so a repeated call finds nothing to expire and sends no
  // second timeout.
  s->expire_if_due();
  EXPECT_TRUE(drain(*rx).empty());
}

// The limit is three: attempts 1 and 2 leave the window usable, and attempt 3 closes it with the
// same timeout event that an expiry sends, though the clock has not moved.
TEST_F(PairTest, ThirdFailedAttemptClosesTheWindow) {
  outbound::Receiver* rx = nullptr;
  auto s = armed(rx);
  s->count_attempt();
  s->count_attempt();
  EXPECT_TRUE(s->window_open());
  // with_armed hands the callback the optional window and returns the callback's result.
  // Dereferencing is fine here because the window is still armed; after the third attempt the
  // callback may only ask has_value.
  EXPECT_EQ(s->with_armed([](auto& w) { return w->attempts; }), 2);
  EXPECT_TRUE(s->with_armed([&](auto& w) { return w->usable(s->now()); }));
  EXPECT_TRUE(drain(*rx).empty());
  s->count_attempt();
  EXPECT_EQ(drain(*rx), std::vector<std::string>{R"({"id":7,"state":"timeout","peer":null,"msg":null})"});
  EXPECT_FALSE(s->window_open());
  EXPECT_FALSE(s->with_armed([](auto& w) { return w.has_value(); }));
}

// Failed attempts and expiry checks can arrive when nothing is armed, so both calls must accept an
// absent window without creating one.
TEST_F(PairTest, NoWindowMeansNoEvent) {
  auto s = make();
  s->count_attempt();
  s->expire_if_due();
  EXPECT_FALSE(s->window_open());
  EXPECT_FALSE(s->deadline().has_value());
}

TEST_F(PairTest, RearmingDropsTheFirstRequesterSilently) {
  auto s = make();
  s->set_worker_id(key(1));
  auto [tx1, rx1] = outbound::make(8);
  auto [tx2, rx2] = outbound::make(8);
  ASSERT_TRUE(s->arm(std::move(tx1), 1, 5).has_value());
  ASSERT_TRUE(s->arm(std::move(tx2), 2, 5).has_value());
  // Replacing the window drops its sender, the only one for this queue. The first requester
  // therefore sees the queue end and gets no timeout event; only id 2 is told when the 5 seconds
  // are over.
  EXPECT_FALSE(rx1.recv_until(std::chrono::steady_clock::now() + 10s).has_value());
  now_ += 5s;
  s->expire_if_due();
  EXPECT_EQ(drain(rx2), std::vector<std::string>{R"({"id":2,"state":"timeout","peer":null,"msg":null})"});
}

TEST_F(PairTest, StatusTowardAFullQueueIsLost) {
  // With room for one frame and nobody reading, the second status finds the queue full.
  // send_status drops it instead of waiting, since a wait here would hang the test.
  auto [tx, rx] = outbound::make(1);
  pair::send_status(tx, 9, pair_messages::kStatePaired, "01234567…89abcdef", std::nullopt);
  pair::send_status(tx, 9, pair_messages::kStateError, std::nullopt, "refused");
  EXPECT_EQ(drain(rx), std::vector<std::string>{R"({"id":9,"state":"paired","peer":"01234567…89abcdef","msg":null})"});
}

TEST_F(PairTest, PolicyAdmits) {
  struct Row {
    const char* account;  // nullptr: none
    bool enforce;
    const char* proof;  // nullptr: the proof names no account
    bool admitted;
  };
  const Row rows[] = {
      {nullptr, false, "a@example.com", true},
      {"a@example.com", false, "b@example.com", true},
      {"a@example.com", true, nullptr, true},
      {"a@example.com", true, "A@Example.COM", true},
      {"a@example.com", true, "b@example.com", false},
      {"a@example.com", true, "a@example.co", false},
      {nullptr, true, "a@example.com", false},
  };
  for (const Row& row : rows) {
    PairPolicy policy;
    if (row.account) policy.account = row.account;
    policy.enforce = row.enforce;
    std::optional<std::string> proof;
    if (row.proof) proof = row.proof;
    EXPECT_EQ(policy.admits(proof), row.admitted) << (row.proof ? row.proof : "<none>");
  }
  auto s = make();
  // A fresh state starts with no account and no enforcement, so the account rule applies only
  // after set_pair_policy.
  EXPECT_FALSE(s->pair_policy().enforce);
  EXPECT_FALSE(s->pair_policy().account.has_value());
  s->set_pair_policy({"a@example.com", true});
  EXPECT_EQ(s->pair_policy().account, "a@example.com");
  EXPECT_TRUE(s->pair_policy().enforce);
}

TEST_F(PairTest, DebugFormShowsNoSecret) {
  outbound::Receiver* rx = nullptr;
  auto s = armed(rx);
  // The whole text is compared, so a field newly added to the debug form fails here and has to be
  // considered before it can reach a log.
  EXPECT_EQ(s->debug_text(), "PairState { relay: \"https://relay.example/\", window_open: true, .. }");
  EXPECT_EQ(make("")->debug_text(), "PairState { relay: \"\", window_open: false, .. }");
}

TEST_F(PairTest, WriteAllowlistForm) {
  const fs::path p = dir_.path() / "peers.json";
  ASSERT_TRUE(pair::write_allowlist(p, {}).has_value());
  EXPECT_EQ(scratch::slurp(p), "[]");
  ASSERT_TRUE(pair::write_allowlist(p, {key(3)}).has_value());
  EXPECT_EQ(scratch::slurp(p), "[\"" + identity::endpoint_text(key(3)) + "\"]");
  // An id is 64 characters, and bracket and quote on either side add four: 68. The exact size also
  // rules out a trailing newline.
  EXPECT_EQ(scratch::slurp(p).size(), 68u);
}

// Under umask 000, in a root that already exists with wide modes: the allowlist, the keys
// and the directories the daemon makes are the owner's alone.
TEST_F(PairTest, AllowlistKeysAndDirectoriesArePrivateWhateverTheUmask) {
  const fs::path root = dir_.path() / "root";
  // The umask in force can trim the mode create_directory asks for, so the wide mode is set
  // afterwards with chmod, which ignores the umask.
  fs::create_directory(root);
  ::chmod(root.c_str(), 0777);
  env_.set("QUARN_CONFIG_DIR", root.string());
  // The umask belongs to the whole process. The results are therefore collected first and asserted
  // only once it is restored, because a failing ASSERT returns from the test at once and would
  // leave umask 0 for the tests that follow.
  const mode_t old = ::umask(0);
  auto s = make("https://relay.example/");
  auto persisted = s->authorize_and_persist(key(1));
  auto key_made = identity::load_or_create_key(root / "quarn.key");
  auto meta = store::atomic_write_bytes(root / "sessions" / "0a1b" / "meta.json", std::string_view("{}"));
  auto log = logfile::DailyFile::open(root / "logs", "quarnd", std::chrono::system_clock::now());
  ::umask(old);
  ASSERT_TRUE(persisted.has_value()) << persisted.error();
  ASSERT_TRUE(key_made.has_value()) << key_made.error();
  ASSERT_TRUE(meta.has_value()) << meta.error();
  ASSERT_TRUE(log.has_value()) << log.error();
  auto mode_of = [](const fs::path& p) {
    struct stat st {};
    EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
    // The mask keeps the set-id and sticky bits along with the permissions, so a stray special bit
    // fails the comparison too.
    return st.st_mode & 07777;
  };
  EXPECT_EQ(mode_of(root / "peers.json"), 0600u);
  EXPECT_EQ(mode_of(root / "quarn.key"), 0600u);
  EXPECT_EQ(mode_of(root / "sessions"), 0700u);
  EXPECT_EQ(mode_of(root / "sessions" / "0a1b"), 0700u);
  EXPECT_EQ(mode_of(root / "logs"), 0700u);
  EXPECT_EQ(mode_of(root), 0777u) << "a root the user made keeps its modes";
}

TEST_F(PairTest, PersistAddsTheOneKeyToTheFileAsItStands) {
  const fs::path p = dir_.path() / "peers.json";
  // key(1) lives in memory only, as a key given for this run does.
  auto s = make("https://relay.example/", {}, {key(1)});
  // Written after the state was made, so memory does not know key 2 until the persist below reads
  // the file again.
  ASSERT_TRUE(pair::write_allowlist(p, {key(2)}).has_value());
  ASSERT_TRUE(s->authorize_and_persist(key(3)).has_value());
  // The file gains only the authorized key. Key 1 stays out, because writing the whole in-memory
  // set would make a run-only key permanent.
  EXPECT_EQ(identity::load_allowlist(p).value(), (identity::PeerSet{key(2), key(3)}));
  EXPECT_TRUE(s->is_allowed(key(2))) << "a key added to the file takes effect in memory";
  EXPECT_TRUE(s->is_allowed(key(1)));

  // Removed by someone else while the daemon runs: it stays removed, also when the
  // authorized key was known already, and memory lets it go at that persist.
  ASSERT_TRUE(pair::write_allowlist(p, {key(3)}).has_value());
  ASSERT_TRUE(s->authorize_and_persist(key(3)).has_value());
  EXPECT_EQ(identity::load_allowlist(p).value(), (identity::PeerSet{key(3)}));
  EXPECT_FALSE(s->is_allowed(key(2)));
  ASSERT_TRUE(s->authorize_and_persist(key(4)).has_value());
  EXPECT_EQ(identity::load_allowlist(p).value(), (identity::PeerSet{key(3), key(4)}));
  // Key 1 was given for the run, 3 and 4 are in the file, and 2 left memory at the earlier
  // persist.
  EXPECT_EQ(admitted(*s), (std::vector<int>{1, 3, 4}));
}

// What a persist does with the keys the owner removed from the file since the daemon last
// read or wrote it, and with a file it cannot take in.
TEST_F(PairTest, PersistLetsGoOfTheKeysRemovedFromTheFile) {
  const fs::path p = dir_.path() / "peers.json";
  // A marker, not file content: a row holding this value gets a directory in place of peers.json,
  // so that reading it fails.
  const std::string kDir = "<a directory>";
  struct Row {
    const char* name;
    std::vector<int> initial, run_only;
    std::optional<std::string> file;  // none: no peers.json
    std::vector<int> authorize;
    std::string error;  // of the last persist
    std::optional<std::vector<int>> file_after;  // none: the file is left as it was
    std::vector<int> admitted;
  };
  auto list = [](std::initializer_list<int> fills) {
    std::string out = "[";
    for (int f : fills) {
      out += (out.size() > 1 ? ",\"" : "\"") + identity::endpoint_text(key(static_cast<std::uint8_t>(f))) + "\"";
    }
    return out + "]";
  };
  // A persist treats the initial keys as what the file held before. In the first row memory starts
  // with 1 and 2 and the file now lists only 2, so persisting 3 drops 1 and leaves 2 and 3 in both
  // places. An existing file with an empty list revokes; a missing or unreadable one does not.
  // Where the persist fails, the new key is still admitted in memory.
  const Row rows[] = {
      {"a removed key leaves memory", {1, 2}, {}, list({2}), {3}, "", std::vector<int>{2, 3}, {2, 3}},
      {"every key removed", {1, 2}, {}, "[]", {3}, "", std::vector<int>{3}, {3}},
      {"keys paired during the run stay", {1}, {}, list({1}), {2, 3}, "", std::vector<int>{1, 2, 3}, {1, 2, 3}},
      {"a removed key authorized again", {1}, {}, "[]", {1}, "", std::vector<int>{1}, {1}},
      {"run-only keys stay", {1}, {1, 2}, "[]", {3}, "", std::vector<int>{3}, {1, 2, 3}},
      {"a key added by hand comes in", {}, {}, list({5}), {2}, "", std::vector<int>{2, 5}, {2, 5}},
      {"a missing file revokes nothing", {1}, {}, std::nullopt, {2}, "", std::vector<int>{2}, {1, 2}},
      {"an invalid file revokes nothing", {1}, {}, "[\"nope\"]", {2}, "invalid authorized peer nope: invalid base32",
       std::nullopt, {1, 2}},
      {"a file that is not UTF-8 revokes nothing", {1}, {}, "\xff", {2}, "stream did not contain valid UTF-8",
       std::nullopt, {1, 2}},
      {"an unreadable file revokes nothing", {1}, {}, kDir, {2}, "Is a directory (os error 21)", std::nullopt, {1, 2}},
  };
  for (const Row& row : rows) {
    // The previous row may have left a file or a directory here, and remove_all clears either.
    fs::remove_all(p);
    if (row.file == kDir) {
      fs::create_directory(p);
    } else if (row.file) {
      ASSERT_TRUE(store::atomic_write_bytes(p, std::string_view(*row.file)).has_value()) << row.name;
    }
    auto s = make("https://relay.example/", keys(row.initial), keys(row.run_only));
    std::expected<void, std::string> r;
    // Only the result of the last persist is kept, so an error in a row with several keys would
    // show only if it came from the last one.
    for (int k : row.authorize) r = s->authorize_and_persist(key(static_cast<std::uint8_t>(k)));
    if (row.error.empty()) {
      EXPECT_TRUE(r.has_value()) << row.name << ": " << r.error();
    } else {
      ASSERT_FALSE(r.has_value()) << row.name;
      EXPECT_EQ(r.error(), row.error) << row.name;
    }
    if (row.file_after) {
      identity::PeerSet want;
      for (int f : *row.file_after) want.insert(key(static_cast<std::uint8_t>(f)));
      EXPECT_EQ(identity::load_allowlist(p).value(), want) << row.name;
    } else if (row.file != kDir) {
      // After a failed persist the bytes must be exactly those written above, not merely an equal
      // set of keys. The directory row has no bytes to compare.
      EXPECT_EQ(scratch::slurp(p), *row.file) << row.name;
    }
    EXPECT_EQ(admitted(*s), row.admitted) << row.name;
  }
}

// Between persists a changed file is noticed by its stat: removals take effect at once and
// reach the revoked hook; keys added by hand and files that cannot be read change nothing.
TEST_F(PairTest, RemovalsFromTheFileAreNoticedWithoutAPersist) {
  const fs::path p = dir_.path() / "peers.json";
  ASSERT_TRUE(pair::write_allowlist(p, keys({1, 2, 3, 4})).has_value());
  // Key 4 is both in the file and given for the run, so its later removal from the file must not
  // end its admission.
  auto s = make("https://relay.example/", keys({1, 2, 3, 4}), keys({4}));
  std::vector<identity::EndpointId> revoked;
  s->set_revoked_hook([&](const identity::EndpointId& id) { revoked.push_back(id); });
  // Edits the file through pair::edit_allowlist and not through the state, as another process
  // would, so the state can learn of it only from the file.
  auto remove = [&](std::initializer_list<int> fills) {
    auto r = pair::edit_allowlist(p, [&](identity::PeerSet& in) {
      for (int f : fills) in.erase(key(static_cast<std::uint8_t>(f)));
      return true;
    });
    ASSERT_TRUE(r.has_value()) << r.error();
  };

  EXPECT_TRUE(pair::notice_removals(s->allowlist()).empty()) << "the file as loaded";
  remove({1, 4});
  // admits_now looks at the file before it answers, so the removal counts on the very next
  // question, with no persist or explicit poll in between.
  EXPECT_FALSE(s->admits_now(key(1)));
  EXPECT_EQ(revoked, std::vector<identity::EndpointId>{key(1)}) << "4 was given for this run";
  EXPECT_TRUE(s->admits_now(key(2)));
  EXPECT_TRUE(pair::notice_removals(s->allowlist()).empty()) << "noticed once";

  ASSERT_TRUE(pair::write_allowlist(p, keys({2, 3, 5})).has_value());
  // The file went from 2 and 3 to 2, 3 and 5. Nothing it held before is gone, so nothing is
  // reported.
  EXPECT_TRUE(pair::notice_removals(s->allowlist()).empty());
  EXPECT_FALSE(s->admits_now(key(5))) << "a key added by hand waits for a persist";

  const std::string bad[] = {"[\"nope\"]", "\xff", ""};
  for (const auto& text : bad) {
    ASSERT_TRUE(store::atomic_write_bytes(p, std::string_view(text)).has_value());
    EXPECT_TRUE(pair::notice_removals(s->allowlist()).empty()) << text;
  }
  fs::remove(p);
  EXPECT_TRUE(pair::notice_removals(s->allowlist()).empty()) << "missing";
  fs::create_directory(p);
  EXPECT_TRUE(pair::notice_removals(s->allowlist()).empty()) << "a directory in the way";
  fs::remove(p);
  // None of the unreadable states cost a key: 2 and 3 are kept from the last good read, and 4
  // belongs to the run.
  EXPECT_EQ(admitted(*s), (std::vector<int>{2, 3, 4}));

  // Readable again: the ids it last held and no longer holds go.
  ASSERT_TRUE(pair::write_allowlist(p, keys({3})).has_value());
  // The last readable file held 2, 3 and 5, and this one holds 3. Key 5 is gone as well but was
  // never admitted, so only 2 is reported.
  EXPECT_EQ(pair::notice_removals(s->allowlist()), std::vector<identity::EndpointId>{key(2)});
  EXPECT_EQ(admitted(*s), (std::vector<int>{3, 4}));
  // The hook fires once per revoked key, whether admits_now or notice_removals found the removal.
  EXPECT_EQ(revoked, (std::vector<identity::EndpointId>{key(1), key(2)}));
}

// Writers in separate daemons (separate allowlists, one file) and a reader that checks,
// at every read, that every key acknowledged before the read is in the file.
TEST_F(PairTest, ConcurrentPersistsLoseNoAcknowledgedKey) {
  constexpr int kWriters = 8;
  constexpr int kEach = 15;
  const fs::path p = dir_.path() / "peers.json";
  std::vector<identity::EndpointId> keys;
  // 8 writers times 15 keys give 120 distinct seeds. Writing the index into two bytes keeps them
  // distinct past 255 should the counts grow.
  for (int i = 0; i < kWriters * kEach; ++i) {
    identity::SecretKey::Seed seed{};
    seed[0] = static_cast<std::uint8_t>(i);
    seed[1] = static_cast<std::uint8_t>(i >> 8);
    keys.push_back(identity::SecretKey(seed).public_key());
  }
  std::mutex acked_mu;
  std::vector<identity::EndpointId> acked;  // guarded by acked_mu
  std::atomic<int> writing{kWriters};
  std::vector<std::thread> writers;
  for (int w = 0; w < kWriters; ++w) {
    writers.emplace_back([&, w] {
      // Each writer has its own state, so no lock inside a state can order the writers. Only the
      // handling of the shared file can keep one from overwriting another's key.
      auto state = make();
      for (int i = 0; i < kEach; ++i) {
        // Writer w owns a slice of its own: writer 2 persists keys 30 to 44. No key is added
        // twice, so a lost one cannot be covered up by another writer.
        const auto& k = keys[static_cast<std::size_t>(w * kEach + i)];
        auto r = state->authorize_and_persist(k);
        EXPECT_TRUE(r.has_value()) << r.error();
        // A key is recorded only after its persist has returned, so from here on a read of the
        // file must show it.
        std::lock_guard lock(acked_mu);
        acked.push_back(k);
      }
      --writing;
    });
  }
  int reads = 0;
  int missing = 0;
  while (writing.load() > 0) {
    std::vector<identity::EndpointId> before;
    {
      std::lock_guard lock(acked_mu);
      // The copy has to be taken before the file is read. The other way round, a key persisted
      // between the two steps would be counted as missing although nothing was lost.
      before = acked;
    }
    auto in_file = identity::load_allowlist(p);
    if (!in_file) {
      // Leaves the loop instead of asserting: an early return would destroy threads that are still
      // joinable, which ends the process.
      ADD_FAILURE() << in_file.error();
      break;
    }
    for (const auto& k : before) missing += in_file->contains(k) ? 0 : 1;
    ++reads;
  }
  for (auto& t : writers) t.join();
  EXPECT_EQ(missing, 0) << "over " << reads << " reads";
  EXPECT_EQ(identity::load_allowlist(p).value(), identity::PeerSet(keys.begin(), keys.end()));
}

TEST_F(PairTest, StrangersLastAsLongAsTheirWindow) {
  auto s = make();
  s->set_worker_id(key(1));
  std::vector<std::string> closed;
  auto stranger = [&](std::uint8_t k) {
    // The callback stands for closing the stranger's connection and notes its fill, so closed
    // shows who was shut and in which order.
    return s->admit_stranger(key(k), [&closed, k] { closed.push_back(std::to_string(k)); });
  };
  EXPECT_FALSE(stranger(2)) << "no window: not admitted";

  struct Row {
    const char* how;
    std::function<void()> close;
    std::vector<std::string> closed;
  };
  auto queue = outbound::make(64);
  // The sender is copied for each arm, so one queue serves every window in this test.
  auto arm = [&] { ASSERT_TRUE(s->arm(queue.first, 1, 10).has_value()); };
  const Row rows[] = {
      {"timeout", [&] { now_ += 10s; s->expire_if_due(); }, {"2", "3"}},
      {"three failures", [&] { for (int i = 0; i < 3; ++i) s->count_attempt(); }, {"2", "3"}},
      {"replaced", [&] { arm(); }, {"2", "3"}},
      {"paired 3", [&] {
         auto c = s->challenge();
         ASSERT_TRUE(c);
         // judge_proof does not close the other strangers itself but returns their callbacks, so
         // the caller can send the answer first. Key 3 has just paired and is not among them.
         auto judged = s->judge_proof(c->window, true, std::nullopt, key(3));
         EXPECT_EQ(judged.verdict, PairState::Verdict::Paired);
         EXPECT_TRUE(closed.empty()) << "the prover's answer goes out first";
         for (const auto& close : judged.close_strangers) close();
       }, {"2"}},
  };
  for (const Row& row : rows) {
    arm();
    ASSERT_TRUE(stranger(2));
    ASSERT_TRUE(stranger(3));
    auto gone = stranger(4);
    ASSERT_TRUE(gone);
    // A forgotten stranger has left the window, so its callback must not run at the end: no row
    // expects a 4.
    s->forget_stranger(*gone);  // closed on its own
    closed.clear();
    row.close();
    EXPECT_EQ(closed, row.closed) << row.how;
    EXPECT_EQ(s->stranger_count(), 0u) << row.how;
    s->expire_if_due();
    // The replaced row leaves a new window armed. Moving past its deadline ends it, so the next
    // row starts without one.
    now_ += 10s;
    s->expire_if_due();
  }
}

TEST_F(PairTest, AFullWindowClosesItsOldestStrangerForANewOne) {
  auto s = make();
  s->set_worker_id(key(1));
  auto queue = outbound::make(64);
  ASSERT_TRUE(s->arm(queue.first, 1, 10).has_value());
  std::vector<int> closed;
  std::vector<std::uint64_t> tickets;
  for (int k = 0; k < static_cast<int>(PairState::MAX_STRANGERS) + 2; ++k) {
    // Fills start at 10 so that the strangers differ from each other and from the worker's key 1.
    auto t = s->admit_stranger(key(static_cast<std::uint8_t>(10 + k)), [&closed, k] { closed.push_back(k); });
    ASSERT_TRUE(t) << k;
    tickets.push_back(*t);
  }
  // The limit is exceeded twice, and each time the oldest goes: first 0, then 1. The newcomer is
  // admitted in both cases.
  EXPECT_EQ(closed, (std::vector<int>{0, 1}));
  EXPECT_EQ(s->stranger_count(), PairState::MAX_STRANGERS);
  // The closed ones forget themselves as their connections end; that changes nothing.
  s->forget_stranger(tickets[0]);
  s->forget_stranger(tickets[1]);
  EXPECT_EQ(s->stranger_count(), PairState::MAX_STRANGERS);
  closed.clear();
  now_ += 10s;
  s->expire_if_due();
  EXPECT_EQ(closed.size(), PairState::MAX_STRANGERS) << "the window's end closes the rest";
}

TEST_F(PairTest, InvalidFileFailsEveryPersistAndStaysUntouched) {
  const fs::path p = dir_.path() / "peers.json";
  ASSERT_TRUE(store::atomic_write_bytes(p, std::string_view("[\"nope\"]")).has_value());
  auto s = make();
  auto r = s->authorize_and_persist(key(4));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), "invalid authorized peer nope: invalid base32");
  EXPECT_EQ(scratch::slurp(p), "[\"nope\"]");
  // The persist failed, yet the key is admitted for as long as this state lives. Key 5, never
  // authorized, shows that the failure did not open the list to others.
  EXPECT_TRUE(s->is_allowed(key(4)));
  EXPECT_FALSE(s->is_allowed(key(5)));

  // With neither variable set there is no place for peers.json, so the persist fails while working
  // out the path. env_ puts both back after the test.
  env_.unset("QUARN_CONFIG_DIR");
  env_.unset("HOME");
  r = pair::persist_allowlist(s->allowlist(), key(5));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), "HOME is not set");
}
