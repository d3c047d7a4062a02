/*
 * Checks the collected system facts against uname and /proc/uptime on the same machine, and the
 * JSON written from them.
 */
#include "core/hostinfo.h"

#include <sys/utsname.h>

#include <cstdlib>

#include <gtest/gtest.h>

#include "core/scratch.h"
#include "proto/record.h"

class HostinfoTest : public ::testing::Test {
 protected:
  // Parsing stops at the decimal point: a file starting 350735.47 gives 350735, whole seconds like
  // the uptime it is compared with.
  static std::uint64_t proc_uptime() { return std::strtoull(scratch::slurp("/proc/uptime").c_str(), nullptr, 10); }
};

TEST_F(HostinfoTest, FactsComeFromTheRunningSystem) {
  const SystemInfo info = hostinfo::system_info();
  struct utsname u {};
  ASSERT_EQ(::uname(&u), 0);
  EXPECT_EQ(info.platform, "linux");
  EXPECT_EQ(info.arch, u.machine);
  EXPECT_EQ(info.os_name, "Linux");
  EXPECT_EQ(info.kernel_version, u.release);
  EXPECT_TRUE(info.os_long.has_value());
  EXPECT_GE(info.logical_cores, 1u);
  // The physical core count and the frequency may be absent, so they are checked only when
  // present.
  if (info.physical_cores) {
    EXPECT_LE(*info.physical_cores, info.logical_cores);
  }
  if (info.cpu_frequency_mhz) {
    EXPECT_GT(*info.cpu_frequency_mhz, 0u);
  }
  EXPECT_GT(info.total_memory_bytes, 1u << 20);
  // Boot time is whole seconds and /proc/uptime is read a moment apart.
  EXPECT_NEAR(static_cast<double>(info.uptime_secs), static_cast<double>(proc_uptime()), 2.0);
}

TEST_F(HostinfoTest, RepeatedCallsDifferOnlyInUptime) {
  SystemInfo a = hostinfo::system_info();
  SystemInfo b = hostinfo::system_info();
  EXPECT_LE(a.uptime_secs, b.uptime_secs);
  // A second may tick over between the calls, so uptime is levelled before the two JSON texts are
  // compared.
  a.uptime_secs = b.uptime_secs = 0;
  EXPECT_EQ(record::to_json(a), record::to_json(b));
}

TEST_F(HostinfoTest, AbsentFactsAreWrittenAsNull) {
  SystemInfo info = hostinfo::system_info();
  info.cpu_frequency_mhz.reset();
  info.physical_cores.reset();
  const std::string json = record::to_json(info);
  EXPECT_NE(json.find("\"cpuFrequencyMhz\":null"), std::string::npos) << json;
  EXPECT_NE(json.find("\"physicalCores\":null"), std::string::npos) << json;
  // The prefix also fixes which two fields are written first.
  EXPECT_TRUE(json.starts_with("{\"platform\":\"linux\",\"arch\":")) << json;
}
