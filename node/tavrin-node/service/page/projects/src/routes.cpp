// The projects' routes: list, create, get and change, each project checked before it is kept.
#include "tavrin/service/page/projects/routes.hpp"

#include <fmt/format.h>

#include <atomic>
#include <mutex>

#include <boost/beast/http/verb.hpp>
#include <nlohmann/json.hpp>

#include "tavrin/common/json.hpp"
#include "tavrin/common/json_record.hpp"
#include "tavrin/common/time.hpp"
#include "tavrin/common/trim.hpp"
#include "tavrin/common/utf8.hpp"
#include "tavrin/service/page/jobs/page_names.hpp"
#include "tavrin/service/page/jobs/page_route.hpp"
#include "tavrin/service/page/jobs/route_helpers.hpp"
#include "tavrin/service/page/projects/project.hpp"
#include "tavrin/service/page/projects/store.hpp"

namespace tavrin::service::page::projects {

// One rule of a gate as a change gives it: every field required.
struct GivenRule {
  std::string set;
  std::string rule;
  // In hundredths of a percent, so 9'550 is 95.5 %. The range is not checked while parsing but
  // later, by check_project.
  std::uint32_t hundredths = 0;
};

namespace {
constexpr auto kGivenRule = json::record("struct Gate", json::field<&GivenRule::set>("set"),
                                         json::field<&GivenRule::rule>("rule"),
                                         json::field<&GivenRule::hundredths>("hundredths"));
}  // namespace

TAVRIN_JSON_BY_TABLE(GivenRule, kGivenRule)

namespace {

using Json = nlohmann::json;
using Gate = consensus::state::device::Gate;

// Shared by the two routes that write. The routes that only read take neither this state nor its
// lock.
struct ProjectsState {
  ProjectsHandles handles;
  // Creates near the cap, and the changes of a project, take turns: each reads the folder or the
  // project and writes it back under this lock.
  std::mutex changing;
  // Tells apart the ids of projects created in the same millisecond. It starts at 0 with each
  // router; the time in the id separates those runs.
  std::atomic<std::uint64_t> counter{0};
};

Response refuse(unsigned status, std::string_view message) {
  return api::error_body(status, lossy_utf8(message));
}

// The project as an answer: its fields, the keys in byte order.
Json project_value(const Project& p) {
  // Made as an array from the start, so a project without rules answers "gate": [] and not null.
  Json gate = Json::array();
  for (const auto& g : p.gate)
    gate.push_back({{"set", g.set}, {"rule", g.rule}, {"hundredths", g.hundredths}});
  return {{"id", p.id},
          {"name", p.name},
          {"kind", p.kind},
          {"base", p.base},
          {"aim", p.aim},
          {"data", p.data},
          {"knowledge", p.knowledge},
          {"step", p.step},
          {"archived", p.archived},
          {"createdMs", p.createdMs},
          {"changedMs", p.changedMs},
          {"gate", std::move(gate)}};
}

// The value is built as a plain Json, whose object keys are sorted, and only then turned into an
// ordered one, which keeps that sorted order in the reply.
Response answer(const char* key, Json value) {
  return api::json_reply_no_store(200, nlohmann::ordered_json(Json{{key, std::move(value)}}));
}

std::optional<std::string> check(const Project& p) {
  // Filled by position, and neighbouring fields are alike in type: the order must stay that of
  // CheckedProject, or a text would be held to another field's rule without a compile error.
  CheckedProject checked{p.name, p.kind, p.step, p.base, p.data, p.knowledge, p.aim, {}};
  for (const auto& g : p.gate) checked.gate.push_back({g.set, g.rule, g.hundredths});
  return check_project(checked);
}

Response get_projects(const fs::path& data) {
  Json all = Json::array();
  for (const auto& p : list_projects(data)) all.push_back(project_value(p));
  return answer("projects", std::move(all));
}

Response get_project(const fs::path& data, const Request& request) {
  // An id of the wrong form, a file that is not there and a file that does not parse all come back
  // empty, so each answers 404.
  auto project = load_project(data, jobs::path_param(request, "id"));
  if (!project) return refuse(404, "no such project");
  return answer("project", project_value(*project));
}

Response create_project(ProjectsState& state, const Request& request) {
  auto body = consensus::state::device::parse_project(request.message.body());
  if (!body) return refuse(400, "a project is its name and its kind of model");
  const fs::path& data = state.handles.data;
  std::lock_guard lock(state.changing);
  // Counted under the lock, so two creates cannot both take the last place. Archived projects
  // count too, and with 500 kept the next create is refused.
  if (list_projects(data).size() >= kProjectsMost)
    return refuse(409, "this computer keeps 500 projects at most: archive or remove some");
  const std::int64_t now = now_unix_ms();
  Project p = std::move(*body);
  // For example "pr-1700000000000-0". Only letters, digits and hyphens, and within 40 characters,
  // as is_project_id demands; otherwise the saved project could be neither listed nor loaded.
  p.id = fmt::format("pr-{}-{}", now, state.counter.fetch_add(1));
  p.name = std::string(trim_unicode(p.name));
  // The defaults and the trimmed name are set before the check, so the check sees exactly the
  // record that is saved. A body cannot choose its id, its times or its archived flag: they are
  // overwritten here.
  if (p.step.empty()) p.step = "aim";
  p.archived = false;
  p.createdMs = p.changedMs = now;
  if (auto message = check(p)) return refuse(400, *message);
  if (auto saved = save_project(data, p); !saved) return refuse(500, saved.error().message);
  return answer("project", project_value(p));
}

// The gate a change gives, whatever its value: a list of whole rules, or none.
std::optional<std::vector<Gate>> read_gate_list(const nlohmann::ordered_json& value) {
  // The value is written out as text and parsed again, so that the typed reader applies its own
  // rules to the whole list: one bad rule refuses them all.
  auto rules = json::from_json<std::vector<GivenRule>>(value.dump());
  if (!rules) return std::nullopt;
  std::vector<Gate> gate;
  for (auto& r : *rules) gate.push_back({std::move(r.set), std::move(r.rule), r.hundredths});
  return gate;
}

Response change_project(ProjectsState& state, const Request& request) {
  const fs::path& data = state.handles.data;
  std::lock_guard lock(state.changing);
  // Loaded under the lock that also covers the save: of two changes at once, one setting the aim
  // and one the step, the later starts from the earlier's result and both are kept.
  auto found = load_project(data, jobs::path_param(request, "id"));
  if (!found) return refuse(404, "no such project");
  auto body = json::read_document(request.message.body(), [](json::Reader& r) { return r.any(); });
  if (!body) return refuse(400, "a change is JSON");
  Project p = std::move(*found);
  if (body->is_object()) {
    // A key that is missing or whose value is not a string leaves the field as it was: {"name": 5}
    // does not touch the name. An empty string does replace it, and the check below then decides.
    const auto text = [&](const char* key, std::string& field) {
      const auto it = body->find(key);
      if (it != body->end() && it->is_string())
        field = std::string(trim_unicode(it->get<std::string>()));
    };
    text("name", p.name);
    text("aim", p.aim);
    text("base", p.base);
    text("data", p.data);
    text("knowledge", p.knowledge);
    text("step", p.step);
    if (const auto it = body->find("archived"); it != body->end() && it->is_boolean())
      p.archived = it->get<bool>();
    // Stricter than the other fields: a gate that is present but cannot be read refuses the whole
    // change. The given list replaces the old one, so [] removes every rule.
    if (const auto it = body->find("gate"); it != body->end()) {
      auto gate = read_gate_list(*it);
      if (!gate) return refuse(400, "a gate is a list of rules");
      p.gate = std::move(*gate);
    }
  }
  // The whole record is checked, not just the changed fields. All edits are on a local copy, so a
  // refusal leaves the file as it was.
  if (auto message = check(p)) return refuse(400, *message);
  p.changedMs = now_unix_ms();
  if (auto saved = save_project(data, p); !saved) return refuse(500, saved.error().message);
  return answer("project", project_value(p));
}

}  // namespace

api::Router projects_routes(ProjectsHandles handles) {
  auto state = std::make_shared<ProjectsState>();
  state->handles = std::move(handles);
  // Taken from the state, since `handles` has been moved from by now.
  const api::BlockingRunner& blocking = state->handles.blocking;
  const fs::path data = state->handles.data;
  api::Router router;
  // The reading routes capture just a copy of the folder's path and take no lock: save_project
  // renames a finished file into place, so they do not meet a half-written one under the project's
  // own name.
  router.route(http::verb::get, "/projects/v1",
               jobs::page_route(blocking, [data](const Request&) { return get_projects(data); }));
  router.route(
      http::verb::post, "/projects/v1",
      jobs::page_route(blocking, [state](const Request& r) { return create_project(*state, r); }));
  router.route(
      http::verb::get, "/projects/v1/{id}",
      jobs::page_route(blocking, [data](const Request& r) { return get_project(data, r); }));
  router.route(
      http::verb::post, "/projects/v1/{id}",
      jobs::page_route(blocking, [state](const Request& r) { return change_project(*state, r); }));
  return router;
}

}  // namespace tavrin::service::page::projects
