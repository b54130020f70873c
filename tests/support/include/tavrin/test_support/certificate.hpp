#pragma once
// A self-signed certificate for 127.0.0.1 (its own authority, with the address as a subject
// name) and its key, both in PEM; a new key on every call.
#include <string>
#include <utility>

namespace tavrin::test_support {

std::pair<std::string, std::string> self_signed_certificate();

}  // namespace tavrin::test_support
