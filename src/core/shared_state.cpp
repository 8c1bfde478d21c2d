/*
 * One State behind one mutex holds all the values; each public function takes the lock once, then
 * moves a value in or copies one out. Shared pointers are copied too, so an object a caller has
 * fetched stays alive after a setter replaces it. Only the settings are filled in on demand.
 */
#include "core/shared_state.h"

#include <mutex>

#include "core/deployment.h"

namespace zembra::shared_state {
namespace {

struct State {
  std::optional<ScannerSettings> settings;  // none until first used
  std::optional<std::string> scanner_uuid;
  bool scanner_idling = false;
  std::shared_ptr<Handler> handler;
  std::shared_ptr<device::Scanner> scanner;
  std::optional<std::string> session_key;
  std::shared_ptr<lan::FileServer> file_server;
};

std::mutex g_mutex;
State g_state;

// The caller must hold g_mutex, and may use the reference only while it does. Should reading the
// deployment settings throw, the triple stays unset and the next call tries again.
ScannerSettings& settings_locked() {
  if (!g_state.settings) {
    g_state.settings = ScannerSettings{"", deployment::get().soft_ap_default_passphrase, std::nullopt};
  }
  return *g_state.settings;
}

}  // namespace

void set_scanner_settings(std::string name, std::string wifi_pwd, std::optional<std::string> timezone) {
  std::lock_guard lock(g_mutex);
  g_state.settings = ScannerSettings{std::move(name), std::move(wifi_pwd), std::move(timezone)};
}

ScannerSettings get_scanner_settings() {
  std::lock_guard lock(g_mutex);
  // The copy is made before the lock is released, so the three fields belong together.
  return settings_locked();
}

void set_scanner_uuid(std::optional<std::string> uuid) {
  std::lock_guard lock(g_mutex);
  g_state.scanner_uuid = std::move(uuid);
}

std::optional<std::string> get_scanner_uuid() {
  std::lock_guard lock(g_mutex);
  return g_state.scanner_uuid;
}

void set_scanner_idling(bool idling) {
  std::lock_guard lock(g_mutex);
  g_state.scanner_idling = idling;
}

bool is_scanner_idling() {
  std::lock_guard lock(g_mutex);
  return g_state.scanner_idling;
}

bool try_set_scanner_idling() {
  std::lock_guard lock(g_mutex);
  // Of two threads that call at once, one gets true; the other gets false, as do later callers
  // until set_scanner_idling(false).
  if (g_state.scanner_idling) return false;
  g_state.scanner_idling = true;
  return true;
}

void set_handler(std::shared_ptr<Handler> handler) {
  std::lock_guard lock(g_mutex);
  g_state.handler = std::move(handler);
}

std::shared_ptr<Handler> get_handler() {
  std::lock_guard lock(g_mutex);
  return g_state.handler;
}

void set_scanner(std::shared_ptr<device::Scanner> scanner) {
  std::lock_guard lock(g_mutex);
  g_state.scanner = std::move(scanner);
}

std::shared_ptr<device::Scanner> get_scanner() {
  std::lock_guard lock(g_mutex);
  return g_state.scanner;
}

void set_session_key(std::optional<std::string> key) {
  std::lock_guard lock(g_mutex);
  g_state.session_key = std::move(key);
}

std::optional<std::string> get_session_key() {
  std::lock_guard lock(g_mutex);
  return g_state.session_key;
}

void set_file_server(std::shared_ptr<lan::FileServer> file_server) {
  std::lock_guard lock(g_mutex);
  g_state.file_server = std::move(file_server);
}

std::shared_ptr<lan::FileServer> get_file_server() {
  std::lock_guard lock(g_mutex);
  return g_state.file_server;
}

void reset_for_testing() {
  // Declared before the lock, so the old values swapped into it are destroyed after the mutex is
  // free.
  State fresh;
  std::lock_guard lock(g_mutex);
  std::swap(g_state, fresh);
}

}  // namespace zembra::shared_state
