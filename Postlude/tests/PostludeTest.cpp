// Postlude: the path is opened once, one second after start, only when it exists; quotes stay
// part of the path.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <fstream>
#include <thread>

#include "Postlude/Postlude.h"
#include "platform/clock.h"
#include "platform/process.h"
#include "testing/sandbox/Sandbox.h"
#include "testing/stubs/StubRecords.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing_support::StubCall;

// A folder with an xdg-open that records its argv, first in PATH.
struct DesktopOpener {
  fs::path bin, log;
  // The stub must carry the name xdg-open, because the opener is looked up by name. The log gets
  // its own place in the sandbox root, so each test reads only its own records.
  explicit DesktopOpener(testing_support::ScopedMachineRoot& root) {
    bin = root.Folder("stubbin");
    log = root.Path() / "xdg-open.log";
    testing_support::InstallProgramCopy(testing_support::ArgvStubProgram(), bin, "xdg-open");
  }
  // The stub's folder stands before the inherited PATH, so a lookup finds the recorder before any
  // real xdg-open. The rest of PATH is kept for whatever else has to be found.
  std::string PathValue() const { return bin.string() + ":" + (getenv("PATH") ? getenv("PATH") : "/usr/bin:/bin"); }
};

TEST(Postlude, OpensTheExistingPathOnceAfterOneSecondOfTheInjectedClock) {
  testing_support::ScopedMachineRoot root;
  DesktopOpener opener(root);
  auto doc = root.Folder("docs") / "read me.txt";
  std::ofstream(doc) << "x";
  std::string oldPath = getenv("PATH") ? getenv("PATH") : "";
  // The dialog runs inside the test process here, so the variables are set in this process and not
  // handed to a child.
  setenv("PATH", opener.PathValue().c_str(), 1);
  setenv(testing_support::kStubLogEnv, opener.log.c_str(), 1);

  plat::FakeClock clock;
  plat::Loop loop(&clock);
  postlude::PostludeDlg dlg(loop, doc.string());
  loop.RunUntilIdle();
  // 999 ms is one short of kLaunchDelayMs, so nothing may have happened yet; the 1 ms added below
  // reaches exactly 1000.
  clock.AdvanceMs(999);
  loop.Wake();
  loop.RunUntilIdle();
  EXPECT_FALSE(loop.QuitRequested());
  EXPECT_FALSE(dlg.Opened());
  clock.AdvanceMs(1);
  loop.Wake();
  loop.RunUntilIdle();
  EXPECT_TRUE(loop.QuitRequested());
  EXPECT_TRUE(dlg.Opened());
  // Five more delays pass, so a timer that was still armed would leave a second record in the log.
  clock.AdvanceMs(5000);
  loop.Wake();
  loop.RunUntilIdle();

  auto calls = testing_support::WaitForStubCalls(opener.log, 1, 10s);
  // Waiting for one record cannot prove that there is no second, so a late duplicate gets time to
  // arrive before the log is read again.
  std::this_thread::sleep_for(200ms);
  calls = testing_support::ReadStubCalls(opener.log);
  // Put back before the ASSERT, which returns from the test on failure and would leave the changed
  // environment to the tests after it.
  setenv("PATH", oldPath.c_str(), 1);
  unsetenv(testing_support::kStubLogEnv);
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].program, "xdg-open");
  EXPECT_EQ(calls[0].args, std::vector<std::string>{doc.string()});
}

TEST(Postlude, AsAProgramOpensOnlyAnExistingUnquotedPath) {
  testing_support::ScopedMachineRoot root;
  DesktopOpener opener(root);
  auto folder = root.Folder("Vaultory 설치");
  auto doc = folder / "안내 문서.html";
  std::ofstream(doc) << "<p>hi</p>";
  // The installer's command line: a path with blanks, unquoted, reaches us as several arguments.
  std::vector<std::string> split;
  {
    // Cuts at each blank and pushes the piece after the last one behind the loop. The blanks in
    // the folder and file names alone give three pieces, ending in "Vaultory", "설치/안내" and
    // "문서.html".
    std::string s = doc.string(), part;
    for (char c : s) {
      if (c == ' ') split.push_back(part), part.clear();
      else part += c;
    }
    split.push_back(part);
  }
  // In the quoted case the quotes are characters of the argument itself, so the text names no
  // existing file and nothing may be started.
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::vector<std::string> opened;  // what xdg-open gets; empty: not started
  } cases[] = {
      {"existing path with blanks", split, {doc.string()}},
      {"existing folder as one argument", {folder.string()}, {folder.string()}},
      {"quoted path", {"\"" + doc.string() + "\""}, {}},
      {"missing path", {(folder / "none.html").string()}, {}},
      {"no argument", {}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Without this, the record of an earlier case would be counted in the next one.
    fs::remove(opener.log);
    plat::SpawnOptions options;
    options.extraEnv = {"PATH=" + opener.PathValue(), std::string(testing_support::kStubLogEnv) + "=" + opener.log.string()};
    auto start = std::chrono::steady_clock::now();
    auto child = plat::Spawn(std::string(VAULTORY_BINARY_DIR) + "/bin/Postlude", c.args, options);
    ASSERT_TRUE(child);
    auto code = child->Wait(10s);
    ASSERT_TRUE(code.has_value()) << "Postlude did not end";
    EXPECT_EQ(*code, 0);
    // The child runs on the real clock, so the bound lies 50 ms under the delay to leave room for
    // timing differences.
    EXPECT_GE(std::chrono::steady_clock::now() - start, 950ms);
    // A call that must not come is awaited for 300 ms only, while an expected one may take up to
    // 10 s on a slow machine.
    auto calls = testing_support::WaitForStubCalls(opener.log, c.opened.empty() ? 1 : 1, c.opened.empty() ? 300ms : 10s);
    if (c.opened.empty()) {
      EXPECT_TRUE(calls.empty());
    } else {
      std::this_thread::sleep_for(200ms);
      calls = testing_support::ReadStubCalls(opener.log);
      ASSERT_EQ(calls.size(), 1u);
      EXPECT_EQ(calls[0].args, c.opened);
    }
  }
}

}  // namespace
