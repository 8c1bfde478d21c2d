#include "lan/advertiser.h"

#include <fmt/format.h>
#include <fmt/printf.h>
#include <openssl/evp.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>
#include <vector>

#include "core/log.h"

extern char** environ;

namespace zembra::lan {
namespace {

using Command = std::vector<std::string>;

constexpr std::string_view kTag = "ORVO";
constexpr unsigned kFormatByte = 1;
// Type, company id (2), format byte, 7 id bytes and 4 key bytes, then the tag.
constexpr unsigned kRecordLength = 15 + kTag.size();
// The flags structure (3 bytes) and the record's own length byte besides.
constexpr unsigned kAdvertisingLength = kRecordLength + 4;

// A wait status as a shell reports a command it cannot find.
constexpr int kNotStarted = 127 << 8;

// Strict UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF.
bool valid_utf8(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size()) {
    const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(text[k]); };
    const unsigned char lead = byte(i);
    std::size_t length = 0;
    unsigned char low = 0x80, high = 0xBF;  // range of the first continuation byte
    if (lead < 0x80) {
      ++i;
      continue;
    } else if (lead >= 0xC2 && lead <= 0xDF) {
      length = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
      length = 3;
      if (lead == 0xE0) low = 0xA0;
      if (lead == 0xED) high = 0x9F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
      length = 4;
      if (lead == 0xF0) low = 0x90;
      if (lead == 0xF4) high = 0x8F;
    } else {
      return false;
    }
    if (i + length > text.size()) return false;
    if (byte(i + 1) < low || byte(i + 1) > high) return false;
    for (std::size_t k = 2; k < length; ++k) {
      if ((byte(i + k) & 0xC0) != 0x80) return false;
    }
    i += length;
  }
  return true;
}

void append_bytes(Command& command, std::string_view bytes) {
  for (char c : bytes) command.push_back(fmt::format("{:02x}", static_cast<unsigned char>(c)));
}

std::string bytes_text(std::string_view bytes) {
  Command words;
  append_bytes(words, bytes);
  return fmt::format("{}", fmt::join(words, " "));
}

// Tag characters as their codes, without a leading zero.
void append_tag(Command& command) {
  for (char c : kTag) command.push_back(fmt::format("{:x}", static_cast<unsigned char>(c)));
}

std::string tag_text() {
  Command words;
  append_tag(words);
  return fmt::format("{}", fmt::join(words, " "));
}

// Starts `command` from PATH and waits for it; its wait status.
int run(const Command& command) {
  std::vector<char*> argv;
  for (const std::string& word : command) argv.push_back(const_cast<char*>(word.c_str()));
  argv.push_back(nullptr);

  // The controller blocks signals on its threads; the child starts clean.
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  sigset_t none, defaults;
  sigemptyset(&none);
  sigemptyset(&defaults);
  for (int sig : {SIGINT, SIGTERM, SIGPIPE, SIGCHLD}) sigaddset(&defaults, sig);
  posix_spawnattr_setsigmask(&attributes, &none);
  posix_spawnattr_setsigdefault(&attributes, &defaults);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  // Only standard input, output and error reach the child.
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);

  pid_t pid = 0;
  const int error = ::posix_spawnp(&pid, argv[0], &actions, &attributes, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  if (error != 0) {
    ZLOG_WARNING("Cannot start {}: {}", command[0], std::error_code(error, std::generic_category()).message());
    return kNotStarted;
  }
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) throw std::system_error(errno, std::generic_category(), "waitpid");
  }
  return status;
}

Command hciconfig(std::string_view bt_dev, std::string_view action) {
  return {"sudo", "hciconfig", std::string(bt_dev), std::string(action)};
}

std::string sha256_prefix(std::string_view text, std::size_t length) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int digest_length = 0;
  if (EVP_Digest(text.data(), text.size(), digest, &digest_length, EVP_sha256(), nullptr) != 1) {
    throw std::runtime_error("SHA-256 failed");
  }
  return std::string(reinterpret_cast<const char*>(digest), length);
}

}  // namespace

int start_broadcast_beacon(std::string_view bt_dev, std::string_view device_id, std::string_view session_key,
                           std::string_view device_name) {
  if (!valid_utf8(device_name)) throw InvalidUtf8Error("the device name is not valid UTF-8");
  // An argument ends at a NUL byte: the name could not arrive whole.
  if (device_name.find('\0') != std::string_view::npos) {
    throw std::invalid_argument("the device name holds a NUL character");
  }
  ZLOG_INFO("Broadcast device name: {}", device_name);

  const std::string id_text = bytes_text(device_id);
  const std::string tag = tag_text();
  if (device_id.size() != DEVICE_ID_BYTES) {
    ZLOG_ERROR("Invalid device id");
    return -1;
  }
  if (session_key.size() != SESSION_KEY_BYTES) {
    ZLOG_ERROR("Invalid session key");
    return -1;
  }

  run(hciconfig(bt_dev, "down"));
  run(hciconfig(bt_dev, "up"));
  run({"sudo", "hciconfig", std::string(bt_dev), "name", std::string(device_name)});
  run(hciconfig(bt_dev, "down"));
  run(hciconfig(bt_dev, "up"));
  run(hciconfig(bt_dev, "noscan"));

  Command data = {"sudo", "hcitool", "-i",     std::string(bt_dev),
                  "cmd",  "0x08",    "0x0008", fmt::format("{:02x}", kAdvertisingLength),
                  "02",   "01",      "06",     fmt::format("{:02x}", kRecordLength),
                  "FF",   "56",      "FE",     fmt::format("{:02x}", kFormatByte)};
  append_bytes(data, device_id);
  append_bytes(data, session_key);
  append_tag(data);
  ZLOG_INFO("Broadcast beacon cmd: {}", fmt::sprintf(std::string(CMD_TEMPLATE), std::string(bt_dev), kAdvertisingLength,
                                                     kRecordLength, kFormatByte, id_text, "****", tag));
  const int status = run(data);

  run({"sudo", "hcitool", "-i", "hci0", "cmd", "0x08", "0x0006", "A0", "00", "A0", "00",
       "02",   "00",      "00", "00",   "00",  "00",   "00",     "00", "00", "07", "00"});
  run({"sudo", "hcitool", "-i", "hci0", "cmd", "0x08", "0x000a", "01"});
  return status;
}

void stop_broadcast_beacon(std::string_view bt_dev) { run(hciconfig(bt_dev, "down")); }

std::string beacon_device_id(std::string_view device_id) { return sha256_prefix(device_id, DEVICE_ID_BYTES); }

std::string beacon_session_key(std::string_view session_key) { return sha256_prefix(session_key, SESSION_KEY_BYTES); }

int start_device_beacon(std::string_view bt_dev, std::string_view device_id, std::string_view session_key,
                        std::string_view device_name) {
  return start_broadcast_beacon(bt_dev, beacon_device_id(device_id), beacon_session_key(session_key), device_name);
}

}  // namespace zembra::lan
