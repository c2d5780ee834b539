#include "tests/support/skill_bundles.hpp"

#include <openssl/evp.h>

#include <array>
#include <memory>
#include <string_view>

#include "runtime/base64.hpp"

namespace vt::test {

namespace {

struct CtxFree {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};

class Sha256 {
 public:
  Sha256() : ctx_(EVP_MD_CTX_new()) { EVP_DigestInit_ex(ctx_.get(), EVP_sha256(), nullptr); }
  Sha256& add(std::string_view bytes) {
    EVP_DigestUpdate(ctx_.get(), bytes.data(), bytes.size());
    return *this;
  }
  std::string hex() {
    std::array<unsigned char, EVP_MAX_MD_SIZE> md{};
    unsigned int len = 0;
    EVP_DigestFinal_ex(ctx_.get(), md.data(), &len);
    std::string out;
    for (unsigned int i = 0; i < len; ++i) {
      out.push_back("0123456789abcdef"[md[i] >> 4]);
      out.push_back("0123456789abcdef"[md[i] & 0xf]);
    }
    return out;
  }

 private:
  std::unique_ptr<EVP_MD_CTX, CtxFree> ctx_;
};

}  // namespace

std::string skill_tree_hash(const SkillFiles& files) {
  Sha256 running;
  for (const auto& [path, bytes] : files) {  // std::map: byte order
    running.add(path).add("\n").add(Sha256().add(bytes).hex()).add("\n");
  }
  return running.hex();
}

Json skill_bundle_json(const SkillFiles& files) {
  Json list = Json::array();
  for (const auto& [path, bytes] : files) {
    list.push_back(Json{{"path", path}, {"encoding", "base64"}, {"content", base64::encode(bytes)}});
  }
  return Json{{"sha256", skill_tree_hash(files)}, {"files", std::move(list)}};
}

Json skill_index_json(const std::string& version, const SkillSet& skills) {
  Json list = Json::array();
  for (const auto& [name, files] : skills) list.push_back(Json{{"name", name}, {"sha256", skill_tree_hash(files)}});
  return Json{{"version", version}, {"skills", std::move(list)}};
}

void serve_skills(FakeControlPlane& fake, const std::string& version, const SkillSet& skills) {
  fake.on_http("/api/v1/skills/bundle", HttpReply{200, skill_index_json(version, skills).dump()});
  for (const auto& [name, files] : skills) {
    fake.on_http("/api/v1/skills/bundle/" + name, HttpReply{200, skill_bundle_json(files).dump()});
  }
}

std::size_t skill_index_requests(const FakeControlPlane& fake) {
  std::size_t n = 0;
  for (const auto& r : fake.http_requests()) n += r.path == "/api/v1/skills/bundle" ? 1 : 0;
  return n;
}

std::size_t skill_bundle_requests(const FakeControlPlane& fake) {
  std::size_t n = 0;
  for (const auto& r : fake.http_requests()) n += r.path.starts_with("/api/v1/skills/bundle/") ? 1 : 0;
  return n;
}

}  // namespace vt::test
