// The fixture update server by hand: serves the given package files (and a list offering them)
// on loopback until interrupted.
//   vaultory-fixture-updateserver [--port N] [--list update.xml] package.zip...

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "testing/sandbox/EndSignals.h"
#include "testing/updateserver/UpdateServer.h"

// Arguments are parsed first, then every package is read and registered before the list is set and
// the address printed, so whoever reads that line finds the whole fixture in place. The exit
// status is 1 when a file cannot be read or the server throws.
int main(int argc, char** argv) {
  uint16_t port = 0;
  std::string listFile;
  std::vector<std::string> files;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--port" && i + 1 < argc) {
      port = static_cast<uint16_t>(std::stoi(argv[++i]));
    } else if (a == "--list" && i + 1 < argc) {
      listFile = argv[++i];
    } else if (a == "--help" || a == "-h") {
      std::printf("usage: %s [--port N] [--list update.xml] package.zip...\n", argv[0]);
      return 0;
    } else {
      files.push_back(a);
    }
  }
  auto read = [](const std::string& path, std::string& out) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return false;
    std::ostringstream s;
    s << in.rdbuf();
    out = s.str();
    return true;
  };
  testing_support::EndSignals endSignals;
  try {
    updateserver::UpdateServer server(port);
    std::vector<std::pair<std::string, uint64_t>> offered;
    for (const auto& f : files) {
      std::string content;
      if (!read(f, content)) {
        std::fprintf(stderr, "cannot read %s\n", f.c_str());
        return 1;
      }
      // Only the last path component is served: "out/a/p.zip" becomes "/BKUpdate/p.zip", so files
      // of one name from two folders would claim the same path.
      std::string name = std::filesystem::path(f).filename().string();
      // The size has to be taken before the next line moves the content away.
      offered.emplace_back(name, content.size());
      server.SetPackage(name, std::move(content));
    }
    std::string list;
    if (!listFile.empty()) {
      if (!read(listFile, list)) {
        std::fprintf(stderr, "cannot read %s\n", listFile.c_str());
        return 1;
      }
    } else {
      list = server.ListFor(offered);
    }
    server.SetList(list);
    std::printf("%s\n", server.Address().c_str());
    // Standard output into a pipe is block-buffered, so without the flush a parent process would
    // not see the address while Wait blocks.
    std::fflush(stdout);
    endSignals.Wait();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s\n", e.what());
    return 1;
  }
  return 0;
}
