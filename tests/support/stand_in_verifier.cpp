#include "tests/support/stand_in_verifier.hpp"

#include <fstream>
#include <string>

namespace vt::test {

namespace fs = std::filesystem;

namespace {

constexpr const char* kScript = R"PY(import hashlib, json, os, sys
here = os.path.dirname(os.path.abspath(__file__))
with open(os.path.join(here, "verify_calls.jsonl"), "a") as f:
    f.write(json.dumps(sys.argv[1:]) + "\n")
with open(os.path.join(here, "verify_control.json")) as f:
    mode = json.load(f)["mode"]
args = sys.argv[1:]
manifest_mode = "--check-manifest" in args
manifest = json.loads(args[args.index("--manifest-json") + 1])
trust = {"min_client_trusted": True} if manifest_mode else {"ok": True, "signature_valid": True, "sha256_match": True}
out = sys.stdout
if mode == "trust":
    out.write("checking...\n" + json.dumps(trust) + "\n")
elif mode == "distrust":
    out.write(json.dumps({"min_client_trusted": False} if manifest_mode else {"ok": False}) + "\n")
elif mode == "true_as_string":
    out.write(json.dumps({"min_client_trusted": "true"}) + "\n")
elif mode == "not_json":
    out.write("verdict: yes\n")
elif mode == "trailing_empty":
    out.write(json.dumps(trust) + "\n\n")
elif mode == "no_output":
    pass
elif mode == "crash":
    raise RuntimeError("stand-in verifier crashed")
elif mode == "nonzero_trust":
    out.write(json.dumps(trust) + "\n")
    out.flush()
    sys.exit(3)
elif mode == "ok_signature_false":
    out.write(json.dumps({"ok": True, "signature_valid": False}) + "\n")
elif mode == "honest":
    with open(args[0], "rb") as f:
        digest = hashlib.sha256(f.read()).hexdigest()
    want = manifest.get("sha256", "") if isinstance(manifest, dict) else ""
    match = digest == str(want).lower()
    out.write(json.dumps({"ok": match, "sha256_match": match, "signature_valid": True, "sha256": digest}) + "\n")
)PY";

const char* mode_word(VerifyMode m) {
  switch (m) {
    case VerifyMode::Trust:
      return "trust";
    case VerifyMode::Distrust:
      return "distrust";
    case VerifyMode::TrueAsString:
      return "true_as_string";
    case VerifyMode::NotJson:
      return "not_json";
    case VerifyMode::TrailingEmpty:
      return "trailing_empty";
    case VerifyMode::NoOutput:
      return "no_output";
    case VerifyMode::NonZeroTrust:
      return "nonzero_trust";
    case VerifyMode::OkSignatureFalse:
      return "ok_signature_false";
    case VerifyMode::Honest:
      return "honest";
    case VerifyMode::Crash:
      return "crash";
  }
  return "trust";
}

}  // namespace

StandInVerifier::StandInVerifier(fs::path sidecar_dir) : dir_(std::move(sidecar_dir) / "updates") {
  fs::create_directories(dir_);
  std::ofstream(dir_ / "verify_update.py") << kScript;
  set_mode(VerifyMode::Trust);
}

void StandInVerifier::set_mode(VerifyMode mode) const {
  const fs::path tmp = dir_ / "verify_control.json.tmp";
  std::ofstream(tmp) << nlohmann::json{{"mode", mode_word(mode)}}.dump();
  fs::rename(tmp, dir_ / "verify_control.json");
}

std::vector<nlohmann::json> StandInVerifier::calls() const {
  std::vector<nlohmann::json> out;
  std::ifstream in(dir_ / "verify_calls.jsonl");
  for (std::string line; std::getline(in, line);) {
    if (!line.empty()) out.push_back(nlohmann::json::parse(line));
  }
  return out;
}

}  // namespace vt::test
