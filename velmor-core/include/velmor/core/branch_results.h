#pragma once
// NamedBranchResults: the results of a fork's branches, in branch order, as
// handed to the fork's join task. Written as compact JSON, an array of
// [branch id, [output bytes...]] pairs, which is the join task's input.
//
// Immutable once built: share freely across threads.

#include <string>
#include <utility>
#include <vector>

#include "velmor/core/bytes.h"

namespace velmor::core {

class NamedBranchResults {
 public:
  using Pair = std::pair<std::string, Bytes>;

  NamedBranchResults() = default;
  // Kept in the given order; ids need not differ.
  explicit NamedBranchResults(std::vector<Pair> pairs) : pairs_(std::move(pairs)) {}

  const std::vector<Pair>& pairs() const { return pairs_; }

  // E.g. [["a",[49]],["b",[34,120,34]]]; no pairs give [].
  std::string to_json_text() const;
  Bytes to_json() const { return Bytes(to_json_text()); }

 private:
  std::vector<Pair> pairs_;
};

}  // namespace velmor::core
