#pragma once
// The handles that the key app's routes take of the running service: the people's parts (the log,
// the device's facts, the approval queue and the admin view among them) and the cluster's name.
#include <functional>
#include <string>

#include "tavrin/service/people/people_parts.hpp"

namespace tavrin::service::key {

struct KeyParts {
  // The changes that the key app asks for go through the people's rules, as the control API's do.
  people::PeopleParts people;
  // The cluster's name as the members know it now.
  std::function<std::string()> cluster_name;
};

}  // namespace tavrin::service::key
