// Archive building of job details on the real 7-Zip library: names, records, the locked-file copy,
// the size rule, failures that pass the item on as failed.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <set>

#include "DataBackup/Steward/tests/RunFixture.h"
#include "DataBackup/Steward/tests/long_path.h"
#include "testing/sandbox/Run.h"
#include "testing/stubs/StubRecords.h"

using namespace steward_test;
using testing_support::RecordingStub;
using testing_support::RunCaptured;

namespace {

std::map<std::string, std::string> Extract(const fs::path& archive, const std::string& password, const fs::path& to) {
  fs::remove_all(to);
  auto r = RunCaptured("7z", {"x", "-y", "-p" + password, "-o" + to.string(), archive.string()});
  EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
  std::map<std::string, std::string> files;
  if (fs::exists(to))
    for (auto& e : fs::recursive_directory_iterator(to))
      if (e.is_regular_file()) files[fs::relative(e.path(), to).string()] = ReadText(e.path());
  return files;
}

// The archive step's row of the run: its result and error text.
std::pair<int64_t, std::string> Step3Row(RunFixture& f) {
  auto step = f.Db(LocalDb::Trans).Query("select Result, Error from BACKUP_TRANSACTION_LOG where nType=3");
  EXPECT_TRUE(step.GoFirst());
  return {step.GetInt64(0), step.Get(1)};
}

// The item of a run of one folder detail on dir.
BackupQueueItem OneFolderDetail(RunFixture& f, const std::string& dir) {
  int32_t job = f.AddJob(2, "*.*");
  int32_t detail = f.AddDetail(job, dir);
  return f.OpenRun({detail}, 0, "20260105090000000")[0];
}

TEST(ArchiveBuilder, PacksAFolderDetailWithKoreanNamesAnEmptyFileAndALockedFile) {
  RunFixture f;
  fs::path data = f.root.Folder("c/자료/거래처");
  WriteText(data / "장부.txt", "2026년 1월 매출");
  WriteText(data / "하위" / "깊은" / "내역.csv", "a,b\n1,2\n");
  WriteText(data / "빈파일.dat", "");
  WriteText(data / "잠김.xls", "locked bytes");
  RecordingStub copy(f.install / "Copy" / "vista" / "Copy.exe");
  copy.Set("copy_helper", "1");
  RunHooks hooks;
  hooks.console = &f.console;
  fs::path locked = data / "잠김.xls";
  hooks.openCheck = [locked](const fs::path& p) { return p == locked ? EACCES : 0; };
  f.SetHooks(hooks);
  BackupQueueItem item = OneFolderDetail(f, "C:\\자료\\거래처");
  ASSERT_EQ(ZipDir(*f.engine, item, hooks), 1) << f.Log();

  EXPECT_EQ(item.Spare, "A");
  EXPECT_EQ(item.FileCount, 4);
  EXPECT_EQ(item.ZipPath, "C:\\Vaultory\\backup\\1_1_20260105090000000_000001A.7z");
  fs::path archive = f.install / "backup" / "1_1_20260105090000000_000001A.7z";
  ASSERT_TRUE(fs::exists(archive));
  EXPECT_EQ(item.ZipSize, static_cast<int64_t>(fs::file_size(archive)));
  EXPECT_EQ(copy.Runs().size(), 1u);
  EXPECT_FALSE(fs::exists(f.install / "Copy" / "Lock")) << "copies are removed after the archive";

  auto files = Extract(archive, "user01vobk", f.root.Folder("out"));
  std::map<std::string, std::string> expected = {{"자료/거래처/장부.txt", "2026년 1월 매출"},
                                                 {"자료/거래처/하위/깊은/내역.csv", "a,b\n1,2\n"},
                                                 {"자료/거래처/빈파일.dat", ""},
                                                 {"자료/거래처/잠김.xls", "locked bytes"}};
  EXPECT_EQ(files, expected);
  EXPECT_NE(RunCaptured("7z", {"t", "-pwrong", archive.string()}).exitCode, 0);

  // The records: the detail row, step 3, the archived files, the item in the upload queue.
  auto service = f.Db(LocalDb::Service);
  auto row = service.Query("select FileCount,ZipSize,Type from BACKUP_START_LOG_DETAIL where Seq=?", {int64_t{item.Seq}});
  ASSERT_TRUE(row.GoFirst());
  EXPECT_EQ(row.GetInt64(0), 4);
  EXPECT_EQ(row.GetInt64(1), item.ZipSize);
  EXPECT_EQ(row.Get(2), "A");
  auto trans = f.Db(LocalDb::Trans);
  EXPECT_EQ(trans.QueryScalar("select Result from BACKUP_TRANSACTION_LOG where nType=3 and BackUpSeq=?",
                              {int64_t{item.StartSeq}}),
            "0");
  auto archived = f.engine->GetArchivedFiles({item.StartSeq, item.JobSeq, item.JobDetailSeq});
  ASSERT_EQ(archived.size(), 4u);
  for (const auto& a : archived) EXPECT_EQ(a.Path.rfind("C:\\자료\\거래처\\", 0), 0u) << a.Path;
  auto queued = f.engine->PopUpload();
  ASSERT_TRUE(queued);
  EXPECT_EQ(queued->ZipPath, item.ZipPath);
}

TEST(ArchiveBuilder, NothingNewFailedPackingAndTooLargeArchivesPassOnWithTheirCounts) {
  RunFixture f;
  fs::path data = f.root.Folder("c/data");
  WriteText(data / "a.txt", "aaaa");
  int32_t job = f.AddJob(2, "*.*");
  int32_t empty = f.AddDetail(job, "C:\\nothing-here");
  int32_t unreadable = f.AddDetail(job, "C:\\data");
  auto items = f.OpenRun({empty, unreadable}, 0, "20260105090000000");
  RunHooks hooks;
  hooks.console = &f.console;
  hooks.openCheck = [](const fs::path& p) { return p.filename() == "a.txt" ? EIO : 0; };  // no helper either
  f.SetHooks(hooks);

  BackupQueueItem none = items[0];
  EXPECT_EQ(ZipDir(*f.engine, none, hooks), 1);
  EXPECT_EQ(none.FileCount, 0);
  EXPECT_TRUE(fs::is_empty(f.install / "backup"));

  BackupQueueItem failed = items[1];
  EXPECT_EQ(ZipDir(*f.engine, failed, hooks), 0);
  EXPECT_EQ(failed.FileCount, -1);
  EXPECT_TRUE(fs::is_empty(f.install / "backup"));
  EXPECT_NE(f.Log().find("7Zip 압축실패:"), std::string::npos);

  // Not below the quota (1 GB here): not sent, the archive removed, a backup-log row.
  f.engine->m_nQuota = 0;
  hooks.openCheck = {};
  BackupQueueItem large = items[1];
  EXPECT_EQ(ZipDir(*f.engine, large, hooks), 1);
  EXPECT_EQ(large.FileCount, -1);
  EXPECT_TRUE(fs::is_empty(f.install / "backup"));

  auto trans = f.Db(LocalDb::Trans);
  EXPECT_EQ(trans.QueryScalar("select group_concat(Result) from (select Result from BACKUP_TRANSACTION_LOG where "
                              "nType=3 order by rowid)"),
            "0,-1,0,-1");
  ASSERT_EQ(f.engine->UploadQueSize(), 3u);
}

// A file rewritten after it was packed, within the same second and at the same size, looks
// unchanged to the next run: it must not be recorded as archived, or its new content is never packed.
TEST(ArchiveBuilder, AFileRewrittenWhilePackedIsNotRecordedAsArchived) {
  RunFixture f;
  fs::path data = f.root.Folder("c/data");
  WriteText(data / "first.txt", "old content");
  WriteText(data / "second.txt", "other");
  int32_t job = f.AddJob(2, "*.*");
  int32_t detail = f.AddDetail(job, "C:\\data");
  auto items = f.OpenRun({detail}, 0, "20260105090000000");
  RunHooks hooks;
  hooks.console = &f.console;
  // The second open rewrites the file opened first (read by then): same size, same second.
  std::vector<fs::path> opened;
  fs::path rewritten;
  hooks.openCheck = [&](const fs::path& p) {
    opened.push_back(p);
    if (opened.size() == 2) {
      rewritten = opened[0];
      struct stat st {};
      ::stat(rewritten.c_str(), &st);
      std::string text = ReadText(rewritten);
      for (char& c : text) c = c == 'x' ? 'y' : 'x';
      WriteText(rewritten, text);
      struct timespec times[2] = {st.st_atim, st.st_mtim};
      times[1].tv_nsec = (st.st_mtim.tv_nsec + 500'000'000) % 1'000'000'000;
      ::utimensat(AT_FDCWD, rewritten.c_str(), times, 0);
    }
    return 0;
  };
  f.SetHooks(hooks);
  BackupQueueItem item = items[0];
  ASSERT_EQ(ZipDir(*f.engine, item, hooks), 1) << f.Log();
  ASSERT_EQ(opened.size(), 2u);
  ASSERT_FALSE(rewritten.empty());
  EXPECT_EQ(item.FileCount, 2);

  std::set<std::string> archived;
  for (const auto& a : f.engine->GetArchivedFiles({item.StartSeq, item.JobSeq, item.JobDetailSeq}))
    archived.insert(a.Path);
  std::string other = rewritten.filename() == "first.txt" ? "second.txt" : "first.txt";
  EXPECT_EQ(archived, std::set<std::string>{"C:\\data\\" + other});
}

// Files that cannot be read are left out and named; the archive of the rest is kept, sent and
// restorable, its step row and note say it is incomplete, and the unread files stay out of the
// history so that the next run tries them again.
TEST(ArchiveBuilder, UnreadableFilesAreLeftOutNamedAndTriedAgainWhileTheRestIsSaved) {
  RunFixture f;
  fs::path data = f.root.Folder("c/data");
  WriteText(data / "good.txt", "kept");
  WriteText(data / "sub" / "ok.csv", "a,b");
  WriteText(data / "bad.txt", "held by another program");
  const std::string far = MakeFileBeyondThePathLimit(data / "deep");
  ASSERT_FALSE(far.empty());
  RunHooks hooks;
  hooks.console = &f.console;
  hooks.openCheck = [](const fs::path& p) { return p.filename() == "bad.txt" ? EACCES : 0; };
  f.SetHooks(hooks);
  BackupQueueItem item = OneFolderDetail(f, "C:\\data");
  ASSERT_EQ(ZipDir(*f.engine, item, hooks), 1) << f.Log();
  EXPECT_EQ(item.FileCount, 2);

  fs::path archive = f.install / "backup" / "1_1_20260105090000000_000001A.7z";
  ASSERT_TRUE(fs::exists(archive));
  auto files = Extract(archive, "user01vobk", f.root.Folder("out"));
  EXPECT_EQ(files, (std::map<std::string, std::string>{{"data/good.txt", "kept"}, {"data/sub/ok.csv", "a,b"}}));
  std::set<std::string> archived;
  for (const auto& a : f.engine->GetArchivedFiles({item.StartSeq, item.JobSeq, item.JobDetailSeq}))
    archived.insert(a.Path);
  EXPECT_EQ(archived, (std::set<std::string>{"C:\\data\\good.txt", "C:\\data\\sub\\ok.csv"}));
  auto queued = f.engine->PopUpload();
  ASSERT_TRUE(queued);
  EXPECT_EQ(queued->FileCount, 2);

  auto [result, error] = Step3Row(f);
  EXPECT_EQ(result, -1);
  EXPECT_NE(error.find("읽을 수 없는 파일·폴더 2개"), std::string::npos) << error;
  auto service = f.Db(LocalDb::Service);
  EXPECT_EQ(service.QueryScalar("select Memo from BACKUP_START_LOG_DETAIL where Seq=?", {int64_t{item.Seq}}), error);
  EXPECT_EQ(service.QueryScalar("select count(*) from ERROR_LOG where Error like '%bad.txt%'"), "1");
  EXPECT_EQ(service.QueryScalar("select count(*) from ERROR_LOG where Error like ?", {"%" + far + "%"}), "1");
  EXPECT_EQ(service.QueryScalar("select count(*) from BACKUP_LOG where Log like '읽을 수 없는 파일%' and Error=1"), "1");
  EXPECT_EQ(f.engine->m_strRunFailReason.Get(), std::string("job1: ") + kReasonUnreadableFiles + " (2개 누락)");
  EXPECT_NE(f.Log().find("bad.txt (Permission denied)"), std::string::npos) << f.Log();
  EXPECT_NE(f.Log().find("(File name too long)"), std::string::npos);
}

// The detail's folder itself cannot be read (here a link looping to itself, which no user can
// open): a failure with its reason, never an empty success.
TEST(ArchiveBuilder, AFolderThatCannotBeReadFailsWithItsReason) {
  RunFixture f;
  fs::create_directory_symlink("loop", f.c / "loop");
  BackupQueueItem item = OneFolderDetail(f, "C:\\loop");
  EXPECT_EQ(ZipDir(*f.engine, item, f.hooks), 0);
  EXPECT_EQ(item.FileCount, -1);
  EXPECT_TRUE(fs::is_empty(f.install / "backup"));
  auto [result, error] = Step3Row(f);
  EXPECT_EQ(result, -1);
  EXPECT_NE(error.find("폴더를 읽을 수 없어 백업하지 못했습니다: C:\\loop\\"), std::string::npos) << error;
  auto service = f.Db(LocalDb::Service);
  EXPECT_EQ(service.QueryScalar("select count(*) from BACKUP_LOG where Log like '폴더를 읽을 수 없어%' and Error=1"), "1");
  EXPECT_EQ(service.QueryScalar("select count(*) from ERROR_LOG"), "1");
  EXPECT_EQ(f.engine->m_strRunFailReason.Get(), std::string("job1: ") + kReasonUnreadableFolder);
  auto queued = f.engine->PopUpload();
  ASSERT_TRUE(queued);
  EXPECT_EQ(queued->FileCount, -1);
}

}  // namespace
