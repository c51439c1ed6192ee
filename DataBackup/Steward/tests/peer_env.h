#pragma once
// The set-up the agent's peer tests share: the fixture backup server with the test account, a
// session on the test's fake time logged in to it, and the cloud client's settings.
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "DataBackup/Steward/QVAzure.h"
#include "DataBackup/Steward/session/AgentSession.h"
#include "platform/clock.h"
#include "platform/registry.h"
#include "testing/backupserver/BackupServer.h"

namespace agenttest {

inline constexpr const char* kTestUser = "user01";
inline constexpr const char* kTestPassword = "pw01";
inline constexpr const char* kTestServerTime = "20260105101500123";

// Started, its host names mapped for this process, the test account added, the time it tells.
inline void StartBackupServer(backupserver::BackupServer& server, const std::string& serverTime = kTestServerTime) {
  server.Start();
  server.InstallHostMap();
  server.AddAccount({kTestUser, kTestPassword});
  server.SetServerTime(serverTime);
}

// Options of a session whose clock, sleeper and server client all run on the test's fake time.
// The client's time-outs are real and short: a server that does not answer ends the call soon.
inline steward::SessionOptions FakeTimeSession(plat::Clock* clock, plat::Sleeper* sleeper,
                                               std::chrono::milliseconds receiveTimeout = std::chrono::milliseconds(1500),
                                               std::chrono::milliseconds fallbackTimeout = std::chrono::milliseconds(3000)) {
  steward::SessionOptions o;
  o.clock = clock;
  o.sleeper = sleeper;
  o.client.clock = clock;
  o.client.sleeper = sleeper;
  o.client.receiveTimeout = receiveTimeout;
  o.client.fallbackTimeout = fallbackTimeout;
  return o;
}

// Logs the session in with the test account and gives it `userId`.
inline ::testing::AssertionResult LogIn(steward::AgentSession& session, const std::string& userId = "USER01") {
  const std::string answer = session.Login(kTestUser, kTestPassword, "1");
  if (answer.rfind("L20_", 0) != 0) return ::testing::AssertionFailure() << "the login answered " << answer;
  session.SetUserId(userId);
  return ::testing::AssertionSuccess();
}

// Points the cloud client at a blob service (or a proxy before it).
inline bool UseCloud(const std::string& account, const std::string& key, const std::string& endpoint) {
  return plat::SetSetting(kCloudAccountNameSetting, account) && plat::SetSetting(kCloudAccountKeySetting, key) &&
         plat::SetSetting(kCloudEndpointSetting, endpoint);
}

}  // namespace agenttest
