#pragma once
// Skills as the control plane delivers them, for tests: the index and the
// bundle replies of a set of in-memory skills, and their tree hash computed
// here on its own (sorted paths; per file "path\n<hex sha256>\n" into one
// running SHA-256), so a test checks the client against a second reading of
// the rule rather than against itself.
#include <map>
#include <string>

#include <nlohmann/json.hpp>

#include "tests/support/fake_control_plane.hpp"

namespace vt::test {

// Relative path ("/"-separated) -> bytes.
using SkillFiles = std::map<std::string, std::string>;
using SkillSet = std::map<std::string, SkillFiles>;

// Lower-case hex tree hash of `files`.
std::string skill_tree_hash(const SkillFiles& files);

// {"sha256": <tree hash>, "files": [{"path", "encoding": "base64", "content"}]}.
Json skill_bundle_json(const SkillFiles& files);

// {"version": version, "skills": [{"name", "sha256"}]}.
Json skill_index_json(const std::string& version, const SkillSet& skills);

// Scripts the index and every bundle on `fake`.
void serve_skills(FakeControlPlane& fake, const std::string& version, const SkillSet& skills);

// The requests `fake` saw for the index and for bundles, counted apart.
std::size_t skill_index_requests(const FakeControlPlane& fake);
std::size_t skill_bundle_requests(const FakeControlPlane& fake);

}  // namespace vt::test
