#pragma once
// What a phone tells of itself beyond the common system facts.
#include <optional>
#include <string>

namespace tavrin::platform {

// The model name that the phone reports ("Pixel 7", Android's ro.product.model), white space
// trimmed; nothing where the system has none.
std::optional<std::string> phone_model_name();

}  // namespace tavrin::platform
