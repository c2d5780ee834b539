#include "src/workspace/dir_listing.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>

#include "runtime/text.hpp"

namespace vt::workspace {

namespace {

using json::Json;
using platform::ConfinedDir;
using platform::ItemKind;

std::unexpected<std::string> list_failure(int err) { return fail("读取目录失败: " + os_error_text(err)); }

// ----- what a reply costs ------------------------------------------------------

// A heap block as the allocator hands it out: its header, rounded up.
std::size_t heap_block(std::size_t bytes) { return std::max<std::size_t>(32, (bytes + 8 + 15) & ~std::size_t{15}); }

// The bytes of `name` as the reply's JSON text: quoted, escaped, a comma.
std::size_t text_bytes(std::string_view name) {
  std::size_t n = 3;
  for (unsigned char c : name) {
    if (c == '"' || c == '\\' || c == '\b' || c == '\f' || c == '\n' || c == '\r' || c == '\t') {
      n += 2;
    } else if (c < 0x20) {
      n += 6;
    } else {
      n += 1;
    }
  }
  return n;
}

// One name while its reply is built and sent: the name as found, its slot
// in the reply's array, the string's own block and its text's block (a
// short text lives in the string), and its JSON text three times: the
// result's text as it grows (a grown buffer beside the one it outgrew) and
// the frame it is copied into.
std::size_t entry_cost(std::string_view valid_name) {
  std::size_t held = valid_name.size() + 1 + sizeof(Json) + heap_block(sizeof(std::string));
  if (valid_name.size() >= sizeof(std::string) / 2) held += heap_block(valid_name.size() + 1);
  return held + 3 * text_bytes(valid_name);
}

// A folder waiting its turn: its name and identity among its parent's
// pending ones, and its place among the folders seen.
std::size_t folder_cost(std::size_t name_bytes) { return name_bytes + 128; }

// What a tree may grow by between its measure and its build.
std::size_t with_growth(std::size_t cost) { return cost + cost / 16 + (std::size_t{64} << 10) + json::kReplyTextRoom; }

// ----- the walk ----------------------------------------------------------------

struct FolderId {
  std::uint64_t dev = 0;
  std::uint64_t ino = 0;
  bool operator==(const FolderId&) const = default;
};
struct FolderIdHash {
  std::size_t operator()(const FolderId& id) const { return std::hash<std::uint64_t>{}(id.dev * 1000003U ^ id.ino); }
};

SysResult<FolderId> id_of(const ConfinedDir& dir) {
  auto self = dir.info("", true);
  if (!self) return std::unexpected(std::move(self.error()));
  return FolderId{self->device, self->inode};
}

// Where the walk's names go: counted only, or kept.
class Lists {
 public:
  explicit Lists(const ListingPlan* plan) : building_(plan != nullptr) {
    if (plan != nullptr) found_.reserve(*plan);
  }
  void add(const std::string& name, bool dir) {
    ++(dir ? dirs_ : files_);
    (dir ? dir_bytes_ : file_bytes_) += name.size() + 1;
    if (building_) found_.add(name, dir);
  }
  ListingPlan plan(std::size_t room) const { return ListingPlan{dirs_, files_, dir_bytes_, file_bytes_, room}; }
  FoundNames take() { return std::move(found_); }

 private:
  bool building_;
  FoundNames found_;
  std::size_t dirs_ = 0;
  std::size_t files_ = 0;
  std::size_t dir_bytes_ = 0;
  std::size_t file_bytes_ = 0;
};

class Walk {
 public:
  Walk(const ConfinedDir& top, ListDepth depth, const ListingPlan* plan)
      : top_(top), deep_(depth == ListDepth::Recursive), limit_(plan != nullptr ? plan->room : 0), lists_(plan) {}

  Status run() {
    Frame first;
    if (auto id = id_of(top_)) {
      first.id = *id;
      seen_.insert(*id);
    }
    frames_.push_back(std::move(first));
    VT_TRY(list(0));
    while (!frames_.empty()) {
      const std::size_t at = frames_.size() - 1;
      if (frames_[at].children.empty()) {
        if (frames_[at].dir) --open_;
        frames_.pop_back();
        continue;
      }
      VT_TRY(enter_last_child(at));
    }
    return {};
  }

  std::size_t cost() const { return cost_; }
  Lists& lists() { return lists_; }

 private:
  struct Child {
    std::size_t name_at = 0;  // in its frame's `names`
    std::size_t name_len = 0;
    FolderId id;
    bool via_link = false;
  };
  // A folder being walked: open while held (the listed one is `top_`), its
  // path the first `rel_len` bytes of `path_`, its own name ending it, and
  // the sub-folders it still has to enter, last found last.
  struct Frame {
    std::optional<ConfinedDir> dir;
    std::size_t rel_len = 0;
    std::size_t name_at = 0;
    FolderId id;
    bool via_link = false;
    std::string names;
    std::vector<Child> children;
  };

  Status enter_last_child(std::size_t parent) {
    Child c = frames_[parent].children.back();
    frames_[parent].children.pop_back();
    std::string name = frames_[parent].names.substr(c.name_at, c.name_len);
    frames_[parent].names.resize(c.name_at);
    const std::size_t parent_len = frames_[parent].rel_len;
    path_.resize(parent_len);
    if (!path_.empty()) path_ += '/';
    const std::size_t name_at = path_.size();
    path_ += name;
    auto sub = open_below(parent, name, c.via_link, c.id);
    if (!sub) {
      path_.resize(parent_len);
      return walk_failure(sub.error());
    }
    Frame f;
    f.dir = std::move(*sub);
    f.rel_len = path_.size();
    f.name_at = name_at;
    f.id = c.id;
    f.via_link = c.via_link;
    frames_.push_back(std::move(f));
    ++open_;
    close_spare(frames_.size() - 1);
    return list(frames_.size() - 1);
  }

  // The folder `name` of frame `parent`, at the path `path_` holds now,
  // that must still be the folder of `id`. A link is followed beneath the
  // folder that holds it where it leads there, else beneath the listed
  // folder (a target up the tree).
  SysResult<ConfinedDir> open_below(std::size_t parent, const std::string& name, bool via_link, const FolderId& id) {
    auto holder = held(parent);
    if (!holder) return std::unexpected(std::move(holder.error()));
    auto sub = (*holder)->open_dir(name);
    if (!sub && via_link && sub.error().err != EMFILE && sub.error().err != ENFILE) sub = top_.open_dir(path_);
    if (!sub) return sub;
    auto now = id_of(*sub);
    if (!now) return std::unexpected(std::move(now.error()));
    if (!(*now == id)) return std::unexpected(SysError{"open", ESTALE, name});
    return sub;
  }

  // Frame `at`'s folder, opened again (from the nearest held one above it)
  // when it was closed to spare descriptors.
  SysResult<const ConfinedDir*> held(std::size_t at) {
    if (at == 0) return &top_;
    if (frames_[at].dir) return &*frames_[at].dir;
    std::size_t from = at;
    while (from > 0 && !frames_[from].dir) --from;
    const std::string walked = path_;
    for (std::size_t k = from + 1; k <= at; ++k) {
      const Frame& f = frames_[k];
      path_.assign(walked, 0, f.rel_len);
      const std::string name = walked.substr(f.name_at, f.rel_len - f.name_at);
      auto again = open_below(k - 1, name, f.via_link, f.id);
      if (!again) {
        path_ = walked;
        return std::unexpected(std::move(again.error()));
      }
      frames_[k].dir = std::move(*again);
      ++open_;
      close_spare(k);
    }
    path_ = walked;
    return &*frames_[at].dir;
  }

  // Past kHeldFolders, the folders held longest (those nearest the listed
  // one, left for their pending sub-folders) are closed; `keep` and the
  // one that holds it stay.
  void close_spare(std::size_t keep) {
    for (std::size_t i = 1; open_ > kHeldFolders && i + 1 < keep; ++i) {
      if (!frames_[i].dir) continue;
      frames_[i].dir.reset();
      --open_;
    }
  }

  // A folder the walk could not open or read: passed over when it is the
  // folder's own doing (gone, replaced, not readable), else the listing
  // ends here.
  static Status walk_failure(const SysError& e) {
    if (e.err == ENAMETOOLONG) {
      return fail("读取目录失败: 经由链接进入的目录路径超过系统上限，已停止列出，请缩小范围");
    }
    if (e.err == EMFILE || e.err == ENFILE || e.err == ENOMEM) return list_failure(e.err);
    return {};
  }

  // The entries of frame `at`'s folder, in listing order.
  Status list(std::size_t at) {
    auto cur = held(at);
    if (!cur) return walk_failure(cur.error());
    Status status;
    std::size_t seen = 0;
    auto listed = (*cur)->each_entry([&](std::string_view name, std::optional<ItemKind> type) {
      ++seen;
      status = entry(at, **cur, std::string(name), type);
      return status.has_value();
    });
    if (!status) return status;
    if (listed) return {};
    // A flat listing of a folder that cannot be read at all fails; one
    // that fails further on keeps what was read.
    if (!deep_ && seen == 0) return list_failure(listed.error().err);
    return walk_failure(listed.error());
  }

  Status entry(std::size_t at, const ConfinedDir& cur, std::string name, std::optional<ItemKind> type) {
    std::string rel = path_.empty() ? name : path_ + "/" + name;
    std::optional<FolderId> id;
    bool dir = false;
    bool link = false;
    if (!deep_) {
      auto info = cur.describe_entry(name);
      dir = info && info->kind == ItemKind::Folder;
    } else {
      // The type the folder's listing gives is taken as it is; only
      // folders, links and entries of no given type are looked up.
      if (!type || *type == ItemKind::Folder) {
        auto itself = cur.describe_entry_itself(name);
        type = itself ? std::optional(itself->kind) : std::optional(ItemKind::Other);
        if (itself && itself->kind == ItemKind::Folder) {
          dir = true;
          id = FolderId{itself->device, itself->inode};
        }
      }
      link = type == ItemKind::Link;
      if (link) {
        // Its type is where it leads; it is entered only where that lies
        // beneath the listed folder.
        auto target = cur.describe_entry(name);
        dir = target && target->kind == ItemKind::Folder;
        if (dir) {
          auto sub = cur.open_dir(name);
          if (!sub && sub.error().err != EMFILE && sub.error().err != ENFILE) sub = top_.open_dir(rel);
          if (!sub) VT_TRY(walk_failure(sub.error()));
          if (sub) {
            if (auto self = id_of(*sub)) id = *self;
          }
        }
      }
    }
    VT_TRY(add(text::to_valid_utf8(rel), dir));
    if (id && seen_.insert(*id).second) {
      Frame& f = frames_[at];
      f.children.push_back(Child{f.names.size(), name.size(), *id, link});
      f.names += name;
      VT_TRY(charge(folder_cost(name.size())));
    }
    return {};
  }

  Status add(std::string name, bool dir) {
    if (++entries_ > kMaxListEntries) {
      return fail(fmt::format("读取目录失败: 目录条目超过 {} 个，已停止列出，请缩小范围", kMaxListEntries));
    }
    name_bytes_ += name.size();
    if (name_bytes_ > kMaxListNameBytes) {
      return fail(
          fmt::format("读取目录失败: 目录条目名称总长超过 {} MiB，已停止列出，请缩小范围", kMaxListNameBytes >> 20));
    }
    VT_TRY(charge(entry_cost(name)));
    lists_.add(name, dir);
    return {};
  }

  Status charge(std::size_t bytes) {
    cost_ += bytes;
    if (limit_ != 0 && cost_ > limit_) {
      return fail("读取目录失败: 目录在列出期间变大，超出了为其预留的内存，已停止列出，请重试");
    }
    return {};
  }

  const ConfinedDir& top_;
  const bool deep_;
  const std::size_t limit_;  // 0: none
  Lists lists_;
  std::vector<Frame> frames_;
  std::string path_;  // the deepest frame's path, and its parents' as its prefixes
  std::size_t open_ = 0;
  std::unordered_set<FolderId, FolderIdHash> seen_;
  std::size_t entries_ = 0;
  std::size_t name_bytes_ = 0;
  std::size_t cost_ = 0;
};

}  // namespace

Result<ListingPlan> measure_listing(const ConfinedDir& folder, ListDepth depth) {
  Walk walk(folder, depth, nullptr);
  VT_TRY(walk.run());
  return walk.lists().plan(with_growth(walk.cost()));
}

void FoundNames::reserve(const ListingPlan& plan) {
  // Once, with the growth the room allows: a block that doubled would hold
  // the names up to three times over while it grows.
  dirs_.reserve(plan.dir_bytes + plan.dir_bytes / 16 + 4096);
  files_.reserve(plan.file_bytes + plan.file_bytes / 16 + 4096);
}

void FoundNames::add(std::string_view name, bool dir) {
  std::string& into = dir ? dirs_ : files_;
  into.append(name);
  into.push_back('\0');
  ++(dir ? dir_count_ : file_count_);
}

Json FoundNames::take_reply() {
  auto list = [](std::string& names, std::size_t count) {
    Json out = Json::array();
    auto& items = out.get_ref<Json::array_t&>();
    items.reserve(count);
    std::string_view rest = names;
    while (!rest.empty()) {
      const std::size_t end = rest.find('\0');
      items.emplace_back(std::string(rest.substr(0, end)));
      rest.remove_prefix(end + 1);
    }
    names = std::string();
    return out;
  };
  Json reply = Json::object();
  reply["dirs"] = list(dirs_, dir_count_);
  reply["files"] = list(files_, file_count_);
  return reply;
}

Result<FoundNames> build_listing(const ConfinedDir& folder, ListDepth depth, const ListingPlan* plan) {
  // Without a plan, nothing bounds the build but the listing's own bounds.
  ListingPlan unbounded;
  Walk walk(folder, depth, plan != nullptr ? plan : &unbounded);
  VT_TRY(walk.run());
  return walk.lists().take();
}

}  // namespace vt::workspace
