/*
 * Each call asks for the setting again; only empty text or "0" gives 0.
 */
#include "libs/Shutgate/Shutgate.h"

#include <string>

#include "platform/registry.h"

namespace shutgate {

int ExitWindow::IsSchScrapToday() const {
  std::string v = plat::Setting(kScrapDoneSetting, "1");
  return (v.empty() || v == "0") ? 0 : 1;
}

}  // namespace shutgate
