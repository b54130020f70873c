#pragma once
// The argument and environment arrays of a program about to be started, built before fork so
// that the child calls nothing but async-signal-safe functions.
#include <algorithm>
#include <string>
#include <string_view>
#include <vector>

extern char** environ;

namespace tavrin::platform {

struct ExecArgs {
  std::vector<std::string> argv_store, env_store;
  std::vector<char*> argv, envp;

  // The program and its arguments; our environment with `extra_env` ("NAME=value") in place of
  // our entries of those names, and without our entries named in `removed`. An entry of ours is
  // replaced rather than followed by the new one: a program reading the first of two entries of a
  // name would otherwise see ours.
  ExecArgs(const std::string& program, const std::vector<std::string>& args,
           const std::vector<std::string>& extra_env,
           const std::vector<std::string>& removed = {}) {
    auto name_of = [](std::string_view entry) { return entry.substr(0, entry.find('=')); };
    auto dropped = [&](std::string_view entry) {
      const std::string_view name = name_of(entry);
      if (std::find(removed.begin(), removed.end(), name) != removed.end()) return true;
      return std::any_of(extra_env.begin(), extra_env.end(),
                         [&](const std::string& e) { return name_of(e) == name; });
    };
    for (char** e = environ; e && *e; ++e)
      if (!dropped(*e)) env_store.emplace_back(*e);
    env_store.insert(env_store.end(), extra_env.begin(), extra_env.end());
    for (auto& e : env_store) envp.push_back(e.data());
    envp.push_back(nullptr);
    argv_store.push_back(program);
    argv_store.insert(argv_store.end(), args.begin(), args.end());
    for (auto& a : argv_store) argv.push_back(a.data());
    argv.push_back(nullptr);
  }
  ExecArgs(const ExecArgs&) = delete;
  ExecArgs& operator=(const ExecArgs&) = delete;
};

}  // namespace tavrin::platform
