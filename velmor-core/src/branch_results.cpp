/*
 * Renders the named branch results as JSON text: an array of [branch id, byte array] pairs, kept
 * in the order of pairs_, with no whitespace.
 */
#include "velmor/core/branch_results.h"

#include "velmor/core/json_string.h"

namespace velmor::core {

std::string NamedBranchResults::to_json_text() const {
  std::string out;
  out.push_back('[');
  bool first_pair = true;
  for (const auto& [branch_id, output] : pairs_) {
    if (!first_pair) out.push_back(',');
    first_pair = false;
    out.push_back('[');
    append_json_string(out, branch_id);
    out += ",[";
    bool first_byte = true;
    // Each byte is written as its decimal value, so output {1, 200} gives [1,200], and an empty
    // output gives [].
    for (std::uint8_t byte : output.span()) {
      if (!first_byte) out.push_back(',');
      first_byte = false;
      out += std::to_string(byte);
    }
    out += "]]";
  }
  out.push_back(']');
  return out;
}

}  // namespace velmor::core
