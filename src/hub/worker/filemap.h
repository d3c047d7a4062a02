#pragma once
// File-map streams (kind 0x03) of allowlisted peers. The dispatcher starts this serving
// thread; it claims a file-map slot, reads the FileMapOpen frame, checks the path against
// the file-map policy and streams the file.

#include <memory>

#include "hub/filemap.h"
#include "hub/worker/context.h"
#include "p2p/quic_stream.h"

namespace filemap {

// Serving-thread body.
void serve_filemap_stream(BiStream stream, ConnFacts facts, std::shared_ptr<const FileMapPolicy> policy);

}  // namespace filemap
