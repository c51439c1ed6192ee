#pragma once
// What the main dialog asks of its pages. Each page implements the interface of its kind; a
// page that is not built yet is a placeholder whose operations do nothing. The main dialog
// reaches its pages only through these.
#include <string>

namespace vaultory {

class ConsolePage {
 public:
  virtual ~ConsolePage() = default;
  virtual void ShowPage(bool show) = 0;
  // Edits the user has made and not saved: the main dialog saves the job management page's when
  // that page is left and at the close button; other ends of the console drop them.
  virtual bool HasUnsavedChanges() const { return false; }
  virtual void SaveChanges() {}
};

class HomePageApi : public virtual ConsolePage {
 public:
  // 0: the local summary; 1: also the server usage.
  virtual void Refresh(int server) = 0;
  virtual void SetSelectionMode(int mode) = 0;
  virtual int SelectionMode() const = 0;
};

class BackupPageApi : public virtual ConsolePage {
 public:
  virtual void FillBackUpList() {}
  virtual void SelectRowsByMode(int mode) {}
  virtual void MarkRunningRows() {}
  // Starts following the running backup's progress (on the page's own thread).
  virtual void StartProgressThread() {}
  virtual void ShowBackUpResult(int failed) {}
};

class RestorePageApi : public virtual ConsolePage {
 public:
  virtual void ShowRestoreResult(int failed) {}
  // The text progress bar: position, text (nullptr leaves it), hidden.
  virtual void SetRestoreProgress(int position, const std::string* text, bool hide) {}
};

class JobManagerPageApi : public virtual ConsolePage {
 public:
  virtual void LoadJobs() {}
};

}  // namespace vaultory
