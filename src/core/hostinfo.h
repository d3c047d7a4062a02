#pragma once
// What machine a client reached: the SystemInfo of every HelloOk.

#include "proto/messages.h"

namespace hostinfo {

// The facts gathered on the first call (CPU, memory, system), with the uptime of now.
// Never fails; concurrent first callers wait for the one survey.
SystemInfo system_info();

}  // namespace hostinfo
