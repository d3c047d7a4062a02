#pragma once
// The local clients behind one node link, per session of that node. The node sees the
// link as one client: attached once, holding the writer seat once. This node keeps the
// rest, so each local client leaves, types and holds the seat as on a local session.
// A session without a record here (none of its clients came through this link, or the
// last one has gone) is left to the node as it was.

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "proto/uuid.h"

namespace link_seats {

struct Seat {
  std::set<std::uint64_t> attached;     // local sinks that receive the session's frames
  std::optional<std::uint64_t> holder;  // the local sink the link's seat stands for
  // TakeWrites, and Attaches or Spawns that seated a local client, sent to the node and not
  // yet answered. Until the last is answered, another writer the node names (or none) may
  // be one it seated before them, or a seat the link gave back before: only then is it final.
  std::uint32_t taking = 0;
  bool elsewhere = false;  // the node named another writer, or none, while they were out
  bool untold = false;     // the holder moved here and the node has not named the link since
};
using Map = std::map<uuid::Uuid, Seat>;

// Attach or Spawn from `sink`; a writing one gets the seat unless another local client holds
// it. True when it got the seat: the node's answer settles it as a TakeWrite's does (taken).
bool attach(Map& seats, const uuid::Uuid& session, std::uint64_t sink, bool writes);
// The node refused that Attach or Spawn.
void refused(Map& seats, const uuid::Uuid& session, std::uint64_t sink);
// TakeWrite from `sink`, on its way to the node: false when the session has no record
// (its answer settles nothing).
bool take(Map& seats, const uuid::Uuid& session, std::uint64_t sink);
// The node answered a TakeWrite of the session (or it never went): the holder the local
// clients attached are to hear of, when the node itself did not name the link since the
// seat moved here (its seat was the link's already, so it announced nothing).
std::optional<std::uint64_t> taken(Map& seats, const uuid::Uuid& session);
// ReleaseWrite from `sink`: false when another local client holds the seat (the node
// must not hear of it).
bool release(Map& seats, const uuid::Uuid& session, std::uint64_t sink);

// What a Detach from one client means for the node.
struct Leave {
  std::vector<std::string> detach;         // sessions the link leaves: no other local client stays
  std::vector<uuid::Uuid> release;         // sessions whose seat the link gives back
};
Leave detach(Map& seats, std::uint64_t sink, const std::vector<std::string>& uuids);
// A client connection closed: the sessions whose seat it held while others stay attached.
// `left` gets the sessions it was the last local client attached to.
std::vector<uuid::Uuid> drop(Map& seats, std::uint64_t sink, std::vector<uuid::Uuid>* left = nullptr);

// Input from `sink` may reach the node.
bool may_type(const Map& seats, const uuid::Uuid& session, std::uint64_t sink);
// The session's seat moved on the node: `to_link` when it is the link's.
void seat_moved(Map& seats, const uuid::Uuid& session, bool to_link);
// Whether the session's frames reach `sink` (collectors are not local clients). Those of a
// session without a record reach them only while this node routes it to the link's node
// (`routed`): a node naming a session this node or another node serves reaches nobody.
bool receives(const Map& seats, const uuid::Uuid& session, std::uint64_t sink, bool routed);

}  // namespace link_seats
