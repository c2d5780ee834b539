#pragma once
// Throwaway TLS identities for tests: a self-signed certificate and its key,
// made at test time, never written anywhere but a test's own folder.
#include <filesystem>
#include <string>
#include <vector>

namespace vt::test {

struct TlsIdentity {
  std::string cert_pem;
  std::string key_pem;
};

// A P-256 key and a self-signed certificate valid for a day, whose subject
// alternative names are `dns_names` and `ip_addresses`.
TlsIdentity make_throwaway_identity(const std::vector<std::string>& dns_names,
                                    const std::vector<std::string>& ip_addresses);

// Writes `pem` to `path` (creating its folder) and returns the path.
std::filesystem::path write_pem(const std::filesystem::path& path, const std::string& pem);

}  // namespace vt::test
