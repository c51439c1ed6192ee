/*
 * Keeps the title given at construction and draws it in grey, centred in an area of 604 by 411
 * pixels.
 */
#include "DataBackup/Vaultory/view/PendingPage.h"

#include <wx/dc.h>

namespace vaultory {

PendingPage::PendingPage(wxWindow* parent, std::string title) : pictor::CSubDlgBase(parent), title_(std::move(title)) {}

void PendingPage::PaintPage(wxDC& dc) {
  dc.SetFont(pictor::CaptionFont());
  dc.SetTextForeground(wxColour(150, 160, 170));
  dc.DrawLabel(wxString::FromUTF8(title_), wxRect(0, 0, 604, 411), wxALIGN_CENTRE);
}

}  // namespace vaultory
