#pragma once
// The desktop's keyring through the Secret Service (libsecret): one item per target name in the
// default collection. It is asked only when a session bus is there to answer, and only while the
// collection is unlocked: nothing here ever shows a prompt or waits for a person.
#include <optional>
#include <string>
#include <string_view>

namespace tavrin::platform {

class Keyring {
 public:
  // The keyring when a session bus names one and its default collection is unlocked.
  static std::optional<Keyring> open();

  // False when the keyring refused the value.
  bool store(std::string_view target, std::string_view value);
  // The value kept under the target; nothing when none is, or it cannot be read.
  std::optional<std::string> lookup(std::string_view target);
  void clear(std::string_view target);

 private:
  Keyring() = default;
};

}  // namespace tavrin::platform
