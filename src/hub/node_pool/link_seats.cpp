#include "hub/node_pool/link_seats.h"

#include <utility>

namespace link_seats {

bool attach(Map& seats, const uuid::Uuid& session, std::uint64_t sink, bool writes) {
  Seat& s = seats[session];
  s.attached.insert(sink);
  if (!writes || s.holder) return false;
  s.holder = sink;
  // The node may still announce the seat the link gave back before this attach (none):
  // the writer it names for the attach itself settles it.
  ++s.taking;
  return true;
}

void refused(Map& seats, const uuid::Uuid& session, std::uint64_t sink) {
  auto it = seats.find(session);
  if (it == seats.end()) return;
  it->second.attached.erase(sink);
  if (it->second.holder == sink) it->second.holder.reset();
  if (it->second.attached.empty()) seats.erase(it);
}

bool take(Map& seats, const uuid::Uuid& session, std::uint64_t sink) {
  auto it = seats.find(session);
  if (it == seats.end()) return false;
  Seat& s = it->second;
  // Seated at once: input the taker sends next follows its TakeWrite on the link.
  if (std::exchange(s.holder, sink) != sink) s.untold = true;
  ++s.taking;
  return true;
}

std::optional<std::uint64_t> taken(Map& seats, const uuid::Uuid& session) {
  auto it = seats.find(session);
  if (it == seats.end() || it->second.taking == 0) return std::nullopt;
  Seat& s = it->second;
  if (--s.taking > 0) return std::nullopt;
  if (std::exchange(s.elsewhere, false)) {
    // The node seated someone else after the last take.
    s.holder.reset();
    s.untold = false;
    return std::nullopt;
  }
  if (!std::exchange(s.untold, false)) return std::nullopt;
  return s.holder;
}

bool release(Map& seats, const uuid::Uuid& session, std::uint64_t sink) {
  auto it = seats.find(session);
  if (it == seats.end()) return true;
  if (it->second.holder != sink) return false;
  it->second.holder.reset();
  return true;
}

Leave detach(Map& seats, std::uint64_t sink, const std::vector<std::string>& uuids) {
  Leave out;
  for (const auto& text : uuids) {
    auto u = uuid::parse(text);
    auto it = u ? seats.find(*u) : seats.end();
    if (it == seats.end()) {
      out.detach.push_back(text);
      continue;
    }
    Seat& s = it->second;
    s.attached.erase(sink);
    const bool held = s.holder == sink;
    if (held) s.holder.reset();
    if (s.attached.empty()) {
      seats.erase(it);
      out.detach.push_back(text);
    } else if (held) {
      out.release.push_back(*u);
    }
  }
  return out;
}

std::vector<uuid::Uuid> drop(Map& seats, std::uint64_t sink, std::vector<uuid::Uuid>* left) {
  std::vector<uuid::Uuid> release;
  for (auto it = seats.begin(); it != seats.end();) {
    Seat& s = it->second;
    const bool had = s.attached.erase(sink) > 0;
    const bool held = s.holder == sink;
    if (held) s.holder.reset();
    // The last one gone leaves the link attached and seated, as a single client always
    // did: input from a later connection still reaches the session.
    if (s.attached.empty()) {
      if (left && had) left->push_back(it->first);
      it = seats.erase(it);
      continue;
    }
    if (held) release.push_back(it->first);
    ++it;
  }
  return release;
}

bool may_type(const Map& seats, const uuid::Uuid& session, std::uint64_t sink) {
  auto it = seats.find(session);
  return it == seats.end() || it->second.holder == sink;
}

void seat_moved(Map& seats, const uuid::Uuid& session, bool to_link) {
  auto it = seats.find(session);
  if (it == seats.end()) return;
  Seat& s = it->second;
  if (to_link) {
    // The relay names the holder to every local client.
    s.elsewhere = false;
    s.untold = false;
  } else if (s.taking > 0) {
    s.elsewhere = true;
  } else {
    s.holder.reset();
  }
}

bool receives(const Map& seats, const uuid::Uuid& session, std::uint64_t sink, bool routed) {
  auto it = seats.find(session);
  if (it == seats.end()) return routed;
  return it->second.attached.contains(sink);
}

}  // namespace link_seats
