/*
 * Builds one wx widget for each control of the model and keeps the two in step. The constructor
 * creates the widgets, files them by control ID and wires both directions: widget events call
 * SetText or Command, and the model's callbacks refresh the widgets, move the focus or close the
 * dialog. ShowModel carries the model's state back to the screen. The model is held by reference,
 * so it must outlive the view.
 */
#include "VNC/Assistline/AssistlineView.h"

#include <wx/button.h>
#include <wx/checkbox.h>
#include <wx/font.h>
#include <wx/panel.h>
#include <wx/statbox.h>
#include <wx/stattext.h>
#include <wx/textctrl.h>

#include "common/U_Static.h"

namespace assistline {

namespace {
// The texts are UTF-8, so they are decoded as such whatever the locale; invalid UTF-8 gives an
// empty string.
wxString W(const std::string& s) { return wxString::FromUTF8(s.c_str()); }
}  // namespace

AssistlineView::AssistlineView(AssistlineModel& model)
    : wxDialog(nullptr, wxID_ANY, W(kDialogTitle), wxPoint(0, 0), wxDefaultSize,
               wxDEFAULT_DIALOG_STYLE | wxMINIMIZE_BOX),
      model_(model) {
  // Created with plain new because wx deletes child windows together with their parent.
  auto* panel = new wxPanel(this);
  // The edits: "굴림" of 18 pixels, bold, through the shared face mapping.
  wxFont editFont = vo::MakeFont(vo::FontDesc{"굴림", 18, 700});
  // Group boxes first, so the controls inside them lie above them.
  for (bool groups : {true, false}) {
    for (const auto& c : model_.Controls()) {
      if ((c.kind == ControlKind::GroupBox) != groups) continue;
      wxPoint pos(c.x, c.y);
      wxSize size(c.width, c.height);
      wxWindow* w = nullptr;
      switch (c.kind) {
        case ControlKind::GroupBox:
          w = new wxStaticBox(panel, c.id, W(c.text), pos, size);
          break;
        case ControlKind::Static:
          w = new wxStaticText(panel, c.id, W(c.text), pos, size);
          break;
        case ControlKind::Edit:
        case ControlKind::ReadOnlyEdit: {
          auto* t = new wxTextCtrl(panel, c.id, W(c.text), pos, size,
                                   c.kind == ControlKind::ReadOnlyEdit ? wxTE_READONLY : 0);
          t->SetFont(editFont);
          t->SetForegroundColour(c.blueText ? wxColour(0, 0, 255) : *wxBLACK);
          t->SetBackgroundColour(*wxWHITE);
          // Only writable edits report typing. The ID and the widget are captured by value, since
          // the loop variables are gone when the event comes.
          if (c.kind == ControlKind::Edit)
            t->Bind(wxEVT_TEXT, [this, id = c.id, t](wxCommandEvent&) { model_.SetText(id, t->GetValue().utf8_string()); });
          w = t;
          break;
        }
        case ControlKind::Button: {
          auto* b = new wxButton(panel, c.id, W(c.text), pos, size);
          b->Bind(wxEVT_BUTTON, [this, id = c.id](wxCommandEvent&) { model_.Command(id); });
          w = b;
          break;
        }
        case ControlKind::CheckBox: {
          auto* b = new wxCheckBox(panel, c.id, W(c.text), pos, size);
          // wx has already flipped the box when this event arrives. Command flips the model's flag
          // as well, and ShowModel then sets the box from that flag.
          b->Bind(wxEVT_CHECKBOX, [this, id = c.id](wxCommandEvent&) { model_.Command(id); });
          w = b;
          break;
        }
      }
      controls_[c.id] = w;
    }
  }
  // Sets the client area, so the title bar and borders take nothing from the control positions.
  SetClientSize(kClientWidth, kClientHeight);
  Move(0, 0);
  model_.SetOnChanged([this] { ShowModel(); });
  model_.SetOnFocus([this](int id) {
    if (auto* w = Control(id)) w->SetFocus();
  });
  // The forced close cannot be vetoed by a close handler.
  model_.SetOnClose([this] { Close(true); });
  // The widgets were all created visible, so this first pass is what hides the controls that start
  // hidden.
  ShowModel();
}

wxWindow* AssistlineView::Control(int id) const {
  auto it = controls_.find(id);
  return it == controls_.end() ? nullptr : it->second;
}

void AssistlineView::ShowModel() {
  for (const auto& c : model_.Controls()) {
    auto* w = Control(c.id);
    if (!w) continue;
    w->Show(c.visible);
    // Writable edits are left out, because their text flows from the widget to the model.
    if (c.kind == ControlKind::ReadOnlyEdit) {
      auto* t = static_cast<wxTextCtrl*>(w);
      // Writes only on a difference, which leaves caret and selection alone when some other
      // control changed. ChangeValue, unlike SetValue, sends no text event.
      if (t->GetValue().utf8_string() != c.text) t->ChangeValue(W(c.text));
    }
    if (c.kind == ControlKind::CheckBox) static_cast<wxCheckBox*>(w)->SetValue(model_.ExistingChecked());
  }
  Refresh();
}

}  // namespace assistline
