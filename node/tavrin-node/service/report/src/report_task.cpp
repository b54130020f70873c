// The report of the running service and its task.
#include "tavrin/service/report/report_task.hpp"

#include <utility>

namespace tavrin::service::report {
namespace asio = boost::asio;

namespace {

// Coroutines of their own, which hold the table by value: a lambda's captures could end before
// the pass that it started.
asio::awaitable<std::vector<Json>> ring_records(RingTable table,
                                                std::optional<consensus::state::Agreed> agreed,
                                                std::int64_t now_ms) {
  std::vector<Json> out;
  // All records of one call share the same agreed state and time, so the rings of one report can
  // be compared with each other.
  for (const auto& entry : co_await table()) out.push_back(ring_record(entry, agreed, now_ms));
  co_return out;
}

asio::awaitable<bool> heads_rings(RingTable table) { co_return !(co_await table()).empty(); }

}  // namespace

void read_rings_from(ReportSource& source, RingTable table) {
  // The lambda only starts the coroutine. The table and the agreed state are copied into the
  // coroutine's parameters, so neither this source nor the caller's argument has to outlive the
  // call.
  source.ring_records = [table](const std::optional<consensus::state::Agreed>& agreed,
                                std::int64_t now_ms) {
    return ring_records(table, agreed, now_ms);
  };
  source.heads_rings = [table] { return heads_rings(table); };
}

Report::Report(ReportHandles handles) : output_(std::move(handles.output)) {
  source_.data = std::move(handles.data);
  source_.cluster_key = std::move(handles.cluster_key);
  source_.cluster = handles.cluster;
  source_.self = handles.self;
  source_.snapshot = std::move(handles.snapshot);
  // The log is asked before it is moved into the lambda. Without Raft the function stays empty,
  // and calling an empty std::function throws, so users must test it first; the same holds for the
  // two ring functions when no table is given.
  if (handles.log.runs_raft())
    source_.agreed = [log = std::move(handles.log)] { return log.agreed(); };
  if (handles.rings) read_rings_from(source_, std::move(handles.rings));
}

asio::awaitable<void> report_task(std::weak_ptr<const Report> report, ReportSettings settings) {
  // The output is copied out at the start because the task holds the report only weakly. If the
  // report is already gone, the output stays a default one and the source below gives none.
  core::Output output;
  if (auto held = report.lock()) output = held->output();
  auto source = [report]() -> std::optional<ReportSource> {
    auto held = report.lock();
    if (!held) return std::nullopt;
    // The source is returned as a copy and the lock ends with this call, so waiting between passes
    // does not keep the report alive.
    return held->source();
  };
  auto running = run_report_task(std::move(source), std::move(settings), std::move(output));
  co_await std::move(running);
}

}  // namespace tavrin::service::report
