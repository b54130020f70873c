// The texts of the cluster id and of a public key.
#include "tavrin/common/encoding.hpp"
#include "tavrin/types/cluster_id.hpp"
#include "tavrin/types/public_key.hpp"

namespace tavrin {

std::string ClusterId::text() const { return to_hex(bytes); }
std::string ClusterId::debug_text() const { return "ClusterId(" + text().substr(0, 10) + ")"; }

std::string PublicKey::text() const { return to_hex(bytes); }

}  // namespace tavrin
