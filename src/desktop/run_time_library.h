// Entry points of a library opened at run time (dlopen), so that the host runs on a machine
// without it and the desktop support it serves simply answers nothing there.
#pragma once

#include <dlfcn.h>

namespace qv {

// Points f at the library's symbol `name`; false when the library has none.
template <class F>
bool bindSymbol(void* lib, F& f, const char* name) {
  f = reinterpret_cast<F>(::dlsym(lib, name));
  return f != nullptr;
}

}  // namespace qv
