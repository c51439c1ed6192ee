// vaultory-fixture-backupserver: the fixture backup server as a program, for end-to-end tests.
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>

#include "testing/backupserver/BackupServer.h"
#include "testing/sandbox/EndSignals.h"

namespace {

// Turns the command line into a configured server and keeps it running until an end signal.
// Options are only collected at first. The script then runs on the server before it listens, so
// its accounts and faults are in place for the first client. Listening comes next, then the
// optional host map, then the READY line that tells a waiting process it may connect. The exit
// status is 0 after the help text or an end signal, 2 for a bad option or script, and 1 for an
// exception.
const char* kHelp = R"(Usage: vaultory-fixture-backupserver [options]

Fixture backup server: answers every page of the backup server's web service
("/CertifyService/*.aspx") over plain HTTP on loopback, one listener per service
host (primary, first and second certification host), on ports chosen at start.

Options:
  --addresses A,B,C   listen addresses of the three hosts (default 127.0.0.2,127.0.0.3,127.0.0.4;
                      127.0.0.1 is used for an address that cannot be bound)
  --script FILE       run the control commands of FILE before serving
  --install-hostmap   write the host map into the settings of $VAULTORY_ROOT (setting
                      Relaycall.HostMap), so that clients of that machine root reach this server
  --help              this text

Start by hand:
  export VAULTORY_ROOT=$(mktemp -d)
  build/bin/vaultory-fixture-backupserver --install-hostmap --script accounts.txt
It prints one line when it listens:
  READY primary=ADDR:PORT cert1=ADDR:PORT cert2=ADDR:PORT hostmap=NAME=ADDR:PORT;...
and serves until SIGINT or SIGTERM.

Scripting: POST control lines to http://ADDR:PORT/__fixture on any of the three ports
(for example: curl --data-binary 'account user01 pw01' http://127.0.0.2:PORT/__fixture),
or put them in the --script file. One command per line; words are separated by blanks,
%XX escapes stand for any byte (%20 for a blank); lines starting with '#' are ignored.
  account ID PW [refusal=#1x0] [pollrefusal=#1x0] [name=N] [cert=A] [db=A] [text=T] [space=S]
                          an account; refusal answers logins with that code, pollrefusal the
                          command poll; text replaces the whole login answer
  time TEXT               server date-time text of DefDateTime.aspx and of the LastDt of stored
                          rows (default: the local time now, yyyyMMddHHmmssfff)
  clock MS                the local time now moved by MS milliseconds (negative: behind)
  cycle ID PRODUCT VALUE  answer of DefCycleDays.aspx
  commmode #200|#220|#999|plain   communication mode of the replies (default #200)
  version V               server version (V999: the client asks again next time)
  token T                 token handed out (without "@")
  command ID A B          queue a command pair for the user's next command poll
  dellist ID Seq=1 ZipFileName=x ...   an entry of DataDelListGet.aspx
  record ID TABLE COL=TYPE:VALUE ...   a stored row for SyncDataGet/SyncLastDataGet (TYPE 0-3)
  fault KIND [page=P.aspx] [host=primary|cert1|cert2] [count=N]
                          inject a fault into the next N matching requests; KIND is one of
                          500 404 drop stall chunked split 250 000 wronghash missing badcipher
  clear-faults
  requests | violations | logs | synced | filelists   report what was received
)";

}  // namespace

int main(int argc, char** argv) {
  backupserver::Config cfg;
  std::string script;
  bool installHostMap = false;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    // Arguments are read left to right and the first decisive one wins: "--help --bogus" exits
    // with 0, "--bogus --help" with 2.
    if (a == "--help" || a == "-h") {
      std::cout << kHelp;
      // A value option given last without its value fails this test, falls through to the final
      // else and is reported as unknown.
      return 0;
    } else if (a == "--addresses" && i + 1 < argc) {
      std::stringstream ss(argv[++i]);
      std::string part;
      for (int h = 0; h < 3 && std::getline(ss, part, ','); ++h) cfg.addresses[h] = part;
    } else if (a == "--script" && i + 1 < argc) {
      script = argv[++i];
    } else if (a == "--install-hostmap") {
      installHostMap = true;
    } else {
      // The help goes to stderr here, which keeps stdout free for a reader expecting the READY
      // line.
      std::cerr << "unknown option " << a << "\n" << kHelp;
      return 2;
    }
  }
  // Declared outside the try block, so it exists before the server is built and until after it is
  // destroyed.
  testing_support::EndSignals endSignals;
  try {
    backupserver::BackupServer server(cfg);
    if (!script.empty()) {
      std::ifstream f(script);
      if (!f) {
        std::cerr << "cannot read " << script << "\n";
        return 2;
      }
      std::stringstream all;
      all << f.rdbuf();
      std::string answer = server.Execute(all.str());
      // One failed command is enough to end the program before it listens, so a half-applied
      // script never leads to a READY line.
      if (answer.find("error:") != std::string::npos) {
        std::cerr << answer;
        return 2;
      }
    }
    // The system picks the ports here, so the host map and the READY line must come after this
    // call.
    server.Start();
    if (installHostMap) server.InstallHostMap();
    using backupserver::Host;
    // Addresses are asked of the server, not taken from cfg, because a listener may have fallen
    // back to 127.0.0.1. std::endl flushes the line: into a pipe it would otherwise sit in the
    // buffer while Wait blocks.
    std::cout << "READY primary=" << server.Address(Host::Primary) << ":" << server.Port(Host::Primary)
              << " cert1=" << server.Address(Host::Cert1) << ":" << server.Port(Host::Cert1)
              << " cert2=" << server.Address(Host::Cert2) << ":" << server.Port(Host::Cert2)
              << " hostmap=" << server.HostMap() << std::endl;
    endSignals.Wait();
    server.Stop();
  } catch (const std::exception& e) {
    std::cerr << "fixture backup server: " << e.what() << "\n";
    return 1;
  }
  return 0;
}
