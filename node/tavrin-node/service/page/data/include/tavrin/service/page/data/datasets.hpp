#pragma once
// Data sets and their versions: the set's record (<data>/datasets/<id>/meta.json), the folders
// being worked on, and the worker runs that read a set's folder or clean a version into the next
// version v<n>.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "tavrin/service/page/jobs/job_reader.hpp"

namespace tavrin::service::page::data {

// The folders that a worker run or a lay-out works on, behind one lock. A claim holds its folder
// in the set until it is released or dropped.
class BusyFolders : public std::enable_shared_from_this<BusyFolders> {
 public:
  class FolderClaim {
   public:
    FolderClaim(FolderClaim&& other) noexcept
        : folders_(std::move(other.folders_)), path_(std::move(other.path_)) {}
    FolderClaim& operator=(FolderClaim&&) = delete;
    ~FolderClaim() { release(); }
    void release();

   private:
    friend class BusyFolders;
    FolderClaim(std::shared_ptr<BusyFolders> folders, std::filesystem::path path)
        : folders_(std::move(folders)), path_(std::move(path)) {}
    std::shared_ptr<BusyFolders> folders_;
    std::filesystem::path path_;
  };

  // None when the folder is claimed already.
  std::optional<FolderClaim> claim_folder(const std::filesystem::path& path);
  bool is_busy(const std::filesystem::path& path) const;
  // Runs `work` while nobody claims the folder, holding the lock so that no claim is taken or let
  // go meanwhile; false, without running it, when the folder is claimed.
  template <class Work>
  bool while_unclaimed(const std::filesystem::path& path, Work&& work) const {
    std::lock_guard hold(mutex_);
    if (paths_.contains(path)) return false;
    work();
    return true;
  }

 private:
  mutable std::mutex mutex_;
  std::set<std::filesystem::path> paths_;
};
using FolderClaim = BusyFolders::FolderClaim;

// The kinds of model a data set is for.
bool is_dataset_kind(std::string_view kind);

// 1 to 40 lower-case ASCII letters, digits or "-": the ids the data set routes take.
bool is_dataset_id(std::string_view id);
// A name's id: lower-cased, apostrophes dropped, ASCII letters and digits kept, every run of
// anything else one "-" (none at the start or the end), at most 40 characters. Empty for a name
// without an ASCII letter or digit.
std::string make_dataset_id(std::string_view name);

// The record of a set's folder, null when it is missing, unreadable or not an object. A record
// left "reading" whose folder nobody claims was cut off by the node's end: it is settled as
// failed, and written so.
nlohmann::ordered_json settle_dataset_meta(const BusyFolders& busy,
                                           const std::filesystem::path& folder);

// The list's entry of a set: its id, its record's plain fields, the number of versions and the
// last one.
nlohmann::ordered_json dataset_summary(std::string_view id, const nlohmann::ordered_json& meta);

// Whether a record's "versions" holds the version `n`.
bool has_version(const nlohmann::ordered_json& meta, std::uint64_t n);

// The reader of a worker run that makes a set's next version, `version`, into `kept_copy`: the
// progress of the read, the end ("scanned": the set ready and checked, the version listed, or its
// copy dropped when nothing changed), a failure; a worker that ends while the record reads
// "reading" leaves it failed, its copy dropped.
jobs::ReaderRow scan_reader(std::filesystem::path kept_copy, std::uint64_t version);

enum class RunMode { Read, Clean };

// Starts the worker run that makes the set's next version: a read of the data's folder, or a clean
// of version `clean_of`, and the reader thread that applies its lines to the record. The claim of
// the set's folder passes to the reader, which releases it once the worker has ended; on failure
// it is released here, and the message says why.
std::optional<std::string> start_dataset_worker(const std::filesystem::path& data_dir,
                                                const std::filesystem::path& folder,
                                                nlohmann::ordered_json meta, RunMode mode,
                                                std::uint64_t clean_of, FolderClaim claim);

}  // namespace tavrin::service::page::data
