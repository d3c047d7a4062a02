#pragma once
// Relayed-only links between daemons on one machine: a firewall table of the test's own
// drops a node's UDP traffic (root only).

#include <sys/types.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <fmt/format.h>

namespace e2e {

// The UDP ports a process has bound, from /proc.
inline std::vector<int> udp_ports(pid_t pid) {
  std::set<std::string> inodes;
  std::error_code ec;
  for (auto it = std::filesystem::directory_iterator(fmt::format("/proc/{}/fd", pid), ec);
       !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
    std::error_code ec2;
    auto target = std::filesystem::read_symlink(it->path(), ec2).string();
    if (target.starts_with("socket:[")) inodes.insert(target.substr(8, target.size() - 9));
  }
  std::vector<int> out;
  for (const char* table : {"udp", "udp6"}) {
    std::ifstream in(fmt::format("/proc/{}/net/{}", pid, table));
    std::string line;
    std::getline(in, line);
    while (std::getline(in, line)) {
      std::istringstream fields(line);
      std::string slot, local, remote, st, queues, timer, retr, uid, timeout, inode;
      fields >> slot >> local >> remote >> st >> queues >> timer >> retr >> uid >> timeout >> inode;
      if (inodes.contains(inode)) out.push_back(std::stoi(local.substr(local.find(':') + 1), nullptr, 16));
    }
  }
  return out;
}

// An nftables table that drops every UDP packet from or to the given ports: a node behind
// it reaches others only through the relay. Removed by name when destroyed.
class UdpBlock {
 public:
  explicit UdpBlock(const std::vector<int>& ports) : name_(fmt::format("quarnrelaydown{}", ::getpid())) {
    if (::geteuid() != 0) {
      why_ = "needs root for a firewall table";
      return;
    }
    std::string cmd = fmt::format(
        "nft add table inet {0} && nft add chain inet {0} out '{{ type filter hook output priority 0; }}'", name_);
    for (int p : ports) {
      cmd += fmt::format(" && nft add rule inet {0} out udp sport {1} drop && nft add rule inet {0} out udp dport {1} drop",
                         name_, p);
    }
    if (ports.empty() || std::system((cmd + " 2>/dev/null").c_str()) != 0) why_ = "nft could not add the table";
    made_ = true;
  }
  ~UdpBlock() {
    if (made_) std::system(fmt::format("nft delete table inet {} 2>/dev/null", name_).c_str());
  }
  UdpBlock(const UdpBlock&) = delete;
  UdpBlock& operator=(const UdpBlock&) = delete;
  const std::string& why() const { return why_; }

 private:
  std::string name_, why_;
  bool made_ = false;
};

}  // namespace e2e
