// The same operations by several clients of one node, once on a session of that node and
// once on a session of a linked node: each client receives the same frames either way
// (sink ids, pids, offsets and output chunking aside).

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <set>

#include "e2e/linked_nodes.h"
#include "e2e/nodes_support.h"
#include "e2e/session_client.h"
#include "proto/uuid.h"
#include "support/relay_process.h"

namespace {

using namespace nodes;
using namespace std::chrono_literals;

class NodesLinkDiffTest : public LinkedNodesTest {
 protected:
  // One client's frames as comparable text: the session's output as the markers it
  // showed, sink ids as "me" or "other", pids, offsets and epochs left out.
  static std::vector<std::string> transcript(const SessionClient& cl, const std::vector<std::string>& sessions) {
    std::vector<std::string> out;
    auto name = [&](const std::string& text) {
      for (std::size_t i = 0; i < sessions.size(); ++i) {
        if (sessions[i] == text) return fmt::format("S{}", i + 1);
      }
      return text;
    };
    std::set<std::string> live;  // output chunks differ: only whose output came, at the end
    for (const auto& f : cl.got) {
      if (f.tag == tags::PtyOutput || f.tag == 131) {
        uuid::Uuid u{};
        if (f.body.size() >= 16) std::copy_n(f.body.begin(), 16, u.begin());
        const std::string who = name(uuid::to_string(u));
        if (f.tag == 131) out.push_back("replay of " + who);
        else live.insert("output of " + who);
        continue;
      }
      if (f.tag == tags::NodeStateChanged) continue;
      Json d = f.doc();
      if (d.is_object()) {
        for (const char* k : {"pid", "shellPid", "fromOffset", "toOffset", "epoch", "droppedBytes", "reset", "message"}) d.erase(k);
        if (d.contains("writer") && d["writer"].is_number()) {
          d["writer"] = d["writer"].get<std::uint64_t>() == cl.sink ? "me" : "other";
        }
        if (d.contains("sessions")) d["sessions"] = d["sessions"].size();
        if (d.contains("uuid") && d["uuid"].is_string()) d["uuid"] = name(d["uuid"].get<std::string>());
      }
      out.push_back(fmt::format("{} {}", f.tag, d.is_discarded() ? std::string("<binary>") : d.dump()));
    }
    out.insert(out.end(), live.begin(), live.end());
    return out;
  }

  // The script, against a session on `node` (this node when empty); each client's transcript.
  std::vector<std::vector<std::string>> run(const std::optional<std::string>& node) {
    const std::string s = uuid::to_string(uuid::new_v4());
    auto with_node = [&](Json j) {
      if (node) j["nodeId"] = *node;
      return j;
    };
    auto attach = [&](std::uint32_t id, Json since, bool read_only) {
      return with_node(Json{{"id", id}, {"op", "attach"}, {"uuid", s}, {"sinceOffset", since}, {"cols", 80}, {"rows", 24},
                            {"readOnly", read_only}});
    };
    SessionClient c1(a_.socket()), c2(a_.socket()), c3(a_.socket());
    std::vector<std::vector<std::string>> none;

    c1.c.send(tags::Spawn, spawn_body(10, s, node));
    if (!c1.reply(tags::Spawned, 10)) return ADD_FAILURE() << "no Spawned", none;
    c1.c.send(tags::Input, input_body(s, "echo m-$((1+1))\r"));
    if (!c1.shows("m-2")) return ADD_FAILURE() << "no output", none;

    // A writing attach while the seat is held, then a read-only one.
    c2.c.send_json(tags::Attach, attach(20, 0, false));
    if (!c2.reply(tags::Attached, 20) || !c2.shows("m-2")) return ADD_FAILURE() << "c2 attach", none;
    c3.c.send_json(tags::Attach, attach(30, 0, true));
    if (!c3.reply(tags::Attached, 30) || !c3.shows("m-2")) return ADD_FAILURE() << "c3 attach", none;

    // A viewer resizes; the second takes the seat; the former holder's typing is ignored.
    c3.c.send_json(tags::Resize, with_node(Json{{"id", 31}, {"op", "resize"}, {"uuid", s}, {"cols", 100}, {"rows", 30}}));
    if (!c3.reply(tags::Ack, 31)) return ADD_FAILURE() << "resize", none;
    c2.c.send_json(tags::TakeWrite, with_node(Json{{"id", 21}, {"op", "takeWrite"}, {"uuid", s}}));
    if (!c2.reply(tags::Ack, 21)) return ADD_FAILURE() << "take", none;
    c1.c.send(tags::Input, input_body(s, "echo x-$((9+9))\r"));
    c2.c.send(tags::Input, input_body(s, "echo t-$((2+2))\r"));
    for (SessionClient* c : {&c1, &c2, &c3}) {
      if (!c->shows("t-4")) return ADD_FAILURE() << "no t-4", none;
    }

    // The viewer attaches again from past the end; the first spawns the same uuid again.
    c3.c.send_json(tags::Attach, attach(32, 1000000, true));
    if (!c3.reply(tags::Attached, 32)) return ADD_FAILURE() << "c3 re-attach", none;
    c1.c.send(tags::Spawn, spawn_body(11, s, node));
    if (!c1.reply(tags::Spawned, 11)) return ADD_FAILURE() << "second Spawned", none;

    // The holder leaves; the one who stays releases what it does not hold.
    c2.c.send_json(tags::Detach, with_node(Json{{"id", 22}, {"op", "detach"}, {"uuids", {s}}}));
    if (!c2.reply(tags::Ack, 22)) return ADD_FAILURE() << "detach", none;
    c3.c.send_json(tags::ReleaseWrite, with_node(Json{{"id", 33}, {"op", "releaseWrite"}, {"uuid", s}}));
    if (!c3.reply(tags::Ack, 33)) return ADD_FAILURE() << "release", none;
    c1.c.send_json(tags::TakeWrite, with_node(Json{{"id", 13}, {"op", "takeWrite"}, {"uuid", s}}));
    if (!c1.reply(tags::Ack, 13)) return ADD_FAILURE() << "retake", none;
    c1.c.send(tags::Input, input_body(s, "echo e-$((3+3))\r"));
    if (!c1.shows("e-6") || !c3.shows("e-6")) return ADD_FAILURE() << "no e-6", none;

    // The first kills it while the viewer is attached.
    c1.c.send_json(tags::Kill, with_node(Json{{"id", 12}, {"op", "kill"}, {"uuid", s}}));
    if (!c1.reply(tags::Ack, 12)) return ADD_FAILURE() << "kill", none;
    for (SessionClient* c : {&c1, &c3}) {
      if (!c->until([](const RawFrame& f) { return f.tag == tags::Exited; })) return ADD_FAILURE() << "no Exited", none;
    }
    for (SessionClient* c : {&c1, &c2, &c3}) c->drain();
    return {transcript(c1, {s}), transcript(c2, {s}), transcript(c3, {s})};
  }


  // Sessions that clients join, leave together, lose mid-attach or by closing; what a
  // client that left, or never came, still receives.
  std::vector<std::vector<std::string>> run_leaving(const std::optional<std::string>& node) {
    const std::string s1 = uuid::to_string(uuid::new_v4()), s2 = uuid::to_string(uuid::new_v4());
    auto with_node = [&](Json j) {
      if (node) j["nodeId"] = *node;
      return j;
    };
    auto attach = [&](std::uint32_t id, const std::string& s, Json since, bool read_only = false) {
      return with_node(Json{{"id", id}, {"op", "attach"}, {"uuid", s}, {"sinceOffset", since}, {"cols", 80}, {"rows", 24},
                            {"readOnly", read_only}});
    };
    auto c1 = std::make_unique<SessionClient>(a_.socket()), c2 = std::make_unique<SessionClient>(a_.socket());
    std::vector<std::vector<std::string>> none;

    c1->c.send(tags::Spawn, spawn_body(10, s1, node));
    if (!c1->reply(tags::Spawned, 10)) return ADD_FAILURE() << "no Spawned", none;
    c1->c.send(tags::Spawn, spawn_body(11, s2, node, "automation"));
    if (!c1->reply(tags::Spawned, 11)) return ADD_FAILURE() << "no Spawned", none;
    c1->c.send(tags::Input, input_body(s1, "echo a-$((1+1))\r"));
    c1->c.send(tags::Input, input_body(s2, "echo b-$((2+2))\r"));
    if (!c1->shows("a-2") || !c1->shows("b-4")) return ADD_FAILURE() << "no output", none;

    // The second joins one by a Spawn of its uuid, the other from the middle of its output.
    c2->c.send(tags::Spawn, spawn_body(20, s1, node));
    if (!c2->reply(tags::Spawned, 20)) return ADD_FAILURE() << "join", none;
    c2->c.send_json(tags::Attach, attach(21, s2, 3));
    if (!c2->reply(tags::Attached, 21)) return ADD_FAILURE() << "c2 attach", none;

    // A third asks to watch and is gone before the answer (whether its Attach goes out is
    // a race: a writing one would announce the seat to the others, or not).
    {
      SessionClient c3(a_.socket());
      c3.c.send_json(tags::Attach, attach(30, s1, 0, true));
    }
    // The first leaves both at once and lists them.
    c1->c.send_json(tags::Detach, with_node(Json{{"id", 12}, {"op", "detach"}, {"uuids", {s1, s2}}}));
    if (!c1->reply(tags::Ack, 12)) return ADD_FAILURE() << "detach", none;
    c1->c.send_json(tags::List, with_node(Json{{"id", 13}, {"op", "list"}}));
    if (!c1->reply(tags::ListReply, 13)) return ADD_FAILURE() << "list", none;

    // The one who stays kills one, then types output to come after it is gone.
    c2->c.send_json(tags::Kill, with_node(Json{{"id", 22}, {"op", "kill"}, {"uuid", s2}}));
    if (!c2->until([](const RawFrame& f) { return f.tag == tags::Exited; })) return ADD_FAILURE() << "no Exited", none;
    c2->c.send_json(tags::TakeWrite, with_node(Json{{"id", 23}, {"op", "takeWrite"}, {"uuid", s1}}));
    if (!c2->reply(tags::Ack, 23)) return ADD_FAILURE() << "take", none;
    const auto mark = a_.home() / fmt::format("late-{}", node ? "remote" : "local");
    c2->c.send(tags::Input, input_body(s1, fmt::format("sleep 1; echo late-$((5+5)); touch {}\r", mark.string())));
    if (!c2->shows("sleep 1")) return ADD_FAILURE() << "no echo", none;
    c2.reset();

    // A client that never attached asks for the list, then ends the session.
    auto c4 = std::make_unique<SessionClient>(a_.socket());
    c4->c.send_json(tags::List, with_node(Json{{"id", 40}, {"op", "list"}}));
    if (!c4->reply(tags::ListReply, 40)) return ADD_FAILURE() << "list", none;
    // The late line is out once the program has gone on to its next command.
    if (!e2e::eventually([&] { return std::filesystem::exists(mark); }, 10s)) return ADD_FAILURE() << "no late line", none;
    c4->c.send_json(tags::Kill, with_node(Json{{"id", 41}, {"op", "kill"}, {"uuid", s1}}));
    if (!c4->reply(tags::Ack, 41)) return ADD_FAILURE() << "kill", none;
    std::vector<std::vector<std::string>> out;
    for (SessionClient* c : {c1.get(), c4.get()}) {
      c->drain();
      out.push_back(transcript(*c, {s1, s2}));
      if (c->output().find("late-10") != std::string::npos) out.back().push_back("the late line");
    }
    return out;
  }
};

TEST_F(NodesLinkDiffTest, EachClientReceivesWhatItWouldFromALocalSession) {
  auto local = run(std::nullopt);
  ASSERT_FALSE(HasFailure());
  auto remote = run(b_.id());
  ASSERT_FALSE(HasFailure());
  expect_each_client_same(local, remote);
}

TEST_F(NodesLinkDiffTest, ClientsThatLeaveOrNeverCameReceiveWhatTheyWouldFromALocalSession) {
  auto local = run_leaving(std::nullopt);
  ASSERT_FALSE(HasFailure());
  auto remote = run_leaving(b_.id());
  ASSERT_FALSE(HasFailure());
  expect_each_client_same(local, remote);
}

}  // namespace
