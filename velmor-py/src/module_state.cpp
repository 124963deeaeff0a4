#include "module_state.h"

#include "messages.h"

namespace velmor::py {

PyResult<ModuleState*> state_of_module(PyObject* module) {
  auto* state = static_cast<ModuleState*>(PyModule_GetState(module));
  if (state == nullptr) return error_already_set();
  // A module cleared at interpreter shutdown keeps no types or names.
  if (!state->ready) return set_error(PyExc_RuntimeError, messages::kModuleStateGone);
  return state;
}

PyResult<ModuleState*> state_of_type(PyTypeObject* type) {
  PyObject* module = PyType_GetModuleByDef(type, &module_def);
  if (module == nullptr) return error_already_set();
  return state_of_module(module);
}

}  // namespace velmor::py
