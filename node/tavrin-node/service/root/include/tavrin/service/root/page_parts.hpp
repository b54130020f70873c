#pragma once
// The device's own page as the node runs it: its jobs (the page's own pool, apart from the node's
// blocking pool that the model APIs' requests use, and its lanes), and what the control API's and
// the office API's routers of the page share (the serve workers of the vision models, and the lane
// their pictures wait on). The serve command makes them once and stops the jobs with the node.
#include <memory>

#include <boost/asio/any_io_executor.hpp>

#include "tavrin/service/page/jobs/jobs.hpp"
#include "tavrin/service/page/vision/served_workers.hpp"

namespace tavrin::service::root {

struct PageParts {
  std::shared_ptr<page::jobs::Jobs> jobs;
  std::shared_ptr<page::vision::ServedWorkers> served;
  std::shared_ptr<page::jobs::Lane> picture_waits;
};

// The page's parts on `pool`, the page's pool.
PageParts page_parts(boost::asio::any_io_executor pool);

}  // namespace tavrin::service::root
