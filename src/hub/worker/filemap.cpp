#include "hub/worker/filemap.h"

#include "core/logging.h"

namespace filemap {

void serve_filemap_stream(BiStream stream, ConnFacts facts, std::shared_ptr<const FileMapPolicy> policy) {
  (void)facts;
  (void)policy;
  // File maps are not served by this daemon yet: the stream closes as one of unknown kind.
  logging::warn("quarn_hub::worker", "unknown stream kind 0x03; closing stream");
  BiStream closing = std::move(stream);
}

}  // namespace filemap
