#pragma once
// On a device without the cluster log: every 30 seconds, asks the computers of the cluster, one
// after another, for this person's standing and (for an administrator) the admin view, and keeps
// the first answer in the people's `told` and `admin_view`. When no computer answers, the last
// answer stays.
#include <chrono>
#include <memory>

#include <boost/asio/awaitable.hpp>

#include "tavrin/service/people/people_parts.hpp"

namespace tavrin::service::people {

struct FollowerTiming {
  std::chrono::milliseconds interval{30'000};  // between passes; the first pass runs at once
  std::chrono::milliseconds per_computer{10'000};
};

// One pass: true when a computer answered.
boost::asio::awaitable<bool> follow_admin_view_once(PeopleParts parts, FollowerTiming timing = {});

// Runs until cancelled or the service is gone (`people` gives nothing); the parts are held only
// during a pass, and passes that fell due during a long pass run at once, one after another.
boost::asio::awaitable<void> admin_view_follower(PeopleSource people, FollowerTiming timing = {});

}  // namespace tavrin::service::people
