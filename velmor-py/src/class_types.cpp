#include "class_types.h"

#include "messages.h"

namespace velmor::py {
namespace {

// Process-wide cells, filled once under the interpreter lock and never
// emptied: Python code may compare classes taken from two imports of the
// module, so every import must hand out the same type objects. The module
// refuses sub-interpreters, so one interpreter owns them.
PyObject* g_class_types[kClassCount] = {};

}  // namespace

PyResult<PyObject*> class_type(PyObject* module, const ClassSpec& cls) {
  PyObject*& cell = g_class_types[static_cast<int>(cls.id)];
  if (cell != nullptr) return cell;
  PyObject* type = PyType_FromModuleAndSpec(module, cls.spec, nullptr);
  if (type == nullptr) {
    return set_error_from_pending(PyExc_RuntimeError, messages::class_init_failed(cls.name));
  }
  cell = type;
  return type;
}

}  // namespace velmor::py
