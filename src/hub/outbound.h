#pragma once
// The outbound queue of one client connection: shared frames drained by the
// connection's writer thread. Every producer offers without waiting.

#include <cstddef>

#include "core/channel.h"
#include "proto/frame.h"

namespace outbound {

// Frames one client may have waiting before further ones are dropped.
inline constexpr std::size_t CAPACITY = 1024;

using Sender = channel::Sender<FrameRef>;
using Receiver = channel::Receiver<FrameRef>;
using WeakSender = channel::WeakSender<FrameRef>;

inline std::pair<Sender, Receiver> make() { return channel::bounded<FrameRef>(CAPACITY); }

}  // namespace outbound
