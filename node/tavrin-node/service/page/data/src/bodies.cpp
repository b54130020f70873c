// The record of one box, which the labels' table reads within its list.
#include "tavrin/service/page/data/bodies.hpp"

namespace tavrin::service::page::data {
namespace {

constexpr auto kBox =
    json::record("struct Box", json::field<&Box::cls>("cls"), json::field<&Box::x>("x"),
                 json::field<&Box::y>("y"), json::field<&Box::w>("w"), json::field<&Box::h>("h"));

}  // namespace

TAVRIN_JSON_BY_TABLE(Box, kBox)

}  // namespace tavrin::service::page::data
