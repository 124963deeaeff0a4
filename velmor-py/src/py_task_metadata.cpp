/*
 * Defines the PyTaskMetadata Python type and its conversion into the core model. `__new__` and the
 * setters turn Python values into a TaskMetadataValue. The retry policy is held as a copied
 * RetryPolicyValue, not a Python reference, so its getter builds a new PyRetryPolicy each time and
 * its setter copies the numbers in. `to_task_metadata_copy` takes a detached copy of an instance's
 * value, and `to_core_metadata` later checks the ranges and converts that copy into
 * `core::TaskMetadata`.
 */
#include "py_task_metadata.h"

#include <cfloat>
#include <cmath>

#include "args.h"
#include "convert.h"
#include "entry_guard.h"
#include "messages.h"
#include "object.h"
#include "properties.h"

namespace velmor::py {
namespace {

using Value = TaskMetadataValue;

// All five parameters are optional; 0 leading parameters are required.
constexpr Signature<5> kNew{
    "PyTaskMetadata.__new__",
    {Name::display_name, Name::description, Name::timeout_secs, Name::retries, Name::tags},
    0};

// These wrapped converters serve both `__new__` and the setters below, so construction and
// assignment accept and refuse the same values.
constexpr auto kOptionalString = optional_of<to_string>;
constexpr auto kOptionalF64 = optional_of<to_f64>;
constexpr auto kOptionalStringList = optional_of<to_string_list>;

// None gives nothing; a PyRetryPolicy gives a copy of its numbers.
PyResult<std::optional<RetryPolicyValue>> to_retries(const ModuleState& state, PyObject* obj) {
  // nullptr is an omitted argument; None explicitly means no policy, so both give an empty
  // optional.
  if (obj == nullptr || obj == Py_None) return std::nullopt;
  // Refuses any object that is not of this module's PyRetryPolicy type.
  auto policy = downcast<RetryPolicyValue>(obj, state.type(ClassId::RetryPolicy), "PyRetryPolicy");
  if (!policy) return Unexpected(policy.error());
  // Copies the numbers rather than keeping the object, so a later change to the Python policy does
  // not reach this metadata; a failed copy passes its error on.
  auto copy = copy_value(*policy);
  if (!copy) return Unexpected(copy.error());
  return std::optional(*copy);
}

// Fields are converted in parameter order, and the first failure returns at once, so no partly
// filled value is ever returned.
PyResult<Value> value_from_args(const ModuleState& state, const Args<5>& args) {
  Value value;
  auto display_name = argument("display_name", kOptionalString(args[0]));
  if (!display_name) return Unexpected(display_name.error());
  value.display_name = std::move(*display_name);
  auto description = argument("description", kOptionalString(args[1]));
  if (!description) return Unexpected(description.error());
  value.description = std::move(*description);
  auto timeout = argument("timeout_secs", kOptionalF64(args[2]));
  if (!timeout) return Unexpected(timeout.error());
  value.timeout_secs = *timeout;
  auto retries = argument("retries", to_retries(state, args[3]));
  if (!retries) return Unexpected(retries.error());
  value.retries = *retries;
  auto tags = argument("tags", kOptionalStringList(args[4]));
  if (!tags) return Unexpected(tags.error());
  value.tags = std::move(*tags);
  return value;
}

PyObject* task_metadata_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  return guard([&]() -> PyResult<PyRef> {
    auto state = state_of_type(type);
    if (!state) return Unexpected(state.error());
    auto parsed = parse_tuple(**state, kNew, args, kwargs);
    if (!parsed) return Unexpected(parsed.error());
    auto value = value_from_args(**state, *parsed);
    if (!value) return Unexpected(value.error());
    return new_object(type, std::move(*value));
  });
}

// A new PyRetryPolicy at each reading, so that changing it leaves the
// metadata as it was.
PyObject* get_retries(PyObject* self, void* /*closure*/) {
  return guard([&]() -> PyResult<PyRef> {
    auto state = state_of_type(Py_TYPE(self));
    if (!state) return Unexpected(state.error());
    auto* obj = as_object<Value>(self);
    // The shared borrow stays held while the stored copy is read and turned into a new Python
    // object.
    auto reading = obj->flag.shared();
    if (!reading) return Unexpected(reading.error());
    // An absent policy reads back as None.
    if (!obj->value.retries) return py_none();
    return new_retry_policy((*state)->type(ClassId::RetryPolicy), *obj->value.retries);
  });
}

int set_retries(PyObject* self, PyObject* value, void* /*closure*/) {
  return guard([&]() -> PyResult<void> {
    // Deleting the attribute is refused; assigning None is the way to clear the policy.
    if (auto ok = refuse_delete(value); !ok) return ok;
    auto state = state_of_type(Py_TYPE(self));
    if (!state) return Unexpected(state.error());
    // The new value is fully converted before the exclusive borrow is taken, so that borrow covers
    // only the assignment.
    auto converted = argument("retries", to_retries(**state, value));
    if (!converted) return Unexpected(converted.error());
    auto* obj = as_object<Value>(self);
    auto writing = obj->flag.exclusive();
    if (!writing) return Unexpected(writing.error());
    obj->value.retries = *converted;
    return {};
  });
}

// Wrapped so that an absent optional field is returned to Python as None.
constexpr auto kPyOptionalStr = py_optional_of<py_str>;
constexpr auto kPyOptionalFloat = py_optional_of<py_float>;
constexpr auto kPyOptionalStrList = py_optional_of<py_str_list>;

// The retries entry uses the hand-written accessors above because the stored field is a plain
// copy, not a Python object; it has no doc string.
PyGetSetDef getset[] = {
    {"display_name", field_getter<Value, &Value::display_name, kPyOptionalStr>,
     field_setter<Value, &Value::display_name, kOptionalString>, nullptr,
     const_cast<char*>("display_name")},
    {"description", field_getter<Value, &Value::description, kPyOptionalStr>,
     field_setter<Value, &Value::description, kOptionalString>, nullptr,
     const_cast<char*>("description")},
    {"timeout_secs", field_getter<Value, &Value::timeout_secs, kPyOptionalFloat>,
     field_setter<Value, &Value::timeout_secs, kOptionalF64>, nullptr,
     const_cast<char*>("timeout_secs")},
    {"retries", get_retries, set_retries, nullptr, nullptr},
    {"tags", field_getter<Value, &Value::tags, kPyOptionalStrList>,
     field_setter<Value, &Value::tags, kOptionalStringList>, nullptr, const_cast<char*>("tags")},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyType_Slot slots[] = {
    {Py_tp_doc,
     const_cast<char*>("PyTaskMetadata(display_name=None, description=None, timeout_secs=None, "
                       "retries=None, tags=None)\n--\n\nPython-exposed task metadata.")},
    {Py_tp_new, reinterpret_cast<void*>(task_metadata_new)},
    {Py_tp_dealloc, reinterpret_cast<void*>(dealloc_object<Value>)},
    {Py_tp_getset, getset},
    {0, nullptr},
};

// The single-precision value nearest to `value` (ties to even), or nothing
// when that is not finite. Doubles from FLT_MAX up to, but not including,
// FLT_MAX + half its spacing (2^103) round down to FLT_MAX; from there on they
// round to infinity.
std::optional<float> narrow_to_finite_f32(double value) {
  // FLT_MAX's float spacing is 2^104, so the half-way point to the next (infinite) step lies at
  // FLT_MAX + 2^103.
  static const double kLimit = static_cast<double>(FLT_MAX) + std::ldexp(1.0, 103);
  // The negated comparison is false for NaN and for ±infinity, so both return nothing along with
  // magnitudes at or above the limit.
  if (!(std::fabs(value) < kLimit)) return std::nullopt;  // NaN fails too
  // A double above FLT_MAX cannot be cast directly, because in C++ converting a value outside the
  // float range is undefined behaviour. These values are therefore clamped to ±FLT_MAX, which is
  // what round-to-nearest would give; for example, FLT_MAX + 2^102 becomes FLT_MAX.
  if (std::fabs(value) > FLT_MAX) return value > 0 ? FLT_MAX : -FLT_MAX;
  return static_cast<float>(value);
}

}  // namespace

PyResult<std::optional<TaskMetadataValue>> to_task_metadata_copy(const ModuleState& state,
                                                                 PyObject* obj) {
  // Same None and omission rule as the retries conversion above.
  if (obj == nullptr || obj == Py_None) return std::nullopt;
  auto metadata = downcast<Value>(obj, state.type(ClassId::TaskMetadata), "PyTaskMetadata");
  if (!metadata) return Unexpected(metadata.error());
  // The caller gets its own value, detached from later changes to the Python object.
  auto copy = copy_value(*metadata);
  if (!copy) return Unexpected(copy.error());
  return std::optional(std::move(*copy));
}

// Checks go in order: timeout, then initial delay, then multiplier. The first out-of-range value
// stops the conversion with its own message.
PyResult<core::TaskMetadata> to_core_metadata(const TaskMetadataValue& value) {
  core::TaskMetadata metadata;
  // Absent tags leave the model's default tag list in place.
  if (value.tags) metadata.tags = *value.tags;
  metadata.display_name = value.display_name;
  metadata.description = value.description;
  if (value.timeout_secs) {
    auto timeout = seconds_to_duration(*value.timeout_secs, messages::kTaskTimeoutOutOfRange);
    if (!timeout) return Unexpected(timeout.error());
    metadata.timeout = *timeout;
  }
  if (value.retries) {
    auto initial_delay =
        seconds_to_duration(value.retries->initial_delay_secs, messages::kInitialDelayOutOfRange);
    if (!initial_delay) return Unexpected(initial_delay.error());
    // A multiplier that is not finite would be written into a snapshot as
    // null, which the snapshot reader refuses: the run could never be read
    // again.
    auto multiplier = narrow_to_finite_f32(value.retries->backoff_multiplier);
    // `set_error` raises ValueError and returns the error value that the PyResult carries back.
    if (!multiplier) return set_error(PyExc_ValueError, messages::kBackoffNotFinite);
    // No maximum delay is ever set from Python: the policy has no field for it.
    metadata.retries = core::RetryPolicy{
        .max_retries = value.retries->max_retries,
        .initial_delay = *initial_delay,
        .backoff_multiplier = *multiplier,
        .max_delay = std::nullopt,
    };
  }
  return metadata;
}

PyType_Spec task_metadata_spec = {
    "builtins.PyTaskMetadata",
    static_cast<int>(sizeof(Object<Value>)),
    0,
    Py_TPFLAGS_DEFAULT,
    slots,
};

}  // namespace velmor::py
