#pragma once
// The one-line audit text of a change: the same on every member, so that a submitter recognises
// its own change as the newest audit entry.
#include <string>
#include <string_view>

#include "tavrin/consensus/state/change.hpp"

namespace tavrin::service::log {

std::string describe_change(const consensus::state::Change& change);
// The first 10 bytes of an id or key (when the 11th begins a character), else the whole text.
std::string short_id(std::string_view id);

}  // namespace tavrin::service::log
