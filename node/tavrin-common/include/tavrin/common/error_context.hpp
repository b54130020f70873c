#pragma once
// Error texts with the context of the caller in front: "<context>: <error>".
#include <string>
#include <string_view>

#include "tavrin/common/error.hpp"

namespace tavrin {

inline std::string with_context(std::string_view context, std::string_view error) {
  std::string out(context);
  out += ": ";
  out += error;
  return out;
}

// The same error (its kind and system error number kept) with the context in front of its text.
inline Error with_context(std::string_view context, const Error& e) {
  Error out = e;
  out.message = with_context(context, e.message);
  return out;
}

}  // namespace tavrin
