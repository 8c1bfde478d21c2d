#pragma once

#include <fmt/format.h>

namespace zembra {

// One distinct code per event class; logged as a decimal integer.
enum class EventType : int {
  IDLE = 1,
  WAIT_START = 2,
  SCAN = 3,
  SCANNED = 4,
  BG_HANDLE_PC = 5,
  UPLOAD_FILE = 6,
  FINISHED = 7,
  CANCEL = 8,
  TIMEOUT = 9,
  CLEANUP = 10,
  CHECK_TRANS = 11,
  BG_DELETE_QMF = 12,
  CALIB = 13,
  CALIBED = 14,
  TEST = 15,
  TESTED = 16,
  CONNECT_VPN = 17,
  SEND_FEEDBACK = 18,
  REBOOT = 19,
  CHECK_UPDATE = 20,
};

}  // namespace zembra

template <>
struct fmt::formatter<zembra::EventType> : fmt::formatter<int> {
  auto format(zembra::EventType t, format_context& ctx) const {
    return fmt::formatter<int>::format(static_cast<int>(t), ctx);
  }
};
