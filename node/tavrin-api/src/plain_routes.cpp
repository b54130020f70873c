// The metrics page, the upload of an update and the audit report.
#include "tavrin/api/plain_routes.hpp"

#include <string>
#include <utility>

#include "tavrin/api/connect.hpp"
#include "tavrin/common/json.hpp"

namespace tavrin::api {
namespace {

boost::asio::awaitable<Response> answer_metrics(std::shared_ptr<ClusterPort> cluster) {
  std::string text = co_await cluster->metrics();
  co_return Response::text(200, "text/plain; version=0.0.4", std::move(text));
}

std::string update_answer(const LoadedUpdate& update) {
  json::Writer w;
  w.begin_object();
  w.key("notes");
  w.string(update.notes);
  w.key("size");
  w.u64(update.size);
  w.key("targets");
  w.string_list(update.targets);
  w.key("version");
  w.string(update.version);
  w.end_object();
  return w.take();
}

boost::asio::awaitable<Response> load_update(std::shared_ptr<UpdatesPort> updates,
                                             Request request) {
  Answer<LoadedUpdate> loaded;
  if (request.body_file) {
    // The file stays until the check is done: the request holds it.
    auto pending = updates->load_update_file(request.body_file->path());
    loaded = co_await std::move(pending);
  } else {
    std::string file = std::move(request.message.body());
    auto pending = updates->load_update(std::move(file));
    loaded = co_await std::move(pending);
  }
  if (!loaded) co_return connect_error_response(std::move(loaded.error()));
  co_return Response::text(200, "application/json", update_answer(*loaded));
}

Response audit_report(ClusterPort& cluster) {
  auto report = cluster.audit_report();
  if (!report)
    return Response::text(403, "text/plain; charset=utf-8", std::move(report.error().message));
  Response r = Response::text(200, "application/pdf", std::move(*report));
  r.headers.emplace_back("content-disposition", "attachment; filename=\"tavrin-report.pdf\"");
  return r;
}

boost::asio::awaitable<Response> answer_audit_report(std::shared_ptr<ClusterPort> cluster,
                                                     BlockingRunner blocking) {
  // The report is built from the whole audit: work that may take a while, off the server's thread.
  Response answered;
  auto building = blocking.run([&] { answered = audit_report(*cluster); });
  co_await std::move(building);
  co_return answered;
}

}  // namespace

Handler metrics_handler(std::shared_ptr<ClusterPort> cluster) {
  return [cluster = std::move(cluster)](Request) { return answer_metrics(cluster); };
}

std::optional<std::string> update_file_head_problem(std::string_view head) {
  // A tar archive's first header block: its checksum (octal, at 148) sums the block's bytes with
  // the checksum's own eight counted as spaces. Every tar format keeps it, the oldest too.
  constexpr std::string_view kNotAnUpdate = "the file is not an update file (a tar archive)";
  if (head.size() < kTarBlock) return std::string(kNotAnUpdate);
  std::uint32_t sum = 0;
  for (std::size_t i = 0; i < kTarBlock; ++i)
    sum += (i >= 148 && i < 156) ? ' ' : static_cast<unsigned char>(head[i]);
  std::uint32_t stated = 0;
  bool digits = false;
  for (std::size_t i = 148; i < 156; ++i) {
    const char c = head[i];
    if (c >= '0' && c <= '7') {
      stated = stated * 8 + static_cast<std::uint32_t>(c - '0');
      digits = true;
    } else if (c == ' ' || c == '\0') {
      if (digits) break;
    } else {
      return std::string(kNotAnUpdate);
    }
  }
  if (!digits || stated != sum) return std::string(kNotAnUpdate);
  return std::nullopt;
}

Handler load_update_handler(std::shared_ptr<UpdatesPort> updates) {
  return [updates = std::move(updates)](Request request) {
    return load_update(updates, std::move(request));
  };
}

Handler audit_report_handler(std::shared_ptr<ClusterPort> cluster, BlockingRunner blocking) {
  return [cluster = std::move(cluster), blocking = std::move(blocking)](Request) {
    return answer_audit_report(cluster, blocking);
  };
}

}  // namespace tavrin::api
