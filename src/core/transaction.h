// Records that travel with the events of one job as their `trans`.
//
// A record is shared (std::shared_ptr) by every event that carries it,
// delayed ones included, and lives until the last of them is gone. Fields are
// written before the event that reads them is queued, so the queue orders the
// hand-over; only `stopped` is written and read across threads at once.
#pragma once

#include <atomic>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

namespace zembra {

// Common base, so a clean-up can close whichever record it carries.
class Transaction {
 public:
  virtual ~Transaction() = default;
  Transaction(const Transaction&) = delete;
  Transaction& operator=(const Transaction&) = delete;

  virtual void close() = 0;

  std::string scanner_id;  // device id given at enrolment
  std::string tid;         // transaction id of the service's command

 protected:
  Transaction(std::string scanner_id_, std::string tid_) : scanner_id(std::move(scanner_id_)), tid(std::move(tid_)) {}
};

// One maintenance job (calibration, sensor self-test, VPN connection).
class GenericTransaction final : public Transaction {
 public:
  GenericTransaction(std::string scanner_id_, std::string tid_)
      : Transaction(std::move(scanner_id_), std::move(tid_)) {}

  void close() override {}

  // The job's outcome, written by its work event and read by its report
  // event: the empty text until then.
  nlohmann::json results = "";
};

// One scan, from the start signal to the clean-up.
class ScanTransaction final : public Transaction {
 public:
  ScanTransaction(std::string scanner_id_, std::string tid_) : Transaction(std::move(scanner_id_), std::move(tid_)) {}

  // Sets `stopped`, then removes the raw mesh and then the reduced mesh when
  // their paths are set and an entry exists there. A cancelled transaction
  // leaves nothing behind: its scan file goes too, and so do the point cloud
  // and its archive unless their job is still to run (which removes them
  // when it ends). Of a finished one, the point cloud, its archive and the
  // scan file are left to their own events. Errors of the existence test or
  // of a removal escape (std::filesystem::filesystem_error) with `stopped`
  // already set; the later files are then not tried.
  void close() override;

  std::optional<std::string> upload_url;
  std::optional<std::string> pc_upload_url;
  std::optional<std::string> cloud_file_path;
  std::optional<std::string> raw_file_path;
  std::optional<std::string> local_file_path;
  std::optional<std::string> pc_file_path;
  std::optional<std::string> qmf_file_path;
  std::optional<std::string> zip_pc_file_path;
  std::optional<std::string> file_md5;
  bool scanned = false;               // main loop's thread only
  std::atomic<bool> stopped = false;  // read from event threads
  // Set by the cancel before it stops the transaction: its files are of no use.
  std::atomic<bool> cancelled = false;
  // From OnScanned's queueing of the point-cloud job until that job is done
  // with the point cloud and its archive.
  std::atomic<bool> pc_job_pending = false;
};

}  // namespace zembra
