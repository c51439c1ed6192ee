/*
 * Checks the database launcher end to end: a server with an awkward root password stores Korean
 * text, the real dump tool gets in with the right password and is refused with a wrong one, and
 * nothing remains afterwards. The process id and socket path are kept outside the inner block
 * because the last checks run after the destructor.
 */
#include <signal.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "testing/mariadb/MariaDb.h"

namespace fs = std::filesystem;
using testing_support::MariaDb;
using testing_support::MariaDbOptions;
using testing_support::RunCaptured;

TEST(MariaDbLauncher, ServesKoreanDataChecksThePasswordAndStopsClean) {
  pid_t pid = -1;
  fs::path socket;
  {
    MariaDbOptions o;
    o.rootPassword = "p'w\"x\\$";  // quotes and backslash survive the option files
    MariaDb db(o);
    pid = db.Pid();
    socket = db.Socket();
    db.Sql("CREATE DATABASE acme; CREATE TABLE acme.t (id INT PRIMARY KEY, name VARCHAR(40)) CHARSET utf8mb4;"
           "INSERT INTO acme.t VALUES (1, '거래처 원장');");
    EXPECT_EQ(db.Sql("SELECT name FROM t", "acme"), "거래처 원장\n");

    // The real dump tool reaches it with an option file; a wrong password is refused.
    fs::path dir = fs::temp_directory_path() / ("mdbtest-" + std::to_string(::getpid()));
    fs::create_directories(dir);
    auto dump = [&](const std::string& pw) {
      std::ofstream(dir / "o.cnf") << "[client]\nuser=root\npassword=\"" << (pw == o.rootPassword ? "p'w\\\"x\\\\$" : pw)
                                   << "\"\nsocket=" << socket.string() << "\n";
      return RunCaptured("mysqldump", {"--defaults-extra-file=" + (dir / "o.cnf").string(),
                                       "--result-file=" + (dir / "d.sql").string(), "acme"});
    };
    auto good = dump(o.rootPassword);
    EXPECT_EQ(good.exitCode, 0) << good.err;
    std::ifstream in(dir / "d.sql");
    std::string text((std::istreambuf_iterator<char>(in)), {});
    EXPECT_NE(text.find("거래처 원장"), std::string::npos);
    auto bad = dump("wrong");
    EXPECT_NE(bad.exitCode, 0);
    EXPECT_NE(bad.err.find("Access denied"), std::string::npos) << bad.err;
    fs::remove_all(dir);
  }
  // Signal 0 only tests whether the process exists. An unreaped server would still count, so this
  // also covers the wait in the destructor.
  EXPECT_NE(::kill(pid, 0), 0) << "server still runs after the launcher ended";
  EXPECT_FALSE(fs::exists(socket.parent_path()));
}
