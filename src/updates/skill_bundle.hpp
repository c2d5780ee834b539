#pragma once
// The wire side of skill delivery: the two control-plane endpoints, the
// records of their replies, the skill name rule and the checks every
// delivered file passes (path, encoding, size). No state: a run makes one
// HttpClient and calls these one after another.
//
// Record readers (SkillSyncConfig, RemoteSkill, RemoteBundle, RemoteFile):
// a JSON object is read by key (unknown keys ignored, a missing required
// key fails with "missing field `name`", a missing optional one takes its
// default); a JSON array is read as the fields in declaration order (a
// shorter one leaves defaults, unless a required field is left; a longer one
// fails); every text field must be a JSON string, `files` an array. Any
// other JSON type fails. Failure texts name kinds, never values: a value may
// be the user's token.
//
// Duplicate keys never reach these readers: replies are parsed by the strict
// reader, which refuses a duplicated key in any object, so a reply with a
// duplicated field fails at fetch_skill_json ("响应解析失败: duplicate key
// \"path\"") instead of being read with one of its values.
//
// Thread rules: every function may be called from any thread; the fetch
// resumes on the caller's executor.
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstddef>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/error.hpp"
#include "runtime/json.hpp"
#include "src/net/http_client.hpp"

namespace vt::updates {

// Entries one bundle's `files` may have (200 pass, 201 do not).
inline constexpr std::size_t kMaxSkillFiles = 200;
// Bytes one delivered file may have after decoding: the engine loads skills
// whole, and a skill is text and small data, never a payload.
inline constexpr std::size_t kMaxSkillFileBytes = 524288;
// Each request, from sending until the end of the body.
inline constexpr std::chrono::seconds kSkillFetchTimeout{20};
// The largest reply a fetch takes: a bundle at both limits, each file's
// content in its widest JSON form (text of control characters, six bytes
// each escaped; base64 is narrower), with room for its path and keys.
inline constexpr std::size_t kSkillReplyMaxBytes = kMaxSkillFiles * (6 * kMaxSkillFileBytes + 64 * 1024) + (1u << 20);

// The index a run takes: names it lists (every element of "skills") and
// its reply's bytes. A skill set is tens of skills; each name costs a
// request and an install, so a longer list is refused, not worked through.
inline constexpr std::size_t kMaxSkillIndexEntries = 1000;
inline constexpr std::size_t kSkillIndexMaxBytes = std::size_t{2} << 20;

// The command's `cfg`; the client keeps neither value after a run.
struct SkillSyncConfig {
  std::string api_base;
  std::string token;
};

struct RemoteSkill {
  std::string name;    // required
  std::string sha256;  // required; the expected tree hash, compared as text
};

struct RemoteFile {
  std::string path;  // required; "/" or "\" separate names
  std::string encoding;
  std::string content;
};

struct RemoteBundle {
  std::string sha256;  // empty: no tree-hash check
  std::vector<RemoteFile> files;
};

// The record readers (see the top of this file for the rules).
[[nodiscard]] Result<SkillSyncConfig> read_skill_sync_config(const json::Json& v);
[[nodiscard]] Result<RemoteSkill> read_remote_skill_record(const json::Json& v);
[[nodiscard]] Result<RemoteFile> read_remote_file(const json::Json& v);
[[nodiscard]] Result<RemoteBundle> read_remote_bundle_record(const json::Json& v);

// `api_base` trimmed of Unicode white space and of every trailing "/";
// "未提供 api_base" when nothing is left. Nothing else is checked here.
[[nodiscard]] Result<std::string> skill_api_base(const SkillSyncConfig& cfg);
std::string skill_index_url(std::string_view base);
// `name` is inserted as it stands; callers pass names that passed the rule.
std::string skill_bundle_url(std::string_view base, std::string_view name);

// One GET of `url`, `timeout` over the whole exchange, no redirect
// followed (a 3xx is a status like any other). The token, trimmed, goes in
// "Authorization: Bearer <t>" when not blank; no other header is added. A
// token is never sent over plain http to a host other than loopback: such a
// request is refused before anything is sent. Failures:
//   "请求失败 {url}: {why}"       not built, not sent, no answer in time
//   "HTTP {code phrase} @ {url}"  a status outside 200..299
//   "响应解析失败: {why}"          a 2xx body that is not one strict JSON value
//   "响应过大 {url}: {why}"        a 2xx body past `max_reply_bytes`
// No text holds the token. `client` must outlive the returned task.
boost::asio::awaitable<Result<json::Json>> fetch_skill_json(net::HttpClient& client, std::string url, std::string token,
                                                            std::size_t max_reply_bytes = kSkillReplyMaxBytes,
                                                            std::chrono::milliseconds timeout = kSkillFetchTimeout);

// Non-empty, only a-z, 0-9 and "-", no "-" at either end, no "--".
[[nodiscard]] bool is_valid_skill_name(std::string_view name);

// One element of the index's "skills"; none when it does not read or its
// name breaks the rule.
[[nodiscard]] std::optional<RemoteSkill> read_remote_skill(const json::Json& v);

struct SkillIndex {
  std::string version;                        // "" unless a JSON string
  std::map<std::string, std::string> skills;  // name -> tree hash; the last duplicate wins
};

// A malformed index has fewer or no skills; only a "skills" list longer
// than kMaxSkillIndexEntries fails: "技能索引过大：{n} 项，上限 1000 项".
[[nodiscard]] Result<SkillIndex> read_skill_index(const json::Json& reply);

// The bundle of skill `name`; "技能 {name} 响应结构异常: {reader's text}".
[[nodiscard]] Result<RemoteBundle> read_remote_bundle(std::string_view name, const json::Json& reply);

// More than kMaxSkillFiles entries: "技能 {name} 文件数超限（{n}>200）".
[[nodiscard]] Status check_skill_file_count(std::string_view name, const RemoteBundle& bundle);

// The file's path relative to the skill folder, "\" turned into "/".
// Refused with "技能 {name} 的文件路径越界：{path as delivered}" when empty,
// absolute, holding ".." or ":" anywhere, or holding NUL or another control
// character.
[[nodiscard]] Result<std::string> normalize_skill_path(std::string_view name, const RemoteFile& file);

struct SkillContentError {
  enum class Kind { Decode, TooLarge } kind;
  std::string text;
};

// The file's bytes: strict base64 when `encoding` is exactly "base64", the
// text's own bytes otherwise. Decode: "base64 解码失败 {path}: {why}";
// TooLarge (more than kMaxSkillFileBytes): "技能 {name} 的 {path} 超限（>524288B）".
[[nodiscard]] std::expected<std::string, SkillContentError> decode_skill_content(std::string_view name,
                                                                                 const RemoteFile& file);

}  // namespace vt::updates
