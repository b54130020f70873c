#pragma once
// The page's jobs as one object, made by the node and stopped with it: the page's own pool of
// threads for the work that waits (workers' answers, files, tool servers' checks), apart from the
// node's blocking pool that the model APIs' requests use, and lanes on it that bound how many calls
// of one kind wait at once. Once stopped, a call given to one of its lanes is refused: the calls
// that reach the page while the node stops start no more waits.
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <string_view>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "tavrin/api/blocking.hpp"

namespace tavrin::service::page::jobs {

// What a lane's call throws once the page's jobs have stopped.
inline constexpr std::string_view kStopping = "the agent is stopping";

// At most `most` calls run at once on the page's pool; the others wait for a place without holding
// a thread, and take the places in the order they came.
class Lane {
 public:
  Lane(boost::asio::any_io_executor pool, std::size_t most);
  Lane(const Lane&) = delete;
  Lane& operator=(const Lane&) = delete;

  // Runs `work` on the pool once a place is free and resumes the caller on its own executor; what
  // `work` throws is thrown here, and so is `kStopping` (std::runtime_error) once the lane closed.
  boost::asio::awaitable<void> run(std::function<void()> work);
  // Refuses the calls that come from now on; those waiting or running go on.
  void close();

 private:
  struct State;
  std::shared_ptr<State> state_;
};

class Jobs {
 public:
  explicit Jobs(boost::asio::any_io_executor pool);
  Jobs(const Jobs&) = delete;
  Jobs& operator=(const Jobs&) = delete;

  // The page's blocking work, on the page's pool.
  api::BlockingRunner runner() const { return api::BlockingRunner(pool_); }
  // A lane of at most `most` calls at once on the page's pool.
  std::shared_ptr<Lane> lane(std::size_t most);
  // Closes every lane.
  void stop();
  bool stopped() const;

 private:
  boost::asio::any_io_executor pool_;
  mutable std::mutex mutex_;
  bool stopped_ = false;
  std::vector<std::weak_ptr<Lane>> lanes_;
};

}  // namespace tavrin::service::page::jobs
