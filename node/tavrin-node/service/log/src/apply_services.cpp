// The apply's services of the cluster log: the membership token check, the change check and the
// audit texts.
#include "tavrin/service/log/checks.hpp"
#include "tavrin/service/log/cluster_log.hpp"
#include "tavrin/service/log/describe.hpp"
#include "tavrin/service/people/rights.hpp"

namespace tavrin::service::log {

namespace cs = consensus::state;

cs::ApplyServices log_apply_services() {
  cs::ApplyServices s = people::membership_services();
  s.validate_change = [](const cs::Agreed& state, const cs::Change& change,
                         const std::optional<ClusterId>& key) {
    return validate_change(state, change, key);
  };
  s.describe_change = [](const cs::Change& change) { return describe_change(change); };
  return s;
}

}  // namespace tavrin::service::log
