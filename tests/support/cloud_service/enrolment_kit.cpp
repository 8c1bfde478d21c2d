/*
 * Makes the secrets, files and pass phrases of an enrolment and answers enrolment requests with
 * fresh client certificates. Settings travel as base64 text and are decoded where their bytes are
 * needed. The enrolment file is made by a Python script run as a child process, while the issued
 * pass phrase is derived here and, for comparison, by a second script. EnrolmentIssuer joins
 * these: it picks a serial, derives the pass phrase from it, has the CA issue the identity and
 * keeps both for the test, with its changing state under one mutex.
 */
#include "support/cloud_service/enrolment_kit.h"

#include <openssl/bn.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <stdexcept>

#include "support/temp_dir.h"

// POSIX leaves this declaration to the program; the Python child gets the test's environment
// through it.
extern char** environ;

namespace zembra::testing {
namespace {

const std::filesystem::path kScripts = std::filesystem::path(ZEMBRA_SOURCE_DIR) / "tests/support/cloud_service";

std::string random_bytes(std::size_t n) {
  std::string out(n, '\0');
  if (RAND_bytes(reinterpret_cast<unsigned char*>(out.data()), static_cast<int>(n)) != 1) {
    throw std::runtime_error("RAND_bytes failed");
  }
  return out;
}

// EVP_EncodeBlock() also writes a terminating zero, hence the one extra byte: 32 bytes need 44
// characters and a buffer of 45, cut back to 44.
std::string b64(const std::string& bytes) {
  std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
  out.resize(static_cast<std::size_t>(n));
  return out;
}

std::string unb64(const std::string& text) {
  std::string out(text.size(), '\0');
  int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));
  if (n < 0) throw std::runtime_error("bad base64 in test settings");
  // EVP_DecodeBlock() counts padding as zero bytes. 44 characters ending in one "=" decode to 33,
  // of which 32 are real.
  std::size_t pad = 0;
  for (auto it = text.rbegin(); it != text.rend() && *it == '='; ++it) ++pad;
  out.resize(static_cast<std::size_t>(n) - pad);
  return out;
}

// Writes `serial` as the pattern's one conversion asks.
std::string fill_pattern(const std::string& pattern, const std::string& serial_decimal) {
  BIGNUM* bn = nullptr;
  if (!BN_dec2bn(&bn, serial_decimal.c_str())) throw std::runtime_error("bad serial");
  std::string out;
  for (std::size_t i = 0; i < pattern.size(); ++i) {
    // A "%" at the very end has no conversion letter and is copied as it is.
    if (pattern[i] != '%' || i + 1 == pattern.size()) {
      out += pattern[i];
      continue;
    }
    char c = pattern[++i];
    if (c == 'd') {
      out += serial_decimal;
    } else if (c == 'x' || c == 'X') {
      char* hex = BN_bn2hex(bn);
      std::string h(hex);
      OPENSSL_free(hex);
      // BN_bn2hex() writes whole bytes, so 10 comes as "0A" and becomes "A". The min() keeps one
      // digit when all are zeros.
      h.erase(0, std::min(h.find_first_not_of('0'), h.size() - 1));
      for (char& ch : h) ch = static_cast<char>(c == 'x' ? std::tolower(ch) : std::toupper(ch));
      out += h;
    } else {
      out += c;  // "%%"
    }
  }
  BN_free(bn);
  return out;
}

}  // namespace

EnrolmentSecrets random_enrolment_secrets() {
  static const char kAlnum[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  EnrolmentSecrets s;
  // 32 bytes leave a last group of two, so their base64 text ends in exactly one "=", which
  // pop_back() takes off.
  s.reg_decrypt_key = b64(random_bytes(32));
  s.reg_decrypt_key.pop_back();  // the final "="
  s.reg_passphrase = b64(random_bytes(32));
  s.reg_passphrase.pop_back();
  // The "- 1" leaves out the array's terminating zero: 62 characters remain, and a byte of 62
  // wraps round to "A".
  for (unsigned char c : random_bytes(11)) s.reg_decrypt_salt += kAlnum[c % (sizeof kAlnum - 1)];
  return s;
}

void apply(deployment::Settings& settings, const EnrolmentSecrets& secrets) {
  settings.reg_decrypt_key = secrets.reg_decrypt_key;
  settings.reg_decrypt_salt = secrets.reg_decrypt_salt;
  settings.reg_passphrase = secrets.reg_passphrase;
}

// Puts back the "=" that random_enrolment_secrets() took off, as the decoder wants groups of four
// characters. The result is binary and may hold zero bytes.
std::string enrolment_key_passphrase(const EnrolmentSecrets& secrets) { return unb64(secrets.reg_passphrase + "="); }

std::string enrolment_plaintext(const Identity& identity) {
  // Line ends are stripped and one is added back, so the separator follows the certificate without
  // a blank line.
  std::string cert = identity.cert_pem;
  while (!cert.empty() && cert.back() == '\n') cert.pop_back();
  return cert + "\n=\n" + identity.key_pem;
}

std::string run_python3(const std::filesystem::path& script, const std::vector<std::string>& args) {
  int pipe_fds[2];
  if (::pipe(pipe_fds) != 0) throw std::runtime_error("pipe failed");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], STDOUT_FILENO);
  // After the dup2 the child needs neither pipe descriptor; its standard output is then its one
  // writing end.
  posix_spawn_file_actions_addclose(&actions, pipe_fds[0]);
  posix_spawn_file_actions_addclose(&actions, pipe_fds[1]);
  // argv points into these strings, so argv_text must not change once the pointers are taken.
  std::vector<std::string> argv_text{"/usr/bin/python3", script.string()};
  argv_text.insert(argv_text.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (std::string& a : argv_text) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  int rc = posix_spawn(&pid, "/usr/bin/python3", &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(pipe_fds[1]);
  if (rc != 0) {
    ::close(pipe_fds[0]);
    throw std::runtime_error("cannot start /usr/bin/python3");
  }
  std::string out;
  char buf[4096];
  ssize_t n;
  // The read ends when the last writing end closes, which is why the parent has closed its own
  // above. Reading comes before waitpid(): a child with much output would otherwise block on the
  // full pipe and never exit.
  while ((n = ::read(pipe_fds[0], buf, sizeof buf)) > 0 || (n < 0 && errno == EINTR)) {
    if (n > 0) out.append(buf, static_cast<std::size_t>(n));
  }
  ::close(pipe_fds[0]);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  // Death by a signal counts as failure as well, and the output read so far is dropped.
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    throw std::runtime_error("/usr/bin/python3 " + script.filename().string() + " failed");
  }
  return out;
}

void write_enrolment_file(const std::filesystem::path& file, const EnrolmentSecrets& secrets,
                          const std::string& plaintext, const TokenOptions& options) {
  // Lives until run_python3() has returned, that is, until the script has ended and no longer
  // needs the plaintext file.
  TempDir scratch;
  write_file(scratch / "plain", plaintext);
  std::vector<std::string> args{secrets.reg_decrypt_key, secrets.reg_decrypt_salt, (scratch / "plain").string(),
                                file.string()};
  if (options.time) args.insert(args.end(), {"--time", std::to_string(*options.time)});
  if (options.first_byte) args.insert(args.end(), {"--first-byte", std::to_string(*options.first_byte)});
  run_python3(kScripts / "make_reg_dat.py", args);
}

std::string pattern_setting(const std::string& format_text) {
  // Nine bytes fill three base64 groups exactly, which gives 12 characters and no padding.
  if (format_text.size() != 9) throw std::invalid_argument("a pass-phrase pattern's format text has 9 bytes");
  return b64(format_text);
}

// With the format "zb-%X-key" and serial 255 the hashed text is "zb-FF-key". The 32 digest bytes
// become 44 base64 characters, of which the 24 from index 3 on are the pass phrase.
std::string derive_issued_passphrase(const std::string& pattern, const std::string& serial_decimal) {
  std::string text = fill_pattern(unb64(pattern), serial_decimal);
  unsigned char digest[32];
  unsigned len = 0;
  EVP_Digest(text.data(), text.size(), digest, &len, EVP_sha256(), nullptr);
  return b64(std::string(reinterpret_cast<char*>(digest), len)).substr(3, 24);
}

std::string derive_issued_passphrase_python(const std::string& pattern, const std::string& serial_decimal) {
  std::string out = run_python3(kScripts / "derive_passphrase.py", {pattern, serial_decimal});
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
  return out;
}

// Only a reference to the CA is kept, so the CA must outlive the issuer.
EnrolmentIssuer::EnrolmentIssuer(const TestCa& ca, std::string pattern, std::string uuid, int serial_bits)
    : ca_(ca), pattern_(std::move(pattern)), uuid_(std::move(uuid)), serial_bits_(serial_bits) {}

Handler EnrolmentIssuer::handler() {
  return [this](const RecordedRequest& request) { return issue(request); };
}

// The request's content is not looked at. The mutex is released while the certificate is made, so
// concurrent calls may be listed in issued() in another order than their serials were taken.
Reply EnrolmentIssuer::issue(const RecordedRequest&) {
  std::string serial;
  {
    std::lock_guard lock(mutex_);
    // Queued serials are used up front to back before a random one is drawn.
    if (!queued_.empty()) {
      serial = queued_.front();
      queued_.erase(queued_.begin());
    } else {
      serial = random_serial_decimal(serial_bits_);
    }
  }
  std::string passphrase = derive_issued_passphrase(pattern_, serial);
  Identity id = ca_.issue_client({{"O", "Zembra Scanners"}, {"CN", uuid_}}, serial, passphrase);
  {
    // Recorded before the reply is returned, so a client that has its answer finds the identity in
    // issued().
    std::lock_guard lock(mutex_);
    issued_.push_back({id, passphrase});
  }
  return Reply::json(201, {{"client_crt", id.cert_pem}, {"client_key", id.key_pem}, {"uuid", uuid_}});
}

std::vector<EnrolmentIssuer::Issued> EnrolmentIssuer::issued() const {
  std::lock_guard lock(mutex_);
  return issued_;
}

void EnrolmentIssuer::set_serial_bits(int bits) {
  std::lock_guard lock(mutex_);
  serial_bits_ = bits;
}

// Added behind serials that are still waiting from an earlier call.
void EnrolmentIssuer::queue_serials(std::vector<std::string> serials) {
  std::lock_guard lock(mutex_);
  queued_.insert(queued_.end(), serials.begin(), serials.end());
}

}  // namespace zembra::testing
