#pragma once
// The head's answers past their prompts, kept in up to as many groups as the ring has stages: a
// group's next step starts once every answer of the group has its token back, and runs as one
// engine call on each node, so that while one group's step runs on one node another group's runs on
// the next, and no node waits for the rest of the ring to finish the one batch of everybody. One
// answer alone is one group, whose step starts as soon as its token is back.
#include <cstddef>
#include <cstdint>
#include <map>
#include <set>
#include <vector>

#include "tavrin/common/signal.hpp"
#include "tavrin/ring/engine.hpp"
#include "tavrin/ring/task.hpp"

namespace tavrin::ring {

// The stages of a ring as the head's windows show them: each stretch of layers between two of its
// windows runs elsewhere, at least one node more.
std::size_t ring_stages(const std::vector<WindowSpec>& windows);
// The stages of the ring: those its plan says (`planned`, 0 when it says none), never fewer than
// the head's windows show.
std::size_t ring_stages(const std::vector<WindowSpec>& windows, std::uint32_t planned);

// The decisions, without waiting: who is in which group and when a group's round is complete.
class AnswerGroupsCore {
 public:
  explicit AnswerGroupsCore(std::size_t most);

  // The request's token is back. An answer not yet in a group joins the one with the fewest
  // answers (an unused one while fewer than `most` are used), and one whose group has two answers
  // more than another's moves there, so that the groups stay even as answers come and go. Returns
  // its group (1-based) and that group's round number now.
  struct Arrival {
    std::uint32_t group = 0;
    std::uint64_t round = 0;
  };
  Arrival arrive(std::uint64_t request);
  // The request's answer is done or failed: its group no longer waits for it.
  void leave(std::uint64_t request);
  // A group's round: it moves on once every answer of the group arrived.
  std::uint64_t round(std::uint32_t group) const;
  std::uint32_t group_of(std::uint64_t request) const;
  std::size_t size(std::uint32_t group) const;
  std::size_t groups() const { return groups_.size(); }
  std::size_t answers() const { return group_of_.size(); }

 private:
  struct Group {
    std::set<std::uint64_t> members, arrived;
    std::uint64_t round = 0;
  };
  void remove(std::uint64_t request);
  void settle(Group& g);

  std::vector<Group> groups_;
  std::map<std::uint64_t, std::uint32_t> group_of_;
};

// The head's groups, shared by its requests on the head's executor.
class AnswerGroups {
 public:
  AnswerGroups(asio::any_io_executor ex, std::size_t most) : core_(most), moved_(std::move(ex)) {}
  // Returns the request's group (1-based) once its round starts.
  Task<std::uint32_t> next_round(std::uint64_t request);
  void leave(std::uint64_t request);
  std::uint32_t group_of(std::uint64_t request) const { return core_.group_of(request); }
  // The most groups it keeps: the ring's stages.
  std::size_t groups() const { return core_.groups(); }
  // The answers in a group now.
  std::size_t answers() const { return core_.answers(); }

 private:
  AnswerGroupsCore core_;
  Signal moved_;  // notified whenever a round moves on
};

}  // namespace tavrin::ring
