#pragma once
// A concern's source of its parts: the parts built anew from the service at each call while the
// service lives, none once it is gone. A task or a stored handler holds the source, not the
// service, so it never keeps the service alive through itself.
#include <functional>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>

#include "tavrin/service/root/service.hpp"

namespace tavrin::service::root {

template <class Build>
auto parts_source(std::weak_ptr<NodeService> service, Build build) {
  using Parts = std::invoke_result_t<Build&, const std::shared_ptr<NodeService>&>;
  return std::function<std::optional<Parts>()>(
      [weak = std::move(service), build = std::move(build)]() -> std::optional<Parts> {
        auto held = weak.lock();
        if (!held) return std::nullopt;
        return build(held);
      });
}

}  // namespace tavrin::service::root
