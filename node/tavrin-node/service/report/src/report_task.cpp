// The report task of the running service.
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
  for (const auto& entry : co_await table()) out.push_back(ring_record(entry, agreed, now_ms));
  co_return out;
}

asio::awaitable<bool> heads_rings(RingTable table) { co_return !(co_await table()).empty(); }

}  // namespace

void read_rings_from(ReportSource& source, RingTable table) {
  source.ring_records = [table](const std::optional<consensus::state::Agreed>& agreed,
                                std::int64_t now_ms) {
    return ring_records(table, agreed, now_ms);
  };
  source.heads_rings = [table] { return heads_rings(table); };
}

asio::awaitable<void> report_task(ReportParts parts, ReportSettings settings) {
  auto running =
      run_report_task(std::move(parts.source), std::move(settings), std::move(parts.output));
  co_await std::move(running);
}

}  // namespace tavrin::service::report
