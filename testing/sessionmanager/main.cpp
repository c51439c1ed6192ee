// A session manager stand-in: listens for XSMP clients on a local socket of its own, prints
// "SESSION_MANAGER=<ids>" once it listens, then a line per event of its clients, and takes
// commands on stdin, one a line:
//   save-yourself shutdown|logout-none|plain   asks every client to save (a shutdown that lets
//                                              them interact, one that does not, no shutdown)
//   die                                        tells every client to end
//   quit                                       ends the stand-in
// After the save round of a shutdown it prints "result cancelled" when a client cancelled the
// shutdown (and sends ShutdownCancelled) or "result proceeding" (the session would now end).
// Events: "registered <id>", "property <name>", "interact-request", "interact-done cancel=0|1",
// "save-yourself-done success=0|1", "closed".
#include <X11/ICE/ICElib.h>
#include <X11/SM/SMlib.h>
#include <poll.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <string>
#include <vector>

namespace {

struct Client {
  SmsConn sms = nullptr;
  IceConn ice = nullptr;
  bool saving = false;
};

std::vector<Client*> g_clients;
bool g_shutdownRound = false;
bool g_cancelled = false;

void Say(const std::string& line) {
  std::printf("%s\n", line.c_str());
  std::fflush(stdout);
}

void EndRoundIfDone() {
  for (Client* c : g_clients)
    if (c->saving) return;
  if (!g_shutdownRound) return;
  g_shutdownRound = false;
  if (g_cancelled) {
    for (Client* c : g_clients) SmsShutdownCancelled(c->sms);
    Say("result cancelled");
  } else {
    Say("result proceeding");
  }
}

Status RegisterClient(SmsConn sms, SmPointer data, char* previousId) {
  auto* c = static_cast<Client*>(data);
  char* id = SmsGenerateClientID(sms);
  if (id == nullptr) return 0;
  SmsRegisterClientReply(sms, id);
  Say(std::string("registered ") + id);
  std::free(id);
  if (previousId != nullptr) std::free(previousId);
  // A new client gets its first save-yourself at once (what session managers do).
  c->saving = true;
  SmsSaveYourself(sms, SmSaveLocal, False, SmInteractStyleNone, False);
  return 1;
}

void InteractRequest(SmsConn sms, SmPointer, int) {
  Say("interact-request");
  SmsInteract(sms);
}

void InteractDone(SmsConn, SmPointer, Bool cancel) {
  Say(std::string("interact-done cancel=") + (cancel ? "1" : "0"));
  if (cancel) g_cancelled = true;
}

void SaveYourselfRequest(SmsConn, SmPointer, int, Bool, int, Bool, Bool) {}
void Phase2Request(SmsConn sms, SmPointer) { SmsSaveYourselfPhase2(sms); }

void SaveYourselfDone(SmsConn, SmPointer data, Bool success) {
  auto* c = static_cast<Client*>(data);
  Say(std::string("save-yourself-done success=") + (success ? "1" : "0"));
  c->saving = false;
  EndRoundIfDone();
}

void CloseConnection(SmsConn sms, SmPointer data, int count, char** reasons) {
  auto* c = static_cast<Client*>(data);
  SmFreeReasons(count, reasons);
  Say("closed");
  IceConn ice = c->ice;
  SmsCleanUp(sms);
  IceSetShutdownNegotiation(ice, False);
  IceCloseConnection(ice);
  c->sms = nullptr;
  c->saving = false;
  EndRoundIfDone();
}

void SetProperties(SmsConn, SmPointer, int count, SmProp** props) {
  for (int i = 0; i < count; ++i) {
    Say(std::string("property ") + props[i]->name);
    SmFreeProperty(props[i]);
  }
  std::free(props);
}

void DeleteProperties(SmsConn, SmPointer, int count, char** names) {
  for (int i = 0; i < count; ++i) std::free(names[i]);
  std::free(names);
}

void GetProperties(SmsConn sms, SmPointer) { SmsReturnProperties(sms, 0, nullptr); }

Status NewClient(SmsConn sms, SmPointer, unsigned long* mask, SmsCallbacks* cb, char**) {
  auto* c = new Client;
  c->sms = sms;
  c->ice = SmsGetIceConnection(sms);
  g_clients.push_back(c);
  std::memset(cb, 0, sizeof *cb);
  cb->register_client.callback = RegisterClient;
  cb->register_client.manager_data = c;
  cb->interact_request.callback = InteractRequest;
  cb->interact_request.manager_data = c;
  cb->interact_done.callback = InteractDone;
  cb->interact_done.manager_data = c;
  cb->save_yourself_request.callback = SaveYourselfRequest;
  cb->save_yourself_request.manager_data = c;
  cb->save_yourself_phase2_request.callback = Phase2Request;
  cb->save_yourself_phase2_request.manager_data = c;
  cb->save_yourself_done.callback = SaveYourselfDone;
  cb->save_yourself_done.manager_data = c;
  cb->close_connection.callback = CloseConnection;
  cb->close_connection.manager_data = c;
  cb->set_properties.callback = SetProperties;
  cb->set_properties.manager_data = c;
  cb->delete_properties.callback = DeleteProperties;
  cb->delete_properties.manager_data = c;
  cb->get_properties.callback = GetProperties;
  cb->get_properties.manager_data = c;
  *mask = SmsRegisterClientProcMask | SmsInteractRequestProcMask | SmsInteractDoneProcMask |
          SmsSaveYourselfRequestProcMask | SmsSaveYourselfP2RequestProcMask | SmsSaveYourselfDoneProcMask |
          SmsCloseConnectionProcMask | SmsSetPropertiesProcMask | SmsDeletePropertiesProcMask |
          SmsGetPropertiesProcMask;
  return 1;
}

// Clients are the test's own programs on this machine; no cookie is handed out.
Bool AnyHost(char*) { return True; }

void IgnoreIoError(IceConn) {}

bool Command(const std::string& line) {
  if (line == "quit") return false;
  if (line == "die") {
    for (Client* c : g_clients)
      if (c->sms != nullptr) SmsDie(c->sms);
    return true;
  }
  if (line.rfind("save-yourself ", 0) == 0) {
    std::string kind = line.substr(14);
    bool shutdown = kind != "plain";
    int style = kind == "shutdown" ? SmInteractStyleAny : SmInteractStyleNone;
    g_shutdownRound = shutdown;
    g_cancelled = false;
    for (Client* c : g_clients) {
      if (c->sms == nullptr) continue;
      c->saving = true;
      SmsSaveYourself(c->sms, SmSaveLocal, shutdown ? True : False, style, False);
    }
    EndRoundIfDone();
    return true;
  }
  Say("unknown " + line);
  return true;
}

}  // namespace

int main() {
  char error[256] = {};
  IceSetIOErrorHandler(IgnoreIoError);
  if (!SmsInitialize("Vaultory", "1", NewClient, nullptr, AnyHost, sizeof error, error)) {
    std::fprintf(stderr, "SmsInitialize: %s\n", error);
    return 1;
  }
  int count = 0;
  IceListenObj* listeners = nullptr;
  if (!IceListenForConnections(&count, &listeners, sizeof error, error) || count == 0) {
    std::fprintf(stderr, "IceListenForConnections: %s\n", error);
    return 1;
  }
  // Only the local socket: nothing of the test listens on the network.
  std::vector<IceListenObj> local;
  for (int i = 0; i < count; ++i) {
    char* id = IceGetListenConnectionString(listeners[i]);
    if (id != nullptr && std::strncmp(id, "local/", 6) == 0) local.push_back(listeners[i]);
    std::free(id);
  }
  if (local.empty()) {
    std::fprintf(stderr, "no local listener\n");
    return 1;
  }
  for (IceListenObj l : local) IceSetHostBasedAuthProc(l, AnyHost);
  char* ids = IceComposeNetworkIdList(static_cast<int>(local.size()), local.data());
  Say(std::string("SESSION_MANAGER=") + ids);
  std::free(ids);

  std::string pending;
  for (;;) {
    std::vector<pollfd> fds;
    fds.push_back({STDIN_FILENO, POLLIN, 0});
    for (IceListenObj l : local) fds.push_back({IceGetListenConnectionNumber(l), POLLIN, 0});
    std::vector<Client*> polled;
    for (Client* c : g_clients) {
      if (c->sms == nullptr) continue;
      fds.push_back({IceConnectionNumber(c->ice), POLLIN, 0});
      polled.push_back(c);
    }
    if (::poll(fds.data(), fds.size(), -1) < 0) continue;
    if (fds[0].revents != 0) {
      char buf[512];
      ssize_t n = ::read(STDIN_FILENO, buf, sizeof buf);
      if (n <= 0) break;  // the test has gone
      pending.append(buf, static_cast<size_t>(n));
      size_t nl;
      bool go = true;
      while (go && (nl = pending.find('\n')) != std::string::npos) {
        go = Command(pending.substr(0, nl));
        pending.erase(0, nl + 1);
      }
      if (!go) break;
    }
    for (size_t i = 0; i < local.size(); ++i) {
      if (fds[1 + i].revents == 0) continue;
      IceAcceptStatus status;
      IceConn ice = IceAcceptConnection(local[i], &status);
      if (ice == nullptr) continue;
      // The connection setup runs to its end here (the client answers at once).
      IceConnectStatus cs;
      while ((cs = IceConnectionStatus(ice)) == IceConnectPending) {
        if (IceProcessMessages(ice, nullptr, nullptr) == IceProcessMessagesIOError) break;
      }
      if (cs != IceConnectAccepted && IceConnectionStatus(ice) != IceConnectAccepted) {
        IceCloseConnection(ice);
        continue;
      }
      // The protocol setup of XSMP follows; NewClient registers the client.
      size_t before = g_clients.size();
      while (g_clients.size() == before) {
        if (IceProcessMessages(ice, nullptr, nullptr) != IceProcessMessagesSuccess) break;
      }
    }
    for (size_t i = 0; i < polled.size(); ++i) {
      Client* c = polled[i];
      if (fds[1 + local.size() + i].revents == 0 || c->sms == nullptr) continue;
      if (IceProcessMessages(c->ice, nullptr, nullptr) == IceProcessMessagesIOError) {
        Say("closed");
        SmsCleanUp(c->sms);
        IceSetShutdownNegotiation(c->ice, False);
        IceCloseConnection(c->ice);
        c->sms = nullptr;
        c->saving = false;
        EndRoundIfDone();
      }
    }
  }
  return 0;
}
