#include "forked_child.h"

namespace velmor::py {

void end_forked_child() {
  // The thread state this call runs on is the child's only one, and stays
  // until the interpreter is finalized: giving it up first would leave the
  // interpreter without any, and the next one made then ends the program
  // (CPython reuses its first thread state, which the fork left marked as
  // in use).
  if (PyErr_Occurred() != nullptr) {
    PyErr_Print();  // for a SystemExit, exits with its code
    Py_Exit(1);
  }
  Py_Exit(0);
}

}  // namespace velmor::py
