#pragma once
// Records of a backup run: one job detail as it moves from the run queue to the zip queue and the
// upload queue (copied by value), the detail an archive worker is packing, and a few helpers.
#include <algorithm>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "common/PackedStrings.h"

struct BackupQueueItem {
  int32_t RunKind = 0;       // 1 immediate manual run; 0 scheduled, mode and web-selected runs
  int32_t StartSeq = 0;      // BACKUP_START_LOG Seq; 0 until StartRun
  int32_t Seq = 0;           // BACKUP_START_LOG_DETAIL Seq (also the upload key); 0 until StartRun
  int32_t JobSeq = 0;
  int32_t JobDetailSeq = 0;
  int32_t JobType = 0;       // BACKUP_JOB Type (0 Ledgera, 1 Abacor, 2 Folder, 3 Folder(Sub), 4 Tallyx)
  int32_t SchType = 0;
  int64_t ZipSize = 0;
  int64_t FileCount = 0;     // -1 marks a failed archive
  int16_t ForeverYN = 0;
  int16_t Master = 0;
  std::string Spare;
  std::string ZipPath;       // local archive path (Windows form), AgentSession::MakeArchivePath
  std::string Dir;           // source folder ending in "\"
  std::string Src_Ext;
  std::string Password;      // AgentSession::GetArchivePassword; never stored
  std::string SchTime;       // hhmm
};

struct ZipThreadJob {
  int32_t JobSeq = 0;
  int32_t JobDetailSeq = 0;
};

// One job detail of a manual backup as the console picks it: the detail and its permanent flag
// (the low 16 bits become the item's ForeverYN).
struct ManualBackUpItem {
  int32_t JobDetailSeq = 0;
  int32_t permanent = 0;
};

// The last successful run of a detail (schedule matching).
struct LastSuccessEntry {
  int32_t JobSeq = 0;
  int32_t JobDetailSeq = 0;
  std::string Time;
};

// One file that went into an archive: its path, file time and size.
struct ArchivedFile {
  std::string Path;
  int64_t FileTime = 0;
  int64_t Size = 0;
};
// The files of an archive, their paths kept in one block of text (no string per file).
class ArchivedFileList {
 public:
  void Add(std::string_view path, int64_t fileTime, int64_t size) {
    paths_.Add(path);
    rows_.push_back({fileTime, size});
  }
  void Append(const ArchivedFileList& other) {
    for (size_t i = 0; i < other.size(); ++i) Add(other.paths_[i], other.rows_[i].fileTime, other.rows_[i].size);
  }
  size_t size() const { return rows_.size(); }
  bool empty() const { return rows_.empty(); }
  ArchivedFile operator[](size_t i) const { return {std::string(paths_[i]), rows_[i].fileTime, rows_[i].size}; }
  // The positions in the byte order of the paths (the history index's order), equal paths as added.
  std::vector<uint32_t> PathOrder() const {
    std::vector<uint32_t> order(rows_.size());
    for (uint32_t i = 0; i < order.size(); ++i) order[i] = i;
    std::stable_sort(order.begin(), order.end(), [this](uint32_t a, uint32_t b) { return paths_[a] < paths_[b]; });
    return order;
  }

 private:
  struct Row {
    int64_t fileTime, size;
  };
  PackedStrings paths_;
  std::vector<Row> rows_;
};

// Keyed by (run Seq, JobSeq, JobDetailSeq).
using ArchivedFileKey = std::tuple<int32_t, int32_t, int32_t>;
using ArchivedFileLists = std::map<ArchivedFileKey, ArchivedFileList>;

// Holds a file descriptor beside a product database while it is worked on; closes it at the end.
class cFileUtility {
 public:
  cFileUtility() = default;
  explicit cFileUtility(int fd) : m_hFile(fd) {}
  ~cFileUtility() { Close(); }
  cFileUtility(const cFileUtility&) = delete;
  cFileUtility& operator=(const cFileUtility&) = delete;
  void Reset(int fd) { Close(); m_hFile = fd; }
  void Close();
  int Get() const { return m_hFile; }
  bool Valid() const { return m_hFile != -1; }

 private:
  int m_hFile = -1;
};
