#pragma once
// `Refusal`: what an operation of the node service gives a person when it says no: the HTTP
// servers' error, a sentence (lower case, no final period) and a kind that decides the answer.
#include <string>

#include "tavrin/api/error.hpp"
#include "tavrin/common/error.hpp"

namespace tavrin::service::people {

using Refusal = api::ApiError;
using RefusalKind = api::ApiErrorKind;
using api::http_status;
using api::kind_text;

// What the control API answers for a failure of the node's own work: its sentence unchanged, and
// the answer its kind has in the edge's one table.
Refusal refusal_of(Error failure);

}  // namespace tavrin::service::people
