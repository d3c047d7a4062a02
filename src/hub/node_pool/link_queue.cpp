#include "hub/node_pool/link_queue.h"

#include <algorithm>
#include <condition_variable>
#include <cstdint>
#include <mutex>

#include "core/lanes.h"

namespace link_queue {

class State : public std::enable_shared_from_this<State> {
 public:
  State(std::size_t capacity, std::size_t bulk_items, std::size_t bulk_bytes, std::size_t byte_bound)
      : capacity_(capacity), bulk_items_(bulk_items), bulk_bytes_(bulk_bytes), byte_bound_(byte_bound) {}

  channel::SendResult try_push(LinkWrite& item, std::size_t limit, std::size_t waiting) {
    const std::size_t size = item.body.size();
    const bool input = item.tag == Tag::Input && item.sink != 0;
    {
      std::lock_guard lock(mu_);
      if (closed_) return channel::SendResult::Closed;
      // A paste held back for the paced stream would have sat in its send buffer: it
      // counts against the item bound only past what that holds, so it is refused no
      // sooner than before.
      const std::size_t held = backlog_.exempt_items();
      const bool heavy = input && backlog_.heavy(item.sink);
      const std::size_t items = std::min(limit, capacity_);
      if (lanes_.size() - held + (heavy ? lanes::Backlog::reserve(items) : 0) >= items) {
        return channel::SendResult::Full;
      }
      const std::size_t bytes = byte_bound_ - (heavy ? lanes::Backlog::reserve(byte_bound_) : 0);
      if (waiting > 0 && (waiting > bytes || size > bytes - waiting)) return channel::SendResult::Full;
      const bool held_back = heavy && paced_;
      const bool bulk = held_back || is_bulk(item);
      if (!held_back && bulk &&
          (lanes_.bulk_items() >= bulk_items_ || (lanes_.bulk_items() > 0 && lanes_.bulk_bytes() + size > bulk_bytes_))) {
        return channel::SendResult::Full;
      }
      if (input) backlog_.queued(item.sink, size, held_back);
      const std::uint64_t key = item.sink;
      lanes_.push(std::move(item), size, bulk, key);
    }
    cv_.notify_one();
    return channel::SendResult::Sent;
  }

  std::optional<LinkWrite> recv(stream::ByteWriter* paced, const std::function<void(bool)>& held) {
    std::unique_lock lock(mu_);
    paced_ = paced != nullptr;
    // Input handed to the stream counts until the stream says it holds little.
    if (paced && backlog_.handed() && !gate_.asked()) {
      gate_.ask(*paced, lock, wake());
      if (!gate_.asked()) backlog_.sent();
    }
    bool holding = false;
    struct Release {
      const std::function<void(bool)>& held;
      bool& holding;
      ~Release() {
        if (holding) held(false);
      }
    } release{held, holding};
    for (;;) {
      if (lanes_.empty()) {
        if (senders_ == 0 || closed_) return std::nullopt;
      } else if (lanes_.next(gate_.open(paced))) {
        break;
      } else if (gate_.ask(*paced, lock, wake())) {
        if (!gate_.asked()) backlog_.sent();
        continue;
      }
      if (gate_.asked() && !lanes_.empty() && held && !holding) {
        holding = true;
        held(true);
      }
      cv_.wait(lock);
    }
    auto item = lanes_.pop(gate_.open(paced));
    if (item.bulk) gate_.used();
    if (item.value.tag == Tag::Input && item.key != 0) backlog_.taken(item.key, item.bytes, item.bulk, paced != nullptr);
    return std::move(item.value);
  }

  void open_bulk() {
    {
      std::lock_guard lock(mu_);
      gate_.opened();
      backlog_.sent();
    }
    cv_.notify_all();
  }
  void add_sender() {
    std::lock_guard lock(mu_);
    ++senders_;
  }
  void drop_sender() {
    {
      std::lock_guard lock(mu_);
      --senders_;
    }
    cv_.notify_all();
  }
  void close() {
    {
      std::lock_guard lock(mu_);
      closed_ = true;
    }
    cv_.notify_all();
  }

 private:
  std::function<void()> wake() {
    return [weak = weak_from_this()] {
      if (auto s = weak.lock()) s->open_bulk();
    };
  }

  const std::size_t capacity_;
  const std::size_t bulk_items_;
  const std::size_t bulk_bytes_;
  const std::size_t byte_bound_;
  std::mutex mu_;
  std::condition_variable cv_;      // the writer waits on it for items
  lanes::Lanes<LinkWrite> lanes_;   // guarded by mu_
  std::size_t senders_ = 0;         // guarded by mu_
  bool closed_ = false;             // guarded by mu_: the writer is gone
  lanes::BulkGate gate_;            // guarded by mu_
  lanes::Backlog backlog_;        // guarded by mu_: clients' input waiting
  bool paced_ = false;            // guarded by mu_: the writer paces its stream
};

Sender::Sender(std::shared_ptr<State> s) : s_(std::move(s)) { s_->add_sender(); }
Sender::Sender(const Sender& o) : s_(o.s_) { s_->add_sender(); }
Sender& Sender::operator=(Sender o) noexcept {
  std::swap(s_, o.s_);
  return *this;
}
Sender::~Sender() {
  if (s_) s_->drop_sender();
}
channel::SendResult Sender::try_push(LinkWrite& item, std::size_t limit, std::size_t waiting) const {
  return s_->try_push(item, limit, waiting);
}
channel::SendResult Sender::try_push(LinkWrite& item) const { return s_->try_push(item, SIZE_MAX, 0); }

Receiver::Receiver(std::shared_ptr<State> s) : s_(std::move(s)) {}
Receiver::~Receiver() {
  if (s_) s_->close();
}
std::optional<LinkWrite> Receiver::recv(stream::ByteWriter* paced, const std::function<void(bool)>& held) {
  return s_->recv(paced, held);
}
void Receiver::close() { s_->close(); }

std::pair<Sender, Receiver> make(std::size_t capacity, std::size_t bulk_items, std::size_t bulk_bytes,
                                 std::size_t byte_bound) {
  auto s = std::make_shared<State>(capacity, bulk_items, bulk_bytes, byte_bound);
  return {Sender(s), Receiver(s)};
}

}  // namespace link_queue
