// The device services that are real on any Linux machine, for the
// DeviceOps of a device (device/device_ops.h) to call: the scan-file
// pipeline's steps, the session key and the network address. Contracts as
// in device/utils.h. Safe from any thread.
#pragma once

#include <optional>
#include <string>

namespace zembra::device::platform {

// meshoptimizer (device/mesh.h): about half the triangles.
void polygon_reduction(const std::string& raw_path, const std::string& reduced_path);
// Our encoder, with the deployment's keys.
void convert_to_qmf(const std::string& mesh_path, const std::string& qmf_path);
// OpenSSL's MD5.
std::optional<std::string> md5_sum(const std::string& path);
// OpenSSL's secure random source.
std::string random_session_key();
// getifaddrs.
std::optional<std::string> get_ip_addr();

}  // namespace zembra::device::platform
