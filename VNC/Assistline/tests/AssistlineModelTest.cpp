// The launcher's dialog without a display: the relay request through the fixture relay, the
// choice of the remote-control server by the table, the argument lists, the typed ID, the mirror
// step and the texts of its message boxes.
#include <gtest/gtest.h>

#include "VNC/Assistline/AssistlineModel.h"
#include "common/InstallFolder.h"
#include "platform/profile.h"
#include "platform/registry.h"
#include "platform/winpath.h"
#include "testing/relay/RelayServer.h"
#include "testing/sandbox/Sandbox.h"

namespace {

namespace fs = std::filesystem;
using namespace assistline;
using testing_support::RelayServer;

// One start as the model asked for it; no process is run.
struct Launched {
  fs::path program;
  std::vector<std::string> args;
};

// A complete model with a fake sleeper, a recording UI and a launcher that only notes its calls.
// The member order matters: the model is declared last because it takes the loop, the UI and the
// sleeper, and its launcher writes to launched. It is therefore built after them and destroyed
// first.
struct Fixture {
  testing_support::ScopedMachineRoot root;
  fs::path install;
  RelayServer relay;
  plat::FakeSleeper sleeper;
  plat::Loop loop;
  plat::ui::RecordingUi ui;
  std::vector<Launched> launched;
  std::vector<int> focused;
  // Returning true tells the model that the start succeeded.
  AssistlineModel model{loop, ui, sleeper, [this](const fs::path& p, const std::vector<std::string>& a) {
                          launched.push_back({p, a});
                          return true;
                        }};
  Fixture() {
    plat::winpath::SetDrive('C', root.Folder("c"));
    vo::WriteInstallPath("C:\\Vaultory");
    install = root.Folder("c/Vaultory");
    plat::SetSetting("Assistline.RelayAddress", relay.Address());
    // The default script assigns 42; a test that needs another answer replaces it before its
    // request.
    relay.SetScript({RelayServer::IdReply("42")});
    model.SetOnFocus([this](int id) { focused.push_back(id); });
    EXPECT_TRUE(model.Create());
  }
  // Sends the button's command and runs the loop on this thread until the model reports the
  // request as finished, for ten seconds at most. The answer is delivered through that loop, so
  // waiting without running it would not end.
  void Request(int button) {
    model.Command(button);
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (model.RequestPending() && std::chrono::steady_clock::now() < end) loop.RunOnce(std::chrono::milliseconds(20));
    // A fatal assertion in a helper returns only from the helper: the calling test goes on, and
    // its own checks then run against an unfinished request.
    ASSERT_FALSE(model.RequestPending()) << "no answer from the request";
  }
  std::vector<std::string> BoxTexts() {
    std::vector<std::string> out;
    for (const auto& b : ui.Boxes()) out.push_back(b.text);
    return out;
  }
};

TEST(AssistlineModel, StartsWithTheSecondGroupOnlyAtItsPlaces) {
  Fixture f;
  std::vector<int> visible;
  for (const auto& c : f.model.Controls())
    if (c.visible) visible.push_back(c.id);
  // The IDs are in the order of Controls(), not in that of the places on screen, so a reordered
  // list fails here too.
  EXPECT_EQ(visible, (std::vector<int>{1011, 1012, 1005, 1004, 1013, 1006}));
  EXPECT_EQ(f.model.Find(1011)->text, "추가 연결");
  EXPECT_EQ(f.model.Find(1004)->text, "원격지원 ID요청");
  EXPECT_EQ(f.model.Find(1006)->text, "Mirror 드라이브 설치");
  struct {
    int id, x, y;
  } places[] = {{1011, 10, 10}, {1012, 20, 40}, {1005, 110, 35}, {1004, 270, 35}, {1013, 10, 150}, {1006, 200, 140}};
  for (auto p : places) {
    EXPECT_EQ(f.model.Find(p.id)->x, p.x) << p.id;
    EXPECT_EQ(f.model.Find(p.id)->y, p.y) << p.id;
  }
}

TEST(AssistlineModel, TheServerProgramFollowsTheTableWithVersionsComparedAsPairs) {
  Fixture f;
  struct Case {
    const char* wow64;
    const char* version;
    const char* program;
  } cases[] = {
      {"1", "6.2", "winvnc8_64.exe"}, {"1", "6.1", "winvnc64.exe"}, {"0", "6.2", "winvnc8.exe"},
      {"0", "6.1", "winvnc.exe"},     {"1", "10.0", "winvnc8_64.exe"}, {"0", "10.0", "winvnc8.exe"},
      {"0", "5.1", "winvnc.exe"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.version) + (c.wow64[0] == '1' ? " 64-bit" : " 32-bit"));
    plat::SetSetting("ReportedWow64", c.wow64);
    plat::SetSetting("ReportedWindowsVersion", c.version);
    // The fixture is shared by all rows, so the starts of the row before are dropped to keep the
    // count at one.
    f.launched.clear();
    f.Request(kButtonRequestMore);
    ASSERT_EQ(f.launched.size(), 1u);
    EXPECT_EQ(f.launched[0].program, f.install / c.program);
    EXPECT_EQ(f.launched[0].args, (std::vector<std::string>{"-sc_prompt", "-sc_exit", "-multi", "-id:42", "-connect",
                                                            f.relay.Address() + ":5507", "-run"}));
    EXPECT_EQ(f.model.Find(kEditMoreId)->text, "42");
  }
  EXPECT_TRUE(f.ui.Boxes().empty());
  // A program path from the settings.
  plat::SetSetting("Assistline.Program.winvnc.exe", "/opt/remote/server");
  // The last row left the settings at 32-bit and 5.1, which selects winvnc.exe. That is the name
  // in the setting's key, so the path set there replaces the one in the install folder.
  f.launched.clear();
  f.Request(kButtonRequestMore);
  ASSERT_EQ(f.launched.size(), 1u);
  EXPECT_EQ(f.launched[0].program, fs::path("/opt/remote/server"));
}

// Three ways to get no ID: the relay is full, nobody listens, and the address is malformed. In
// each the user gets a box and no server is started.
TEST(AssistlineModel, FullRelayAndNoRelayShowTheirBoxesAndStartNothing) {
  Fixture f;
  f.relay.SetScript({RelayServer::IdReply("-1")});
  f.Request(kButtonRequestMore);
  EXPECT_EQ(f.BoxTexts(), std::vector<std::string>{"서버 한도 초과 잠시후 다시 연결하세요."});
  // The -1 is the relay's refusal and must not appear in the field as if it were an ID.
  EXPECT_EQ(f.model.Find(kEditMoreId)->text, "");

  f.ui.ClearBoxes();
  // The temporary server lives only inside the block below. It leaves an address that was served a
  // moment ago and now has no listener.
  std::string deadAddress;
  { deadAddress = RelayServer().Address(); }  // nothing listens there any more
  plat::SetSetting("Assistline.RelayAddress", deadAddress);
  f.Request(kButtonRequestMore);
  plat::SetSetting("Assistline.RelayAddress", "127.0.0.1:5011");  // not a dotted address alone
  // Uses the other request button on purpose: the connection failure text differs between the two,
  // and the expected list holds one of each in this order.
  f.Request(kButtonRequestNew);
  EXPECT_EQ(f.BoxTexts(), (std::vector<std::string>{"원격지원 서버 연결실패", "원격지원 서버 연결실패 잠시후 다시시도 하세요."}));
  EXPECT_TRUE(f.launched.empty());
}

// Only an empty ID is refused; any other text stays inside the one argument "ID:<typed>".
TEST(AssistlineModel, TheViewerGetsTheTypedIdAsItStandsInOneArgument) {
  Fixture f;
  // The check box command toggles the existing-connection group: this first call shows it, and the
  // second at the end of the test hides it again.
  f.model.Command(kCheckExisting);
  EXPECT_TRUE(f.model.Find(kEditExistingId)->visible);
  EXPECT_TRUE(f.model.Find(kButtonConnect)->visible);
  EXPECT_TRUE(f.model.Find(kStaticExistingId)->visible);

  // The accepted texts include blanks, quotes, a minus sign, full-width digits and a number too
  // long for an int. Each must arrive unchanged, so " 987654 " keeps its outer blanks and "42
  // -run" does not become two arguments.
  struct Case {
    std::string typed;
    bool starts;
  } cases[] = {{"42", true},       {" 987654 ", true},   {"", false},     {"   ", true},
               {"42 -run", true},   {"42\" -x", true},     {"-1", true},     {"４２", true},
               {"1234567890123456789", true}, {"a;rm -rf ~", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.typed);
    // Starts, boxes and focus calls pile up in the fixture, so all three are emptied before each
    // row.
    f.launched.clear();
    f.ui.ClearBoxes();
    f.focused.clear();
    f.model.SetText(kEditExistingId, c.typed);
    f.model.Command(kButtonConnect);
    if (c.starts) {
      ASSERT_EQ(f.launched.size(), 1u);
      EXPECT_EQ(f.launched[0].program, f.install / "vncviewer.exe");
      EXPECT_EQ(f.launched[0].args, (std::vector<std::string>{"-quality", "9", "-proxy", f.relay.Address() + ":5906",
                                                              "ID:" + c.typed, "-autoacceptincoming"}));
      EXPECT_TRUE(f.ui.Boxes().empty());
    } else {
      EXPECT_TRUE(f.launched.empty());
      EXPECT_EQ(f.BoxTexts(), std::vector<std::string>{"ID 입력하세요."});
      // After the refusal the focus goes back to the ID field, so the user can type at once.
      EXPECT_EQ(f.focused, std::vector<int>{kEditExistingId});
    }
  }
  f.model.Command(kCheckExisting);
  EXPECT_FALSE(f.model.Find(kEditExistingId)->visible);
}

// The driver setting is written for versions 5.1 to 6.1, both ends included. 5.0 and 6.2 are the
// nearest versions outside, and 10.0 again shows that the parts are compared as numbers.
TEST(AssistlineModel, MirrorDriverStepByVersion) {
  Fixture f;
  auto ini = f.install / "UltraVNC.ini";
  struct Case {
    const char* version;
    bool writes;
  } cases[] = {{"5.1", true}, {"5.2", true}, {"6.0", true}, {"6.1", true}, {"6.2", false}, {"10.0", false}, {"5.0", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.version);
    // Removed before each row. Otherwise the file from an earlier row would satisfy the writing
    // rows and break the check that the others create none.
    fs::remove(ini);
    f.ui.ClearBoxes();
    plat::SetSetting("ReportedWindowsVersion", c.version);
    f.model.Command(kButtonMirror);
    if (c.writes) {
      EXPECT_EQ(plat::profile::GetString(ini, "poll", "EnableDriver"), "1");
      EXPECT_TRUE(f.ui.Boxes().empty());
    } else {
      EXPECT_FALSE(fs::exists(ini));
      EXPECT_EQ(f.BoxTexts(), std::vector<std::string>{"원도우 Mirror 드라이버 설치 할 필요가 없습니다."});
    }
  }
  // The mirror step changes the ini file or shows a box; it starts no program.
  EXPECT_TRUE(f.launched.empty());
}

}  // namespace
