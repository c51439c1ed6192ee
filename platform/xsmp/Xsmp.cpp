// The XSMP client: one connection to the session manager, served by a thread of its own (libICE
// is used from that thread only). A save-yourself for a shutdown that lets clients interact asks
// to interact; once granted, the program's answer decides whether the shutdown is cancelled.
#include <X11/ICE/ICElib.h>
#include <X11/SM/SMlib.h>
#include <poll.h>
#include <pwd.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <thread>

#include "platform/session.h"

namespace plat::session {
namespace {

// The default handler of libICE ends the process on a broken connection; a lost session manager
// only ends the client's thread.
void IgnoreIoError(IceConn) {}

// The libICE handler is one for the whole process, so it is set once however many clients are
// opened.
std::once_flag g_iceSetup;

// Open and the destructor use the connection on the caller's thread, but only before thread_
// starts and after it has ended. In between Serve owns it. The handlers are called from Serve's
// thread, so they must do their own locking, and must not destroy the client: it would join the
// thread it runs on.
class XsmpClient final : public Client {
 public:
  explicit XsmpClient(Handlers h) : handlers_(std::move(h)) {}

  ~XsmpClient() override {
    if (wake_ >= 0) {
      // An eventfd takes exactly eight bytes per write. This makes the poll in Serve return.
      uint64_t one = 1;
      (void)!::write(wake_, &one, sizeof one);
    }
    // The join comes before both closes, because Serve still uses the connection and the eventfd
    // until it returns. Each step tests its own member, so a client whose Open failed halfway is
    // cleaned up too.
    if (thread_.joinable()) thread_.join();
    if (conn_ != nullptr) SmcCloseConnection(conn_, 0, nullptr);
    if (wake_ >= 0) ::close(wake_);
  }

  bool Open(std::string* error) {
    std::call_once(g_iceSetup, [] { IceSetIOErrorHandler(IgnoreIoError); });
    const char* env = std::getenv("SESSION_MANAGER");
    if (env == nullptr || *env == '\0') {
      if (error) *error = "no SESSION_MANAGER";
      return false;
    }
    SmcCallbacks cb{};
    cb.save_yourself.callback = &XsmpClient::OnSaveYourself;
    cb.save_yourself.client_data = this;
    cb.die.callback = &XsmpClient::OnDie;
    cb.die.client_data = this;
    // There is nothing to do here, but the mask below announces this callback, so it needs a
    // function.
    cb.save_complete.callback = [](SmcConn, SmPointer) {};
    cb.shutdown_cancelled.callback = &XsmpClient::OnCancelled;
    cb.shutdown_cancelled.client_data = this;
    char* id = nullptr;
    char reason[256] = {};
    conn_ = SmcOpenConnection(nullptr, this, SmProtoMajor, SmProtoMinor,
                              SmcSaveYourselfProcMask | SmcDieProcMask | SmcSaveCompleteProcMask |
                                  SmcShutdownCancelledProcMask,
                              &cb, nullptr, &id, sizeof reason, reason);
    if (conn_ == nullptr) {
      if (error) *error = std::string("cannot reach the session manager: ") + reason;
      return false;
    }
    // libSM allocates the id with malloc and leaves it to the caller to free, so it is copied
    // first.
    if (id != nullptr) {
      clientId_ = id;
      std::free(id);
    }
    // Must come before the thread starts, since it writes to the same connection.
    SetProperties();
    wake_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (wake_ < 0) {
      if (error) *error = "eventfd failed";
      return false;
    }
    thread_ = std::thread([this] { Serve(); });
    return true;
  }

  std::string ClientId() const override { return clientId_; }

 private:
  // The manager never restarts the program (the logon entry starts it).
  void SetProperties() {
    // With an error code an unreadable link gives an empty path instead of an exception; the
    // properties are then sent with empty values.
    std::error_code ec;
    std::string exe = std::filesystem::read_symlink("/proc/self/exe", ec).string();
    std::string program = std::filesystem::path(exe).filename().string();
    std::string user;
    if (const passwd* pw = ::getpwuid(::getuid())) user = pw->pw_name;
    char hint = SmRestartNever;
    // These values only point into the strings above, which must stay alive and unchanged until
    // SmcSetProperties returns. The lengths leave out the closing null.
    SmPropValue exeValue{static_cast<int>(exe.size()), exe.data()};
    SmPropValue programValue{static_cast<int>(program.size()), program.data()};
    SmPropValue userValue{static_cast<int>(user.size()), user.data()};
    SmPropValue hintValue{1, &hint};
    SmProp props[] = {
        {const_cast<char*>(SmProgram), const_cast<char*>(SmARRAY8), 1, &programValue},
        {const_cast<char*>(SmUserID), const_cast<char*>(SmARRAY8), 1, &userValue},
        {const_cast<char*>(SmRestartCommand), const_cast<char*>(SmLISTofARRAY8), 1, &exeValue},
        {const_cast<char*>(SmCloneCommand), const_cast<char*>(SmLISTofARRAY8), 1, &exeValue},
        {const_cast<char*>(SmRestartStyleHint), const_cast<char*>(SmCARD8), 1, &hintValue},
    };
    SmProp* list[] = {&props[0], &props[1], &props[2], &props[3], &props[4]};
    SmcSetProperties(conn_, 5, list);
  }

  void Serve() {
    IceConn ice = SmcGetIceConnection(conn_);
    // Waits without a timeout on the manager's socket and on the eventfd, which is the
    // destructor's only way to end the wait.
    pollfd fds[2] = {{IceConnectionNumber(ice), POLLIN, 0}, {wake_, POLLIN, 0}};
    for (;;) {
      if (::poll(fds, 2, -1) < 0) {
        if (errno == EINTR) continue;
        return;
      }
      // The wake-up is tested first, so no further message is handled once the destructor is
      // waiting. A lost connection ends the thread in the next line without calling a handler.
      if (fds[1].revents != 0) return;
      if (fds[0].revents != 0 && IceProcessMessages(ice, nullptr, nullptr) != IceProcessMessagesSuccess) return;
    }
  }

  static void OnSaveYourself(SmcConn conn, SmPointer data, int /*saveType*/, Bool shutdown, int interactStyle,
                             Bool /*fast*/) {
    auto* self = static_cast<XsmpClient*>(data);
    if (shutdown && interactStyle == SmInteractStyleAny) {
      // When the request is accepted, the save is finished later in OnInteract. Returning here
      // keeps SmcSaveYourselfDone from being sent twice for one save.
      if (SmcInteractRequest(conn, SmDialogNormal, &XsmpClient::OnInteract, self)) return;
    }
    // No interaction is possible on this path, so the program is told with false and its answer is
    // not used. A save without a shutdown is just confirmed.
    if (shutdown && self->handlers_.queryEnd) self->handlers_.queryEnd(false);
    SmcSaveYourselfDone(conn, True);
  }

  static void OnInteract(SmcConn conn, SmPointer data) {
    auto* self = static_cast<XsmpClient*>(data);
    bool allow = !self->handlers_.queryEnd || self->handlers_.queryEnd(true);
    // The argument asks whether to cancel the shutdown, so it is the reverse of allow: an answer
    // of true sends False. Without a handler the shutdown is allowed.
    SmcInteractDone(conn, allow ? False : True);
    // Due even after a cancel, and only after the interaction is done, because the manager waits
    // for it from every client.
    SmcSaveYourselfDone(conn, True);
  }

  static void OnDie(SmcConn, SmPointer data) {
    // Only passes the news on; the connection stays open until the destructor closes it.
    auto* self = static_cast<XsmpClient*>(data);
    if (self->handlers_.die) self->handlers_.die();
  }

  static void OnCancelled(SmcConn, SmPointer data) {
    auto* self = static_cast<XsmpClient*>(data);
    if (self->handlers_.cancelled) self->handlers_.cancelled();
  }

  Handlers handlers_;
  SmcConn conn_ = nullptr;
  std::string clientId_;
  int wake_ = -1;
  std::thread thread_;
};

}  // namespace

std::unique_ptr<Client> JoinXsmp(Handlers handlers, std::string* error) {
  auto client = std::make_unique<XsmpClient>(std::move(handlers));
  // On failure the client is destroyed here, which closes whatever Open had already opened.
  if (!client->Open(error)) return nullptr;
  return client;
}

}  // namespace plat::session
