// The check of a workspace project's record.
#include "tavrin/service/page/projects/project.hpp"

#include <algorithm>
#include <span>

#include "tavrin/common/trim.hpp"
#include "tavrin/common/utf8.hpp"

namespace tavrin::service::page::projects {

namespace {

// At most `most` characters and, unless `controls` allows them, none a control character.
bool fits(std::string_view text, std::size_t most, bool controls = false) {
  // The limit counts characters, not bytes: 80 times "é" is 160 bytes and still fits a limit of
  // 80.
  const auto [count, control] = count_characters(text);
  return count <= most && (controls || !control);
}

bool one_of(std::string_view value, std::span<const std::string_view> names) {
  return std::find(names.begin(), names.end(), value) != names.end();
}

// The set's name is 1 to 40 lower-case ASCII letters, digits or hyphens. The share is in
// hundredths of a percent: 10'000 is 100 % and passes, 10'001 fails.
bool good_gate(const Gate& g) {
  const bool set_ok =
      !g.set.empty() && g.set.size() <= 40 && std::all_of(g.set.begin(), g.set.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-';
      });
  return set_ok && (g.rule == "above" || g.rule == "keep") && g.hundredths <= 10'000;
}

}  // namespace

// The first broken rule gives the message and nullopt means a good record, so the order of the
// checks decides which message a caller sees.
std::optional<std::string> check_project(const CheckedProject& p) {
  // The trim serves this check alone: the record keeps its outer spaces, and a caller that stores
  // the name trims it itself.
  const std::string_view name = trim_unicode(p.name);
  if (name.empty() || !fits(name, 80)) return "a project's name is 1 to 80 characters";
  if (!one_of(p.kind, kProjectKinds)) return "no such kind of model";
  if (!one_of(p.step, kProjectSteps)) return "no such step";
  for (const std::string* text : {&p.base, &p.data, &p.knowledge})
    if (!fits(*text, 400)) return "a path or a name is 400 characters at most";
  // Control characters are allowed here because an aim may run over several lines.
  if (!fits(p.aim, 2'000, true)) return "an aim is 2 000 characters at most";
  if (p.gate.size() > 20) return "a gate has 20 rules at most";
  if (!std::all_of(p.gate.begin(), p.gate.end(), good_gate))
    return "a gate's rule names a test set, above or keep, and a share up to 100 %";
  return std::nullopt;
}

}  // namespace tavrin::service::page::projects
