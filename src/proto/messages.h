#pragma once
// Records of the opening exchange and the generic answers: Hello, HelloOk, SystemInfo,
// ErrorReply, Ack, OpOnly. Each carries its table for the record codec.

#include <cstdint>
#include <optional>
#include <string>
#include <tuple>

#include "proto/frame.h"
#include "proto/record.h"
#include "proto/wire.h"

// First frame of every control connection (tag Hello).
struct Hello {
  std::uint32_t id = 0;
  std::string op;
  std::uint32_t proto = 0;
  std::uint32_t app_pid = 0;
  std::uint32_t compression_level = wire::DEFAULT_COMPRESSION_LEVEL;
};

// Facts about a host, nested in HelloOk and in node status records.
struct SystemInfo {
  std::string platform;
  std::string arch;
  std::optional<std::string> os_name;
  std::optional<std::string> os_version;
  std::optional<std::string> os_long;
  std::optional<std::string> kernel_version;
  std::optional<std::string> cpu_brand;
  std::optional<std::string> cpu_vendor;
  std::optional<std::uint64_t> cpu_frequency_mhz;
  std::optional<std::uint32_t> physical_cores;
  std::uint32_t logical_cores = 0;
  std::uint64_t total_memory_bytes = 0;
  std::uint64_t uptime_secs = 0;
};

// The accepting answer to Hello (tag HelloOk).
struct HelloOk {
  std::uint32_t id = 0;
  std::uint32_t proto = 0;
  std::uint32_t daemon_pid = 0;
  std::uint64_t session_count = 0;
  std::optional<std::string> epoch;
  std::optional<std::uint64_t> sink_id;
  std::optional<std::string> daemon_version;
  std::optional<SystemInfo> system;
  std::optional<bool> supports_mapping;
  std::optional<std::uint16_t> mcp_port;
  std::optional<std::string> daemon_build;  // key left out when none
};

// The answer to any request that fails (tag Error).
struct ErrorReply {
  std::uint32_t id = 0;
  std::string code;
  std::string msg;
};

// The answer to a request that succeeds without a result (tag Ack); ok is always true.
struct Ack {
  std::uint32_t id = 0;
  bool ok = true;
};

// Body of the requests without arguments.
struct OpOnly {
  std::uint32_t id = 0;
  std::string op;
  std::optional<std::string> node_id;
};

template <>
struct record::Def<Hello> {
  static constexpr std::string_view name = "Hello";
  static constexpr std::size_t array_required = 4;
  static constexpr auto fields = std::tuple{
      req("id", &Hello::id),
      req("op", &Hello::op),
      req("proto", &Hello::proto),
      req("appPid", &Hello::app_pid),
      dflt("compressionLevel", &Hello::compression_level),
  };
};

template <>
struct record::Def<SystemInfo> {
  static constexpr std::string_view name = "SystemInfo";
  static constexpr std::size_t array_required = 13;
  static constexpr auto fields = std::tuple{
      req("platform", &SystemInfo::platform),
      req("arch", &SystemInfo::arch),
      opt("osName", &SystemInfo::os_name),
      opt("osVersion", &SystemInfo::os_version),
      opt("osLong", &SystemInfo::os_long),
      opt("kernelVersion", &SystemInfo::kernel_version),
      opt("cpuBrand", &SystemInfo::cpu_brand),
      opt("cpuVendor", &SystemInfo::cpu_vendor),
      opt("cpuFrequencyMhz", &SystemInfo::cpu_frequency_mhz),
      opt("physicalCores", &SystemInfo::physical_cores),
      req("logicalCores", &SystemInfo::logical_cores),
      req("totalMemoryBytes", &SystemInfo::total_memory_bytes),
      req("uptimeSecs", &SystemInfo::uptime_secs),
  };
};

template <>
struct record::Def<HelloOk> {
  static constexpr std::string_view name = "HelloOk";
  static constexpr std::size_t array_required = 4;
  static constexpr auto fields = std::tuple{
      req("id", &HelloOk::id),
      req("proto", &HelloOk::proto),
      req("daemonPid", &HelloOk::daemon_pid),
      req("sessionCount", &HelloOk::session_count),
      opt("epoch", &HelloOk::epoch),
      opt("sinkId", &HelloOk::sink_id),
      opt("daemonVersion", &HelloOk::daemon_version),
      opt("system", &HelloOk::system),
      opt("supportsMapping", &HelloOk::supports_mapping),
      opt("mcpPort", &HelloOk::mcp_port),
      opt("daemonBuild", &HelloOk::daemon_build).omit(),
  };
};

template <>
struct record::Def<ErrorReply> {
  static constexpr std::string_view name = "ErrorReply";
  static constexpr std::size_t array_required = 3;
  static constexpr auto fields = std::tuple{
      req("id", &ErrorReply::id),
      req("code", &ErrorReply::code),
      req("msg", &ErrorReply::msg),
  };
};

template <>
struct record::Def<Ack> {
  static constexpr std::string_view name = "Ack";
  static constexpr std::size_t array_required = 2;
  static constexpr auto fields = std::tuple{
      req("id", &Ack::id),
      req("ok", &Ack::ok),
  };
};

template <>
struct record::Def<OpOnly> {
  static constexpr std::string_view name = "OpOnly";
  static constexpr std::size_t array_required = 2;
  static constexpr auto fields = std::tuple{
      req("id", &OpOnly::id),
      req("op", &OpOnly::op),
      opt("nodeId", &OpOnly::node_id),
  };
};

namespace messages {

// A frame whose body is the record's compact JSON.
template <class T>
FrameRef frame_of(Tag tag, const T& body) {
  return frame::make(tag, record::encode(body));
}

inline FrameRef error_frame(std::uint32_t id, std::string code, std::string msg) {
  return frame_of(Tag::Error, ErrorReply{id, std::move(code), std::move(msg)});
}

inline FrameRef ack_frame(std::uint32_t id) { return frame_of(Tag::Ack, Ack{id, true}); }

// Absent, null or exactly "local" name the receiving node; anything else a remote one.
inline bool is_local(const std::optional<std::string>& node_id) { return !node_id || *node_id == "local"; }

// Mode of a mapping whose record names none: read-only.
inline std::string default_mode_ro() { return "ro"; }

}  // namespace messages
