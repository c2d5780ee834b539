#pragma once
// A stand-in for the sidecar's verification script,
// <sidecar>/updates/verify_update.py, steered by a control file beside it.
// Every call appends its arguments (after the script path) as one JSON line
// to verify_calls.jsonl there, then answers as its mode says:
//   Trust            manifest mode: a progress line, then {"min_client_trusted": true};
//                    package mode: {"ok": true, "signature_valid": true, "sha256_match": true}
//   Distrust         {"min_client_trusted": false} / {"ok": false}
//   TrueAsString     {"min_client_trusted": "true"} (a JSON text, not true)
//   NotJson          a last line that is not JSON
//   TrailingEmpty    the trusting verdict followed by an empty line
//   NoOutput         prints nothing
//   Crash            raises: a traceback on standard error, nothing on standard output
//   NonZeroTrust     the trusting verdict, then exit status 3
//   OkSignatureFalse {"ok": true, "signature_valid": false}
//   Honest           package mode: the package's SHA-256 compared with the
//                    manifest's "sha256" ({"ok", "sha256_match",
//                    "signature_valid": true})
#include <filesystem>
#include <vector>

#include <nlohmann/json.hpp>

namespace vt::test {

enum class VerifyMode {
  Trust,
  Distrust,
  TrueAsString,
  NotJson,
  TrailingEmpty,
  NoOutput,
  NonZeroTrust,
  OkSignatureFalse,
  Honest,
  Crash
};

class StandInVerifier {
 public:
  // Writes the script into `sidecar_dir`/updates, in mode Trust.
  explicit StandInVerifier(std::filesystem::path sidecar_dir);
  void set_mode(VerifyMode mode) const;
  // The arguments of every call so far, in order.
  std::vector<nlohmann::json> calls() const;

 private:
  std::filesystem::path dir_;
};

}  // namespace vt::test
