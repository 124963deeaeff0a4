/*
 * Turns the C++ exception being handled into the pending Python error.
 */
#include "entry_guard.h"

#include <exception>
#include <new>

#include "exceptions.h"
#include "messages.h"
#include "velmor/core/panic.h"

namespace velmor::py {

void set_error_from_current_exception() noexcept {
  try {
    // Rethrows to sort by type: bad_alloc becomes MemoryError, everything else the panic exception
    // carrying what() or a fixed text.
    throw;
  } catch (const std::bad_alloc&) {
    PyErr_NoMemory();
  } catch (const core::Panic& panic) {
    set_panic_error(panic.what());
  } catch (const std::exception& e) {
    set_panic_error(e.what());
  } catch (...) {
    set_panic_error(messages::kUnknownCxxException);
  }
}

}  // namespace velmor::py
