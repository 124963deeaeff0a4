#pragma once
// The value codec: every value that crosses between Python and the engine
// (run inputs, task inputs and outputs, signal payloads, final outputs) is the
// UTF-8 text that `json.dumps` writes, and is read back with `json.loads`.
//
// One input has a shape of its own: the input that the runtime builds for a
// join task, the JSON array of [branch id, [output bytes...]] pairs of its
// fork's branches. The caller says when a buffer is such an input (the
// runtime knows; the bytes alone cannot tell it from a task's output that
// happens to look alike, such as [["a", "x"]]), and only then does it reach
// Python as a dictionary from branch id to the decoded branch output.
//
// Not thread-safe: call with the interpreter lock held. Both directions run
// Python code (`json` and whatever it calls).

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "py_error.h"
#include "py_ref.h"
#include "velmor/core/bytes.h"
#include "velmor/runtime/task_executor.h"

namespace velmor::py::codec {

using runtime::TaskInputKind;

// `json.dumps(value)` with its defaults, as UTF-8 bytes. Any exception of
// `json` is left unchanged (a set, for one, is refused with its TypeError).
[[nodiscard]] PyResult<core::Bytes> encode_pyobject(PyObject* value);

// The Python value of an encoded buffer. An empty buffer (what a signal wait
// that timed out records) is None. A join's input (kBranchResults) holding
// one or more branch pairs becomes a dict from branch id to `json.loads` of
// the branch's output, in branch order (a repeated id keeps its first place
// and its last value); everything else is `json.loads` of the whole text.
// Bytes that are not UTF-8 raise ValueError saying where; `json`'s own errors
// pass unchanged.
[[nodiscard]] PyResult<PyRef> decode_to_pyobject(const core::Bytes& bytes,
                                                 TaskInputKind kind = TaskInputKind::kValue);

// The steps of decoding that need no Python.
namespace detail {

// The first ill-formed UTF-8 sequence of `bytes`, or none when it is valid.
// `length` is the maximal subpart (1 to 3 bytes) as Unicode counts it for
// U+FFFD substitution, or none when the bytes end inside a sequence that is
// valid so far.
struct Utf8Fault {
  std::size_t index;
  std::optional<std::size_t> length;
};
std::optional<Utf8Fault> find_utf8_fault(std::string_view bytes);

// The (name, value bytes) pairs of a join input: a JSON array of [name,
// value] pairs, the name a JSON string, the value an array of integers 0 to
// 255 or a JSON string (its bytes, escapes resolved, taken as they stand).
// None for any other text; an empty vector for an empty array.
using BranchPairs = std::vector<std::pair<std::string, std::string>>;
std::optional<BranchPairs> read_join_input(std::string_view text);

}  // namespace detail
}  // namespace velmor::py::codec
