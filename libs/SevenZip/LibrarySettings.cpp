// The library path from the settings (kept apart so that users of Load alone need no settings store).
#include "libs/SevenZip/Library.h"
#include "platform/registry.h"

namespace sz {

std::string Library::ConfiguredPath() { return plat::Setting(kLibraryPathSetting, kDefaultLibraryPath); }

std::shared_ptr<Library> Library::LoadConfigured(std::string* error) { return Load(ConfiguredPath(), error); }

}  // namespace sz
