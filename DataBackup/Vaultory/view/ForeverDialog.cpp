/*
 * Shows the permanent backups in a virtual list and takes the mark off the ticked ones. Rows and
 * ticks live in the dialog's ForeverModel; the list holds a reference to it and asks for text,
 * tick and shading as it draws. So a change goes to the model first and the list is refreshed
 * after it, and a new load must also set the item count.
 */
#include "DataBackup/Vaultory/view/ForeverDialog.h"

#include <wx/button.h>
#include <wx/sizer.h>
#include <wx/stattext.h>
#include <wx/utils.h>

#include "libs/Pictor/wx/PictorWx.h"
#include "platform/ui.h"

namespace vaultory {

namespace {
wxString U(const char* s) { return wxString::FromUTF8(s); }
}  // namespace

ForeverList::ForeverList(wxWindow* parent, ForeverModel& model)
    : wxListCtrl(parent, 1051, wxDefaultPosition, wxSize(640, 300), wxLC_REPORT | wxLC_VIRTUAL | wxLC_HRULES | wxLC_VRULES),
      model_(model) {
  shaded_.SetBackgroundColour(wxColour(235, 255, 235));
  EnableCheckBoxes(true);
  // The hidden SEQ column is not shown at all, so that each row's check box leads the row.
  for (int i = 1; i < 7; ++i) {
    // Model column i stands at list column i - 1, because column 0 is left out; OnGetItemText adds
    // the 1 back.
    const ForeverColumn& c = kForeverColumns[i];
    wxListColumnFormat format = c.align < 0 ? wxLIST_FORMAT_LEFT : c.align == 0 ? wxLIST_FORMAT_CENTRE : wxLIST_FORMAT_RIGHT;
    // The first shown column also carries the check box, hence 24 pixels more than the model's
    // width.
    InsertColumn(i - 1, U(c.header), format, i == 1 ? c.width + 24 : c.width);
  }
}

// List column 0 reads model column 1. A row past the model's end gives empty text instead of an
// index out of range.
wxString ForeverList::OnGetItemText(long item, long column) const {
  if (item < 0 || static_cast<size_t>(item) >= model_.Rows().size()) return {};
  return wxString::FromUTF8(model_.Cell(static_cast<size_t>(item), static_cast<int>(column) + 1));
}

bool ForeverList::OnGetItemIsChecked(long item) const {
  return item >= 0 && static_cast<size_t>(item) < model_.Rows().size() && model_.Rows()[item].Checked != 0;
}

// The list does not take ownership of the returned attribute, so one member serves every shaded
// row; nullptr means the default look.
wxItemAttr* ForeverList::OnGetItemAttr(long item) const {
  if (item >= 0 && static_cast<size_t>(item) < model_.Rows().size() && model_.Shaded(item)) return &shaded_;
  return nullptr;
}

CDlgForever::CDlgForever(wxWindow* parent, VaultorySync::CVaultorySync& db)
    : wxDialog(parent, wxID_ANY, U("영구백업 설정"), wxDefaultPosition, wxDefaultSize, wxDEFAULT_DIALOG_STYLE),
      model_(db) {
  SetFont(pictor::PageFont());
  auto* sizer = new wxBoxSizer(wxVERTICAL);
  sizer->Add(new wxStaticText(this, wxID_ANY,
                              U("영구백업 옵션을 제거할 백업을 선택한 후에 '영구백업 해지' 버튼을 클릭하세요.")),
             0, wxALL, 10);
  list_ = new ForeverList(this, model_);
  sizer->Add(list_, 1, wxEXPAND | wxLEFT | wxRIGHT, 10);
  auto* buttons = new wxBoxSizer(wxHORIZONTAL);
  tickAll_ = new wxButton(this, 1015, U(kTickAll));
  buttons->Add(tickAll_, 0, wxRIGHT, 6);
  buttons->AddStretchSpacer();
  buttons->Add(new wxButton(this, 1052, U("영구백업 해지")), 0, wxRIGHT, 6);
  buttons->Add(new wxButton(this, wxID_CANCEL, U("취소")));
  sizer->Add(buttons, 0, wxEXPAND | wxALL, 10);
  SetSizerAndFit(sizer);

  Bind(wxEVT_BUTTON, [this](wxCommandEvent&) { TickAll(); }, 1015);
  Bind(wxEVT_BUTTON, [this](wxCommandEvent&) { Remove(); }, 1052);
  // A virtual list keeps no ticks of its own: the box changes only once the model has changed and
  // the row is drawn again through OnGetItemIsChecked.
  list_->Bind(wxEVT_LIST_ITEM_CHECKED, [this](wxListEvent& e) {
    model_.Toggle(static_cast<size_t>(e.GetIndex()));
    list_->RefreshItem(e.GetIndex());
  });
  list_->Bind(wxEVT_LIST_ITEM_UNCHECKED, [this](wxListEvent& e) {
    model_.Toggle(static_cast<size_t>(e.GetIndex()));
    list_->RefreshItem(e.GetIndex());
  });
  // A click on a row (not its check box) ticks every selected row.
  list_->Bind(wxEVT_LIST_ITEM_SELECTED, [this](wxListEvent& e) {
    // The whole selection is gathered, not just the row of this event, since the list allows
    // several selected rows.
    std::vector<size_t> rows;
    for (long i = list_->GetNextItem(-1, wxLIST_NEXT_ALL, wxLIST_STATE_SELECTED); i != -1;
         i = list_->GetNextItem(i, wxLIST_NEXT_ALL, wxLIST_STATE_SELECTED))
      rows.push_back(static_cast<size_t>(i));
    model_.TickRows(rows);
    list_->Refresh();
    e.Skip();
  });
  Reload();
}

void CDlgForever::Reload() {
  {
    wxBusyCursor wait;
    // Must come before SetItemCount, which takes its number from the loaded rows. The inner block
    // ends the busy cursor as soon as the load is over.
    model_.Load();
  }
  list_->SetItemCount(static_cast<long>(model_.Rows().size()));
  list_->Refresh();
}

void CDlgForever::TickAll() {
  // The button's caption is the state: the model gets the present one and returns the one to show
  // next.
  tickAll_->SetLabel(wxString::FromUTF8(model_.TickAll(tickAll_->GetLabel().utf8_string())));
  list_->Refresh();
}

void CDlgForever::Remove() {
  auto& ui = plat::ui::DefaultUi();
  if (model_.TickedSeqs().empty()) {
    ui.ShowMessageBox(kForeverTitle, kForeverNoSelection, plat::ui::Buttons::Ok);
    return;
  }
  if (ui.ShowMessageBox(kForeverTitle, kForeverConfirm, plat::ui::Buttons::YesNo, plat::ui::Icon::Question,
                        plat::ui::Answer::No) != plat::ui::Answer::Yes)
    return;
  if (model_.Remove() != ForeverModel::RemoveResult::Removed) {
    // Nothing was changed: the dialog stays with its rows.
    ui.ShowMessageBox(kForeverTitle, kForeverFailed, plat::ui::Buttons::Ok, plat::ui::Icon::Error);
    return;
  }
  ui.ShowMessageBox(kForeverTitle, kForeverDone, plat::ui::Buttons::Ok);
  // Ends the modal loop, so the dialog has to be run with ShowModal; wxID_OK tells the caller that
  // marks were removed.
  EndModal(wxID_OK);
}

}  // namespace vaultory
