/*
 * Converts errno values into IoError, pairing a coarse kind for program decisions with the
 * system's text and number for people.
 */
#include "proto/io_error.h"

#include <cstring>

#include <fmt/format.h>

namespace io_error {

std::string os_text(int err) {
  char buf[256];
  // GNU strerror_r may return a static string instead of filling buf.
  const char* text = strerror_r(err, buf, sizeof buf);
  return fmt::format("{} (os error {})", text, err);
}

static Kind kind_of(int err) {
  switch (err) {
    case EPIPE: return Kind::BrokenPipe;
    case ECONNRESET: return Kind::ConnectionReset;
    // A blocking socket whose timeout expires reports EAGAIN, so it counts as a timeout along with
    // ETIMEDOUT. Errors not listed here keep their number in the text.
    case ETIMEDOUT:
    case EAGAIN: return Kind::TimedOut;
    case ENOENT: return Kind::NotFound;
    case EACCES:
    case EPERM: return Kind::PermissionDenied;
    case EEXIST: return Kind::AlreadyExists;
    case EINTR: return Kind::Interrupted;
    case EINVAL: return Kind::InvalidInput;
    default: return Kind::Other;
  }
}

IoError from_errno(int err) { return IoError{kind_of(err), os_text(err)}; }

}  // namespace io_error
