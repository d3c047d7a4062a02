#pragma once
// I/O error value shared by every byte stream of the system: a kind and a text.

#include <cerrno>
#include <expected>
#include <string>

namespace io_error {

enum class Kind {
  InvalidData,
  InvalidInput,
  UnexpectedEof,
  WriteZero,
  BrokenPipe,
  ConnectionReset,
  TimedOut,
  NotFound,
  PermissionDenied,
  AlreadyExists,
  Interrupted,
  Other,
};

struct IoError {
  Kind kind = Kind::Other;
  std::string message;
};

template <class T>
using Result = std::expected<T, IoError>;

// "{text} (os error {n})" for the given errno; the one place that turns errno into text.
std::string os_text(int err);

// An IoError whose kind follows errno and whose text is os_text(err).
IoError from_errno(int err);

inline std::unexpected<IoError> fail(Kind kind, std::string message) {
  return std::unexpected(IoError{kind, std::move(message)});
}

}  // namespace io_error

using io_error::IoError;
