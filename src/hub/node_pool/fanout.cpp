// Requests that concern every linked node: the session lists, asked in parallel under
// one deadline, and KillAll.

#include <fmt/format.h>

#include "core/thread.h"
#include "hub/node_pool/node_pool.h"
#include "hub/node_pool/remote_pool.h"
#include "proto/session_messages.h"

namespace {

// Queue size of a List waiter.
constexpr std::size_t kListWaiterCapacity = 256;

}  // namespace

std::optional<ListReply> NodePool::request_list(const std::string& node_id, std::uint32_t request_id,
                                                std::chrono::milliseconds timeout) {
  auto link = live_remote(node_id);
  if (!link) return std::nullopt;
  const std::uint64_t sink = TEMP_SINK_BASE + collector_counter_.fetch_add(1);
  auto [tx, rx] = outbound::make(kListWaiterCapacity);
  OpOnly req{request_id, "list", std::nullopt};
  auto sent = send_request(*link, sink, std::move(tx), LinkWrite{record::encode(req), Tag::List, "list-request"});
  if (!sent) return std::nullopt;
  LinkRequest waiting(link->replies, *sent);
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    auto f = rx.recv_until(deadline);
    if (!f) return std::nullopt;
    if ((*f)->tag != Tag::ListReply) continue;
    auto reply = record::decode<ListReply>((*f)->payload);
    if (reply && reply->id == request_id) return std::move(*reply);
  }
  return std::nullopt;
}

std::vector<NodePool::ListJob> NodePool::spawn_list_fanout(const std::vector<std::string>& node_ids,
                                                           std::uint32_t request_id, std::chrono::milliseconds timeout) {
  std::vector<ListJob> jobs;
  jobs.reserve(node_ids.size());
  for (std::size_t i = 0; i < node_ids.size(); ++i) {
    ListJob job;
    const std::uint32_t id = request_id + static_cast<std::uint32_t>(i) + 1;
    auto t = thread::spawn(fmt::format("quarn-list-fan-{}", i),
                           [pool = shared_from_this(), node = node_ids[i], id, timeout, out = job.result] {
                             *out = pool->request_list(node, id, timeout);
                           });
    if (t) job.thread = std::move(*t);
    jobs.push_back(std::move(job));
  }
  return jobs;
}

std::vector<std::string> NodePool::forward_kill_all(const Frame& request, std::uint64_t sink,
                                                   std::optional<outbound::Sender> reply) {
  std::vector<std::string> reached;
  for (const auto& id : live_remote_node_ids()) {
    auto link = live_remote(id);
    if (!link) continue;
    // Each node's answer reaches the caller alone, with the caller's id.
    if (send_request(*link, sink, reply, LinkWrite{request.payload, Tag::KillAll, "kill-all"})) {
      reached.push_back(id);
    }
  }
  if (!reached.empty()) {
    std::lock_guard lock(routes_mu_);
    std::erase_if(routes_, [&](const auto& e) { return std::find(reached.begin(), reached.end(), e.second) != reached.end(); });
  }
  return reached;
}
