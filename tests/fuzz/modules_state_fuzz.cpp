// .vt-modules.json as it may lie in the profiles folder: a pending backup
// the reader accepts is one plain name, so the folder it removes is a child
// of "_trash"; a state written back reads into the same state.
#include <filesystem>

#include "tests/fuzz/fuzz_support.hpp"
#include "zph_local_host/deploy.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace vt;
  auto state = host::parse_modules_state(fuzz::text_of(data, size));
  if (!state) return 0;
  if (state->pending_delete) {
    const std::string& name = *state->pending_delete;
    fuzz::must(host::is_plain_name(name), "a pending backup is one plain name");
    fuzz::must(!name.empty() && name != "." && name != "..", "not the trash folder or its parent");
    fuzz::must(name.find_first_of("/\\:") == std::string::npos, "no separator or drive");
    for (unsigned char c : name) fuzz::must(c >= 0x20 && c != 0x7f, "no control character");
    const std::filesystem::path trash = "/data/engine/_trash";
    fuzz::must((trash / name).parent_path() == trash, "the backup lies directly in trash");
  }
  auto again = host::parse_modules_state(host::modules_state_text(*state));
  fuzz::must(again.has_value() && again->key == state->key && again->pending_delete == state->pending_delete,
             "a written state reads back");
  return 0;
}
