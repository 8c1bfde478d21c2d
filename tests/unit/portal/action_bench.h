// A portal for the tests of its actions: its own working directory, the
// simulated scanner's fault plan journal recording the toolkit's bytes and
// the portal's waits beside the scanner calls, and the report archive in a
// temporary directory of its own.
#pragma once

#include <atomic>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "portal/calib_portal.h"
#include "support/temp_dir.h"
#include "unit/portal/portal_test_support.h"

namespace zembra::testing {

using Journal = std::vector<std::string>;
using Answers = std::map<char, std::string>;

// Acknowledges both switches of the light.
extern const Answers kToolkit;
// The "Content-Type" header line of a URL-encoded form.
extern const std::string kUrlEncoded;

// "POST <path> HTTP/1.0" with the extra header lines (each ending in CRLF),
// the "Content-Length" of `body`, and `body`.
std::string post_request(const std::string& path, const std::string& body = "", const std::string& headers = "");

// The fault plan's journal: "utils.<op>(args)", "scanner.<method>(args)",
// "toolkit.write(<byte>)", "portal.sleep(<ms>)".
Journal journal();

// A 200 answer whose body is the control page of `status`.
void expect_page(const ClientResult& result, const portal::PortalStatus& status);
// The handshake went through, then the server closed without a byte.
void expect_no_answer(const ClientResult& result);

class ActionBench {
 public:
  // Clears the fault plan and its journal; so does the destructor (the plan).
  ActionBench();
  ~ActionBench();
  ActionBench(const ActionBench&) = delete;
  ActionBench& operator=(const ActionBench&) = delete;

  PortalBench& bench() { return bench_; }
  const std::filesystem::path& dir() const { return bench_.dir.path(); }
  const std::filesystem::path& samples_zip() const { return samples_zip_; }

  ClientResult send(const std::string& request) { return bench_.send(request); }
  ClientResult post(const std::string& path) { return send(post_request(path)); }

  // GET "/" with the toolkit as the only port (or no port): `toolkit_dev`
  // is then the toolkit's device (or none). Returns the page; clears the
  // journal.
  std::string probe(bool with_toolkit);

  // Whether the portal's waits last (they are journalled either way).
  std::atomic<bool> real_waits{false};
  PtyToolkit toolkit{kToolkit};

 private:
  TempDir archive_dir_;
  std::filesystem::path samples_zip_;
  PortalBench bench_;
  ScopedCwd cwd_;
};

}  // namespace zembra::testing
