#pragma once
// wx's assertion failures go to the program's log, never to the toolkit's dialog: a program a user
// runs installs this at its start, before wx is initialised.
#include <functional>
#include <string>

namespace plat::wx {

// Every failed wx assertion becomes one line "wx assertion: <condition> <message> in <function>
// at <file>:<line>" given to `log` (nullptr: standard error). Replaces an earlier routing.
void RouteAssertionsTo(std::function<void(const std::string& line)> log);

// The line for one failure (what RouteAssertionsTo hands on).
std::string AssertionLine(const std::string& file, int line, const std::string& function, const std::string& condition,
                          const std::string& message);

}  // namespace plat::wx
