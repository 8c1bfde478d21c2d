// Small event classes for the core's tests.
#pragma once

#include <atomic>
#include <functional>
#include <string>

#include "core/event.h"

namespace zembra::testing {

// An event of a chosen type whose handler runs a chosen function.
class ProbeEvent : public Event {
 public:
  ProbeEvent(EventType type, std::string name, bool on_thread = false, std::function<void()> body = {})
      : type_(type), name_(std::move(name)), on_thread_(on_thread), body_(std::move(body)) {}

  EventType type() const override { return type_; }
  bool run_on_thread() const override { return on_thread_; }
  const std::string& name() const { return name_; }

 protected:
  void handler(const EventArgs&) override {
    if (body_) body_();
  }

 private:
  EventType type_;
  std::string name_;
  bool on_thread_;
  std::function<void()> body_;
};

inline std::shared_ptr<ProbeEvent> probe(EventType type, const std::string& name) {
  return std::make_shared<ProbeEvent>(type, name);
}

inline std::string name_of(const EventPtr& e) {
  auto p = std::dynamic_pointer_cast<ProbeEvent>(e);
  return p ? p->name() : std::string("?");
}

}  // namespace zembra::testing
