#include "src/records/audit_chain.hpp"

#include <openssl/evp.h>

#include <array>
#include <optional>

#include "runtime/text.hpp"

namespace vt::records {

using json::Json;

namespace {

// The object a line holds; none for a line that is not valid UTF-8, not
// strict JSON or not an object.
std::optional<Json> parsed_line(std::string_view line) {
  if (!text::valid_utf8(line)) return std::nullopt;
  auto v = json::parse_strict(line);
  if (!v) return std::nullopt;
  return std::move(*v);
}

std::string_view text_or_empty(const Json& record, const char* key) {
  auto it = record.find(key);
  if (it == record.end() || !it->is_string()) return {};
  return it->get_ref<const std::string&>();
}

bool is_marker(const Json& v) {
  if (!v.is_object()) return false;
  auto it = v.find("truncated");
  return it != v.end() && it->is_boolean() && it->get<bool>();
}

}  // namespace

std::string sha256_hex(std::string_view bytes) {
  std::array<unsigned char, EVP_MAX_MD_SIZE> md{};
  unsigned int len = 0;
  // EVP_Digest fails only without memory; an empty hash then never matches.
  if (EVP_Digest(bytes.data(), bytes.size(), md.data(), &len, EVP_sha256(), nullptr) != 1) return {};
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(2 * len);
  for (unsigned int i = 0; i < len; ++i) {
    out.push_back(kHex[md[i] >> 4]);
    out.push_back(kHex[md[i] & 0xf]);
  }
  return out;
}

std::string audit_chain_hash(std::string_view prev, std::string_view ts, std::string_view action,
                             std::string_view target, std::string_view result) {
  std::string input;
  input.reserve(prev.size() + ts.size() + action.size() + target.size() + result.size() + 4);
  for (std::string_view part : {prev, ts, action, target}) {
    input.append(part);
    input.push_back('|');
  }
  input.append(result);
  return sha256_hex(input);
}

std::vector<std::string_view> audit_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t nl = text.find('\n', start);
    std::size_t end = nl == std::string_view::npos ? text.size() : nl;
    std::string_view line = text.substr(start, end - start);
    if (nl != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
    lines.push_back(line);
    if (nl == std::string_view::npos) break;
    start = nl + 1;
  }
  return lines;
}

void AuditChainCheck::line(std::string_view text) {
  const std::uint64_t number = ++number_;
  auto v = parsed_line(text);
  if (!v) return;
  if (number == 1 && is_marker(*v)) {
    restart_ = true;
    return;
  }
  ++records_;
  static const Json no_keys = Json::object();
  const Json& rec = v->is_object() ? *v : no_keys;
  if (restart_) {
    expected_ = std::string(text_or_empty(rec, "prev_hash"));
    restart_ = false;
  }
  std::string computed = audit_chain_hash(expected_, text_or_empty(rec, "ts"), text_or_empty(rec, "action"),
                                          text_or_empty(rec, "target"), text_or_empty(rec, "result"));
  auto hash = rec.find("hash");
  auto prev = rec.find("prev_hash");
  bool hash_ok = hash != rec.end() && hash->is_string() && hash->get_ref<const std::string&>() == computed;
  bool prev_ok = prev != rec.end() && prev->is_string() && prev->get_ref<const std::string&>() == expected_;
  if (!hash_ok || !prev_ok) bad_.push_back(number);
  expected_ = std::move(computed);
}

Json AuditChainCheck::result() const {
  return Json{{"bad_lines", bad_}, {"lines", records_}, {"ok", true}, {"valid", bad_.empty()}};
}

}  // namespace vt::records
