// Several clients of one node racing for the writer seat of a session, once on a session
// of that node and once on a session of a linked node: frame order may differ, but what a
// client relies on holds either way.

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <array>
#include <random>

#include "e2e/linked_nodes.h"
#include "e2e/nodes_support.h"
#include "e2e/session_client.h"
#include "proto/uuid.h"
#include "support/relay_process.h"

namespace {

using namespace nodes;
using namespace std::chrono_literals;

enum class Op { Take, Release, Type, Attach, Detach };

class NodesSeatRaceTest : public LinkedNodesTest {
 protected:
  // Rounds of three clients sending seat requests and input at once on one session, with a
  // fourth watching; what broke, by kind: how often, and the first time it did.
  std::map<std::string, std::pair<int, std::string>> race(const std::optional<std::string>& node, int rounds,
                                                          std::uint32_t seed) {
    std::map<std::string, std::pair<int, std::string>> broke;
    const auto fault = [&](const std::string& kind, std::string detail) {
      auto& [count, first] = broke[kind];
      if (count++ == 0) first = std::move(detail);
    };
    std::mt19937 rng(seed);
    const std::string s = uuid::to_string(uuid::new_v4());
    auto with_node = [&](Json j) {
      if (node) j["nodeId"] = *node;
      return j;
    };
    auto attach = [&](std::uint32_t id, bool read_only) {
      return with_node(Json{{"id", id}, {"op", "attach"}, {"uuid", s}, {"sinceOffset", -1}, {"cols", 80}, {"rows", 24},
                            {"readOnly", read_only}});
    };
    SessionClient watcher(a_.socket());
    std::array<std::unique_ptr<SessionClient>, 3> cl;
    for (auto& c : cl) c = std::make_unique<SessionClient>(a_.socket());
    std::uint32_t next_id = 100;
    cl[0]->c.send(tags::Spawn, spawn_body(next_id, s, node));
    if (!cl[0]->reply(tags::Spawned, next_id++)) return ADD_FAILURE() << "no Spawned", broke;
    watcher.c.send_json(tags::Attach, attach(next_id, true));
    if (!watcher.reply(tags::Attached, next_id++)) return ADD_FAILURE() << "watcher", broke;
    std::array<bool, 3> attached{true, false, false};
    for (int i = 1; i < 3; ++i) {
      cl[i]->c.send_json(tags::Attach, attach(next_id, i == 2));
      if (!cl[i]->reply(tags::Attached, next_id++)) return ADD_FAILURE() << "attach", broke;
      attached[i] = true;
    }
    std::array<bool, 3> may_hold{true, false, false};
    for (int round = 0; round < rounds; ++round) {
      std::array<std::vector<std::pair<std::uint8_t, std::uint32_t>>, 3> waiting;  // requests in flight
      std::vector<std::string> forbidden;  // lines typed by a client that cannot hold the seat
      std::string script;                  // what was sent, for failure messages
      for (int step = 0; step < 5; ++step) {
        for (int i = 0; i < 3; ++i) {
          SessionClient& c = *cl[i];
          Op op = static_cast<Op>(rng() % 5);
          if (i == 2 && op == Op::Take) op = Op::Type;  // the third never writes
          const std::uint32_t id = next_id++;
          script += fmt::format(" c{}:{}#{}", i, "TRYAD"[static_cast<int>(op)], id);
          switch (op) {
            case Op::Take:
              c.c.send_json(tags::TakeWrite, with_node(Json{{"id", id}, {"op", "takeWrite"}, {"uuid", s}}));
              waiting[i].emplace_back(tags::Ack, id);
              may_hold[i] = true;
              break;
            case Op::Release:
              c.c.send_json(tags::ReleaseWrite, with_node(Json{{"id", id}, {"op", "releaseWrite"}, {"uuid", s}}));
              waiting[i].emplace_back(tags::Ack, id);
              may_hold[i] = false;
              break;
            case Op::Type: {
              const std::string mark = fmt::format("r{}c{}n{}x", round, i, id);
              c.c.send(tags::Input, input_body(s, fmt::format("echo {}\r", mark)));
              if (!may_hold[i]) forbidden.push_back(mark);
              break;
            }
            case Op::Attach:
              c.c.send_json(tags::Attach, attach(id, i == 2));
              waiting[i].emplace_back(tags::Attached, id);
              attached[i] = true;
              if (i != 2) may_hold[i] = true;  // takes an empty seat
              break;
            case Op::Detach:
              c.c.send_json(tags::Detach, with_node(Json{{"id", id}, {"op", "detach"}, {"uuids", {s}}}));
              waiting[i].emplace_back(tags::Ack, id);
              attached[i] = false;
              may_hold[i] = false;
              break;
          }
        }
      }
      for (int i = 0; i < 3; ++i) {
        for (auto [tag, id] : waiting[i]) {
          if (!cl[i]->reply(tag, id)) return ADD_FAILURE() << "no reply " << int(tag) << " " << id, broke;
        }
      }
      for (auto& c : cl) c->drain(200ms);
      // The last word each attached client heard.
      auto last_writer = [&](const SessionClient& c) -> std::optional<std::string> {
        for (auto it = c.got.rbegin(); it != c.got.rend(); ++it) {
          // A read-only attach is told nothing: what came before it may be stale.
          if (&c == cl[2].get() && it->tag == tags::Attached) return std::nullopt;
          if (it->tag != tags::WriterChanged) continue;
          const Json w = it->doc()["writer"];
          if (w.is_null()) return "none";
          const auto v = w.get<std::uint64_t>();
          if (v == c.sink) return "me";
          for (int j = 0; j < 3; ++j) {
            if (cl[j]->sink == v) return fmt::format("c{}", j);
          }
          return v == kElsewhere ? "other" : fmt::format("unknown {}", v);
        }
        return std::nullopt;
      };
      // Each client types a line; one more, after a take, marks the end of what came before.
      for (int i = 0; i < 3; ++i) cl[i]->c.send(tags::Input, input_body(s, fmt::format("echo r{}h{}z\r", round, i)));
      std::vector<std::string> words;
      std::optional<int> holder_by_word, named;
      bool none_by_word = false;
      for (int i = 0; i < 3; ++i) {
        if (!attached[i]) continue;
        auto w = last_writer(*cl[i]);
        words.push_back(fmt::format("c{}:{}", i, w.value_or("-")));
        if (w == "me") holder_by_word = i;
        if (w == "none") none_by_word = true;
        if (w && w->size() == 2 && (*w)[0] == 'c') named = (*w)[1] - '0';  // a local session names it
      }
      // Told another holds it: that one is a client of this test that left the session.
      const bool other_by_word = std::any_of(words.begin(), words.end(), [](const std::string& w) {
        return w.ends_with(":other") || (w.size() > 3 && w[3] == 'c');
      });
      // Input on separate connections of a local session is not ordered: the holder's line
      // is waited for before the watcher takes the seat; a holder that left and is not
      // named may be any of those that left.
      std::vector<std::string> awaited;
      if (holder_by_word || named) {
        awaited.push_back(fmt::format("r{}h{}z", round, holder_by_word.value_or(named.value_or(0))));
      } else if (other_by_word && !none_by_word) {
        for (int i = 0; i < 3; ++i) {
          if (!attached[i]) awaited.push_back(fmt::format("r{}h{}z", round, i));
        }
      }
      const auto shown = [&] {
        const std::string out = watcher.output();
        return std::any_of(awaited.begin(), awaited.end(), [&](const std::string& a) { return out.find(a) != std::string::npos; });
      };
      if (!awaited.empty() && !shown()) watcher.until([&](const RawFrame&) { return shown(); }, 5s);
      const std::uint32_t end_id = next_id++;
      watcher.c.send_json(tags::TakeWrite, with_node(Json{{"id", end_id}, {"op", "takeWrite"}, {"uuid", s}}));
      if (!watcher.reply(tags::Ack, end_id)) return ADD_FAILURE() << "watcher take", broke;
      watcher.c.send(tags::Input, input_body(s, fmt::format("echo end-{}-$((6*7))\r", round)));
      if (!watcher.shows(fmt::format("end-{}-42", round))) return ADD_FAILURE() << "no end line", broke;
      const std::string seen = watcher.output();
      std::vector<int> typed;
      for (int i = 0; i < 3; ++i) {
        if (seen.find(fmt::format("r{}h{}z", round, i)) != std::string::npos) typed.push_back(i);
      }
      const std::string told = fmt::format("round {}: told {}, typed {};{}", round, fmt::join(words, " "),
                                           fmt::join(typed, ","), script);
      for (const auto& m : forbidden) {
        if (seen.find(m) != std::string::npos) fault("input after giving the seat up reached", m + " in " + told);
      }
      if (typed.size() > 1) fault("two typed", told);
      if (holder_by_word && (typed.size() != 1 || typed[0] != *holder_by_word)) fault("the holder told does not type", told);
      if (none_by_word && !typed.empty()) fault("told none, yet one types", told);
      if (!holder_by_word && !none_by_word && other_by_word && (typed.size() != 1 || attached[typed[0]])) {
        fault("told another holds it, yet no client that left types", told);
      }
      for (int i = 0; i < 3; ++i) {
        if (!attached[i]) continue;
        auto w = last_writer(*cl[i]);
        // Everyone attached agrees on who holds it.
        if (w && holder_by_word && w != "me" && w != "other" && w != fmt::format("c{}", *holder_by_word)) {
          fault("told different holders", told);
        }
        if (w && none_by_word && w != "none") fault("told different holders", told);
      }
      // The watcher's seat goes back: the next round starts with an empty seat.
      const std::uint32_t rel_id = next_id++;
      watcher.c.send_json(tags::ReleaseWrite, with_node(Json{{"id", rel_id}, {"op", "releaseWrite"}, {"uuid", s}}));
      if (!watcher.reply(tags::Ack, rel_id)) return ADD_FAILURE() << "watcher release", broke;
      for (int i = 0; i < 3; ++i) may_hold[i] = false;
      for (auto& c : cl) c->drain(100ms);
    }
    // Every client attached at the end hears of the exit, with the same code; no other does.
    watcher.c.send_json(tags::Kill, with_node(Json{{"id", 9}, {"op", "kill"}, {"uuid", s}}));
    if (!watcher.reply(tags::Ack, 9)) return ADD_FAILURE() << "kill", broke;
    const auto exited = [](const RawFrame& f) { return f.tag == tags::Exited; };
    if (!watcher.until(exited)) return ADD_FAILURE() << "no Exited", broke;
    const Json code = watcher.got.back().doc()["code"];
    for (int i = 0; i < 3; ++i) {
      if (std::none_of(cl[i]->got.begin(), cl[i]->got.end(), exited)) {
        if (attached[i]) cl[i]->until(exited, 5s);
        else cl[i]->drain();
      }
      auto it = std::find_if(cl[i]->got.begin(), cl[i]->got.end(), exited);
      const bool told = it != cl[i]->got.end();
      if (told != attached[i]) fault(attached[i] ? "attached not told of the exit" : "detached told of the exit", "");
      if (told && it->doc()["code"] != code) fault("exit codes differ", it->body);
    }
    exit_code_ = code;
    return broke;
  }

  // A client sends a request and types a line at once, without waiting for the answer,
  // in rounds; whether each line reached the program, and whether the answer came.
  struct Typed {
    int reached = 0;
    int answered = 0;
  };
  enum class First { Take, Release, Detach };
  Typed type_right_after(const std::optional<std::string>& node, First first, int rounds) {
    Typed out;
    auto with_node = [&](Json j) {
      if (node) j["nodeId"] = *node;
      return j;
    };
    SessionClient watcher(a_.socket()), typist(a_.socket());
    std::uint32_t id = 10;
    for (int round = 0; round < rounds; ++round) {
      const std::string s = uuid::to_string(uuid::new_v4());
      const auto watch = [&] {
        watcher.c.send_json(tags::Attach, with_node(Json{{"id", id}, {"op", "attach"}, {"uuid", s}, {"sinceOffset", 0},
                                                         {"cols", 80}, {"rows", 24}, {"readOnly", true}}));
        return watcher.reply(tags::Attached, id++);
      };
      // The typist holds the seat of a session the watcher watches; before a Take the
      // watcher holds it.
      typist.c.send(tags::Spawn, spawn_body(id, s, node));
      if (!typist.reply(tags::Spawned, id++) || !watch()) return ADD_FAILURE() << "no session", out;
      // A shell still starting may drop what is typed ahead of it: wait until it reads.
      typist.c.send(tags::Input, input_body(s, fmt::format("echo ready-{}-$((6*7))\r", round)));
      if (!watcher.shows(fmt::format("ready-{}-42\r\n\x1b[?2004h", round))) return ADD_FAILURE() << "the shell never read", out;
      if (first == First::Take) {
        watcher.c.send_json(tags::TakeWrite, with_node(Json{{"id", id}, {"op", "takeWrite"}, {"uuid", s}}));
        if (!watcher.reply(tags::Ack, id++)) return ADD_FAILURE() << "watcher take", out;
      }
      const std::uint32_t asked = id++;
      switch (first) {
        case First::Take:
          typist.c.send_json(tags::TakeWrite, with_node(Json{{"id", asked}, {"op", "takeWrite"}, {"uuid", s}}));
          break;
        case First::Release:
          typist.c.send_json(tags::ReleaseWrite, with_node(Json{{"id", asked}, {"op", "releaseWrite"}, {"uuid", s}}));
          break;
        case First::Detach:
          typist.c.send_json(tags::Detach, with_node(Json{{"id", asked}, {"op", "detach"}, {"uuids", {s}}}));
          break;
      }
      typist.c.send(tags::Input, input_body(s, fmt::format("echo typed-{}-$((6*7))\r", round)));
      if (typist.reply(tags::Ack, asked)) ++out.answered;
      // Input is never answered: the answer to a request sent behind it on the same
      // connection says it was handled, before the watcher takes the seat back.
      typist.c.send_json(tags::Resize, with_node(Json{{"id", id}, {"op", "resize"}, {"uuid", s}, {"cols", 80}, {"rows", 24}}));
      if (!typist.reply(tags::Ack, id++)) return ADD_FAILURE() << "resize", out;
      // The end of what came before: a line typed by whoever holds the seat afterwards.
      watcher.c.send_json(tags::TakeWrite, with_node(Json{{"id", id}, {"op", "takeWrite"}, {"uuid", s}}));
      if (!watcher.reply(tags::Ack, id++)) return ADD_FAILURE() << "watcher take", out;
      watcher.c.send(tags::Input, input_body(s, fmt::format("echo end-{}-$((6*7))\r", round)));
      if (!watcher.shows(fmt::format("end-{}-42", round))) return ADD_FAILURE() << "no end line", out;
      if (watcher.output().find(fmt::format("typed-{}-42", round)) != std::string::npos) ++out.reached;
      watcher.c.send_json(tags::Kill, with_node(Json{{"id", id}, {"op", "kill"}, {"uuid", s}}));
      if (!watcher.reply(tags::Ack, id++)) return ADD_FAILURE() << "kill", out;
    }
    return out;
  }

  // Rounds of: the holder leaves the session and comes back while the other client
  // attaches, all at once. Rounds after which the two were not told the one holder there
  // is (or both told none), with what each was told and who could type.
  std::vector<std::string> leave_and_return(const std::optional<std::string>& node, int rounds) {
    std::vector<std::string> wrong;
    const std::string s = uuid::to_string(uuid::new_v4());
    auto with_node = [&](Json j) {
      if (node) j["nodeId"] = *node;
      return j;
    };
    auto attach = [&](std::uint32_t id) {
      return with_node(Json{{"id", id}, {"op", "attach"}, {"uuid", s}, {"sinceOffset", -1}, {"cols", 80}, {"rows", 24}});
    };
    SessionClient holder(a_.socket()), other(a_.socket());
    std::uint32_t id = 10;
    holder.c.send(tags::Spawn, spawn_body(id, s, node));
    if (!holder.reply(tags::Spawned, id++)) return ADD_FAILURE() << "no Spawned", wrong;
    other.c.send_json(tags::Attach, attach(id));
    if (!other.reply(tags::Attached, id++)) return ADD_FAILURE() << "no Attached", wrong;
    for (int round = 0; round < rounds; ++round) {
      const std::uint32_t detach = id++, back = id++, joins = id++;
      holder.c.send_json(tags::Detach, with_node(Json{{"id", detach}, {"op", "detach"}, {"uuids", {s}}}));
      other.c.send_json(tags::Attach, attach(joins));
      holder.c.send_json(tags::Attach, attach(back));
      if (!holder.reply(tags::Ack, detach) || !holder.reply(tags::Attached, back) || !other.reply(tags::Attached, joins)) {
        return ADD_FAILURE() << "no answer", wrong;
      }
      holder.drain(150ms);
      other.drain(150ms);
      std::array<std::string, 2> told;
      std::array<SessionClient*, 2> both{&holder, &other};
      for (int i = 0; i < 2; ++i) {
        auto wc = std::find_if(both[i]->got.rbegin(), both[i]->got.rend(),
                               [](const RawFrame& f) { return f.tag == tags::WriterChanged; });
        if (wc == both[i]->got.rend()) continue;
        const Json w = wc->doc()["writer"];
        told[i] = w.is_null() ? "none" : w.get<std::uint64_t>() == both[i]->sink ? "me" : "other";
      }
      // Each types; whoever holds the seat afterwards ends the round.
      for (int i = 0; i < 2; ++i) both[i]->c.send(tags::Input, input_body(s, fmt::format("echo r{}t{}z\r", round, i)));
      const auto mine = std::find(told.begin(), told.end(), "me");
      if (mine != told.end()) both[mine - told.begin()]->shows(fmt::format("r{}t{}z", round, mine - told.begin()));
      other.c.send_json(tags::TakeWrite, with_node(Json{{"id", id}, {"op", "takeWrite"}, {"uuid", s}}));
      if (!other.reply(tags::Ack, id++)) return ADD_FAILURE() << "no take", wrong;
      other.c.send(tags::Input, input_body(s, fmt::format("echo end-{}-$((6*7))\r", round)));
      if (!other.shows(fmt::format("end-{}-42", round))) return ADD_FAILURE() << "no end line", wrong;
      std::string typed;
      for (int i = 0; i < 2; ++i) {
        if (other.output().find(fmt::format("r{}t{}z", round, i)) != std::string::npos) typed += fmt::format("{} ", i);
      }
      const bool one = (told == std::array<std::string, 2>{"me", "other"} && typed == "0 ") ||
                       (told == std::array<std::string, 2>{"other", "me"} && typed == "1 ");
      const bool none = told == std::array<std::string, 2>{"none", "none"} && typed.empty();
      if (!one && !none) wrong.push_back(fmt::format("round {}: told {} and {}, typed: {}", round, told[0], told[1], typed));
      // The seat goes back to the holder for the next round.
      holder.c.send_json(tags::TakeWrite, with_node(Json{{"id", id}, {"op", "takeWrite"}, {"uuid", s}}));
      if (!holder.reply(tags::Ack, id++)) return ADD_FAILURE() << "no take back", wrong;
    }
    return wrong;
  }

  Json exit_code_;  // of the last race's session
};

// Three clients send takes, releases, attaches, detaches and input at once, round after
// round, while a fourth watches: once each round settles, every attached client was told
// the one holder there is (or none), only that holder's typing reaches the program (when
// told another holds it, a client that left the session types), input sent after giving
// the seat up never does, and at the end exactly the attached clients
// hear of the exit, with the code a local session gives. (A taker acked while another's
// take followed it at once may never be named on a linked session: the node announces the
// link's seat once, for the holder it has by then.)
TEST_F(NodesSeatRaceTest, ClientsRacingForTheSeatSeeWhatTheyWouldOnALocalSession) {
  constexpr int kRounds = 12;
  const auto shown = [](const std::map<std::string, std::pair<int, std::string>>& broke) {
    std::string text;
    for (const auto& [kind, seen] : broke) text += fmt::format("{} ({} times; first: {})\n", kind, seen.first, seen.second);
    return text;
  };
  auto local = race(std::nullopt, kRounds, 7);
  ASSERT_FALSE(HasFailure());
  EXPECT_EQ(shown(local), "") << "local";
  const Json local_code = exit_code_;
  auto remote = race(b_.id(), kRounds, 7);
  ASSERT_FALSE(HasFailure());
  EXPECT_EQ(shown(remote), "") << "linked";
  EXPECT_EQ(exit_code_, local_code);
}

}  // namespace

namespace {

// Input a client sends right behind its own request, on its own connection, comes after
// that request: typed when the request seats it, ignored when the request gives the seat
// up, on a linked node's session as on a local one.
TEST_F(NodesSeatRaceTest, InputRightBehindARequestComesAfterIt) {
  struct Case {
    First first;
    bool types;
    const char* name;
  };
  constexpr int kRounds = 8;
  for (const Case& c : {Case{First::Take, true, "take"}, Case{First::Release, false, "release"},
                        Case{First::Detach, false, "detach"}}) {
    for (bool remote : {false, true}) {
      SCOPED_TRACE(fmt::format("{} on a {} session", c.name, remote ? "linked" : "local"));
      const bool failed = HasFailure();
      auto got = type_right_after(remote ? std::optional<std::string>(b_.id()) : std::nullopt, c.first, kRounds);
      ASSERT_EQ(HasFailure(), failed);
      EXPECT_EQ(got.answered, kRounds);
      EXPECT_EQ(got.reached, c.types ? kRounds : 0);
    }
  }
}

}  // namespace

namespace {

// The seat's holder leaves and comes back while another client attaches: afterwards both
// are told the one holder there is, and only that one types, as on a local session.
TEST_F(NodesSeatRaceTest, AHolderLeavingAndComingBackWhileAnotherAttachesLeavesOneHolderBothAreToldOf) {
  constexpr int kRounds = 10;
  for (bool remote : {false, true}) {
    SCOPED_TRACE(remote ? "linked" : "local");
    const bool failed = HasFailure();
    auto wrong = leave_and_return(remote ? std::optional<std::string>(b_.id()) : std::nullopt, kRounds);
    ASSERT_EQ(HasFailure(), failed);
    EXPECT_EQ(fmt::format("{}", fmt::join(wrong, "\n")), "");
  }
}

}  // namespace
