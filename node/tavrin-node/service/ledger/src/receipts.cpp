#include "tavrin/service/ledger/receipts.hpp"

namespace tavrin::service::ledger {

Bytes receipt_signed_text(std::span<const std::uint8_t> receipt) {
  Bytes text(kReceiptText.begin(), kReceiptText.end());
  text.insert(text.end(), receipt.begin(), receipt.end());
  return text;
}

}  // namespace tavrin::service::ledger
