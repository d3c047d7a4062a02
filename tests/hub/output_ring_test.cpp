/*
 * Feeds byte chunks to an OutputRing and reads them back by absolute stream offset. The checks
 * lean on one relation: evicted() plus size() equals total_written(), so the readable offsets run
 * from evicted() up to total_written(). Reads go through copy_since for the ring's present
 * content, or through view_since for a view that is copied out later.
 */
#include "hub/server/output_ring.h"

#include <gtest/gtest.h>

#include <random>
#include <string>

namespace {

// The span borrows the string's storage. A temporary passed here lives only to the end of the full
// expression, so the result can be handed to append but not kept.
std::span<const std::uint8_t> bytes(const std::string& s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// `from` counts from the start of the stream, not of the ring; the tests pass no offset below
// evicted().
std::string held(const OutputRing& r, std::uint64_t from) {
  std::vector<std::uint8_t> out;
  r.copy_since(from, out);
  return {out.begin(), out.end()};
}

TEST(OutputRingTest, CapacityOneKeepsTheNewestByte) {
  OutputRing r(1);
  for (char c : std::string("0123456789")) r.append(bytes(std::string(1, c)));
  EXPECT_EQ(r.total_written(), 10u);
  EXPECT_EQ(r.evicted(), 9u);
  EXPECT_EQ(held(r, 9), "9");
}

TEST(OutputRingTest, ZeroCapacityCountsAsOne) { EXPECT_EQ(OutputRing(0).capacity(), 1u); }

TEST(OutputRingTest, ExactlyCapacityEvictsNothingOneMoreEvictsOne) {
  OutputRing r(8);
  r.append(bytes("abcdefgh"));
  EXPECT_EQ(r.evicted(), 0u);
  EXPECT_EQ(held(r, 0), "abcdefgh");
  r.append(bytes("i"));
  EXPECT_EQ(r.evicted(), 1u);
  EXPECT_EQ(held(r, 1), "bcdefghi");
  // Offsets 1 to 8 are held, and offset 5 is 'f' because 'a' was offset 0.
  EXPECT_EQ(held(r, 5), "fghi");
}

TEST(OutputRingTest, ChunkLargerThanCapacityKeepsItsTail) {
  OutputRing r(4);
  r.append(bytes("ab"));
  // The stream is now "ab0123456789": 12 bytes less the 4 kept makes 8 evicted, and offset 8 is
  // '6'.
  r.append(bytes("0123456789"));
  EXPECT_EQ(r.total_written(), 12u);
  EXPECT_EQ(r.evicted(), 8u);
  EXPECT_EQ(held(r, 8), "6789");
}

// Against a plain string model, over growth and wrap-around with random chunk sizes.
TEST(OutputRingTest, MatchesTheNewestBytesOfTheStream) {
  std::mt19937 rng(7);
  for (std::uint64_t cap : {1u, 5u, 4096u, 5000u, 70000u}) {
    OutputRing r(cap);
    std::string all;
    for (int i = 0; i < 400; ++i) {
      // Sizes run from 0 to 4096, so a chunk may be empty, or larger than the small capacities.
      std::string chunk(rng() % 4097, '\0');
      for (auto& c : chunk) c = static_cast<char>('a' + rng() % 26);
      all += chunk;
      r.append(bytes(chunk));
      ASSERT_EQ(r.total_written(), all.size());
      ASSERT_EQ(r.size(), std::min<std::uint64_t>(cap, all.size())) << "cap " << cap;
      ASSERT_EQ(r.evicted(), all.size() - r.size());
      // The offset may equal total_written(), where both the ring and substr give an empty string.
      std::uint64_t from = r.evicted() + (r.size() ? rng() % (r.size() + 1) : 0);
      ASSERT_EQ(held(r, from), all.substr(from)) << "cap " << cap << " chunk " << i;
    }
  }
}

// A view is what an attach copies after the ring's lock is gone: later appends, which fill
// the view's last block and evict all of its blocks, leave it as it was taken.
TEST(OutputRingTest, AViewKeepsItsBytesWhileTheRingMovesOn) {
  for (std::uint64_t cap : {1u, 300u, 70000u, 300000u}) {
    OutputRing r(cap);
    std::mt19937 rng(11);
    std::string all;
    auto feed = [&](std::size_t n) {
      std::string chunk(n, '\0');
      for (auto& c : chunk) c = static_cast<char>('a' + rng() % 26);
      all += chunk;
      r.append(bytes(chunk));
    };
    feed(cap + 1000);
    for (std::uint64_t half : {0u, 1u, 2u}) {  // all that is held, its newer half, none of it
      // With capacity 300 the views start 0, 150 and 300 bytes past evicted(); the last is empty.
      // With capacity 1 the middle one rounds down to the whole ring.
      const std::uint64_t from = r.evicted() + r.size() * half / 2;
      const auto v = r.view_since(from);
      // Taken before the next feed, which also extends `all`.
      const std::string want = all.substr(from);
      feed(100);
      feed(2 * cap + 5000);
      std::vector<std::uint8_t> out;
      v.copy_to(out);
      EXPECT_EQ(v.size(), want.size()) << "cap " << cap;
      EXPECT_TRUE(std::string(out.begin(), out.end()) == want) << "cap " << cap << " from " << from;
    }
  }
}

}  // namespace
