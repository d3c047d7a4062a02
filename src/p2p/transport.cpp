#include "p2p/transport.h"

namespace transport {

TransportSettings transport_config() { return TransportSettings{}; }

}  // namespace transport
