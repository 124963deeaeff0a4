/*
 * Defines the PyRetryPolicy Python type: `__new__` parses up to three arguments through the
 * module's parser, lays them over the RetryPolicyValue defaults and builds the object, and the
 * get/set table reads and writes the same three fields. Both paths use the same converters
 * (`to_u32`, `to_f64`), so a value refused by the constructor is refused by assignment too.
 * `new_retry_policy` lets other code build an instance from a C++ value.
 */
#include "py_retry_policy.h"

#include "args.h"
#include "convert.h"
#include "entry_guard.h"
#include "module_state.h"
#include "object.h"
#include "properties.h"

namespace velmor::py {
namespace {

using Value = RetryPolicyValue;

// The trailing 0 matches the docstring, where all three parameters have defaults.
constexpr Signature<3> kNew{
    "PyRetryPolicy.__new__",
    {Name::max_retries, Name::initial_delay_secs, Name::backoff_multiplier},
    0};

// Omitted parameters keep their defaults; None is converted like any value,
// and refused.
PyResult<Value> value_from_args(const Args<3>& args) {
  // Starts from the struct defaults (2, 1.0, 2.0), so PyRetryPolicy(max_retries=5) yields 5, 1.0,
  // 2.0.
  Value value;
  if (args[0] != nullptr) {
    auto v = argument("max_retries", to_u32(args[0]));
    if (!v) return Unexpected(v.error());
    value.max_retries = *v;
  }
  if (args[1] != nullptr) {
    auto v = argument("initial_delay_secs", to_f64(args[1]));
    if (!v) return Unexpected(v.error());
    value.initial_delay_secs = *v;
  }
  if (args[2] != nullptr) {
    auto v = argument("backoff_multiplier", to_f64(args[2]));
    if (!v) return Unexpected(v.error());
    value.backoff_multiplier = *v;
  }
  return value;
}

// The module state is found from the type itself, so parsing uses the state of the module that
// created this type.
PyObject* retry_policy_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  return guard([&]() -> PyResult<PyRef> {
    auto state = state_of_type(type);
    if (!state) return Unexpected(state.error());
    auto parsed = parse_tuple(**state, kNew, args, kwargs);
    if (!parsed) return Unexpected(parsed.error());
    auto value = value_from_args(*parsed);
    if (!value) return Unexpected(value.error());
    return new_object(type, *value);
  });
}

// Each setter converts with the same function as `__new__`: assigning -1 to max_retries is refused
// by `to_u32` just as PyRetryPolicy(max_retries=-1) is.
PyGetSetDef getset[] = {
    {"max_retries", field_getter<Value, &Value::max_retries, py_int>,
     field_setter<Value, &Value::max_retries, to_u32>, nullptr,
     const_cast<char*>("max_retries")},
    {"initial_delay_secs", field_getter<Value, &Value::initial_delay_secs, py_float>,
     field_setter<Value, &Value::initial_delay_secs, to_f64>, nullptr,
     const_cast<char*>("initial_delay_secs")},
    {"backoff_multiplier", field_getter<Value, &Value::backoff_multiplier, py_float>,
     field_setter<Value, &Value::backoff_multiplier, to_f64>, nullptr,
     const_cast<char*>("backoff_multiplier")},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// The "name(signature)\n--\n\n" prefix of the doc string is the CPython form from which the text
// signature is taken.
PyType_Slot slots[] = {
    {Py_tp_doc,
     const_cast<char*>("PyRetryPolicy(max_retries=2, initial_delay_secs=1.0, "
                       "backoff_multiplier=2.0)\n--\n\nPython-exposed retry policy.")},
    {Py_tp_new, reinterpret_cast<void*>(retry_policy_new)},
    {Py_tp_dealloc, reinterpret_cast<void*>(dealloc_object<Value>)},
    {Py_tp_getset, getset},
    {0, nullptr},
};

}  // namespace

// Used where a fresh Python object must be built from a stored copy, such as the retries getter of
// PyTaskMetadata.
PyResult<PyRef> new_retry_policy(PyTypeObject* type, RetryPolicyValue value) {
  return new_object(type, value);
}

// Without Py_TPFLAGS_BASETYPE the class cannot be subclassed from Python.
PyType_Spec retry_policy_spec = {
    "builtins.PyRetryPolicy",
    static_cast<int>(sizeof(Object<Value>)),
    0,
    Py_TPFLAGS_DEFAULT,
    slots,
};

}  // namespace velmor::py
