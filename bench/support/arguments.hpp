#pragma once
// A benchmark's command line, read one option at a time: a missing value ends the program with
// code 2 and says which option lacked it.
#include <cstdlib>
#include <string>

namespace tavrin::bench {

class Arguments {
 public:
  // `say` prints one line of the benchmark's own.
  Arguments(int argc, char** argv, void (*say)(const std::string&))
      : argc_(argc), argv_(argv), say_(say) {}

  // Moves to the next option; false after the last.
  bool next() { return ++at_ < argc_; }
  std::string option() const { return argv_[at_]; }
  // The option's value as a whole number, or as it stands.
  long number() { return std::strtol(value().c_str(), nullptr, 10); }
  std::string value() {
    if (at_ + 1 >= argc_) {
      say_(option() + " needs a value");
      std::exit(2);
    }
    return argv_[++at_];
  }

 private:
  int argc_;
  char** argv_;
  void (*say_)(const std::string&);
  int at_ = 0;
};

}  // namespace tavrin::bench
