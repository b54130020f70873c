// The report task.
#include "tavrin/service/report/task.hpp"

#include <sodium.h>

#include <algorithm>
#include <string>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "tavrin/api/dialects/usage.hpp"
#include "tavrin/common/time.hpp"
#include "tavrin/device/report_setting.hpp"
#include "tavrin/service/people/ids.hpp"
#include "tavrin/service/report/problems.hpp"
#include "tavrin/service/report/send.hpp"

namespace tavrin::service::report {
namespace asio = boost::asio;
namespace {

// Sends this device's report to the centre at intervals, as one endless coroutine that ends when
// its source yields nothing. Each pass gathers a snapshot, the stored problem lines and the API
// usage counts into one JSON body, adds a pool section where one applies, then signs and posts it.
// The outcome decides what happens to the gathered data: a delivery drops the reported problem
// lines, a failure puts the usage counts back for a later pass. `ReportState` outlives the single
// pass and remembers whether the current run of failures was already printed.
asio::awaitable<void> sleep_for(std::chrono::milliseconds d) {
  asio::steady_timer timer(co_await asio::this_coro::executor, d);
  co_await timer.async_wait(asio::use_awaitable);
}

// The pool section when this device serves a public pool: it heads rings, or, on a computer, it is
// one of the cluster's anchors.
asio::awaitable<std::optional<Json>> pool_section(const ReportSource& source,
                                                  const v1::ClusterSnapshot& snapshot) {
  std::optional<consensus::state::Agreed> agreed;
  if (source.agreed) agreed = source.agreed();
  const std::int64_t now = now_unix_ms();
  std::vector<Json> rings;
  if (source.ring_records) {
    auto building = source.ring_records(agreed, now);
    rings = co_await std::move(building);
  }
  std::ranges::stable_sort(rings, order_by_ring);
  const bool anchor = agreed && agreed->anchors.contains(people::bytes_to_hex(source.self.bytes));
  // An anchor that heads no ring still gets a section, with an empty list of rings.
  if (!anchor && rings.empty()) co_return std::nullopt;
  co_return pool_object(std::move(rings), snapshot);
}

// Signs and posts the body; the pass's error when it did not go through.
asio::awaitable<std::optional<std::string>> deliver(const ReportSource& source,
                                                    const ReportSettings& settings,
                                                    const std::string& address, std::string body) {
  SecretKey secret = membership::cluster_key_secret_bytes(*source.cluster_key);
  auto signature = sign_centre_report(body, secret, source.cluster);
  // Wiped before the signature is checked and before the first wait, so the key does not stay in
  // the coroutine frame while the post is under way.
  sodium_memzero(secret.bytes.data(), secret.bytes.size());
  if (!signature) co_return "the cluster key does not sign";
  auto posting = post_report(address, std::move(body), std::move(*signature), settings.ca_file);
  auto status = co_await std::move(posting);
  if (!status) co_return status.error().message;
  // Any 2xx counts as delivered; a redirect such as 302 is a failure like 404 or 500.
  if (*status < 200 || *status > 299) co_return "the centre answered " + status_text(*status);
  co_return std::nullopt;
}

}  // namespace

asio::awaitable<PassEnd> report_pass(const ReportSource& source, const ReportSettings& settings,
                                     ReportState& state, core::Output out) {
  const auto address = device::read_report_setting(source.data);
  // This check must come before the usage counts are taken: a skipped pass leaves them to
  // accumulate.
  if (!address || !source.cluster_key) co_return PassEnd::skipped;
  const v1::ClusterSnapshot snapshot = source.snapshot ? source.snapshot() : v1::ClusterSnapshot{};
  const ReadProblems problems = read_problems(source.data);
  // Taking empties the shared counters, so from here on a failed delivery has to hand `counts`
  // back.
  auto counts = api::take_usage_stats();
  Json body =
      build_centre_report(snapshot, problems.values, api_counts_json(counts), now_unix_ms());
  auto pool = co_await pool_section(source, snapshot);
  if (pool) add_pool_section(body, std::move(*pool));

  // The `replace` handler puts U+FFFD in place of invalid UTF-8, where the default handler would
  // throw and end the pass.
  auto delivering = deliver(source, settings, *address,
                            body.dump(-1, ' ', false, Json::error_handler_t::replace));
  const auto error = co_await std::move(delivering);
  if (!error) {
    // Drops only as many lines as were read above, so a problem appended during the post stays for
    // the next report.
    drop_reported_problems(source.data, problems.lines);
    state.failure_printed = false;
    co_return PassEnd::delivered;
  }
  api::restore_usage_stats(counts);
  // Answers of 404, 404, 200, 500 print two messages: the second 404 is silent, and the success in
  // between rearms the message.
  if (!state.failure_printed) {
    out.to_person("The report to the centre did not go through: " + *error + ".\n");
    state.failure_printed = true;
  }
  co_return PassEnd::failed;
}

asio::awaitable<void> run_report_task(std::function<std::optional<ReportSource>()> source,
                                      ReportSettings settings, core::Output out) {
  co_await sleep_for(settings.first_wait);
  ReportState state;
  for (;;) {
    bool pool_rings = false;
    {
      // Asked anew for every pass and released at the end of this block, so nothing the source
      // holds is kept alive through the sleep.
      auto pass_source = source();
      if (!pass_source) co_return;
      auto passing = report_pass(*pass_source, settings, state, out);
      co_await std::move(passing);
      if (pass_source->heads_rings) {
        auto counting = pass_source->heads_rings();
        pool_rings = co_await std::move(counting);
      }
    }
    co_await sleep_for(pool_rings ? settings.pool_wait : settings.wait);
  }
}

}  // namespace tavrin::service::report
