/*
 * Matches a call's positional and keyword arguments against a SignatureView and fills a
 * caller-provided span with one borrowed object per parameter, in parameter order. Both entry
 * points follow the same path: positional arguments are placed first, then each keyword is looked
 * up and placed, and finally the required prefix is checked for gaps. Placing positionals first is
 * what lets a keyword naming an already-filled slot be reported as a repeated argument. Each
 * failure sets a Python exception and returns at once, leaving `out` partly filled.
 */
#include "args.h"

#include <string>
#include <vector>

namespace velmor::py {
namespace {

std::string call_name(SignatureView sig) { return std::string(sig.function) + "()"; }

Unexpected too_many_positional(SignatureView sig, Py_ssize_t given) {
  const std::size_t total = sig.params.size();
  // With 1 required of 2 parameters and 3 given, the text is "...() takes from 1 to 2 positional
  // arguments but 3 were given"; "argument" stays singular only when exactly one parameter exists
  // and it is required.
  std::string takes = sig.required == total ? std::to_string(total)
                                            : "from " + std::to_string(sig.required) + " to " +
                                                  std::to_string(total);
  std::string text = call_name(sig) + " takes " + takes + " positional argument" +
                     (total == 1 && sig.required == total ? "" : "s") + " but " +
                     std::to_string(given) + (given == 1 ? " was" : " were") + " given";
  return set_error(PyExc_TypeError, text);
}

Unexpected missing_required(SignatureView sig, std::span<PyObject*> out) {
  // Reached only after check_required has found a gap, so at least one name is collected, in
  // parameter order.
  std::vector<const char*> missing;
  for (std::size_t i = 0; i < sig.required; ++i) {
    if (out[i] == nullptr) missing.push_back(name_text(sig.params[i]));
  }
  std::string list;
  for (std::size_t i = 0; i < missing.size(); ++i) {
    // Two names are joined with " and "; three or more get commas and a final ", and ", as in 'a',
    // 'b', and 'c'.
    if (i > 0) list += missing.size() == 2 ? " and " : (i + 1 == missing.size() ? ", and " : ", ");
    list += '\'';
    list += missing[i];
    list += '\'';
  }
  std::string text = call_name(sig) + " missing " + std::to_string(missing.size()) +
                     " required positional argument" + (missing.size() == 1 ? "" : "s") + ": " +
                     list;
  return set_error(PyExc_TypeError, text);
}

// The index of the parameter named `key`, or -1; an error is a failed
// comparison.
PyResult<int> find_parameter(const ModuleState& state, SignatureView sig, PyObject* key) {
  // The first pass compares pointers only, which cannot raise, so a key that is the very object
  // held in the module state matches without a string comparison.
  for (std::size_t i = 0; i < sig.params.size(); ++i) {
    if (state.name(sig.params[i]) == key) return static_cast<int>(i);
  }
  for (std::size_t i = 0; i < sig.params.size(); ++i) {
    // PyUnicode_Compare also returns -1 for "less than", so only -1 with a pending exception
    // counts as a failed comparison.
    int cmp = PyUnicode_Compare(state.name(sig.params[i]), key);
    if (cmp == -1 && PyErr_Occurred()) return error_already_set();
    if (cmp == 0) return static_cast<int>(i);
  }
  return -1;
}

PyResult<void> place_keyword(const ModuleState& state, SignatureView sig, PyObject* key,
                             PyObject* value, std::span<PyObject*> out) {
  if (!PyUnicode_Check(key)) return set_error(PyExc_TypeError, "keywords must be strings");
  auto index = find_parameter(state, sig, key);
  if (!index) return Unexpected(index.error());
  if (*index < 0) {
    return set_error(PyExc_TypeError, call_name(sig) + " got an unexpected keyword argument '" +
                                          display_text(key) + "'");
  }
  // The slot is already set when a positional argument or an earlier keyword filled it, as in
  // then("x", task_id="y").
  if (out[*index] != nullptr) {
    return set_error(PyExc_TypeError, call_name(sig) + " got multiple values for argument '" +
                                          display_text(key) + "'");
  }
  // No reference is taken; the object stays borrowed for the length of the call.
  out[*index] = value;
  return {};
}

PyResult<void> place_positional(SignatureView sig, PyObject* const* args, Py_ssize_t nargs,
                                std::span<PyObject*> out) {
  // Checked before any slot is written, against all parameters rather than the required ones,
  // because every parameter may be given by position.
  if (nargs > static_cast<Py_ssize_t>(sig.params.size())) return too_many_positional(sig, nargs);
  // Positional i fills parameter i; slots past nargs keep the nullptr of the caller's
  // zero-initialised array.
  for (Py_ssize_t i = 0; i < nargs; ++i) out[i] = args[i];
  return {};
}

PyResult<void> check_required(SignatureView sig, std::span<PyObject*> out) {
  // Only the first `required` slots must be filled; a null in a later slot means the argument was
  // omitted.
  for (std::size_t i = 0; i < sig.required; ++i) {
    if (out[i] == nullptr) return missing_required(sig, out);
  }
  return {};
}

}  // namespace

PyResult<void> parse_fastcall_into(const ModuleState& state, SignatureView sig,
                                   PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames,
                                   std::span<PyObject*> out) {
  if (auto ok = place_positional(sig, args, nargs, out); !ok) return ok;
  if (kwnames != nullptr) {
    const Py_ssize_t nkw = PyTuple_GET_SIZE(kwnames);
    for (Py_ssize_t i = 0; i < nkw; ++i) {
      // In vectorcall form the keyword values follow the positional ones in the same array, so the
      // value named by kwnames[i] is args[nargs + i].
      auto ok = place_keyword(state, sig, PyTuple_GET_ITEM(kwnames, i), args[nargs + i], out);
      if (!ok) return ok;
    }
  }
  return check_required(sig, out);
}

PyResult<void> parse_tuple_into(const ModuleState& state, SignatureView sig, PyObject* args,
                                PyObject* kwargs, std::span<PyObject*> out) {
  // The address of item 0 is the start of the tuple's item array, so the tuple form reuses the
  // positional placement of the fast call.
  auto ok = place_positional(sig, &PyTuple_GET_ITEM(args, 0), PyTuple_GET_SIZE(args), out);
  if (!ok) return ok;
  if (kwargs != nullptr) {
    Py_ssize_t pos = 0;
    PyObject* key = nullptr;
    PyObject* value = nullptr;
    // PyDict_Next hands out borrowed key and value pointers; when several keywords are wrong, the
    // first in dict order is reported.
    while (PyDict_Next(kwargs, &pos, &key, &value)) {
      if (auto placed = place_keyword(state, sig, key, value, out); !placed) return placed;
    }
  }
  return check_required(sig, out);
}

}  // namespace velmor::py
