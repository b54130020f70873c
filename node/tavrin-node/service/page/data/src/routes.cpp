// The data routes: the data sets' and the labeling's routers, sharing one set of busy folders.
#include "tavrin/service/page/data/routes.hpp"

#include "parts.hpp"

namespace tavrin::service::page::data {

api::Router data_routes(DataHandles handles) {
  auto shared = std::make_shared<Shared>();
  shared->handles = std::move(handles);
  api::Router router;
  router.merge(datasets_routes(shared));
  router.merge(labeling_routes(shared));
  router.merge(review_routes(shared));
  router.merge(synth_routes(shared));
  return router;
}

}  // namespace tavrin::service::page::data
