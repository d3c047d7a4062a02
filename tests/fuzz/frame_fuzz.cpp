// The frame reader over a stream that hands out bytes in uneven pieces, then each body as
// its tag reads it: the records of every kind, the binary terminal and file bodies, and
// the copy forwarded to another node.

#include <algorithm>

#include "fuzz_records.h"
#include "proto/frame.h"
#include "proto/fs_messages.h"
#include "proto/fsops.h"
#include "proto/session_messages.h"
#include "proto/stream.h"
#include "proto/tag.h"

namespace {

// Reads at most `step` bytes a call, so that the reader sees short reads.
class Trickle final : public stream::ByteReader {
 public:
  Trickle(std::span<const std::uint8_t> bytes, std::size_t step) : bytes_(bytes), step_(step) {}
  io_error::Result<std::size_t> read_some(std::span<std::uint8_t> buf) override {
    std::size_t n = std::min({buf.size(), bytes_.size() - pos_, step_});
    std::copy_n(bytes_.begin() + static_cast<std::ptrdiff_t>(pos_), n, buf.begin());
    pos_ += n;
    return n;
  }

 private:
  std::span<const std::uint8_t> bytes_;
  std::size_t pos_ = 0;
  const std::size_t step_;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  Trickle in({data + 1, size - 1}, 1 + data[0] % 64);
  for (int i = 0; i < 64; ++i) {
    auto f = frame::read_frame(in);
    if (!f) break;
    std::span<const std::uint8_t> body(f->payload);
    fuzz_records::decode_nth(tag::to_byte(f->tag), body);
    (void)session_messages::read_terminal_body(body);
    if (auto push = fsops::decode_push(body)) {
      const auto forwarded = fsops::forward_push(*push);
      auto again = fsops::decode_push(forwarded);
      if (!again || again->path != push->path || again->node || again->data.size() != push->data.size()) std::abort();
    }
    (void)fsops::decode_pull_reply(body);
    (void)fs_messages::forward_body(f->tag, body);
  }
  return 0;
}
