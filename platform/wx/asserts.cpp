/*
 * Turns each failed wx assertion into one line of text and hands it to the installed log function,
 * or to standard error without one. RouteAssertionsTo stores the function under a mutex and then
 * registers Handler with wx.
 */
#include "platform/wx/asserts.h"

#include <wx/debug.h>
#include <wx/string.h>

#include <cstdio>
#include <mutex>

namespace plat::wx {
namespace {

std::mutex g_mu;
std::function<void(const std::string&)> g_log;

void Handler(const wxString& file, int line, const wxString& func, const wxString& cond, const wxString& msg) {
  std::string text = AssertionLine(file.utf8_string(), line, func.utf8_string(), cond.utf8_string(), msg.utf8_string());
  std::function<void(const std::string&)> log;
  {
    std::lock_guard<std::mutex> lock(g_mu);
    // Copied so that the log runs unlocked: one that calls RouteAssertionsTo or fails an assertion
    // itself would otherwise deadlock on g_mu.
    log = g_log;
  }
  if (log) {
    log(text);
  } else {
    std::fprintf(stderr, "%s\n", text.c_str());
  }
}

}  // namespace

std::string AssertionLine(const std::string& file, int line, const std::string& function, const std::string& condition,
                          const std::string& message) {
  std::string out = "wx assertion: " + condition;
  if (!message.empty()) out += " " + message;
  if (!function.empty()) out += " in " + function;
  out += " at " + file + ":" + std::to_string(line);
  return out;
}

void RouteAssertionsTo(std::function<void(const std::string&)> log) {
  {
    std::lock_guard<std::mutex> lock(g_mu);
    g_log = std::move(log);
  }
  wxSetAssertHandler(&Handler);
}

}  // namespace plat::wx
