#pragma once
// The details web page: a modal dialog whose client area is a web view on the user's page; a page
// that fails or does not come in time gives way to a message saying so. Where no web view can be
// made, the address goes to the desktop's browser instead.
#include <wx/dialog.h>
#include <wx/timer.h>

#include <functional>
#include <string>

class wxWebView;

namespace vaultory {

class CDlgIE : public wxDialog {
 public:
  CDlgIE(wxWindow* parent, const std::string& userId);
  const std::string& Address() const { return address_; }
  // True when the page could not be loaded and the window shows why instead.
  bool Failed() const { return failure_ != nullptr; }
  // True when the page is shown here; false when it went to the browser.
  bool Embedded() const { return web_ != nullptr; }
  wxWebView* Web() const { return web_; }

  // Where the address goes without a web view (the desktop's browser); tests record it.
  static void SetBrowserOpener(std::function<bool(const std::string&)> opener);
  // Forces the browser fallback (tests).
  static void SetWebViewDisabled(bool disabled);

 private:
  std::string address_;
  void ShowFailure(const std::string& reason);
  // The frame's place centred on the console (within the screen's work area).
  wxPoint Wanted() const;
  // Puts the window back there unless the user has moved it.
  void Recentre();

  wxWebView* web_ = nullptr;
  wxTimer limit_;  // the time the page may take to come
  wxWindow* failure_ = nullptr;
  bool pageCame_ = false;  // a page of the host's was committed
  bool failed_ = false;    // the engine reported a failed load
  bool userPlaced_ = false;  // dragged by the user: left where it is
  int moves_ = 0;
};

// Runs the dialog modally, or opens the browser when there is no web view.
void ShowDetails(wxWindow* parent, const std::string& userId);

}  // namespace vaultory
