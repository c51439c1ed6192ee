#pragma once
// The launcher's side of the relay: one connection to port 5011, the request 500 ms after it is
// made, then frames until a code-51 reply. Blocking; run it off the UI thread.
#include <chrono>
#include <stop_token>
#include <string>

#include "platform/clock.h"

namespace assistline::relay {

struct IdOutcome {
  enum class Kind {
    Assigned,       // id holds the support ID
    Full,           // the relay answered -1
    ConnectFailed,  // no connection (or the relay address is not a dotted IPv4 address)
    Closed,         // the connection ended without a usable reply (closed, bad frame, time-out)
    Cancelled,      // a newer request or the end of the program stopped this one
  } kind = Kind::Closed;
  int id = 0;
  std::string detail;  // why, for the log
};

struct RelayClientOptions {
  int port = 5011;
  std::chrono::milliseconds requestDelay{500};
  std::chrono::milliseconds connectTimeout{10000};
  std::chrono::milliseconds replyTimeout{30000};
};

// Asks the relay at `address` (dotted IPv4) for a support ID.
IdOutcome RequestSupportId(const std::string& address, const RelayClientOptions& options, plat::Sleeper& sleeper,
                           std::stop_token stop = {});

}  // namespace assistline::relay
