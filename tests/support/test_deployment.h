// Throw-away deployment settings for tests: no real secret anywhere.
#pragma once

#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>

#include "core/deployment.h"

namespace zembra::testing {

// A complete, valid settings document. `service` is the base URL both the
// production and the development URL point at; `domain` the service domain.
nlohmann::json test_deployment_json(const std::string& service = "https://cloud.test:8443",
                                    const std::string& domain = "cloud.test");

// The same as parsed settings.
deployment::Settings test_deployment(const std::string& service = "https://cloud.test:8443",
                                     const std::string& domain = "cloud.test");

// Writes `doc` to `dir`/configs/deployment.json.
void write_deployment(const std::filesystem::path& dir, const nlohmann::json& doc);

}  // namespace zembra::testing
