/*
 * Deletes a scan's files in a fixed order, with the transaction's flags deciding how far it goes.
 */
#include "core/transaction.h"

#include <filesystem>

namespace zembra {
namespace {

void remove_if_present(const std::optional<std::string>& path) {
  // An unset or empty path means there is no file to remove.
  if (!path || path->empty()) return;
  if (std::filesystem::exists(*path)) std::filesystem::remove(*path);
}

}  // namespace

void ScanTransaction::close() {
  stopped = true;
  remove_if_present(raw_file_path);
  remove_if_present(local_file_path);
  if (!cancelled) return;
  remove_if_present(qmf_file_path);
  if (pc_job_pending) return;
  remove_if_present(pc_file_path);
  remove_if_present(zip_pc_file_path);
}

}  // namespace zembra
