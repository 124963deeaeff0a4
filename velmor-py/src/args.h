#pragma once
// The argument parser: matches a call against a parameter list, every
// parameter being positional-or-keyword, with CPython's own wording for a
// missing, surplus or repeated argument and an unknown keyword.
//
// How to use: describe the parameters once, as a constant beside the method:
//   constexpr Signature<2> kThen{"PyFlowBuilder.then", {Name::task_id, Name::metadata}, 1};
// (the first `required` parameters have no default). In a fast-call method:
//   auto args = parse_fastcall(*state, kThen, args, nargs, kwnames);
// in tp_new (tuple and dict):
//   auto args = parse_tuple(*state, kNew, args, kwargs);
// The result holds one borrowed object per parameter, nullptr when omitted,
// valid for the length of the call. Converting the objects is the caller's
// part (convert.h), in parameter order, each wrapped with `argument(name, ...)`.
//
// Not thread-safe: call with the interpreter lock held.

#include <array>
#include <cstddef>
#include <span>

#include "module_state.h"
#include "names.h"
#include "py_error.h"

namespace velmor::py {

template <std::size_t N>
struct Signature {
  const char* function;  // as call errors name it: "PyFlowBuilder.then"
  std::array<Name, N> params;
  std::size_t required;  // the first `required` parameters have no default
};

template <std::size_t N>
using Args = std::array<PyObject*, N>;

struct SignatureView {
  const char* function;
  std::span<const Name> params;
  std::size_t required;
};

PyResult<void> parse_fastcall_into(const ModuleState& state, SignatureView sig,
                                   PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames,
                                   std::span<PyObject*> out);
PyResult<void> parse_tuple_into(const ModuleState& state, SignatureView sig, PyObject* args,
                                PyObject* kwargs, std::span<PyObject*> out);

template <std::size_t N>
PyResult<Args<N>> parse_fastcall(const ModuleState& state, const Signature<N>& sig,
                                  PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  Args<N> out{};
  auto ok = parse_fastcall_into(state, {sig.function, sig.params, sig.required}, args,
                                PyVectorcall_NARGS(nargs), kwnames, out);
  if (!ok) return Unexpected(ok.error());
  return out;
}

template <std::size_t N>
PyResult<Args<N>> parse_tuple(const ModuleState& state, const Signature<N>& sig, PyObject* args,
                              PyObject* kwargs) {
  Args<N> out{};
  auto ok = parse_tuple_into(state, {sig.function, sig.params, sig.required}, args, kwargs, out);
  if (!ok) return Unexpected(ok.error());
  return out;
}

// The flags of a method parsed by parse_fastcall, and the cast of its C++
// function to the type a PyMethodDef entry holds:
//   {"then", as_method(then), kFastMethod, "then($self, task_id, metadata=None)\n--\n\n..."}
constexpr int kFastMethod = METH_FASTCALL | METH_KEYWORDS;

template <class F>
PyCFunction as_method(F* f) {
  return reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(f));
}

}  // namespace velmor::py
