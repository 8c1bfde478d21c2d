#include "cloud/http_client.h"

#include <curl/curl.h>
#include <openssl/err.h>
#include <openssl/ssl.h>

#include <atomic>
#include <exception>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "cloud/errors.h"
#include "core/stop.h"

namespace zembra::http_client {
namespace {

std::atomic<TlsSetup> g_setup{nullptr};

// Set on the threads whose exchanges end on the stop request.
thread_local void (*t_raise_on_stop)() = nullptr;

void global_init() {
  static std::once_flag once;
  std::call_once(once, [] {
    if (curl_global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK) {
      throw TransportError("libcurl could not be initialised");
    }
  });
}

// State of the one TLS connection of a call, shared with the callbacks.
struct Connection {
  TlsSetup setup = nullptr;
  TlsParams params;
  std::exception_ptr error;
  bool started = false;      // libcurl made the context: TCP is connected
  bool established = false;  // the handshake completed
};

int connection_index() {
  static const int index = SSL_CTX_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
  return index;
}

void info_callback(const SSL* ssl, int where, int) {
  if (!(where & SSL_CB_HANDSHAKE_DONE)) return;
  auto* conn = static_cast<Connection*>(SSL_CTX_get_ex_data(SSL_get_SSL_CTX(ssl), connection_index()));
  if (conn) conn->established = true;
}

CURLcode ssl_ctx_callback(CURL*, void* ssl_ctx, void* user) {
  auto* ctx = static_cast<SSL_CTX*>(ssl_ctx);
  auto* conn = static_cast<Connection*>(user);
  conn->started = true;
  SSL_CTX_set_ex_data(ctx, connection_index(), conn);
  SSL_CTX_set_info_callback(ctx, info_callback);
  if (!conn->setup) return CURLE_OK;
  try {
    conn->setup(ctx, conn->params);
  } catch (...) {
    conn->error = std::current_exception();
    ERR_clear_error();
    return CURLE_SSL_CERTPROBLEM;
  }
  return CURLE_OK;
}

// Where the reply body goes, up to its bound.
struct BodySink {
  std::string* body = nullptr;
  std::size_t limit = 0;
  bool exceeded = false;
};

size_t write_body(char* data, size_t size, size_t count, void* user) {
  auto* sink = static_cast<BodySink*>(user);
  const size_t n = size * count;
  if (n > sink->limit - sink->body->size()) {
    sink->exceeded = true;
    return 0;  // libcurl ends the exchange
  }
  sink->body->append(data, n);
  return n;
}

// Whether the reply's header is still coming: libcurl fails a header line
// longer than it keeps (CURL_MAX_HTTP_HEADER) as "Out of memory", which only
// this tells apart.
struct HeaderState {
  bool in_header = true;
};

size_t read_header(char* data, size_t size, size_t count, void* user) {
  auto* state = static_cast<HeaderState*>(user);
  const size_t n = size * count;
  const std::string_view line(data, n);
  if (line.starts_with("HTTP/")) {
    state->in_header = true;  // a status line, also after an interim 1xx answer
  } else if (line == "\r\n" || line == "\n") {
    state->in_header = false;
  }
  return n;
}

size_t read_file(char* buf, size_t size, size_t count, void* user) {
  auto* file = static_cast<std::FILE*>(user);
  size_t n = std::fread(buf, size, count, file);
  if (n == 0 && std::ferror(file)) return CURL_READFUNC_ABORT;
  return n;
}

int seek_file(void* user, curl_off_t offset, int origin) {
  return ::fseeko(static_cast<std::FILE*>(user), offset, origin) == 0 ? CURL_SEEKFUNC_OK : CURL_SEEKFUNC_CANTSEEK;
}

bool is_tls_code(CURLcode code) {
  switch (code) {
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_SSL_ENGINE_NOTFOUND:
    case CURLE_SSL_ENGINE_SETFAILED:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_ENGINE_INITFAILED:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_SHUTDOWN_FAILED:
    case CURLE_SSL_CRL_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_INVALIDCERTSTATUS:
    case CURLE_SSL_CLIENTCERT:
      return true;
    default:
      return false;
  }
}

[[noreturn]] void fail(CURLcode code, const char* errbuf, const Connection& conn, const HeaderState& header) {
  if (conn.error) std::rethrow_exception(conn.error);
  std::string reason = errbuf[0] ? std::string(errbuf) : std::string(curl_easy_strerror(code));
  if (conn.started && !conn.established) {
    if (code == CURLE_OPERATION_TIMEDOUT) throw TimeoutError("select timed out");
    throw TlsError("bad handshake: " + reason);
  }
  if (code == CURLE_OUT_OF_MEMORY && header.in_header && !errbuf[0]) {
    throw TransportError("the reply header is too large: a line over " + std::to_string(CURL_MAX_HTTP_HEADER) +
                         " bytes");
  }
  if (code == CURLE_OPERATION_TIMEDOUT) throw TimeoutError(reason);
  if (is_tls_code(code)) throw TlsError(reason);
  throw TransportError(reason);
}

struct CurlDeleter {
  void operator()(CURL* h) const { curl_easy_cleanup(h); }
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
  void operator()(curl_mime* m) const { curl_mime_free(m); }
};

template <class T>
using CurlPtr = std::unique_ptr<T, CurlDeleter>;

int abort_on_stop(void*, curl_off_t, curl_off_t, curl_off_t, curl_off_t) { return stop::requested() ? 1 : 0; }

// The easy handle driven by a multi handle whose waits are short, so a stop
// request is seen within about 100 ms also while nothing moves (libcurl's
// own loop looks at the progress callback only about once a second then).
// Sets `stopped` when it gave up for the stop request.
CURLcode perform_interruptible(CURL* h, bool& stopped) {
  curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, abort_on_stop);
  // Ending the exchange while its host name is looked up would otherwise
  // wait for the resolver thread, as long as the name server keeps silent
  // (seconds). Left to itself, the thread frees its state when it is done.
  curl_easy_setopt(h, CURLOPT_QUICK_EXIT, 1L);
  struct Multi {
    CURLM* m;
    CURL* h;
    ~Multi() {
      curl_multi_remove_handle(m, h);
      curl_multi_cleanup(m);
    }
  };
  CURLM* m = curl_multi_init();
  if (!m) throw TransportError("libcurl could not make a multi handle");
  if (curl_multi_add_handle(m, h) != CURLM_OK) {
    curl_multi_cleanup(m);
    throw TransportError("libcurl could not drive the exchange");
  }
  Multi multi{m, h};
  stopped = false;
  for (;;) {
    int running = 0;
    if (curl_multi_perform(m, &running) != CURLM_OK) throw TransportError("libcurl could not drive the exchange");
    if (running == 0) break;
    if (stop::requested()) {
      stopped = true;
      return CURLE_ABORTED_BY_CALLBACK;
    }
    if (curl_multi_poll(m, nullptr, 0, 100, nullptr) != CURLM_OK) {
      throw TransportError("libcurl could not wait for the exchange");
    }
  }
  int left = 0;
  while (CURLMsg* msg = curl_multi_info_read(m, &left)) {
    if (msg->msg == CURLMSG_DONE && msg->easy_handle == h) {
      stopped = msg->data.result == CURLE_ABORTED_BY_CALLBACK && stop::requested();
      return msg->data.result;
    }
  }
  return CURLE_OK;
}

// Appends a header line, so a failed allocation is not silently dropped.
void add_header(CurlPtr<curl_slist>& list, const std::string& line) {
  curl_slist* next = curl_slist_append(list.get(), line.c_str());
  if (!next) throw TransportError("out of memory for request headers");
  (void)list.release();
  list.reset(next);
}

std::string url_encoded(CURL* h, const std::vector<FormPart>& parts) {
  std::string out;
  for (const FormPart& p : parts) {
    if (!out.empty()) out += '&';
    for (const std::string* s : {&p.name, &p.value}) {
      char* escaped = curl_easy_escape(h, s->data(), static_cast<int>(s->size()));
      if (!escaped) throw TransportError("out of memory for the form");
      out += escaped;
      curl_free(escaped);
      if (s == &p.name) out += '=';
    }
  }
  return out;
}

void check(CURLcode code, const char* what) {
  if (code != CURLE_OK) throw TransportError(std::string(what) + ": " + curl_easy_strerror(code));
}

// The TLS state of the call, for the callbacks; set-up is the one installed now.
Connection connection_for(const Request& req) {
  Connection conn;
  conn.setup = g_setup.load();
  conn.params.identity = req.identity ? &*req.identity : nullptr;
  conn.params.verify = req.verify;
  conn.params.ca_file = req.ca_file ? &*req.ca_file : nullptr;
  return conn;
}

// Where to, how the reply is kept, and what libcurl may do on its own.
void set_transfer_options(CURL* h, const std::string& url, char* errbuf, BodySink& body, HeaderState& header) {
  check(curl_easy_setopt(h, CURLOPT_URL, url.c_str()), "URL");
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, write_body);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &body);
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, read_header);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &header);
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(h, CURLOPT_PROXY, "");
}

// The client certificate and key that libcurl loads itself (no TLS set-up
// installed); the key defaults to the certificate's PEM.
void set_client_identity(CURL* h, const ClientIdentity& identity) {
  if (!identity.cert_pem || identity.cert_pem->empty()) return;
  const std::string& cert = *identity.cert_pem;
  const std::string& key = identity.key_pem && !identity.key_pem->empty() ? *identity.key_pem : cert;
  curl_blob cert_blob{const_cast<char*>(cert.data()), cert.size(), CURL_BLOB_COPY};
  curl_blob key_blob{const_cast<char*>(key.data()), key.size(), CURL_BLOB_COPY};
  curl_easy_setopt(h, CURLOPT_SSLCERT_BLOB, &cert_blob);
  curl_easy_setopt(h, CURLOPT_SSLCERTTYPE, "PEM");
  curl_easy_setopt(h, CURLOPT_SSLKEY_BLOB, &key_blob);
  curl_easy_setopt(h, CURLOPT_SSLKEYTYPE, "PEM");
}

// Verification, the callback that runs the installed set-up on `conn`, and
// the trust anchors and identity when none is installed.
void set_tls_options(CURL* h, const Request& req, Connection& conn) {
  // Every connection is new and runs the whole TLS set-up: no reuse, no
  // resumed session (which would skip verification), no cached CA store.
  curl_easy_setopt(h, CURLOPT_FORBID_REUSE, 1L);
  curl_easy_setopt(h, CURLOPT_FRESH_CONNECT, 1L);
  curl_easy_setopt(h, CURLOPT_SSL_SESSIONID_CACHE, 0L);
  curl_easy_setopt(h, CURLOPT_CA_CACHE_TIMEOUT, 0L);
  curl_easy_setopt(h, CURLOPT_SSL_OPTIONS, static_cast<long>(CURLSSLOPT_NO_PARTIALCHAIN));
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, req.verify ? 1L : 0L);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, req.verify ? 2L : 0L);
  curl_easy_setopt(h, CURLOPT_SSL_CTX_FUNCTION, ssl_ctx_callback);
  curl_easy_setopt(h, CURLOPT_SSL_CTX_DATA, &conn);
  if (conn.setup) {
    // The set-up loads the trust anchors itself.
    curl_easy_setopt(h, CURLOPT_CAINFO, nullptr);
    curl_easy_setopt(h, CURLOPT_CAPATH, nullptr);
  } else {
    if (req.ca_file) curl_easy_setopt(h, CURLOPT_CAINFO, req.ca_file->c_str());
    if (req.identity) set_client_identity(h, *req.identity);
  }
}

void set_time_limits(CURL* h, const Request& req) {
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(req.connect_timeout.count()));
  if (req.timeout) curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(req.timeout->count()));
  if (req.stall_time) {
    curl_easy_setopt(h, CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl_easy_setopt(h, CURLOPT_LOW_SPEED_TIME, static_cast<long>(req.stall_time->count()));
  }
}

CurlPtr<curl_slist> header_list(const std::vector<std::string>& lines) {
  CurlPtr<curl_slist> headers;
  for (const std::string& line : lines) add_header(headers, line);
  // The servers we talk to need no 100-continue round trip; waiting for one
  // would cost a second per upload.
  add_header(headers, "Expect:");
  return headers;
}

// A form with a file part goes as multipart/form-data; the result must live
// until the exchange ends.
CurlPtr<curl_mime> multipart_form(CURL* h, const std::vector<FormPart>& form) {
  CurlPtr<curl_mime> mime(curl_mime_init(h));
  if (!mime) throw TransportError("out of memory for the form");
  for (const FormPart& p : form) {
    curl_mimepart* part = curl_mime_addpart(mime.get());
    if (!part) throw TransportError("out of memory for the form");
    curl_mime_name(part, p.name.c_str());
    if (p.file) {
      check(curl_mime_data_cb(part, static_cast<curl_off_t>(p.size), read_file, seek_file, nullptr, p.file),
            "form file part");
      curl_mime_filename(part, p.filename.c_str());
    } else {
      curl_mime_data(part, p.value.data(), p.value.size());
    }
    if (p.content_type) curl_mime_type(part, p.content_type->c_str());
  }
  return mime;
}

// The method and the body of each kind; a form without files goes URL-encoded.
// Returns the multipart form, if one was made: it must live until the
// exchange ends.
CurlPtr<curl_mime> set_body(CURL* h, const Request& req) {
  CurlPtr<curl_mime> mime;
  switch (req.body) {
    case Body::none:
      curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
      if (req.method != "GET") curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, req.method.c_str());
      break;
    case Body::text:
      curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req.text.size()));
      curl_easy_setopt(h, CURLOPT_COPYPOSTFIELDS, req.text.data());
      if (req.method != "POST") curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, req.method.c_str());
      break;
    case Body::form: {
      bool multipart = false;
      for (const FormPart& p : req.form) multipart = multipart || p.file != nullptr;
      if (multipart) {
        mime = multipart_form(h, req.form);
        curl_easy_setopt(h, CURLOPT_MIMEPOST, mime.get());
      } else {
        std::string encoded = url_encoded(h, req.form);
        curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(encoded.size()));
        curl_easy_setopt(h, CURLOPT_COPYPOSTFIELDS, encoded.data());
      }
      if (req.method != "POST") curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, req.method.c_str());
      break;
    }
    case Body::file:
      curl_easy_setopt(h, CURLOPT_UPLOAD, 1L);
      curl_easy_setopt(h, CURLOPT_READFUNCTION, read_file);
      curl_easy_setopt(h, CURLOPT_READDATA, req.file);
      curl_easy_setopt(h, CURLOPT_SEEKFUNCTION, seek_file);
      curl_easy_setopt(h, CURLOPT_SEEKDATA, req.file);
      curl_easy_setopt(h, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(req.file_size));
      if (req.method != "PUT") curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, req.method.c_str());
      break;
  }
  return mime;
}

// Runs the exchange; a failure escapes as the error that names it, an end
// by the stop request through this thread's `raise`.
void run_exchange(CURL* h, const char* errbuf, const Connection& conn, const BodySink& body,
                  const HeaderState& header) {
  bool stopped = false;
  CURLcode code = t_raise_on_stop ? perform_interruptible(h, stopped) : curl_easy_perform(h);
  // Leave no OpenSSL errors of this exchange behind for the next user of
  // this thread's error queue.
  ERR_clear_error();
  if (stopped) {
    t_raise_on_stop();
    throw TransportError("the exchange was ended by the stop request");  // `raise` must not return
  }
  if (body.exceeded) throw TransportError("the reply body exceeds " + std::to_string(body.limit) + " bytes");
  if (code != CURLE_OK) fail(code, errbuf, conn, header);
}

}  // namespace

void set_tls_setup(TlsSetup setup) { g_setup.store(setup); }

void interrupt_on_stop_request(void (*raise)()) { t_raise_on_stop = raise; }

TlsSetup tls_setup() { return g_setup.load(); }

Response perform(const Request& req) {
  global_init();
  CurlPtr<CURL> handle(curl_easy_init());
  if (!handle) throw TransportError("libcurl could not make a handle");
  CURL* h = handle.get();

  Response response;
  char errbuf[CURL_ERROR_SIZE];
  errbuf[0] = '\0';
  Connection conn = connection_for(req);
  BodySink body{&response.body, req.max_body};
  HeaderState header;
  set_transfer_options(h, req.url, errbuf, body, header);
  set_tls_options(h, req, conn);
  set_time_limits(h, req);
  CurlPtr<curl_slist> headers = header_list(req.headers);
  CurlPtr<curl_mime> mime = set_body(h, req);
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.get());
  run_exchange(h, errbuf, conn, body, header);
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &response.status);
  return response;
}

}  // namespace zembra::http_client
