// The phone's model name from Android's getprop, run through the shell.
#include "tavrin/platform/phone.hpp"

#include <cstdio>

namespace tavrin::platform {

std::optional<std::string> phone_model_name() {
  FILE* p = ::popen("getprop ro.product.model 2>/dev/null", "r");
  if (p == nullptr) return std::nullopt;
  std::string model;
  char buf[256];
  std::size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0 && model.size() < 4096) model.append(buf, n);
  ::pclose(p);
  auto b = model.find_first_not_of(" \t\r\n"), e = model.find_last_not_of(" \t\r\n");
  if (b == std::string::npos) return std::nullopt;
  return model.substr(b, e - b + 1);
}

}  // namespace tavrin::platform
