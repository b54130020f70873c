// The ready models: their catalogue from the worker package, and one of them tried on a picture.
#include <optional>
#include <string>
#include <system_error>

#include "handlers.hpp"
#include "tavrin/api/guard.hpp"
#include "tavrin/api/json_reply.hpp"
#include "tavrin/device/tools.hpp"
#include "tavrin/service/page/jobs/page_names.hpp"
#include "tavrin/service/page/jobs/route_helpers.hpp"
#include "tavrin/service/page/jobs/worker_calls.hpp"
#include "tavrin/service/page/jobs/worker_start.hpp"

namespace tavrin::service::page::vision {

namespace {

// The picture's extension by its whole Content-Type.
std::string_view picture_extension(const Request& request) {
  const std::string_view type = request.header("content-type");
  // The comparisons below are exact, so a type with a parameter, such as "image/png; q=1", also
  // ends as jpg.
  if (!api::readable_header_value(type)) return "jpg";
  if (type == "image/webp") return "webp";
  if (type == "image/png") return "png";
  if (type == "image/bmp") return "bmp";
  return "jpg";
}

// A try's threshold: at least 0 and below 1, else 0.25.
double try_conf(std::optional<std::string_view> text) {
  const auto conf = text ? decimal_number(*text) : std::nullopt;
  // "0.4" gives 0.4, while "1", "-0.1" and "abc" give the default. The number parser accepts
  // "nan", but both comparisons are false for it, so it gives the default too.
  return conf && *conf >= 0 && *conf < 1 ? *conf : kDefaultConf;
}

}  // namespace

asio::awaitable<Response> ready_catalog(std::shared_ptr<State> state, Request request) {
  if (!device::find_worker_code()) co_return api::error_body(503, std::string(jobs::kNotInstalled));
  std::optional<Json> answer;
  try {
    // The lambda fills answer by reference; that is sound because the coroutine's frame, and so
    // the local, lasts through the co_await.
    co_await state->handles.blocking.run([&] {
      answer =
          jobs::worker_args_call(state->handles.data, {"-m", "tavrin_train.vision", "catalog"});
    });
  } catch (const std::exception&) {
    // A throw counts as no answer and ends in the same 502 as a silent worker.
    answer.reset();
  }
  if (!answer) co_return api::error_body(502, std::string(kWorkerSilent));
  co_return api::json_reply_no_store(200, *answer);
}

asio::awaitable<Response> try_ready(std::shared_ptr<State> state, Request request) {
  const auto query = jobs::query_of(request);
  const auto model = jobs::query_value(query, "model");
  // Model, body and worker code are all checked before any picture is written, so a refusal up to
  // here leaves nothing on disk.
  if (!model || !is_ready_model(*model))
    co_return api::error_body(400, std::string(kNameReadyModel));
  const std::string name(*model);
  if (request.message.body().empty())
    co_return api::error_body(400, std::string(kSendPictureToTry));
  if (!device::find_worker_code()) co_return api::error_body(503, std::string(jobs::kNotInstalled));
  // Fixed notation keeps exponents out of the worker's argument: 0.00001 goes as "0.00001", not
  // "1e-05".
  const std::string conf = plain_decimal(try_conf(jobs::query_value(query, "conf")));
  const std::string_view extension = picture_extension(request);
  // This flag tells two failures apart after the run: no picture on disk is a 500, a picture
  // without an answer is a 502.
  bool kept = false;
  std::optional<Json> answer;
  try {
    co_await state->handles.blocking.run([&] {
      // Each try has a picture of its own, which goes once the worker has answered.
      const auto picture = keep_picture(state->handles.data / "vision" / "tries", "ready-",
                                        extension, request.message.body());
      if (!picture) return;
      // Set before the worker is called, so a throw from that call is reported as the worker's
      // failure and not as a picture that was not kept.
      kept = true;
      answer = jobs::worker_args_call(
          state->handles.data, {"-m", "tavrin_train.try_vision", std::string(kReadyPrefix) + name,
                                picture->string(), "--conf", conf});
      std::error_code ec;
      // The error_code form does not throw on a failed removal, so the answer already received is
      // not lost.
      fs::remove(*picture, ec);
    });
  } catch (const std::exception&) {
    answer.reset();
  }
  if (!kept) co_return api::error_body(500, std::string(kNotKeptToTry));
  if (!answer) co_return api::error_body(502, std::string(kWorkerSilent));
  if (answer->is_object())
    if (const auto error = answer->find("error"); error != answer->end() && error->is_string())
      co_return api::error_body(502, error->get<std::string>());
  // A null answer becomes an empty object so that the model name can be added; an array or a plain
  // value goes back as it came.
  if (answer->is_null()) *answer = Json::object();
  if (answer->is_object()) (*answer)["model"] = name;
  co_return api::json_reply_no_store(200, *answer);
}

}  // namespace tavrin::service::page::vision
