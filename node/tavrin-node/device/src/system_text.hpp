#pragma once
// The text a person sees of a failed file operation.
#include <cstring>
#include <string>

#include "tavrin/common/error.hpp"

namespace tavrin::device {

// The system's own text when a system call failed, else the error's message.
inline std::string system_text(const Error& e) {
  return e.os_error != 0 ? std::strerror(e.os_error) : e.message;
}

}  // namespace tavrin::device
