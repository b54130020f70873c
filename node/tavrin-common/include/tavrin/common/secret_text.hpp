#pragma once
// Fresh unguessable texts (tokens, secrets) from the system's secure random source.
#include <string>

#include "tavrin/common/error.hpp"

namespace tavrin {

// 32 bytes from the system's secure random source in unpadded base64url (43 characters); a
// failure of the source is reported, never replaced by a weaker one.
[[nodiscard]] Result<std::string> new_secret_text();

}  // namespace tavrin
