// The running workers of a job kind, the per-job locks, and sets of ids.
#include "tavrin/service/page/jobs/running_jobs.hpp"

namespace tavrin::service::page::jobs {

void RunningJobs::Admission::release_locked() {
  if (id_.empty())
    --jobs_->held_;
  else if (auto it = jobs_->held_ids_.find(id_); it != jobs_->held_ids_.end())
    jobs_->held_ids_.erase(it);
}

RunningJobs::Admission::~Admission() {
  if (!jobs_) return;
  std::lock_guard lock(jobs_->mutex_);
  release_locked();
}

void RunningJobs::Admission::enter(const std::string& id, platform::ChildProcess process) {
  RunningJobs* jobs = jobs_;
  std::optional<platform::ChildProcess> replaced;
  {
    std::lock_guard lock(jobs->mutex_);
    release_locked();
    jobs_ = nullptr;
    auto [it, fresh] = jobs->jobs_.try_emplace(id);
    if (!fresh) replaced = std::move(it->second);
    it->second = std::move(process);
  }
}

std::optional<RunningJobs::Admission> RunningJobs::admit(std::size_t most) {
  std::lock_guard lock(mutex_);
  if (jobs_.size() + held_ + held_ids_.size() >= most) return std::nullopt;
  ++held_;
  return Admission(this, {});
}

std::optional<RunningJobs::Admission> RunningJobs::admit_one(const std::string& id) {
  std::lock_guard lock(mutex_);
  if (jobs_.contains(id) || held_ids_.contains(id)) return std::nullopt;
  held_ids_.insert(id);
  return Admission(this, id);
}

void RunningJobs::insert(const std::string& id, platform::ChildProcess process) {
  // A replaced process is killed and reaped outside the lock.
  std::optional<platform::ChildProcess> replaced;
  std::lock_guard lock(mutex_);
  auto [it, fresh] = jobs_.try_emplace(id);
  if (!fresh) replaced = std::move(it->second);
  it->second = std::move(process);
}

std::optional<platform::ChildProcess> RunningJobs::take(std::string_view id) {
  std::optional<platform::ChildProcess> process;
  {
    std::lock_guard lock(mutex_);
    auto it = jobs_.find(id);
    if (it == jobs_.end()) return std::nullopt;
    process = std::move(it->second);
    jobs_.erase(it);
  }
  taken_.notify_all();
  return process;
}

bool RunningJobs::wait_gone(std::string_view id, std::chrono::milliseconds most) const {
  std::unique_lock lock(mutex_);
  return taken_.wait_for(lock, most, [&] { return !jobs_.contains(id); });
}

bool RunningJobs::close_input(std::string_view id) {
  std::lock_guard lock(mutex_);
  auto it = jobs_.find(id);
  if (it == jobs_.end()) return false;
  it->second.close_stdin();
  return true;
}

bool RunningJobs::contains(std::string_view id) const {
  std::lock_guard lock(mutex_);
  return jobs_.contains(id);
}

std::size_t RunningJobs::size() const {
  std::lock_guard lock(mutex_);
  return jobs_.size();
}

std::shared_ptr<std::mutex> job_lock(const std::filesystem::path& state_file) {
  static std::mutex mutex;
  static std::map<std::string, std::weak_ptr<std::mutex>, std::less<>> locks;
  std::lock_guard lock(mutex);
  // The locks of jobs that ended go as new ones are asked for, so the map holds the running few.
  std::erase_if(locks, [](const auto& entry) { return entry.second.expired(); });
  auto& slot = locks[state_file.lexically_normal().string()];
  auto held = slot.lock();
  if (!held) {
    held = std::make_shared<std::mutex>();
    slot = held;
  }
  return held;
}

bool JobSet::insert(const std::string& id) {
  std::lock_guard lock(mutex_);
  return ids_.insert(id).second;
}

void JobSet::erase(std::string_view id) {
  std::lock_guard lock(mutex_);
  if (auto it = ids_.find(id); it != ids_.end()) ids_.erase(it);
}

bool JobSet::contains(std::string_view id) const {
  std::lock_guard lock(mutex_);
  return ids_.contains(id);
}

}  // namespace tavrin::service::page::jobs
