#pragma once
// The running workers of one job kind, job id to process, behind one lock; the per-job lock that a
// job's stop and its reader share; a set of ids behind one lock (the jobs of a kind that one at a
// time may make).
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "tavrin/platform/process.hpp"

namespace tavrin::service::page::jobs {

class RunningJobs {
 public:
  // A place held for a start that has passed the kind's limit, until its worker enters or the
  // start gives up: starts at the same time cannot all pass the limit while none has entered.
  class Admission {
   public:
    Admission(Admission&& o) noexcept : jobs_(o.jobs_), id_(std::move(o.id_)) { o.jobs_ = nullptr; }
    Admission& operator=(Admission&&) = delete;
    ~Admission();
    // Enters the worker under `id`, taking the held place.
    void enter(const std::string& id, platform::ChildProcess process);

   private:
    friend class RunningJobs;
    Admission(RunningJobs* jobs, std::string id) : jobs_(jobs), id_(std::move(id)) {}
    void release_locked();
    RunningJobs* jobs_;
    std::string id_;  // the job held by `admit_one`; empty for a counted place
  };

  // A place when fewer than `most` jobs run or are being started; none otherwise.
  std::optional<Admission> admit(std::size_t most);
  // The one place of the job `id`, when no worker is listed or being started under it: two starts
  // of one job at once give one worker. None otherwise.
  std::optional<Admission> admit_one(const std::string& id);
  // Enters a worker with no limit; one listed under the id already is replaced and killed.
  void insert(const std::string& id, platform::ChildProcess process);
  // Takes the job's process out; none when it is not listed.
  std::optional<platform::ChildProcess> take(std::string_view id);
  // Closes the standard input of the job's worker, which asks a worker started to stop on it to
  // end; false when the job is not listed.
  bool close_input(std::string_view id);
  bool contains(std::string_view id) const;
  // Waits until no worker is listed under the id (its reader takes it out once its output ends), at
  // most `most`: a worker asked to stop has written its last words a moment before it leaves. True
  // when none is listed.
  bool wait_gone(std::string_view id, std::chrono::milliseconds most) const;
  std::size_t size() const;

 private:
  mutable std::mutex mutex_;
  mutable std::condition_variable taken_;
  std::map<std::string, platform::ChildProcess, std::less<>> jobs_;
  std::size_t held_ = 0;
  std::set<std::string, std::less<>> held_ids_;
};

// The lock of one job's state file, shared by everyone who writes it while the job runs: the
// reader's read-back of a stop and its write, and the stop's own mark, never cross.
std::shared_ptr<std::mutex> job_lock(const std::filesystem::path& state_file);

// Ids behind one lock.
class JobSet {
 public:
  // False when the id was there already.
  bool insert(const std::string& id);
  void erase(std::string_view id);
  bool contains(std::string_view id) const;

 private:
  mutable std::mutex mutex_;
  std::set<std::string, std::less<>> ids_;
};

}  // namespace tavrin::service::page::jobs
