#include "p2p/log.h"

#include <spdlog/spdlog.h>

namespace p2p_log {

spdlog::logger& get() {
  // Leaked on purpose: nothing may run its destructor while other threads log at _exit.
  static spdlog::logger* logger = [] {
    auto l = new spdlog::logger("quarn_p2p", spdlog::default_logger()->sinks().begin(),
                                spdlog::default_logger()->sinks().end());
    l->set_level(spdlog::level::warn);
    return l;
  }();
  return *logger;
}

}  // namespace p2p_log
