#pragma once
// The desktop session's end (what WM_QUERYENDSESSION and WM_ENDSESSION were): a program joins the
// session manager of the desktop and is asked before the session ends for a shutdown. The X
// session management protocol implementation (platform/xsmp/) reaches the session managers that
// speak it (those that set SESSION_MANAGER).
#include <functional>
#include <memory>
#include <string>

namespace plat::session {

struct Handlers {
  // The session is about to end for a shutdown or a logout. canRefuse: the manager lets the
  // program cancel the end. Return false to cancel it (only heeded when canRefuse). Called on the
  // client's own thread; the program answers from its UI thread (e.g. by a send to its window).
  std::function<bool(bool canRefuse)> queryEnd;
  // The manager asks the program to end now (the session ends).
  std::function<void()> die;
  // The end was cancelled, by this program or another.
  std::function<void()> cancelled;
};

class Client {
 public:
  virtual ~Client() = default;
  // The client id the manager gave this program.
  virtual std::string ClientId() const = 0;
};

// Joins the session manager named by SESSION_MANAGER over XSMP. nullptr (error says why) when
// there is none or it cannot be reached; the program then goes on without the query.
std::unique_ptr<Client> JoinXsmp(Handlers handlers, std::string* error = nullptr);

}  // namespace plat::session
