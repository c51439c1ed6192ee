/*
 * Runs a Python FTP server as a child process for the lifetime of the object. The constructor
 * passes the settings on the command line and learns the port from a file; Log and WaitForLine
 * read the command log afresh on each call.
 */
#include "testing/ftp/FtpServer.h"

#include <fstream>
#include <stdexcept>
#include <thread>

namespace testing_support {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

FtpServer::FtpServer(FtpServerOptions options) : options_(std::move(options)) {
  fs::create_directories(options_.root);
  // The working folder lies beside the root, which keeps the log out of the served files:
  // /tmp/a/home gives /tmp/a/home.ftpd.
  auto work = options_.root.parent_path() / (options_.root.filename().string() + ".ftpd");
  fs::create_directories(work);
  logFile_ = work / "commands.log";
  auto portFile = work / "port";
  plat::SpawnOptions spawn;
  spawn.nullStdio = true;
  child_ = plat::Spawn("/usr/bin/python3",
                       {std::string(VAULTORY_SOURCE_DIR) + "/testing/ftp/ftp_server.py", "--root", options_.root.string(),
                        "--user", options_.user, "--password", options_.password, "--log", logFile_.string(),
                        "--port-file", portFile.string()},
                       spawn);
  if (!child_) throw std::runtime_error("cannot start /usr/bin/python3 for the FTP server");
  auto end = std::chrono::steady_clock::now() + 20s;
  while (std::chrono::steady_clock::now() < end) {
    std::ifstream in(portFile);
    // A missing or still empty file makes this false, and polling goes on until the child exits or
    // 20 seconds pass.
    if (in >> port_ && port_ > 0) return;
    if (!child_->Running()) break;
    std::this_thread::sleep_for(20ms);
  }
  if (child_->Running()) child_->Kill();
  child_->Wait(5s);
  throw std::runtime_error("the FTP server (pyftpdlib) did not start");
}

FtpServer::~FtpServer() {
  if (child_ && child_->Running()) child_->Kill();
  if (child_) child_->Wait(5s);
}

std::vector<std::string> FtpServer::Log() const {
  std::vector<std::string> lines;
  std::ifstream in(logFile_);
  for (std::string l; std::getline(in, l);) lines.push_back(l);
  return lines;
}

bool FtpServer::WaitForLine(const std::string& line, std::chrono::milliseconds timeout) const {
  auto end = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    for (const auto& l : Log())
      if (l == line) return true;
    // The clock is checked after a pass over the log, so even a zero timeout reads it once.
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(20ms);
  }
}

}  // namespace testing_support
