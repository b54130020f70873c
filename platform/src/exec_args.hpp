#pragma once
// The argument and environment arrays of a program about to be started, built before fork so
// that the child calls nothing but async-signal-safe functions.
#include <string>
#include <vector>

extern char** environ;

namespace tavrin::platform {

struct ExecArgs {
  std::vector<std::string> argv_store, env_store;
  std::vector<char*> argv, envp;

  // The program and its arguments; our environment with `extra_env` ("NAME=value") added.
  ExecArgs(const std::string& program, const std::vector<std::string>& args,
           const std::vector<std::string>& extra_env) {
    for (char** e = environ; e && *e; ++e) env_store.emplace_back(*e);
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
