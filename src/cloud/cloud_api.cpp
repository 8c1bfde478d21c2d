#include "cloud/cloud_api.h"

#include <curl/curl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <memory>
#include <mutex>
#include <new>
#include <string_view>
#include <system_error>

#include "cloud/cert_transport.h"
#include "cloud/errors.h"
#include "cloud/service_request.h"
#include "core/config.h"
#include "core/deployment.h"
#include "core/file_io.h"
#include "core/json_parse.h"
#include "core/log.h"
#include "core/unique_fd.h"

namespace zembra::cloud_api {
namespace {

std::mutex g_mutex;
std::optional<std::string> g_domain_override;
ClientCert g_cert_value;
std::optional<testing::TimeLimits> g_limits;

testing::TimeLimits time_limits() {
  std::lock_guard lock(g_mutex);
  return g_limits.value_or(testing::TimeLimits{});
}

nlohmann::json or_null(const std::optional<std::string>& value) {
  return value ? nlohmann::json(*value) : nlohmann::json(nullptr);
}

// A file opened for a request body, closed on every path.
class InputFile {
 public:
  // Throws std::system_error; a directory fails with EISDIR, as opening it
  // for reading its bytes would.
  explicit InputFile(const std::filesystem::path& path) {
    UniqueFd fd;
    if (const std::error_code ec = file_io::open_read(path, fd))
      throw std::system_error(ec, "cannot open " + path.string());
    struct stat st;
    int err = ::fstat(fd.get(), &st) != 0 ? errno : S_ISDIR(st.st_mode) ? EISDIR : 0;
    if (err) throw std::system_error(err, std::generic_category(), "cannot open " + path.string());
    file_ = ::fdopen(fd.get(), "rb");
    if (!file_) {
      err = errno;
      throw std::system_error(err, std::generic_category(), "cannot open " + path.string());
    }
    (void)fd.release();  // the stream closes it now
    size_ = static_cast<std::uint64_t>(st.st_size);
  }
  ~InputFile() { std::fclose(file_); }
  InputFile(const InputFile&) = delete;
  InputFile& operator=(const InputFile&) = delete;

  std::FILE* get() const { return file_; }
  std::uint64_t size() const { return size_; }

 private:
  std::FILE* file_ = nullptr;
  std::uint64_t size_ = 0;
};

// The uploads answer a file that cannot be opened with a warning and false.
std::unique_ptr<InputFile> open_for_upload(const std::filesystem::path& path) {
  try {
    return std::make_unique<InputFile>(path);
  } catch (const std::system_error&) {
    ZLOG_WARNING("Failed to open file: {}", path.string());
    return nullptr;
  }
}

std::string lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

std::string without_final_dot(std::string s) {
  if (!s.empty() && s.back() == '.') s.pop_back();
  return s;
}

// True when the URL's host is the service's domain or lies under it. The
// host is compared, never the URL text: a domain that shows up only in the
// path, the query or the user part does not count.
bool host_in_service_domain(const std::string& url) {
  std::unique_ptr<CURLU, void (*)(CURLU*)> u(curl_url(), curl_url_cleanup);
  if (!u || curl_url_set(u.get(), CURLUPART_URL, url.c_str(), 0) != CURLUE_OK) return false;
  char* raw = nullptr;
  if (curl_url_get(u.get(), CURLUPART_HOST, &raw, CURLU_URLDECODE) != CURLUE_OK || !raw) return false;
  std::string host = without_final_dot(lower(raw));
  curl_free(raw);
  std::string domain = without_final_dot(lower(deployment::get().server_domain));
  if (domain.empty() || host.empty()) return false;
  return host == domain ||
         (host.size() > domain.size() && host.ends_with(domain) && host[host.size() - domain.size() - 1] == '.');
}

// The bytes of the request body, files included.
std::uint64_t body_size(const http_client::Request& req) {
  std::uint64_t n = req.text.size() + req.file_size;
  for (const http_client::FormPart& p : req.form) n += p.file ? p.size : p.value.size();
  return n;
}

// An id from the service (scanner id, transaction id) as one path segment.
std::string segment(const std::string& id) { return detail::path_segment(id); }

// POSTs `body` as JSON to the service path and checks for 200.
bool json_report(const std::string& path, const nlohmann::json& body) {
  http_client::Request req = detail::service_post(path);
  detail::set_json_body(req, body);
  return detail::check_status(detail::exchange(std::move(req), detail::Wait::guarded), 200);
}

// POSTs an empty body with the JSON header and checks for 200.
bool bodyless_report(const std::string& path) {
  http_client::Request req = detail::service_post(path);
  return detail::check_status(detail::exchange(std::move(req), detail::Wait::guarded), 200);
}

// Replaces `path` only once the whole body is written: a full disk leaves
// the file that was there, never a short one.
void write_whole_file(const std::filesystem::path& path, const std::string& bytes) {
  file_io::AtomicFile file(path, 0666);
  file.write(bytes);
  file.commit();
}

}  // namespace

namespace detail {

http_client::Request service_post(const std::string& path) {
  http_client::Request req;
  req.method = "POST";
  req.url = DOMAIN_NAME() + path;
  req.headers = {"Content-type: application/json"};
  req.body = http_client::Body::text;
  req.identity = identity_of(g_cert());
  return req;
}

std::optional<http_client::ClientIdentity> identity_of(const ClientCert& cert) {
  if (!cert.cert && !cert.key) return std::nullopt;
  return http_client::ClientIdentity{cert.cert, cert.key};
}

std::string path_segment(std::string_view value) {
  // libcurl's escape leaves the unreserved characters alone (letters,
  // digits, "-", ".", "_", "~"), which is all the service's own ids hold.
  std::unique_ptr<char, void (*)(void*)> escaped(
      curl_easy_escape(nullptr, value.data(), static_cast<int>(value.size())), curl_free);
  if (!escaped) throw std::bad_alloc();
  std::string out(escaped.get());
  // A whole segment of dots would still walk the path; escaped, it is a name.
  if (out == "." || out == "..") {
    std::string dots;
    for (std::size_t i = 0; i < out.size(); ++i) dots += "%2E";
    return dots;
  }
  return out;
}

http_client::Response exchange(http_client::Request req, Wait wait) {
  testing::TimeLimits limits = time_limits();
  req.verify = VERIFY_SSL;
  req.ca_file = deployment::get().server_ca_file;
  req.connect_timeout = limits.connect;
  if (wait == Wait::long_poll) {
    req.timeout = limits.long_poll;
  } else {
    // Bounded as a whole too: a peer that trickles its reply keeps the
    // stall guard content for ever.
    req.timeout = limits.exchange + std::chrono::milliseconds(body_size(req) * 1000 / limits.send_rate);
    // libcurl counts a stall in whole seconds.
    req.stall_time = std::chrono::ceil<std::chrono::seconds>(limits.stall);
  }
  return http_client::perform(req);
}

void set_json_body(http_client::Request& req, const nlohmann::json& body) {
  req.body = http_client::Body::text;
  req.text = body.dump();
}

bool check_status(const http_client::Response& response, long expected) {
  if (response.status == expected) return true;
  ZLOG_WARNING("Error: {} {}", response.status, response.body);
  return false;
}

nlohmann::json reply_object(const http_client::Response& response) {
  CheckedJson doc = parse_json_checked(response.body);
  switch (doc.refusal) {
    case JsonRefusal::none:
      break;
    case JsonRefusal::not_json:
      throw ReplyError("the reply is not JSON");
    case JsonRefusal::too_deep:
      throw ReplyError("the reply is JSON nested too deep (over " + std::to_string(kMaxJsonDepth) + " levels)");
  }
  if (!doc.value.is_object()) throw ReplyError("the reply is not a JSON object");
  return std::move(doc.value);
}

std::optional<nlohmann::json> member(const nlohmann::json& object, const char* key) {
  auto it = object.find(key);
  if (it == object.end() || it->is_null()) return std::nullopt;
  return *it;
}

std::optional<std::string> text_member(const nlohmann::json& object, const char* key) {
  std::optional<nlohmann::json> value = member(object, key);
  if (!value) return std::nullopt;
  if (!value->is_string()) throw ReplyError(std::string("reply member \"") + key + "\" is not text");
  return value->get<std::string>();
}

void set_g_cert(ClientCert cert) {
  std::lock_guard lock(g_mutex);
  g_cert_value = std::move(cert);
}

IdleResult decode_idle(const http_client::Response& res) {
  if (!check_status(res, 200)) return {};
  nlohmann::json reply = reply_object(res);
  IdleResult result;
  result.ok = true;
  result.cmd = member(reply, "cmd");
  result.body = std::move(reply);
  return result;
}

WaitStartResult decode_wait_start(const http_client::Response& res) {
  if (!check_status(res, 200)) return {};
  nlohmann::json reply = reply_object(res);
  // A URL that is no text is as good as none: the start signal is refused
  // and the transaction cancelled at once.
  auto url = [&reply](const char* key) -> std::optional<std::string> {
    std::optional<nlohmann::json> value = member(reply, key);
    if (!value || !value->is_string()) return std::nullopt;
    return value->get<std::string>();
  };
  return {true, url("upload_url"), url("pc_upload_url")};
}

CalibUrlsResult decode_calib_urls(const http_client::Response& res) {
  if (!check_status(res, 200)) return {};
  nlohmann::json reply = reply_object(res);
  return {true, member(reply, "urls")};
}

}  // namespace detail

std::string DOMAIN_NAME() {
  {
    std::lock_guard lock(g_mutex);
    if (g_domain_override) return *g_domain_override;
  }
  return config::SERVER_DOMAIN_NAME();
}

ClientCert g_cert() {
  std::lock_guard lock(g_mutex);
  return g_cert_value;
}

IdleResult idle(const std::string& scanner_id, const std::string& session_key, const std::string& name,
                const std::string& wifi_pwd, const std::optional<std::string>& timezone) {
  http_client::Request req = detail::service_post("/api/v1/scanners/" + segment(scanner_id) + "/idle");
  detail::set_json_body(
      req, {{"session_key", session_key}, {"name", name}, {"wifi_pwd", wifi_pwd}, {"timezone", or_null(timezone)}});
  return detail::decode_idle(detail::exchange(std::move(req), detail::Wait::long_poll));
}

WaitStartResult wait_start(const std::string& scanner_id, const std::string& tid) {
  http_client::Request req =
      detail::service_post("/api/v1/scanners/" + segment(scanner_id) + "/" + segment(tid) + "/wait_start");
  return detail::decode_wait_start(detail::exchange(std::move(req), detail::Wait::long_poll));
}

bool scanned(const std::string& scanner_id, const std::string& tid) {
  return bodyless_report("/api/v1/scanners/" + segment(scanner_id) + "/" + segment(tid) + "/scanned");
}

bool finished(const std::string& scanner_id, const std::string& tid, const std::optional<std::string>& file_path,
              const std::string& local_url, const std::optional<std::string>& file_md5) {
  return json_report("/api/v1/scanners/" + segment(scanner_id) + "/" + segment(tid) + "/finished",
                     {{"file", or_null(file_path)}, {"local_url", local_url}, {"md5", or_null(file_md5)}});
}

bool cancel(const std::string& scanner_id, const std::string& tid) {
  return bodyless_report("/api/v1/scanners/" + segment(scanner_id) + "/" + segment(tid) + "/cancel");
}

bool calibrate_finished(const std::string& scanner_id, const std::string& tid, const std::filesystem::path& images_zip,
                        const std::optional<nlohmann::json>& errors) {
  std::optional<std::string> errors_text;
  if (errors) errors_text = errors->dump();
  InputFile images(images_zip);
  http_client::Request req =
      detail::service_post("/api/v1/scanners/" + segment(scanner_id) + "/calibration/" + segment(tid) + "/finished");
  req.headers.clear();
  req.body = http_client::Body::form;
  if (errors_text) req.form.push_back(http_client::FormPart::field("errors", *errors_text));
  req.form.push_back(
      http_client::FormPart::file_part("images", images.get(), images.size(), "images.zip", "application/zip"));
  return detail::check_status(detail::exchange(std::move(req), detail::Wait::guarded), 200);
}

bool test_sensor_finished(const std::string& scanner_id, const std::string& tid, const nlohmann::json& results) {
  return json_report("/api/v1/scanners/" + segment(scanner_id) + "/test_sensor/" + segment(tid) + "/finished",
                     {{"result", results}});
}

bool upload_file(const std::string& url, const std::filesystem::path& file_path) {
  std::unique_ptr<InputFile> file = open_for_upload(file_path);
  if (!file) return false;
  http_client::Request req;
  req.method = "PUT";
  req.url = url;
  req.headers = {"Content-type;"};
  req.body = http_client::Body::file;
  req.file = file->get();
  req.file_size = file->size();
  return detail::check_status(detail::exchange(std::move(req), detail::Wait::guarded), 200);
}

bool upload_qmf(const std::string& url, const std::filesystem::path& file_path) {
  if (!host_in_service_domain(url)) return upload_file(url, file_path);
  std::unique_ptr<InputFile> file = open_for_upload(file_path);
  if (!file) return false;
  http_client::Request req;
  req.method = "PUT";
  req.url = url;
  req.body = http_client::Body::form;
  req.form.push_back(http_client::FormPart::file_part("qmf", file->get(), file->size(), file_path.filename().string()));
  req.identity = detail::identity_of(g_cert());
  return detail::check_status(detail::exchange(std::move(req), detail::Wait::guarded), 200);
}

bool send_feedback(const std::string& app, const std::string& comments,
                   const std::optional<std::filesystem::path>& log_path) {
  std::unique_ptr<InputFile> logs;
  if (log_path && !log_path->empty() && std::filesystem::exists(*log_path)) {
    logs = std::make_unique<InputFile>(*log_path);
  }
  http_client::Request req = detail::service_post("/api/v1/feedbacks?apikey=" + deployment::get().feedback_api_key);
  req.headers.clear();
  req.body = http_client::Body::form;
  req.form.push_back(http_client::FormPart::field("app", app));
  req.form.push_back(http_client::FormPart::field("comments", comments));
  if (logs) {
    req.form.push_back(http_client::FormPart::file_part("logs", logs->get(), logs->size(),
                                                        log_path->filename().string(), "application/zip"));
  }
  return detail::check_status(detail::exchange(std::move(req), detail::Wait::guarded), 204);
}

bool connect_vpn_finished(const std::string& scanner_id, const std::string& tid, const nlohmann::json& ip) {
  return json_report("/api/v1/scanners/" + segment(scanner_id) + "/connect_vpn/" + segment(tid) + "/finished",
                     {{"ip", ip}});
}

CalibUrlsResult sensor_calibs_urls(const std::string& scanner_id, const std::vector<std::string>& serials,
                                   const nlohmann::json& calib_ver) {
  http_client::Request req = detail::service_post("/api/v1/scanners/" + segment(scanner_id) + "/calib_params");
  detail::set_json_body(req, {{"serials", serials}, {"calib_ver", calib_ver}});
  return detail::decode_calib_urls(detail::exchange(std::move(req), detail::Wait::guarded));
}

bool download_file(const std::string& url, const std::filesystem::path& file_path) {
  http_client::Request req;
  req.method = "GET";
  req.url = url;
  req.body = http_client::Body::none;
  http_client::Response res = detail::exchange(std::move(req), detail::Wait::guarded);
  if (res.status != 200) return false;
  write_whole_file(file_path, res.body);
  return true;
}

namespace testing {

void set_domain_name(std::optional<std::string> url) {
  std::lock_guard lock(g_mutex);
  g_domain_override = std::move(url);
}

void set_identity(ClientCert cert, std::optional<std::string> passphrase) {
  detail::set_g_cert(std::move(cert));
  cert_transport::inject_into_http_client(std::move(passphrase));
}

void set_time_limits(std::optional<TimeLimits> limits) {
  std::lock_guard lock(g_mutex);
  g_limits = limits;
}

}  // namespace testing

}  // namespace zembra::cloud_api
