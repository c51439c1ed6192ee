#pragma once
// GTK's and GDK's own calls, taken from the toolkit wx has loaded (no GTK headers are needed).
#include <dlfcn.h>

namespace plat::wx {

// Points fn at the loaded toolkit's function `name`; nullptr when it has none (not GTK).
template <typename Fn>
void ToolkitCall(Fn*& fn, const char* name) {
  fn = reinterpret_cast<Fn*>(::dlsym(RTLD_DEFAULT, name));
}

}  // namespace plat::wx
