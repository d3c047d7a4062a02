#pragma once
// Records of the opening exchange and the generic answers: Hello, HelloOk, SystemInfo,
// ErrorReply, Ack, OpOnly.

#include <cstdint>
#include <optional>
#include <string>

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
