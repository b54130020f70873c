#pragma once
// Work receipts: what a node did for one finished request, signed with its node key.
#include <cstdint>
#include <span>
#include <string_view>

#include "tavrin/common/encoding.hpp"

namespace tavrin::service::ledger {

inline constexpr std::string_view kReceiptText = "tavrin receipt v1";

// "tavrin receipt v1" directly followed by the receipt's bytes.
Bytes receipt_signed_text(std::span<const std::uint8_t> receipt);

}  // namespace tavrin::service::ledger
