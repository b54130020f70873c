#pragma once
// A full disk for a test: while a FileSizeLimit lives, no write of the process reaches past the
// given offset of any file; such a write fails (EFBIG) as one on a full disk does, since the
// signal that would otherwise end the process is ignored meanwhile. Process-wide: one at a time.
#include <csignal>
#include <sys/resource.h>

namespace tavrin::test_support {

class FileSizeLimit {
 public:
  explicit FileSizeLimit(rlim_t bytes) {
    ::getrlimit(RLIMIT_FSIZE, &before_);
    old_handler_ = std::signal(SIGXFSZ, SIG_IGN);
    rlimit limit = before_;
    limit.rlim_cur = bytes;
    ::setrlimit(RLIMIT_FSIZE, &limit);
  }
  ~FileSizeLimit() {
    ::setrlimit(RLIMIT_FSIZE, &before_);
    std::signal(SIGXFSZ, old_handler_);
  }
  FileSizeLimit(const FileSizeLimit&) = delete;
  FileSizeLimit& operator=(const FileSizeLimit&) = delete;

 private:
  rlimit before_{};
  void (*old_handler_)(int) = nullptr;
};

}  // namespace tavrin::test_support
