// Naming the member to fetch from: by its name in any case of ASCII letters, or by the start of
// its id from four digits on.
#include <gtest/gtest.h>

#include "tavrin/network/identity.hpp"
#include "tavrin/service/fetch/fetch_command.hpp"

using namespace tavrin;
using namespace tavrin::service::fetch;

TEST(FindMember, ByNameOrTheStartOfItsId) {
  std::vector<device::MemberRecord> members(3);
  for (auto& m : members) m.id = network::NodeKey::generate().id();
  members[0].device.name = "Desk";
  members[1].device.name = "laptop";
  members[2].device.name = "LAPTOP";
  const std::string id0 = members[0].id.text();
  struct Case {
    std::string query;
    std::string found_or_error;
  };
  const std::vector<Case> cases{
      {"desk", id0},
      {id0.substr(0, 4), id0},
      {id0.substr(0, 3), "no member is called " + id0.substr(0, 3)},  // too short for an id
      {"tablet", "no member is called tablet"},
      {"Laptop", "2 members answer to Laptop: give more of the id"},
  };
  for (const auto& c : cases) {
    auto r = find_member(members, c.query);
    EXPECT_EQ(r ? r->id.text() : r.error().message, c.found_or_error) << c.query;
  }
}
