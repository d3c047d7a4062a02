/*
 * Runs the built binary through the shell with the version flag in several positions and expects
 * exit status 0 and one version line on stdout.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <regex>
#include <string>

namespace {

std::string run(const std::string& args) {
  std::string cmd = std::string(QUARND_BIN) + " " + args + " 2>/dev/null";
  FILE* p = popen(cmd.c_str(), "r");
  std::string out;
  char buf[256];
  while (std::fgets(buf, sizeof buf, p)) out += buf;
  EXPECT_EQ(pclose(p), 0) << cmd;
  return out;
}

TEST(VersionTest, VersionLineAnywhereInTheArguments) {
  // regex_match needs the whole output to fit, so an extra line or a missing final newline fails.
  const std::regex line(R"(quarnd 0\.8\.5\+([0-9a-f]{8}|unknown)(-dirty)?\.[0-9]{8}T[0-9]{4}Z\n)");
  for (const char* args : {"--version", "-V", "peers -V", "--relay --version", "--root /x --version"}) {
    std::string out = run(args);
    EXPECT_TRUE(std::regex_match(out, line)) << args << ": " << out;
  }
}

}  // namespace
