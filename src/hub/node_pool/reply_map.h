#pragma once
// The requests one node link has sent and not yet seen answered. Every request goes out
// under an id unique on its link (the requester's own id when no other request in flight
// uses it), so a reply reaches only the one that asked, with the id it asked with, even
// when several clients number their requests alike. When the link ends, everyone still
// waiting is answered with an error.

#include <cstdint>
#include <expected>
#include <functional>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/outbound.h"
#include "proto/frame.h"
#include "proto/uuid.h"

namespace reply_map {

// Requests one link may have unanswered.
inline constexpr std::size_t kCapacity = 65536;
// The answer to a request whose link ended before the node answered it.
inline constexpr std::string_view kErrorCode = "remote_dispatch";
inline constexpr std::string_view kWentOffline = "remote node went offline before answering";

// Where the reply to one request goes. A waiter without a queue was abandoned: its
// reply is taken and dropped, so the id is not reused while the node may still answer.
struct Waiter {
  std::uint64_t sink = 0;
  std::optional<outbound::Sender> to;
  std::string id_text;  // the requester's id, as its request carried it
  // The session an Attach or Spawn bound to the link's node: an Error answer unbinds it.
  std::optional<uuid::Uuid> route;
  // The session a TakeWrite seats the link in: its answer settles the local holder.
  std::optional<uuid::Uuid> seat;
  // The sessions the request names: its answer keeps its place among their frames, as
  // the node sent them.
  std::vector<uuid::Uuid> about;
  // The answer the requester gets in place of the node's: a refusal made here that waits
  // for the answers to the requester's earlier requests on the link.
  std::optional<Frame> instead;
};

enum class Refusal { Closed, Full, NoId };

// True for the tags the node pushes to every client of the link (terminal output and
// events) rather than answering one request.
bool is_event(Tag tag);

// The id a reply or request carries: the top-level "id" of a JSON body, the leading
// 32-bit id of PushFile and PullFileReply.
std::optional<std::string> id_text(Tag tag, std::span<const std::uint8_t> body);
// The body with its id replaced by `id` (decimal text); none when it carries no id.
std::optional<std::vector<std::uint8_t>> with_id(Tag tag, std::span<const std::uint8_t> body, std::string_view id);

class Table {
 public:
  Table() = default;
  Table(const Table&) = delete;
  Table& operator=(const Table&) = delete;

  // Gives the request its link id and rewrites `body` with it. `to` empty: the reply
  // is not wanted. Refused once closed, when full, for a body without an id, and for
  // a queue whose connection is closing (Closed).
  std::expected<std::uint32_t, Refusal> add(std::uint64_t sink, std::optional<outbound::Sender> to, Tag tag,
                                            std::vector<std::uint8_t>& body,
                                            std::optional<uuid::Uuid> route = std::nullopt,
                                            std::optional<uuid::Uuid> seat = std::nullopt,
                                            std::vector<uuid::Uuid> about = {},
                                            std::optional<Frame> instead = std::nullopt);
  // The waiter of a reply's link id, taken out; none for an id nobody waits on.
  std::optional<Waiter> take(std::uint32_t id);
  // Takes a request that could not be sent back out: true when it was still waiting
  // (false: the close already answered it).
  bool cancel(std::uint32_t id);
  // Keeps the id but drops the queue: a late reply goes nowhere.
  void abandon(std::uint32_t id);
  // Abandons every request of a client sink.
  void drop_sink(std::uint64_t sink);
  // Refuses every later request and hands back those still waiting, abandoned ones
  // included (they have no queue to answer, but may have bound a route).
  std::vector<Waiter> close();
  std::size_t size();

 private:
  std::mutex mu_;
  std::unordered_map<std::uint32_t, Waiter> waiting_;  // guarded by mu_
  std::uint32_t next_ = 0x80000000u;                   // guarded by mu_; fresh ids when a requester's is taken
  bool closed_ = false;                                // guarded by mu_
};

// An Attach or Spawn the node refused: its session, which the node does not serve, and
// the sink that asked.
struct Refused {
  uuid::Uuid session;
  std::uint64_t sink = 0;
};

// Offers a reply to its requester with the requester's id; a reply nobody waits for is
// dropped. A request the node refused (answered with Error) that bound a session to the
// node names a session the node does not serve: `refused` gets it before the requester
// is answered, so nothing the requester sends once it has the answer follows that route.
// The answer to a TakeWrite goes to `seated` with its session first, whoever waits for it,
// so what that settles reaches the link's clients before the answer does. A waiter with
// an answer of its own gets that one instead. An `Attached`
// goes to `attached` with its requester's sink first, so the replay the node sends after
// it can reach that requester alone.
// REQUIRES: !is_event(frame.tag).
void deliver_reply(Table& table, const Frame& frame, const std::function<void(const Refused&)>& refused,
                   const std::function<void(const uuid::Uuid&)>& seated = {},
                   const std::function<void(std::uint64_t sink)>& attached = {});

// Answers every waiter that has a queue with Error {its id, kErrorCode, kWentOffline}, or
// with the answer it was to get instead.
// A waiter whose request bound a session to the node failed as one the node refused:
// `refused` gets it first, abandoned or not, so the route does not outlive the request.
void answer_gone(std::vector<Waiter> waiters, const std::function<void(const Refused&)>& refused = {});

}  // namespace reply_map
