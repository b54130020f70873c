// A node id's text.
#include "tavrin/types/node_id.hpp"

#include "tavrin/common/encoding.hpp"

namespace tavrin {

std::string NodeId::text() const { return to_hex(bytes); }
std::string NodeId::short_text() const { return text().substr(0, 10); }

}  // namespace tavrin
