#pragma once
// The writer queue of one node link: the items local clients and the pool send to the
// node, drained by the link's writer onto the stream. Bounded in items; a producer that
// must not wait is refused when it is full.
//
// File chunks a client pushes (PushFile) are bulk (core/lanes.h): other items pass them,
// so another client's request or keystroke waits for the chunk being written rather than
// for every chunk queued before it. A client's own items keep their order (the key is its
// sink). Bulk items take at most half the queue, in items and in bytes, and the writer
// hands the stream one only while the stream holds little unsent.
//
// A client's keystrokes and pastes (Input) turn bulk while it has more than
// lanes::Backlog::kBurst bytes of them waiting (queued, or handed to the paced stream that
// has not yet said it holds little unsent), so one client's paste does not hold up
// another's keys. Such input is refused by the same rule as before: up to
// lanes::Backlog::kHeld of it, what the stream would have buffered otherwise, counts
// against neither the bulk share nor the item bound. A client with that much input waiting
// is refused a reserve short of the item and byte bounds (lanes::Backlog::reserve), so one
// client's endless paste does not eat another client's keys.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "core/channel.h"
#include "proto/frame.h"
#include "proto/stream.h"

// One item of a node link's writer queue; `label` names the producer in slow-write
// warnings, `sink` the local client it is sent for (0: none).
struct LinkWrite {
  std::vector<std::uint8_t> body;
  Tag tag;
  std::string_view label;
  std::uint64_t sink = 0;
};

namespace link_queue {

// A client's file chunk.
inline bool is_bulk(const LinkWrite& item) { return item.tag == Tag::PushFile; }

class State;

// A producer handle; copies count as further senders.
class Sender {
 public:
  explicit Sender(std::shared_ptr<State> s);
  Sender(const Sender& o);
  Sender(Sender&& o) noexcept = default;
  Sender& operator=(Sender o) noexcept;
  ~Sender();

  // Queues the item unless the queue holds `limit` items (at most its capacity), or, for
  // a bulk item, the bulk share is taken, or the item's body would take `waiting` (the body
  // bytes the link has waiting; 0: none) past the byte bound. Moves from `item` only when
  // it was sent.
  channel::SendResult try_push(LinkWrite& item, std::size_t limit, std::size_t waiting = 0) const;
  channel::SendResult try_push(LinkWrite& item) const;

 private:
  std::shared_ptr<State> s_;
};

// The writer's handle; dropping it closes the queue so senders see Closed.
class Receiver {
 public:
  explicit Receiver(std::shared_ptr<State> s);
  Receiver(Receiver&&) noexcept = default;
  Receiver& operator=(Receiver&&) noexcept = default;
  Receiver(const Receiver&) = delete;
  Receiver& operator=(const Receiver&) = delete;
  ~Receiver();

  // Blocks for the next item; nothing once every sender is gone and the queue is empty.
  // With `paced` (the stream the writer writes to), a bulk item comes only while that
  // stream holds fewer than lanes::kBulkUnsent bytes unsent; `held` hears true when a
  // bulk item starts waiting for the stream (it waits as a write would) and false when
  // the wait ends.
  std::optional<LinkWrite> recv(stream::ByteWriter* paced = nullptr, const std::function<void(bool)>& held = {});
  void close();

 private:
  std::shared_ptr<State> s_;
};

// A queue of `capacity` items, of which at most `bulk_items` bulk ones of `bulk_bytes`
// body bytes (a single bulk item of any size fits), and of at most `byte_bound` body bytes
// waiting as its producers count them (try_push's `waiting`).
std::pair<Sender, Receiver> make(std::size_t capacity, std::size_t bulk_items, std::size_t bulk_bytes,
                                 std::size_t byte_bound = SIZE_MAX);

}  // namespace link_queue
