// The person protocol's texts from arbitrary bytes. The first byte picks the reader: the standing
// a computer answers, the change a phone asks for (after "ask\n"), or any answer as the asking
// side takes it. A standing or an asked change that is read writes out as text that reads back to
// the same value.
#include <cstdint>
#include <cstdlib>
#include <string>

#include <nlohmann/json.hpp>

#include "tavrin/common/json_io.hpp"
#include "tavrin/consensus/state/change.hpp"
#include "tavrin/consensus/state/records.hpp"

using namespace tavrin;
namespace cs = tavrin::consensus::state;

namespace {

template <class T>
void round_trip(const std::string& text) {
  auto v = json::from_json<T>(text);
  if (!v) return;
  const std::string again = json::to_json(*v);
  auto reread = json::from_json<T>(again);
  if (!reread || !(*reread == *v)) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string text(reinterpret_cast<const char*>(data) + 1,
                         size - 1);  // exact-size heap copy
  switch (data[0] % 3) {
    case 0: round_trip<cs::Told>(text); break;
    case 1: round_trip<cs::Asked>(text); break;
    default: {
      auto answer = nlohmann::ordered_json::parse(text, nullptr, false);
      if (!answer.is_discarded()) (void)answer.dump();
      break;
    }
  }
  return 0;
}
