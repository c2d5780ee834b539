#include "src/updates/skill_bundle.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <utility>

#include "platform/path_text.hpp"
#include "runtime/base64.hpp"
#include "runtime/http_status.hpp"
#include "runtime/text.hpp"
#include "runtime/url.hpp"
#include "src/net/url_policy.hpp"

namespace vt::updates {

namespace asio = boost::asio;
using json::Json;

namespace {

// The kind of a refused value; the value itself is never quoted.
std::string_view kind_of(const Json& v) {
  if (v.is_null()) return "null";
  if (v.is_boolean()) return "boolean";
  if (v.is_number_float()) return "floating point";
  if (v.is_number()) return "integer";
  if (v.is_string()) return "string";
  if (v.is_array()) return "sequence";
  if (v.is_object()) return "map";
  return "bytes";
}

std::string invalid_type(const Json& v, std::string_view expected) {
  return fmt::format("invalid type: {}, expected {}", kind_of(v), expected);
}

template <class T>
struct Field {
  std::string_view name;
  bool required;
  Status (*read)(const Json&, T&);
};

Status read_text(const Json& v, std::string& out) {
  if (!v.is_string()) return fail(invalid_type(v, "a string"));
  out = v.get<std::string>();
  return {};
}

// One record in object or array form, fields in declaration order.
template <class T, std::size_t N>
Result<T> read_record(const Json& v, std::string_view record, const std::array<Field<T>, N>& fields) {
  T out{};
  if (v.is_object()) {
    for (const Field<T>& f : fields) {
      if (auto it = v.find(f.name); it != v.end()) VT_TRY(f.read(*it, out));
    }
    for (const Field<T>& f : fields) {
      if (f.required && !v.contains(f.name)) return fail(fmt::format("missing field `{}`", f.name));
    }
    return out;
  }
  if (v.is_array()) {
    if (v.size() > N) {
      return fail(fmt::format("invalid length {}, expected struct {} with at most {} elements", v.size(), record, N));
    }
    for (std::size_t i = 0; i < v.size(); ++i) VT_TRY(fields[i].read(v[i], out));
    for (std::size_t i = v.size(); i < N; ++i) {
      if (fields[i].required) {
        return fail(fmt::format("invalid length {}, expected struct {} with {} elements", v.size(), record, N));
      }
    }
    return out;
  }
  return fail(invalid_type(v, fmt::format("struct {}", record)));
}

constexpr std::array<Field<SkillSyncConfig>, 2> kConfigFields = {{
    {"api_base", false, [](const Json& v, SkillSyncConfig& c) { return read_text(v, c.api_base); }},
    {"token", false, [](const Json& v, SkillSyncConfig& c) { return read_text(v, c.token); }},
}};

constexpr std::array<Field<RemoteSkill>, 2> kSkillFields = {{
    {"name", true, [](const Json& v, RemoteSkill& s) { return read_text(v, s.name); }},
    {"sha256", true, [](const Json& v, RemoteSkill& s) { return read_text(v, s.sha256); }},
}};

constexpr std::array<Field<RemoteFile>, 3> kFileFields = {{
    {"path", true, [](const Json& v, RemoteFile& f) { return read_text(v, f.path); }},
    {"encoding", false, [](const Json& v, RemoteFile& f) { return read_text(v, f.encoding); }},
    {"content", false, [](const Json& v, RemoteFile& f) { return read_text(v, f.content); }},
}};

Status read_files(const Json& v, RemoteBundle& b) {
  if (!v.is_array()) return fail(invalid_type(v, "a sequence"));
  b.files.reserve(v.size());
  for (const Json& e : v) b.files.push_back(VT_TRY(read_remote_file(e)));
  return {};
}

constexpr std::array<Field<RemoteBundle>, 2> kBundleFields = {{
    {"sha256", false, [](const Json& v, RemoteBundle& b) { return read_text(v, b.sha256); }},
    {"files", false, read_files},
}};

bool is_base64_symbol(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/';
}

// Why the strict decoder refused `text`, for the failure text.
std::string base64_failure(std::string_view text) {
  std::size_t pad = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c == '=') {
      ++pad;
    } else if (!is_base64_symbol(c)) {
      return fmt::format("invalid byte 0x{:02x} at offset {}", c, i);
    } else if (pad > 0) {
      return fmt::format("padding before data at offset {}", i);
    }
  }
  if (text.size() % 4 != 0) return fmt::format("invalid length {} (not a multiple of 4)", text.size());
  if (pad > 2) return "too much padding";
  return "non-zero bits after the last byte";
}

// A bearer token over plain http is readable on the way: only this machine
// may be talked to like that.
bool token_may_go_to(std::string_view url) {
  auto parsed = parse_url(url);
  // An address that does not parse is refused by the client before sending.
  if (!parsed) return true;
  return parsed->scheme != "http" || net::is_loopback_host(parsed->host);
}

}  // namespace

Result<SkillSyncConfig> read_skill_sync_config(const Json& v) {
  return read_record(v, "SkillSyncConfig", kConfigFields);
}
Result<RemoteSkill> read_remote_skill_record(const Json& v) { return read_record(v, "RemoteSkill", kSkillFields); }
Result<RemoteFile> read_remote_file(const Json& v) { return read_record(v, "RemoteFile", kFileFields); }
Result<RemoteBundle> read_remote_bundle_record(const Json& v) { return read_record(v, "RemoteBundle", kBundleFields); }

Result<std::string> skill_api_base(const SkillSyncConfig& cfg) {
  std::string_view base = text::trim_unicode(cfg.api_base);
  while (base.ends_with('/')) base.remove_suffix(1);
  if (base.empty()) return fail("未提供 api_base");
  return std::string(base);
}

std::string skill_index_url(std::string_view base) { return fmt::format("{}/api/v1/skills/bundle", base); }

std::string skill_bundle_url(std::string_view base, std::string_view name) {
  return fmt::format("{}/api/v1/skills/bundle/{}", base, name);
}

asio::awaitable<Result<Json>> fetch_skill_json(net::HttpClient& client, std::string url, std::string token,
                                               std::size_t max_reply_bytes, std::chrono::milliseconds timeout) {
  const json::GiveBackOnExit give_back;  // what the answer held
  net::HttpRequest request;
  request.url = url;
  request.timeout = timeout;
  request.max_response_bytes = max_reply_bytes;
  request.suppress_default_headers = true;
  request.redirects = net::Redirects::None;
  if (std::string_view t = text::trim_unicode(token); !t.empty()) {
    if (!token_may_go_to(url)) co_return fail(fmt::format("请求失败 {}: 令牌不经明文 http 发往非本机地址", url));
    request.headers.push_back({"Authorization", fmt::format("Bearer {}", t)});
  }
  net::HttpResult got = co_await client.send(std::move(request));
  if (!got) {
    const net::HttpError& e = got.error();
    // The head had arrived: a failing status still reads as that status.
    if (e.status && (*e.status < 200 || *e.status > 299)) {
      co_return fail(fmt::format("HTTP {} @ {}", http_status_text(*e.status), url));
    }
    if (e.too_large) co_return fail(fmt::format("响应过大 {}: {}", url, e.text));
    if (e.status) co_return fail(fmt::format("响应解析失败: {}", e.text));
    co_return fail(fmt::format("请求失败 {}: {}", url, e.text));
  }
  if (got->status < 200 || got->status > 299) {
    co_return fail(fmt::format("HTTP {} @ {}", http_status_text(got->status), url));
  }
  auto parsed = json::parse_strict(got->body);
  if (!parsed) co_return fail(fmt::format("响应解析失败: {}", parsed.error()));
  co_return std::move(*parsed);
}

bool is_valid_skill_name(std::string_view name) {
  if (name.empty() || name.front() == '-' || name.back() == '-') return false;
  char prev = '\0';
  for (char c : name) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-';
    if (!ok || (c == '-' && prev == '-')) return false;
    prev = c;
  }
  return true;
}

std::optional<RemoteSkill> read_remote_skill(const Json& v) {
  auto skill = read_remote_skill_record(v);
  if (!skill || !is_valid_skill_name(skill->name)) return std::nullopt;
  return std::move(*skill);
}

Result<SkillIndex> read_skill_index(const Json& reply) {
  SkillIndex index;
  if (!reply.is_object()) return index;
  if (auto v = reply.find("version"); v != reply.end() && v->is_string()) index.version = v->get<std::string>();
  auto skills = reply.find("skills");
  if (skills == reply.end() || !skills->is_array()) return index;
  if (skills->size() > kMaxSkillIndexEntries) {
    return fail(fmt::format("技能索引过大：{} 项，上限 {} 项", skills->size(), kMaxSkillIndexEntries));
  }
  for (const Json& e : *skills) {
    if (auto s = read_remote_skill(e)) index.skills.insert_or_assign(std::move(s->name), std::move(s->sha256));
  }
  return index;
}

Result<RemoteBundle> read_remote_bundle(std::string_view name, const Json& reply) {
  auto bundle = read_remote_bundle_record(reply);
  if (!bundle) return fail(fmt::format("技能 {} 响应结构异常: {}", name, bundle.error()));
  return bundle;
}

Status check_skill_file_count(std::string_view name, const RemoteBundle& bundle) {
  if (bundle.files.size() <= kMaxSkillFiles) return {};
  return fail(fmt::format("技能 {} 文件数超限（{}>{}）", name, bundle.files.size(), kMaxSkillFiles));
}

Result<std::string> normalize_skill_path(std::string_view name, const RemoteFile& file) {
  std::string rel = file.path;
  std::replace(rel.begin(), rel.end(), '\\', '/');
  // A control character, NUL above all, would name another file at the
  // system call than the one checked here.
  const bool escapes = rel.empty() || rel.starts_with('/') || rel.find("..") != std::string::npos ||
                       rel.find(':') != std::string::npos || !platform::is_path_text(rel);
  if (escapes) return fail(fmt::format("技能 {} 的文件路径越界：{}", name, file.path));
  return rel;
}

std::expected<std::string, SkillContentError> decode_skill_content(std::string_view name, const RemoteFile& file) {
  std::string bytes;
  if (file.encoding == "base64") {
    auto decoded = base64::decode(file.content);
    if (!decoded) {
      return std::unexpected(
          SkillContentError{SkillContentError::Kind::Decode,
                            fmt::format("base64 解码失败 {}: {}", file.path, base64_failure(file.content))});
    }
    bytes = std::move(*decoded);
  } else {
    bytes = file.content;
  }
  if (bytes.size() > kMaxSkillFileBytes) {
    return std::unexpected(
        SkillContentError{SkillContentError::Kind::TooLarge,
                          fmt::format("技能 {} 的 {} 超限（>{}B）", name, file.path, kMaxSkillFileBytes)});
  }
  return bytes;
}

}  // namespace vt::updates
