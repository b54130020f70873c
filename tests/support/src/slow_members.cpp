#include "tavrin/test_support/slow_members.hpp"

#include <regex>

namespace tavrin::test_support {

std::vector<std::string> strace_holding(const std::string& call, std::chrono::microseconds delay,
                                        const std::vector<std::string>& paths) {
  std::vector<std::string> words{"/usr/bin/strace",
                                 "-D",
                                 "-f",
                                 "--seccomp-bpf",
                                 "-qq",
                                 "-o",
                                 "/dev/null",
                                 "-e",
                                 "trace=" + call,
                                 "-e",
                                 "inject=" + call + ":delay_exit=" + std::to_string(delay.count())};
  for (const auto& p : paths) {
    words.push_back("-P");
    words.push_back(p);
  }
  return words;
}

bool one_leader_among(ServeCluster& cluster, int voters) {
  static const std::regex re(R"(raft: (\w+) \(term \d+, leader \w+, (\d+) voters\))");
  int leaders = 0;
  for (auto& m : cluster.members) {
    if (!m.serve) return false;
    m.serve->pump_now();
    std::string role;
    int counted = 0;
    for (std::sregex_iterator it(m.serve->err.begin(), m.serve->err.end(), re), end; it != end;
         ++it) {
      role = (*it)[1];
      counted = std::stoi((*it)[2]);
    }
    if (counted != voters || (role != "leader" && role != "follower")) return false;
    leaders += role == "leader";
  }
  return leaders == 1;
}

}  // namespace tavrin::test_support
