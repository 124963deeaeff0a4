/*
 * Builds the Python view of a workflow status: a visitor flattens each core status alternative
 * into a WorkflowStatusValue holding a status text and only that alternative's detail fields, and
 * the Python type exposes those fields as read-only properties, one is_ predicate per status text
 * and a repr. The predicates, the output getter and repr first take a shared read of the object's
 * borrow flag and fail if that cannot be had.
 */
#include "py_workflow_status.h"

#include <string_view>
#include <utility>
#include <variant>

#include "convert.h"
#include "debug_text.h"
#include "entry_guard.h"
#include "properties.h"

namespace velmor::py {
namespace {

using Value = WorkflowStatusValue;
using core::WorkflowStatus;

// The status texts: FromStatus writes them, the is_ predicates compare with them and repr_text
// picks its format by them, so a text changed here changes all three together.
constexpr std::string_view kCompleted = "completed";
constexpr std::string_view kFailed = "failed";
constexpr std::string_view kCancelled = "cancelled";
constexpr std::string_view kInProgress = "in_progress";
constexpr std::string_view kPaused = "paused";
constexpr std::string_view kWaiting = "waiting";
constexpr std::string_view kAwaitingSignal = "awaiting_signal";

// Named, not a lambda, so that each predicate is its own function.
template <const std::string_view& Text>
PyObject* status_is(PyObject* self, PyObject* /*unused*/) {
  // Compares the stored text with the constant this template was instantiated with and returns
  // True or False.
  return guard([&]() -> PyResult<PyRef> {
    auto* obj = as_object<Value>(self);
    auto reading = obj->flag.shared();
    if (!reading) return Unexpected(reading.error());
    return PyRef::borrow(obj->value.status == Text ? Py_True : Py_False);
  });
}

PyObject* output_getter(PyObject* self, void* /*closure*/) {
  return guard([&]() -> PyResult<PyRef> {
    auto* obj = as_object<Value>(self);
    auto reading = obj->flag.shared();
    if (!reading) return Unexpected(reading.error());
    // An empty output reference reads as None rather than failing.
    if (!obj->value.output) return py_none();
    return PyRef::borrow(obj->value.output.get());
  });
}

// Formats by status text; for example a failed status without error text gives
// WorkflowStatus::Failed(unknown), and error text boom gives WorkflowStatus::Failed(boom).
std::string repr_text(const Value& v) {
  const std::string& s = v.status;
  if (s == kCompleted) return "WorkflowStatus::Completed";
  if (s == kFailed) return "WorkflowStatus::Failed(" + v.error.value_or("unknown") + ")";
  if (s == kCancelled) {
    return "WorkflowStatus::Cancelled(reason=" + debug_optional(v.reason) +
           ", by=" + debug_optional(v.cancelled_by) + ")";
  }
  if (s == kPaused) {
    return "WorkflowStatus::Paused(reason=" + debug_optional(v.reason) +
           ", by=" + debug_optional(v.paused_by) + ")";
  }
  if (s == kWaiting) {
    return "WorkflowStatus::Waiting(delay_id=" + debug_optional(v.delay_id) +
           ", wake_at=" + debug_optional(v.wake_at) + ")";
  }
  if (s == kAwaitingSignal) {
    return "WorkflowStatus::AwaitingSignal(signal_name=" + debug_optional(v.signal_name) +
           ", signal_id=" + debug_optional(v.signal_id) + ", wake_at=" + debug_optional(v.wake_at) +
           ")";
  }
  // Completed aside, texts without details fall through here: in_progress prints as
  // WorkflowStatus::in_progress, keeping its lower-case text.
  return "WorkflowStatus::" + s;
}

PyObject* status_repr(PyObject* self) {
  return guard([&]() -> PyResult<PyRef> {
    auto* obj = as_object<Value>(self);
    auto reading = obj->flag.shared();
    if (!reading) return Unexpected(reading.error());
    return py_str(repr_text(obj->value));
  });
}

// Shared getter for the optional text fields, each read through py_optional_of around py_str.
template <auto Field>
PyObject* text_getter(PyObject* self, void* closure) {
  return field_getter<Value, Field, py_optional_of<py_str>>(self, closure);
}

// No setter is given for any property, so each is read-only from Python.
PyGetSetDef getset[] = {
    {"status", field_getter<Value, &Value::status, py_str>, nullptr, nullptr, nullptr},
    {"error", text_getter<&Value::error>, nullptr, nullptr, nullptr},
    {"reason", text_getter<&Value::reason>, nullptr, nullptr, nullptr},
    {"cancelled_by", text_getter<&Value::cancelled_by>, nullptr, nullptr, nullptr},
    {"paused_by", text_getter<&Value::paused_by>, nullptr, nullptr, nullptr},
    {"output", output_getter, nullptr, nullptr, nullptr},
    {"wake_at", text_getter<&Value::wake_at>, nullptr,
     "ISO-8601 wake-up timestamp for `waiting` and `awaiting_signal` statuses.", nullptr},
    {"delay_id", text_getter<&Value::delay_id>, nullptr,
     "Delay step identifier (present when status is `waiting`).", nullptr},
    {"signal_id", text_getter<&Value::signal_id>, nullptr,
     "Signal step identifier (present when status is `awaiting_signal`).", nullptr},
    {"signal_name", text_getter<&Value::signal_name>, nullptr,
     "Signal name (present when status is `awaiting_signal`).", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// Each entry is a distinct instantiation of status_is bound to one status constant.
PyMethodDef methods[] = {
    {"is_completed", status_is<kCompleted>, METH_NOARGS, "is_completed($self)\n--\n\n"},
    {"is_failed", status_is<kFailed>, METH_NOARGS, "is_failed($self)\n--\n\n"},
    {"is_cancelled", status_is<kCancelled>, METH_NOARGS, "is_cancelled($self)\n--\n\n"},
    {"is_in_progress", status_is<kInProgress>, METH_NOARGS, "is_in_progress($self)\n--\n\n"},
    {"is_paused", status_is<kPaused>, METH_NOARGS, "is_paused($self)\n--\n\n"},
    {"is_waiting", status_is<kWaiting>, METH_NOARGS, "is_waiting($self)\n--\n\n"},
    {"is_awaiting_signal", status_is<kAwaitingSignal>, METH_NOARGS,
     "is_awaiting_signal($self)\n--\n\n"},
    {nullptr, nullptr, 0, nullptr},
};

PyType_Slot slots[] = {
    {Py_tp_doc, const_cast<char*>("Python-exposed workflow status.")},
    {Py_tp_dealloc, reinterpret_cast<void*>(dealloc_object<Value>)},
    {Py_tp_repr, reinterpret_cast<void*>(status_repr)},
    {Py_tp_getset, getset},
    {Py_tp_methods, methods},
    {0, nullptr},
};

// Visitor over the core status variant: each alternative starts from named with its text and fills
// only its own detail fields, leaving the rest empty, so for instance a Paused status has no
// delay_id.
struct FromStatus {
  Value operator()(WorkflowStatus::InProgress) const { return named(kInProgress); }
  Value operator()(WorkflowStatus::Completed) const { return named(kCompleted); }
  Value operator()(WorkflowStatus::Failed&& s) const {
    Value v = named(kFailed);
    v.error = std::move(s.error);
    return v;
  }
  Value operator()(WorkflowStatus::Cancelled&& s) const {
    Value v = named(kCancelled);
    v.reason = std::move(s.reason);
    v.cancelled_by = std::move(s.cancelled_by);
    return v;
  }
  Value operator()(WorkflowStatus::Paused&& s) const {
    Value v = named(kPaused);
    v.reason = std::move(s.reason);
    v.paused_by = std::move(s.paused_by);
    return v;
  }
  Value operator()(WorkflowStatus::Waiting&& s) const {
    Value v = named(kWaiting);
    v.delay_id = std::move(s.delay_id);
    // A waiting status always has a wake time, stored as RFC 3339 text.
    v.wake_at = s.wake_at.to_rfc3339_offset();
    return v;
  }
  Value operator()(WorkflowStatus::AwaitingSignal&& s) const {
    Value v = named(kAwaitingSignal);
    v.signal_id = std::move(s.signal_id);
    v.signal_name = std::move(s.signal_name);
    // The wake time of a signal wait is optional and stays empty when the core status has none.
    if (s.wake_at) v.wake_at = s.wake_at->to_rfc3339_offset();
    return v;
  }

  static Value named(std::string_view status) {
    Value v;
    v.status = std::string(status);
    return v;
  }
};

}  // namespace

// Moving the variant into std::visit lets the rvalue overloads move the strings out; the output
// field is left empty for the caller to attach.
WorkflowStatusValue status_value_from(core::WorkflowStatus status) {
  return std::visit(FromStatus{}, std::move(status.value));
}

PyResult<PyRef> new_workflow_status(const ModuleState& state, WorkflowStatusValue value) {
  return new_object(state.type(ClassId::WorkflowStatus), std::move(value));
}

// Instantiation is disallowed, so Python cannot construct a status; new_workflow_status makes them
// from this type as stored in the module state.
PyType_Spec workflow_status_spec = {
    "builtins.PyWorkflowStatus",
    static_cast<int>(sizeof(Object<Value>)),
    0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_DISALLOW_INSTANTIATION,
    slots,
};

}  // namespace velmor::py
