/*
 * Implements the Python PyInMemoryBackend type. Construction takes no parameters and makes one new
 * InMemoryBackend held by a shared_ptr. in_memory_store_of hands out another handle on that same
 * store for any object of the registered class.
 */
#include "py_in_memory_backend.h"

#include "args.h"
#include "convert.h"
#include "entry_guard.h"

namespace velmor::py {
namespace {

using Value = InMemoryBackendValue;

// The signature is empty, with no names and none required.
constexpr Signature<0> kNew{"PyInMemoryBackend.__new__", {}, 0};

PyObject* in_memory_backend_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  return guard([&]() -> PyResult<PyRef> {
    auto state = state_of_type(type);
    if (!state) return Unexpected(state.error());
    auto parsed = parse_tuple(**state, kNew, args, kwargs);
    if (!parsed) return Unexpected(parsed.error());
    return new_object(type, Value{std::make_shared<persistence::InMemoryBackend>()});
  });
}

// The repr is fixed text, because the object holds nothing but the store.
PyObject* in_memory_backend_repr(PyObject* /*self*/) {
  return guard([&]() -> PyResult<PyRef> { return py_str("InMemoryBackend()"); });
}

PyType_Slot slots[] = {
    {Py_tp_doc, const_cast<char*>("PyInMemoryBackend()\n--\n\n"
                                  "Python-exposed in-memory persistence backend.\n\n"
                                  "Stores workflow snapshots in memory. Suitable for testing and "
                                  "development.")},
    {Py_tp_new, reinterpret_cast<void*>(in_memory_backend_new)},
    {Py_tp_dealloc, reinterpret_cast<void*>(dealloc_object<Value>)},
    {Py_tp_repr, reinterpret_cast<void*>(in_memory_backend_repr)},
    {0, nullptr},
};

}  // namespace

std::optional<std::shared_ptr<persistence::InMemoryBackend>> in_memory_store_of(
    const ModuleState& state, PyObject* obj) {
  // PyObject_TypeCheck would also accept subclasses, but the type's flags allow none.
  if (!PyObject_TypeCheck(obj, state.type(ClassId::InMemoryBackend))) return std::nullopt;
  // The field never changes after construction and no operation borrows the
  // object exclusively, so it is read without the borrow flag.
  return as_object<Value>(obj)->value.backend;
}

// The basic size is that of Object<Value>, the layout that as_object<Value> reads in
// in_memory_store_of.
PyType_Spec in_memory_backend_spec = {
    "builtins.PyInMemoryBackend",
    static_cast<int>(sizeof(Object<Value>)),
    0,
    Py_TPFLAGS_DEFAULT,
    slots,
};

}  // namespace velmor::py
