// The key app's bodies as record tables.
#include "tavrin/service/key/bodies.hpp"

#include "tavrin/common/json_record.hpp"

namespace tavrin::service::key {

namespace {
using json::field;
using json::record;
// A field marked with this may be missing and then keeps the record's initial value; the others
// are required.
constexpr auto D = json::Need::Default;

// The order of the fields is also the order of the values in an array body, so moving one changes
// what such a body means.
constexpr auto kEnroll =
    record("struct Enroll", field<&Enroll::key>("key"), field<&Enroll::name>("name"));
// Only `what` is required, since each request uses just some of the others.
constexpr auto kAsk =
    record("struct Ask", field<&Ask::what>("what"), field<&Ask::key>("key", D),
           field<&Ask::system_lock>("systemLock", D), field<&Ask::phone>("phone", D),
           field<&Ask::tokens_a_day>("tokensADay", D));
constexpr auto kApprove =
    record("struct Approve", field<&Approve::id>("id"), field<&Approve::key>("key"),
           field<&Approve::until_ms>("untilMs"), field<&Approve::signature>("signature"));
constexpr auto kById = record("struct ById", field<&ById::id>("id"));
}  // namespace

TAVRIN_JSON_BY_TABLE(Enroll, kEnroll)
TAVRIN_JSON_BY_TABLE(Ask, kAsk)
TAVRIN_JSON_BY_TABLE(Approve, kApprove)
TAVRIN_JSON_BY_TABLE(ById, kById)

}  // namespace tavrin::service::key
