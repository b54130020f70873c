// The model names, features and styles routes over the files of the data directory.
#include "tavrin/models/names_routes.hpp"

#include <utility>

#include "tavrin/api/guard.hpp"
#include "tavrin/api/json_reply.hpp"
#include "tavrin/models/model_names.hpp"

namespace tavrin::models {
namespace {

namespace http = api::http;
using api::Request;
using api::Response;
using Json = nlohmann::ordered_json;

// The flag tells a client whether names have been stored or the answer is just the defaults. The
// PUT route passes true because it has just stored them.
Json names_answer(const ModelNames& names, bool kept) {
  Json body = to_json(names);
  body["kept"] = kept;
  return body;
}

// Sends the upper limit along with the values, so a client need not hold its own copy of it.
Json features_answer(const Features& features) {
  Json body;
  body["features"] = to_json(features);
  body["requestMbMost"] = kRequestMbMost;
  return body;
}

Json styles_answer(const StyleMap& styles) {
  Json body;
  body["styles"] = to_json(styles);
  return body;
}

// The status comes from the store function, so a broken rule such as a name given twice reaches
// the caller as 400 with its own message.
Response put_error(const PutError& e) {
  return api::error_body(static_cast<unsigned>(e.status), e.message);
}

// Every handler answers only a caller on this computer; the others get 403 and nothing is read.
template <class F>
api::Handler local_only(F answer) {
  // The request is taken by value and so lives in the coroutine frame, but answer lives in the
  // lambda object, which must outlast the awaitable it returns.
  return [answer = std::move(answer)](Request request) -> boost::asio::awaitable<Response> {
    if (!api::origin_is_local(request)) co_return api::not_local();
    co_return answer(request);
  };
}

}  // namespace

// Each handler captures its own copy of data_dir, so the router does not depend on the argument
// after the return.
api::Router model_names_routes(std::filesystem::path data_dir) {
  api::Router router;
  router.route(http::verb::get, "/names/v1", local_only([data_dir](const Request&) {
                 return api::json_reply_no_store(
                     200, names_answer(load_model_names(data_dir), names_kept(data_dir)));
               }));
  router.route(http::verb::put, "/names/v1", local_only([data_dir](const Request& request) {
                 auto names = parse_model_names(request.message.body());
                 // A body that cannot be parsed gets a fixed text; one that parses but breaks a
                 // rule is refused by the put below with a specific message.
                 if (!names) return api::error_body(400, std::string(kBadNamesBody));
                 auto stored = put_model_names(data_dir, std::move(*names));
                 if (!stored) return put_error(stored.error());
                 // Answers with what was stored, not what was sent: "  fast " comes back as
                 // "fast".
                 return api::json_reply_no_store(200, names_answer(*stored, true));
               }));
  router.route(http::verb::get, "/features/v1", local_only([data_dir](const Request&) {
                 return api::json_reply_no_store(200, features_answer(load_api_features(data_dir)));
               }));
  router.route(http::verb::put, "/features/v1", local_only([data_dir](const Request& request) {
                 auto features = parse_features(request.message.body());
                 if (!features) return api::error_body(400, std::string(kBadFeaturesBody));
                 auto stored = put_api_features(data_dir, *features);
                 if (!stored) return put_error(stored.error());
                 return api::json_reply_no_store(200, features_answer(*stored));
               }));
  router.route(http::verb::get, "/style/v1", local_only([data_dir](const Request&) {
                 return api::json_reply_no_store(200, styles_answer(load_model_styles(data_dir)));
               }));
  router.route(http::verb::put, "/style/v1", local_only([data_dir](const Request& request) {
                 // The body changes one model's style, and a style that is null or left out
                 // removes it. The answer still carries the whole map.
                 auto change = parse_one_style(request.message.body());
                 if (!change) return api::error_body(400, std::string(kBadStyleBody));
                 auto stored = put_model_style(data_dir, *change);
                 if (!stored) return put_error(stored.error());
                 return api::json_reply_no_store(200, styles_answer(*stored));
               }));
  return router;
}

}  // namespace tavrin::models
