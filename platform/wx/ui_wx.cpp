/*
 * Turns the UI seam's calls into wx widgets: message boxes, a tray icon with its menu, shaped
 * popup windows and the screen's geometry. Boxes and tray menus are listed while they exist, and
 * EndModalLoops walks these lists and wx's top-level windows to close whatever holds the GUI
 * thread in a loop. It sets g_ended first; from then on TrayMenu builds no menu and ShowMessageBox
 * answers without showing. The flag and the lists have no lock, so everything here belongs on the
 * GUI thread. The GTK helpers look their functions up at run time and do without them when they
 * are absent.
 */
#include "platform/wx/ui_wx.h"

#include <wx/dcbuffer.h>
#include <wx/dialog.h>
#include <wx/display.h>
#include <wx/frame.h>
#include <wx/image.h>
#include <wx/log.h>
#include <wx/menu.h>
#include <wx/msgdlg.h>
#include <wx/region.h>
#include <wx/taskbar.h>
#include <wx/weakref.h>

#include <algorithm>

#include "platform/wx/toolkit.h"

namespace plat::wx {
namespace {

using plat::ui::Answer;
using plat::ui::Buttons;
using plat::ui::Icon;

// What holds the GUI thread in a loop of its own, for EndModalLoops (GUI thread only).
bool g_ended = false;
// These point at dialogs on the stack of ShowMessageBox, so each entry must be gone before that
// call returns. Nested boxes give more than one entry.
std::vector<wxMessageDialog*> g_boxes;
std::vector<wxMenu*> g_menus;

// Only the pointer is compared, the object is never touched, so this can be called from the
// object's own destructor. An absent item changes nothing.
template <typename T>
void Forget(std::vector<T*>& list, T* item) {
  list.erase(std::remove(list.begin(), list.end(), item), list.end());
}

// A tray menu, known while it exists.
class TrackedMenu final : public wxMenu {
 public:
  TrackedMenu() { g_menus.push_back(this); }
  // The type is spelled out because `this` is a TrackedMenu* and the list holds wxMenu*, so T
  // could not be deduced from both.
  ~TrackedMenu() override { Forget<wxMenu>(g_menus, this); }
};

// The length is passed because a string_view need not end in a null. Bytes that are not valid
// UTF-8 give an empty wxString.
wxString W(std::string_view s) { return wxString::FromUTF8(s.data(), s.size()); }

// Texts written for Windows break lines with "\r\n" (sometimes "\n\r"); GTK wants "\n".
wxString DisplayText(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '\r' || c == '\n') {
      char other = c == '\r' ? '\n' : '\r';
      // Only the opposite character is swallowed, so a pair counts as one break while blank lines
      // stay: "a\r\n\r\nb" becomes "a\n\nb", and "a\n\nb" is unchanged.
      if (i + 1 < s.size() && s[i + 1] == other) ++i;
      out.push_back('\n');
    } else {
      out.push_back(c);
    }
  }
  return W(out);
}

wxIcon LoadIconOrDefault(std::string_view path) {
  // The static makes this run once, at the first icon. A registered PNG handler is taken as a sign
  // that the program has set up its image handlers itself.
  static bool handlers = [] {
    if (wxImage::FindHandler(wxBITMAP_TYPE_PNG) == nullptr) wxInitAllImageHandlers();
    return true;
  }();
  (void)handlers;
  wxBitmap bmp;
  if (!path.empty()) {
    wxLogNull quiet;  // a missing picture gives the default icon, not an error box
    wxImage img;
    if (img.LoadFile(W(path))) bmp = wxBitmap(img);
  }
  // An empty path ends here as well as a file that did not load. The plain blue square means the
  // caller gets a usable icon in either case.
  if (!bmp.IsOk()) {
    wxImage img(16, 16);
    img.SetRGB(wxRect(0, 0, 16, 16), 0x2E, 0x6C, 0xB5);
    bmp = wxBitmap(img);
  }
  wxIcon icon;
  icon.CopyFromBitmap(bmp);
  return icon;
}

// The wx side lives in Host, a separate object, because wx deletes it later than this one is
// destroyed. The two point at each other until the destructor cuts the link.
class WxTray final : public plat::ui::TrayIcon {
 public:
  WxTray(std::string_view iconPath, std::string_view tooltip)
      : icon_(LoadIconOrDefault(iconPath)), tooltip_(W(tooltip)), taskbar_(new Host(this)) {
    Apply();
  }
  ~WxTray() override {
    // Destroy only schedules the deletion, so Host may still receive events afterwards. With owner
    // cleared first its handlers do nothing instead of reaching into a dead WxTray.
    taskbar_->owner = nullptr;
    taskbar_->RemoveIcon();
    taskbar_->Destroy();
  }

  void SetMenu(std::vector<plat::ui::MenuItem> items, int defaultId) override {
    // Nothing is shown yet: Host builds a new wx menu from this list each time the menu opens. A
    // defaultId of 0 means that a double click does nothing.
    menu_ = std::move(items);
    defaultId_ = defaultId;
  }
  void SetTooltip(std::string_view text) override {
    tooltip_ = W(text);
    Apply();
  }
  void SetVisible(bool visible) override {
    visible_ = visible;
    Apply();
  }
  bool Available() const override { return wxTaskBarIcon::IsAvailable(); }
  void OnCommand(std::function<void(int)> handler) override { handler_ = std::move(handler); }

 private:
  struct Host : wxTaskBarIcon {
    explicit Host(WxTray* o) : owner(o) {
      Bind(wxEVT_TASKBAR_LEFT_DCLICK, [this](wxTaskBarIconEvent&) {
        if (owner != nullptr && owner->defaultId_ != 0) owner->Run(owner->defaultId_);
      });
      // The command runs once the menu is closed: inside the menu's loop wx reports the focus on
      // the menu's window, so a dialog opened from there would never show where its focus is.
      Bind(wxEVT_MENU, [this](wxCommandEvent& e) {
        if (owner == nullptr) return;
        if (int command = TrayCommand(owner->menu_, e.GetId()); command != 0) {
          // The command number is captured by value, so a SetMenu in between does not change what
          // runs. The owner is tested again inside because the tray may be destroyed before the
          // call comes.
          CallAfter([this, command] {
            if (owner != nullptr) owner->Run(command);
          });
        }
      });
    }
    // A null menu tells wx to show none, which also happens after EndModalLoops.
    wxMenu* CreatePopupMenu() override { return owner != nullptr ? TrayMenu(owner->menu_) : nullptr; }
    WxTray* owner;
  };

  void Apply() {
    // Without a tray host this shows nothing and fails nothing.
    if (visible_) {
      taskbar_->SetIcon(icon_, tooltip_);
    } else {
      taskbar_->RemoveIcon();
    }
  }
  void Run(int id) {
    if (handler_) handler_(id);
  }

  wxIcon icon_;
  wxString tooltip_;
  Host* taskbar_;
  std::vector<plat::ui::MenuItem> menu_;
  int defaultId_ = 0;
  bool visible_ = true;
  std::function<void(int)> handler_;
};

class PopupFrame final : public wxFrame {
 public:
  PopupFrame()
      : wxFrame(nullptr, wxID_ANY, wxString(), wxDefaultPosition, wxSize(1, 1),
                wxFRAME_NO_TASKBAR | wxSTAY_ON_TOP | wxBORDER_NONE | wxFRAME_TOOL_WINDOW | wxFRAME_SHAPED) {
    // wxAutoBufferedPaintDC requires this style: the paint handler draws the whole window and wx
    // does not erase it beforehand.
    SetBackgroundStyle(wxBG_STYLE_PAINT);
    Bind(wxEVT_PAINT, [this](wxPaintEvent&) {
      wxAutoBufferedPaintDC dc(this);
      if (paint) {
        // The handler gets a void* and can only cast it back to the type it was made from, so the
        // pointer is turned into a wxDC* before its type is lost.
        wxDC* native = &dc;
        paint(native);
      } else {
        dc.SetBackground(*wxWHITE_BRUSH);
        dc.Clear();
      }
    });
    Bind(wxEVT_LEFT_UP, [this](wxMouseEvent&) {
      if (click) click();
    });
    Bind(wxEVT_ENTER_WINDOW, [this](wxMouseEvent&) {
      if (hover) hover(true);
    });
    Bind(wxEVT_LEAVE_WINDOW, [this](wxMouseEvent&) {
      if (hover) hover(false);
    });
  }
  std::function<void(void*)> paint;
  std::function<void()> click;
  std::function<void(bool)> hover;
};

class WxPopup final : public plat::ui::PopupHost {
 public:
  WxPopup() : frame_(new PopupFrame), alive_(frame_) {}
  ~WxPopup() override {
    if (!alive_) return;  // wx has deleted its windows already (the program's end)
    // The frame goes at the next idle time; its owner's handlers go now.
    frame_->paint = nullptr;
    frame_->click = nullptr;
    frame_->hover = nullptr;
    frame_->Hide();
    frame_->Destroy();
  }
  void SetBounds(const plat::ui::Rect& r) override { frame_->SetSize(r.x, r.y, r.width, r.height); }
  plat::ui::Rect Bounds() const override {
    wxRect r = frame_->GetRect();
    return {r.x, r.y, r.width, r.height};
  }
  void Show() override { frame_->ShowWithoutActivating(); }
  void Hide() override { frame_->Hide(); }
  bool Visible() const override { return frame_->IsShown(); }
  void Redraw() override {
    // Refresh without erasing only marks the window; Update then paints it at once, so the change
    // shows even if the event loop is not reached soon.
    frame_->Refresh(false);
    frame_->Update();
  }
  void OnPaint(std::function<void(void*)> handler) override { frame_->paint = std::move(handler); }
  void OnClick(std::function<void()> handler) override { frame_->click = std::move(handler); }
  void OnHover(std::function<void(bool)> handler) override { frame_->hover = std::move(handler); }
  bool SetShape(const std::vector<plat::ui::Rect>& region) override {
    wxRegion shape;
    for (const auto& r : region) shape.Union(r.x, r.y, r.width, r.height);
    return frame_->SetShape(shape);
  }
  bool SetOpacity(int alpha) override {
    // Without this support nothing is changed and the caller learns it from the result. Otherwise
    // out-of-range values are clamped, so 300 becomes 255.
    if (!frame_->CanSetTransparent()) return false;
    return frame_->SetTransparent(wxByte(std::clamp(alpha, 0, 255)));
  }
  // Cast to wxWindow* first, so that casting the void* back to wxWindow* gives the right address.
  void* NativeWindow() override { return static_cast<wxWindow*>(frame_); }

 private:
  PopupFrame* frame_;
  // Becomes null when wx deletes the frame, which the plain pointer beside it cannot tell.
  wxWeakRef<PopupFrame> alive_;
};

}  // namespace

wxMenu* TrayMenu(const std::vector<plat::ui::MenuItem>& items) {
  if (g_ended) return nullptr;
  // A TrackedMenu enters itself in g_menus, which is how EndModalLoops finds it while it is open.
  auto* menu = new TrackedMenu;
  for (size_t i = 0; i < items.size(); ++i) {
    if (items[i].separator) {
      menu->AppendSeparator();
    } else {
      // The id comes from the position, and separators use up a position too: in {Open, separator,
      // Quit}, Quit gets kTrayMenuIdBase + 2. TrayCommand relies on the same counting.
      menu->Append(kTrayMenuIdBase + int(i), W(items[i].text));
    }
  }
  return menu;
}

int TrayCommand(const std::vector<plat::ui::MenuItem>& items, int menuId) {
  const int i = menuId - kTrayMenuIdBase;
  // The negative test comes before the cast to size_t, which would turn -1 into a huge index. For
  // the menu above, kTrayMenuIdBase + 1 is the separator and gives 0, and + 2 gives Quit's own id.
  if (i < 0 || size_t(i) >= items.size() || items[size_t(i)].separator) return 0;
  return items[size_t(i)].id;
}

Answer WxUi::ShowMessageBox(std::string_view title, std::string_view text, Buttons buttons, Icon icon,
                            std::optional<Answer> defaultButton) {
  long style = 0;
  switch (buttons) {
    case Buttons::Ok: style = wxOK; break;
    case Buttons::OkCancel: style = wxOK | wxCANCEL; break;
    case Buttons::YesNo: style = wxYES_NO; break;
    case Buttons::YesNoCancel: style = wxYES_NO | wxCANCEL; break;
  }
  switch (icon) {
    case Icon::None: style |= wxICON_NONE; break;
    case Icon::Information: style |= wxICON_INFORMATION; break;
    case Icon::Warning: style |= wxICON_WARNING; break;
    case Icon::Error: style |= wxICON_ERROR; break;
    case Icon::Question: style |= wxICON_QUESTION; break;
  }
  // The first button is wx's default already, so only No and Cancel need a flag.
  switch (plat::ui::DefaultButton(buttons, defaultButton)) {
    case Answer::No: style |= wxNO_DEFAULT; break;
    case Answer::Cancel: style |= wxCANCEL_DEFAULT; break;
    default: break;
  }
  wxMessageDialog dialog(nullptr, DisplayText(text), W(title), style | wxSTAY_ON_TOP | wxCENTRE);
  g_boxes.push_back(&dialog);
  // Once the loops are ended the box is not shown, and wxID_CANCEL takes the same path below as a
  // box closed without a button.
  const int shown = g_ended ? wxID_CANCEL : dialog.ShowModal();
  Forget(g_boxes, &dialog);
  switch (shown) {
    case wxID_YES: return Answer::Yes;
    case wxID_NO: return Answer::No;
    case wxID_OK: return Answer::Ok;
    default:
      // Closed without a button: Cancel where there is one, else No (or Ok for a plain box).
      if (buttons == Buttons::YesNo) return Answer::No;
      if (buttons == Buttons::Ok) return Answer::Ok;
      return Answer::Cancel;
  }
}

std::unique_ptr<plat::ui::TrayIcon> WxUi::CreateTrayIcon(std::string_view iconPath, std::string_view tooltip) {
  return std::make_unique<WxTray>(iconPath, tooltip);
}

std::unique_ptr<plat::ui::PopupHost> WxUi::CreatePopupHost() { return std::make_unique<WxPopup>(); }

plat::ui::ScreenArea WxUi::Screen() const {
  wxDisplay display(0u);
  wxRect g = display.GetGeometry();
  wxRect c = display.GetClientArea();
  return {{g.x, g.y, g.width, g.height}, {c.x, c.y, c.width, c.height}};
}

bool TakeInputFromModal(wxWindow* top) {
  struct Gtk {
    void* (*currentGrab)() = nullptr;
    void* (*toplevel)(void*) = nullptr;
    void (*transientFor)(void*, void*) = nullptr;
    void (*setModal)(void*, int) = nullptr;
    Gtk() {
      ToolkitCall(currentGrab, "gtk_grab_get_current");
      ToolkitCall(toplevel, "gtk_widget_get_toplevel");
      ToolkitCall(transientFor, "gtk_window_set_transient_for");
      ToolkitCall(setModal, "gtk_window_set_modal");
    }
  };
  static const Gtk gtk;
  // Outside GTK, or when one function is missing, nothing is touched and the result is false.
  if (top == nullptr || !gtk.currentGrab || !gtk.toplevel || !gtk.transientFor || !gtk.setModal) return false;
  void* grab = gtk.currentGrab();  // a modal window of the program takes every input meanwhile
  void* self = top->GetHandle();
  if (grab == nullptr || self == nullptr) return false;
  void* holder = gtk.toplevel(grab);
  // The window holds the grab itself, so there is nothing to take and it must not become transient
  // for itself.
  if (holder == self) return false;
  gtk.transientFor(self, holder);  // kept above it by the window manager
  gtk.setModal(self, 1);           // the newest grab gets the input; hiding the window drops it
  return true;
}

void EndModalLoops() {
  struct Gtk {
    void (*response)(void*, int) = nullptr;
    void (*popdown)(void*) = nullptr;
    Gtk() {
      ToolkitCall(response, "gtk_dialog_response");
      ToolkitCall(popdown, "gtk_menu_popdown");
    }
  };
  static const Gtk gtk;
  // Set before anything is closed, so that code which resumes after one box cannot open the next.
  g_ended = true;
  // A box runs the toolkit's own dialog loop: answered as closed by its window's close button.
  constexpr int kResponseDeleteEvent = -4;
  // Each box is only told to close here; it leaves g_boxes later, when its ShowModal returns. A
  // box without a native window yet has no loop to answer.
  for (wxMessageDialog* box : g_boxes)
    if (gtk.response != nullptr && box->GetHandle() != nullptr) gtk.response(box->GetHandle(), kResponseDeleteEvent);
  // The menu's loop runs while it shows.
  for (wxMenu* menu : g_menus)
    if (gtk.popdown != nullptr && menu->m_menu != nullptr) gtk.popdown(menu->m_menu);
  for (wxWindow* top : wxTopLevelWindows) {
    auto* dialog = dynamic_cast<wxDialog*>(top);
    // Message boxes were answered above and are skipped. EndModal is valid only for a dialog that
    // is running modally, hence the IsModal test.
    if (dialog != nullptr && dynamic_cast<wxMessageDialog*>(top) == nullptr && dialog->IsModal())
      dialog->EndModal(wxID_CANCEL);
  }
}

bool ModalLoopsEnded() { return g_ended; }

}  // namespace plat::wx
