#pragma once
// What the office keeps while the service runs: the fingerprint of the certificate that the
// running office listener presents, which the device announces. The listener writes it, the
// telemetry reads it; safe to share between threads.
#include <mutex>
#include <string>
#include <utility>

namespace tavrin::service::office {

class Office {
 public:
  // Empty while no listener runs.
  std::string fingerprint() const {
    std::lock_guard guard(lock_);
    return fingerprint_;
  }
  void set_fingerprint(std::string fingerprint) {
    std::lock_guard guard(lock_);
    fingerprint_ = std::move(fingerprint);
  }

 private:
  mutable std::mutex lock_;  // "office fingerprint"
  std::string fingerprint_;
};

}  // namespace tavrin::service::office
