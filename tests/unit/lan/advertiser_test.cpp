// The advertiser against stub `sudo`, `hciconfig` and `hcitool` scripts put
// first on PATH; each stub records its argument vector, NUL-separated, and
// the `sudo` stub then runs the tool it was given, as sudo would.
#include "lan/advertiser.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "support/log_capture.h"
#include "support/temp_dir.h"

namespace zembra::lan {
namespace {

namespace fs = std::filesystem;
using testing::LogCapture;
using testing::read_file;
using testing::TempDir;
using testing::write_file;
using Argv = std::vector<std::string>;

// Splits on whitespace and drops empty pieces, so it can't express an argument that is empty or
// holds a space; such commands are written as a list instead.
Argv words(const std::string& text) {
  Argv out;
  std::istringstream in(text);
  for (std::string w; in >> w;) out.push_back(w);
  return out;
}

// Each test gets its own temporary directory holding the stub tools and one shared log. The stubs
// append to that log, and recorded() and started() turn it back into argument vectors for
// comparison. PATH belongs to the whole process, so it is changed in SetUp and put back in
// TearDown.
class AdvertiserTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directory(bin_);
    // The data command (OCF 0x0008 is the fifth argument) exits with the
    // status in the file "data_status", when present.
    stub("sudo", "exec \"$@\"\n");
    stub("hciconfig", "exit 0\n");
    // The stub looks for "data_status" each time it runs, so a test may write the file after
    // SetUp. In "-i hci0 cmd 0x08 0x0008 ..." the fifth argument is 0x0008, so the other hcitool
    // commands still exit with 0.
    stub("hcitool", "if [ \"$5\" = 0x0008 ] && [ -f " + (dir_ / "data_status").string() + " ]; then exit $(cat " +
                        (dir_ / "data_status").string() + "); fi\nexit 0\n");
    const char* path = std::getenv("PATH");
    old_path_ = path ? path : "";
    // The old PATH stays behind the stubs because the hcitool stub needs the real `cat`.
    set_path(bin_.string() + ":" + old_path_);
  }
  void TearDown() override { set_path(old_path_); }

  // Each record is a count followed by that many fields, the tool's name included: `hciconfig hci1
  // down` is logged as 3, hciconfig, hci1, down. The record is written before `rest` runs, since
  // the exec in the `sudo` stub never returns.
  void stub(const std::string& name, const std::string& rest) {
    write_file(bin_ / name,
               "#!/bin/sh\nprintf '%s\\0' \"$(($# + 1))\" " + name + " \"$@\" >> " + log_.string() + "\n" + rest);
    fs::permissions(bin_ / name, fs::perms::owner_all);
  }
  static void set_path(const std::string& path) { ::setenv("PATH", path.c_str(), 1); }

  // Every invocation recorded, in order.
  std::vector<Argv> recorded() const {
    std::vector<Argv> out;
    // The log is created by the first stub that runs, so a missing log means no invocations.
    if (!fs::exists(log_)) return out;
    const std::string data = read_file(log_);
    std::vector<std::string> fields;
    // Each field ends with a NUL, the last one too, so an empty argument survives as an empty
    // field.
    for (std::size_t at = 0; at < data.size();) {
      const std::size_t end = data.find('\0', at);
      fields.push_back(data.substr(at, end - at));
      at = end + 1;
    }
    for (std::size_t i = 0; i < fields.size();) {
      // The count, not the content, marks where a record ends, so arguments may be empty, look
      // like numbers or contain line breaks.
      const std::size_t count = std::stoul(fields[i++]);
      out.emplace_back(fields.begin() + static_cast<long>(i), fields.begin() + static_cast<long>(i + count));
      i += count;
    }
    return out;
  }

  // What the advertiser started: the `sudo` invocations, each of which must
  // have run its tool with the same arguments.
  std::vector<Argv> started() const {
    const std::vector<Argv> all = recorded();
    std::vector<Argv> out;
    // Records come in pairs, `sudo` at even places and its tool right behind it. This holds only
    // while the commands run one after another.
    for (std::size_t i = 0; i < all.size(); i += 2) {
      EXPECT_EQ(all[i].at(0), "sudo");
      EXPECT_LT(i + 1, all.size());
      // EXPECT_LT reports a missing tool record but does not stop the loop, so this check keeps
      // the read within bounds.
      if (i + 1 < all.size()) {
        EXPECT_EQ(Argv(all[i].begin() + 1, all[i].end()), all[i + 1]);
      }
      out.push_back(all[i]);
    }
    return out;
  }

  // The name command is a list so that spaces in the name stay in one argument. In the data
  // command 0x13 is 19, the bytes after it: 4 fixed, 7 of id, 4 of key and 4 fixed. 0x17 is 23,
  // the bytes after it: 3, then the 0x13 byte and its 19.
  static std::vector<Argv> expected_start(const std::string& dev, const std::string& name,
                                          const std::string& id_and_key) {
    return {
        words("sudo hciconfig " + dev + " down"),
        words("sudo hciconfig " + dev + " up"),
        {"sudo", "hciconfig", dev, "name", name},
        words("sudo hciconfig " + dev + " down"),
        words("sudo hciconfig " + dev + " up"),
        words("sudo hciconfig " + dev + " noscan"),
        words("sudo hcitool -i " + dev + " cmd 0x08 0x0008 17 02 01 06 13 FF 56 FE 01 " + id_and_key + " 4f 52 56 4f"),
        words("sudo hcitool -i hci0 cmd 0x08 0x0006 A0 00 A0 00 02 00 00 00 00 00 00 00 00 07 00"),
        words("sudo hcitool -i hci0 cmd 0x08 0x000a 01"),
    };
  }

  // Must be declared before bin_ and log_, whose initialisers use it; members are initialised in
  // declaration order.
  TempDir dir_;
  fs::path bin_ = dir_ / "bin";
  fs::path log_ = dir_ / "argv.log";
  std::string old_path_;
  LogCapture logs_;
};

// The explicit length is needed because the first byte is NUL. The bytes 00, 0a and ff show that
// leading zeros are kept and that high bytes are not sign-extended.
const std::string kId("\x00\x0a\x11\x22\x33\x44\xff", 7);
const std::string kKey("\xde\xad\xbe\xef", 4);
const std::string kIdAndKeyText = "00 0a 11 22 33 44 ff de ad be ef";

TEST_F(AdvertiserTest, StartRunsTheCommandsInOrderOnTheGivenInterface) {
  for (const std::string& dev : {std::string("hci0"), std::string("hci1")}) {
    SCOPED_TRACE(dev);
    // The stubs append, so the previous round's records have to go first.
    fs::remove(log_);
    logs_.clear();
    EXPECT_EQ(start_broadcast_beacon(dev, kId, kKey, "Scanner 1"), 0);
    EXPECT_EQ(started(), expected_start(dev, "Scanner 1", kIdAndKeyText));
    EXPECT_EQ(logs_.messages("INFO"), (std::vector<std::string>{
                                          "Broadcast device name: Scanner 1",
                                          "Broadcast beacon cmd: sudo hcitool -i " + dev +
                                              " cmd 0x08 0x0008 17 02 01 06 13 FF 56 FE 01 00 0a 11 22 33 44 ff **** "
                                              "4f 52 56 4f",
                                      }));
    // The commands compared above carry the real key, while the log shows **** in its place. This
    // checks the captured log for the key's text.
    EXPECT_FALSE(logs_.any_contains("de ad be ef"));
  }
}

TEST_F(AdvertiserTest, WrongLengthsReturnMinusOneAndRunNothing) {
  struct Case {
    std::size_t id_length, key_length;
    const char* error;
  };
  // One below and one above each required length, 7 for the id and 4 for the key. The 0/0 case
  // shows that the id is checked first.
  for (const Case c :
       {Case{6, 4, "Invalid device id"}, Case{8, 4, "Invalid device id"}, Case{7, 3, "Invalid session key"},
        Case{7, 5, "Invalid session key"}, Case{0, 0, "Invalid device id"}}) {
    SCOPED_TRACE(std::to_string(c.id_length) + "/" + std::to_string(c.key_length));
    logs_.clear();
    EXPECT_EQ(start_broadcast_beacon("hci0", std::string(c.id_length, 'i'), std::string(c.key_length, 'k'), "name"),
              -1);
    // The name is logged before the lengths are checked, so that line appears even when the call
    // fails.
    EXPECT_EQ(logs_.lines(),
              (std::vector<std::string>{"INFO Broadcast device name: name", std::string("ERROR ") + c.error}));
    EXPECT_FALSE(fs::exists(log_));
  }
}

TEST_F(AdvertiserTest, FailingDataCommandStatusIsReturnedAndTheLastTwoStillRun) {
  write_file(dir_ / "data_status", "3");
  const int status = start_broadcast_beacon("hci0", kId, kKey, "n");
  // The result is a wait status, not a bare exit code, so it has to be unpacked with the W macros.
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 3);
  EXPECT_EQ(started(), expected_start("hci0", "n", kIdAndKeyText));
}

TEST_F(AdvertiserTest, DeviceNameIsOneArgumentByteForByte) {
  const fs::path marker = dir_ / "marker";
  // The names that mention the marker would create it if a shell ever interpreted them. The others
  // cover quotes, line breaks, trailing spaces, multi-byte characters, a leading dash and the
  // empty name.
  for (const std::string& name :
       {std::string("Scan ner \"3D\" 'x'"), "a; touch " + marker.string(),
        "$(touch " + marker.string() + ") `id` | & > <", std::string("line\nbreak\ttab  "),
        std::string("Zoë 3D \xe2\x82\xac \xf0\x9f\x93\xb7"), std::string("-a"), std::string("")}) {
    SCOPED_TRACE(name);
    fs::remove(log_);
    EXPECT_EQ(start_broadcast_beacon("hci0", kId, kKey, name), 0);
    EXPECT_EQ(started(), expected_start("hci0", name, kIdAndKeyText));
    EXPECT_TRUE(logs_.contains("INFO", "Broadcast device name: " + name));
  }
  EXPECT_FALSE(fs::exists(marker));
}

TEST_F(AdvertiserTest, NameThatCannotArriveWholeFailsBeforeAnything) {
  // In order: a byte that never occurs in UTF-8, an overlong form, a surrogate, a code point above
  // U+10FFFF, a sequence cut short and a lone continuation byte.
  for (const std::string& name :
       {std::string("\xff"), std::string("ab\xc0\xaf"), std::string("\xed\xa0\x80"), std::string("\xf4\x90\x80\x80"),
        std::string("cut \xe2\x82"), std::string("\x80 lone")}) {
    SCOPED_TRACE(name);
    EXPECT_THROW(start_broadcast_beacon("hci0", kId, kKey, name), InvalidUtf8Error);
  }
  // Valid UTF-8, but an argument would end at the NUL.
  EXPECT_THROW(start_broadcast_beacon("hci0", kId, kKey, std::string("a\0b", 3)), std::invalid_argument);
  // Not even the device name line is logged, so the name is validated before the first log
  // message, unlike the id and key lengths.
  EXPECT_EQ(logs_.lines(), std::vector<std::string>{});
  EXPECT_FALSE(fs::exists(log_));
}

TEST_F(AdvertiserTest, StopTakesTheInterfaceDownAndNothingElse) {
  stop_broadcast_beacon("hci1");
  EXPECT_EQ(started(), std::vector<Argv>{words("sudo hciconfig hci1 down")});
}

TEST_F(AdvertiserTest, CommandThatCannotStartCountsAsExit127) {
  fs::remove(bin_ / "sudo");
  set_path(bin_.string());  // nothing but the stubs can be found
  const int status = start_broadcast_beacon("hci0", kId, kKey, "n");
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 127);
  // The hciconfig and hcitool stubs are still in place, but they are reached only through `sudo`,
  // so nothing is recorded.
  EXPECT_EQ(recorded(), std::vector<Argv>{});
}

// The controller blocks SIGINT and SIGTERM on its threads; the tools must
// not inherit that, nor the process's descriptors. (A shell clears its mask
// when it starts, so this `sudo` stub is Python.)
TEST_F(AdvertiserTest, ChildrenStartWithNoBlockedSignalsAndOnlyStandardDescriptors) {
  const fs::path seen = dir_ / "seen";
  // This stub writes what it sees to `seen` and neither logs nor runs the tool, so started() is of
  // no use here. The trailing space lets the last descriptor match the search for " 200 " too.
  write_file(bin_ / "sudo",
             "#!/usr/bin/python3\nimport os\n"
             "blocked = [l for l in open('/proc/self/status') if l.startswith('SigBlk')]\n"
             "open('" +
                 seen.string() +
                 "', 'w').write(blocked[0] + "
                 "' '.join(os.listdir('/proc/self/fd')) + ' ')\n");
  const int null = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  const int inherited = ::dup2(null, 200);  // a copy made by dup2 is not close-on-exec
  ::close(null);
  sigset_t block, old;
  sigemptyset(&block);
  sigaddset(&block, SIGINT);
  sigaddset(&block, SIGTERM);
  // A child inherits the mask of the thread that starts it, so the signals are blocked around the
  // call and the old mask is restored right after it.
  pthread_sigmask(SIG_BLOCK, &block, &old);
  stop_broadcast_beacon("hci0");
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  ::close(inherited);

  const std::string text = read_file(seen);
  // The mask is printed in hex with one bit per signal. Inherited SIGINT (2) and SIGTERM (15)
  // would show as 0000000000004002.
  EXPECT_NE(text.find("SigBlk:\t0000000000000000\n"), std::string::npos) << text;
  EXPECT_EQ(text.find(" 200 "), std::string::npos) << text;
}

// The text goes through a file, so it needs no shell quoting. Only the 64 hex digits are read, not
// the file name after them, and the zeroed 65th byte ends the string.
std::string sha256_hex(const std::string& text) {
  TempDir tmp;
  write_file(tmp / "in", text);
  std::FILE* p = ::popen(("sha256sum " + (tmp / "in").string()).c_str(), "r");
  char out[65] = {};
  EXPECT_EQ(std::fread(out, 1, 64, p), 64u);
  ::pclose(p);
  return out;
}

// Puts a space between byte pairs, "deadbeef" becoming "de ad be ef"; expects an even number of
// digits.
std::string spaced(const std::string& hex) {
  std::string out;
  for (std::size_t i = 0; i < hex.size(); i += 2) out += fmt::format("{}{}", i ? " " : "", hex.substr(i, 2));
  return out;
}

// The device services' form: id and key texts reduced to the first bytes of
// their SHA-256 digests, checked against sha256sum.
TEST_F(AdvertiserTest, DeviceBeaconAdvertisesDigestPrefixes) {
  const std::string uuid = "5b3c1e9a-7f0d-4c2e-9a61-0d2f7c9e4b18", key = "k3y-of-the-hour";
  EXPECT_EQ(start_device_beacon("hci0", uuid, key, "Scanner"), 0);
  // Two hex digits make a byte: 14 digits give the 7 id bytes and 8 digits the 4 key bytes.
  EXPECT_EQ(started(),
            expected_start("hci0", "Scanner",
                           spaced(sha256_hex(uuid).substr(0, 14)) + " " + spaced(sha256_hex(key).substr(0, 8))));
}

}  // namespace
}  // namespace zembra::lan
