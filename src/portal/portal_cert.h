// The portal's TLS server identity: a fresh RSA key and a self-signed
// certificate, made at every construction of the portal.
#pragma once

#include <stdexcept>
#include <string>

namespace zembra::portal {

// Key generation, certificate building or signing, or a file that could not
// be made or written. A failed call leaves no file of its own behind.
class CertError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

struct CertFiles {
  std::string certPath;  // PEM certificate
  std::string keyPath;   // PEM private key, not encrypted
};

// Makes an RSA 2048 key and a version 1 certificate without extensions
// (serial 1000, subject C/ST/L from the deployment settings, O "ORVO Studio",
// OU "Auto-generated Certificate", CN "10.0.0.1", issuer = subject, valid
// for 315360000 s from now, signed with SHA-256) and writes them to two new
// files in the system's temporary directory, created exclusively with mode
// 0600, certificate first. Nobody removes the files it returns. Logs nothing.
// Throws CertError, or deployment::DeploymentError when the settings cannot
// be read.
CertFiles createCert();

}  // namespace zembra::portal
