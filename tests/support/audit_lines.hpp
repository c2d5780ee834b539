#pragma once
// Audit logs as a long run of appends would have left them, written in one
// go: tests and the benchmark start from a full log without paying for
// thousands of appends.
#include <cstddef>
#include <string>
#include <vector>

namespace vt::test {

// A valid chain of `count` compact records chained from `prev`: action
// "seed", a fixed ts, result "ok", target "r<i>" for i from `first`, padded
// with "x" to `target_bytes` when that is longer.
std::vector<std::string> audit_chain_lines(int count, int first = 0, std::string prev = "genesis",
                                           std::size_t target_bytes = 0);

// The lines, each followed by a line feed.
std::string join_lines(const std::vector<std::string>& lines);

}  // namespace vt::test
