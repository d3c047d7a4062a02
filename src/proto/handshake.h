#pragma once
// The opening exchange of a control connection: the connecting side sends Hello and
// reads one answer; the serving side checks the first frame and answers.

#include <expected>
#include <string>
#include <variant>

#include "proto/frame.h"
#include "proto/messages.h"

namespace handshake {

// Error codes and texts the serving side answers a bad first frame with.
inline constexpr const char* kExpectedHello = "expected Hello";
inline constexpr const char* kBadHello = "bad Hello";
inline constexpr const char* kProtoMismatch = "proto mismatch";

// The Hello every sender of this system writes: id 1, op "hello", proto 4.
Hello hello(std::uint32_t app_pid, std::uint32_t compression_level = wire::DEFAULT_COMPRESSION_LEVEL);

// Serving side: the accepted Hello, or the ErrorReply to send before ending the connection.
std::expected<Hello, ErrorReply> check_first_frame(const Frame& f);

// Connecting side: the HelloOk of an accepted handshake, or why it failed.
std::expected<HelloOk, std::string> check_answer(const Frame& f);

}  // namespace handshake
