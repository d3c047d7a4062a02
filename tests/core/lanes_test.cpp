/*
 * Checks the order in which a two-lane queue hands out its items. Bulk items (chunks) share one
 * lane and everything else the other; other items normally pass bulk ones, but items with the same
 * key keep their order across both lanes. Tests push small named items, then take them out until
 * none may go, and compare the names. Closing bulk, the fair share and items tied to several keys
 * each bend that order in their own way.
 */
#include "core/lanes.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace lanes_test {
namespace {

// Key 0 means no key: such items are not held behind one another across the lanes.
struct In {
  std::string name;
  std::size_t bytes = 10;
  bool bulk = false;
  std::uint64_t key = 0;
};

struct OrderCase {
  const char* what;
  std::vector<In> queued;           // in the order they were queued
  std::vector<std::string> taken;   // the order they are taken in, bulk open throughout
};

// Stops when nothing may go, which with bulk closed is not the same as empty: chunks, and items
// held behind them, stay queued.
std::vector<std::string> drain(lanes::Lanes<std::string>& l, bool bulk_open = true) {
  std::vector<std::string> out;
  while (l.next(bulk_open)) out.push_back(l.pop(bulk_open).value);
  return out;
}

class LanesTest : public ::testing::Test {
 protected:
  void queue(const std::vector<In>& items) {
    for (const auto& i : items) lanes_.push(i.name, i.bytes, i.bulk, i.key);
  }
  lanes::Lanes<std::string> lanes_;
};

TEST_F(LanesTest, OtherItemsPassBulkOnesAndEachKeyKeepsItsOrder) {
  const OrderCase cases[] = {
      {"a reply passes queued chunks, which keep their order",
       {{"c1", 10, true}, {"c2", 10, true}, {"list"}},
       {"list", "c1", "c2"}},
      {"a job's reply stays behind the job chunks before it; an unkeyed one passes",
       {{"c1", 10, true, 1}, {"stat", 10, false, 1}, {"key"}},
       {"key", "c1", "stat"}},
      {"a client's request stays behind its own chunks, another client's passes",
       {{"push1", 10, true, 7}, {"list7", 10, false, 7}, {"list8", 10, false, 8}},
       {"list8", "push1", "list7"}},
      {"a chunk waits for the earlier items of its key in the other lane",
       {{"stat", 10, false, 1}, {"other"}, {"c1", 10, true, 1}, {"later"}},
       {"stat", "other", "later", "c1"}},
  };
  for (const auto& c : cases) {
    lanes::Lanes<std::string> l;
    for (const auto& i : c.queued) l.push(i.name, i.bytes, i.bulk, i.key);
    EXPECT_EQ(drain(l), c.taken) << c.what;
    EXPECT_TRUE(l.empty()) << c.what;
    EXPECT_EQ(l.bulk_items(), 0u) << c.what;
    EXPECT_EQ(l.bulk_bytes(), 0u) << c.what;
  }
}

// Key 1 had a chunk, but it is taken before its next item arrives. The key must be forgotten by
// then, or stat would wait behind c2, a chunk of another key.
TEST_F(LanesTest, AKeyWhoseChunksAreGoneIsNoLongerHeldBehindBulk) {
  queue({{"c1", 10, true, 1}});
  EXPECT_EQ(lanes_.pop(true).value, "c1");
  queue({{"c2", 10, true, 2}, {"stat", 10, false, 1}});
  EXPECT_EQ(drain(lanes_), (std::vector<std::string>{"stat", "c2"}));
}

TEST_F(LanesTest, ClosedBulkHoldsOnlyBulkItems) {
  queue({{"c1", 10, true, 1}, {"stat", 10, false, 1}, {"list"}});
  // The item stat shares key 1 with c1, so it is held too, yet the bulk counts below cover only
  // the chunk.
  EXPECT_EQ(drain(lanes_, false), (std::vector<std::string>{"list"}));
  EXPECT_EQ(lanes_.next(false), nullptr) << "a chunk waits while bulk is closed";
  EXPECT_EQ(lanes_.bulk_items(), 1u);
  EXPECT_EQ(lanes_.bulk_bytes(), 10u);
  EXPECT_EQ(lanes_.pop(true).value, "c1");
  EXPECT_EQ(drain(lanes_, false), (std::vector<std::string>{"stat"})) << "no chunk: the reply behind it goes";
}

TEST_F(LanesTest, BulkGoesOnceOthersOfItsFairShareHavePassed) {
  // Four such items use up one fair share. So o0 to o3 pass, c1 goes, the count starts afresh for
  // o4 to o7, then c2 goes and the rest follow.
  const std::size_t item = lanes::kFairShare / 4;
  queue({{"c1", 100, true}, {"c2", 100, true}});
  for (int i = 0; i < 12; ++i) queue({{"o" + std::to_string(i), item}});
  EXPECT_EQ(drain(lanes_), (std::vector<std::string>{"o0", "o1", "o2", "o3", "c1", "o4", "o5", "o6", "o7", "c2",
                                                      "o8", "o9", "o10", "o11"}));
}

TEST_F(LanesTest, AnItemAboutSeveralKeysGoesAfterEachOnesEarlierItems) {
  struct AfterCase {
    const char* what;
    std::vector<In> queued;                   // before it, in order
    std::vector<std::uint64_t> about;         // its keys
    std::vector<In> later;                    // after it
    std::vector<std::string> taken;
  };
  // One item of this size spends the whole share, so in the last case big1 passes c7 and big2 may
  // not. The ack is then free of key 7 but still has q8 of key 8 before it.
  const std::size_t big = lanes::kFairShare;
  const AfterCase cases[] = {
      {"behind the bulk items of its keys; others pass it",
       {{"c7", 10, true, 7}, {"o7", 10, false, 7}, {"list"}},
       {7, 8},
       {{"list2"}},
       {"list", "list2", "c7", "o7", "ack"}},
      {"none of its keys in the bulk lane: in order in the other lane",
       {{"q8", 10, false, 8}, {"c9", 10, true, 9}},
       {8},
       {{"list"}},
       {"q8", "ack", "list", "c9"}},
      {"behind the bulk lane, it waits for another key's earlier items past the fair share",
       {{"c7", 100, true, 7}, {"big1", big}, {"big2", big}, {"q8", 10, false, 8}},
       {7, 8},
       {},
       {"big1", "c7", "big2", "q8", "ack"}},
  };
  for (const auto& c : cases) {
    lanes::Lanes<std::string> l;
    for (const auto& i : c.queued) l.push(i.name, i.bytes, i.bulk, i.key);
    // The queue asks this predicate which keys the item is about, instead of being given a single
    // key.
    l.push_after("ack", 10, [&](std::uint64_t k) { return std::find(c.about.begin(), c.about.end(), k) != c.about.end(); });
    for (const auto& i : c.later) l.push(i.name, i.bytes, i.bulk, i.key);
    EXPECT_EQ(drain(l), c.taken) << c.what;
    EXPECT_TRUE(l.empty()) << c.what;
  }
}

TEST_F(LanesTest, ABegunItemGoesBeforeEverything) {
  queue({{"c1", 100, true}});
  for (int i = 0; i < 8; ++i) queue({{"o" + std::to_string(i), lanes::kFairShare}});
  EXPECT_EQ(lanes_.pop(true).value, "o0");
  // Past the fair share: the chunk would go next, but a begun item's rest may not wait.
  lanes_.push_front("rest", 5);
  EXPECT_EQ(lanes_.pop(true).value, "rest");
  // The chunk still precedes o1: taking the begun item did not restart the fair share that o0 had
  // used up.
  EXPECT_EQ(lanes_.pop(true).value, "c1");
}

}  // namespace
}  // namespace lanes_test
