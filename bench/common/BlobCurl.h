#pragma once
// The curl program as the benchmarks' reference client of the blob service: signed request
// headers as curl arguments, request addresses, and running a program without a shell.
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <utility>
#include <vector>

#include "libs/CloudBlob/CloudBlob.h"

namespace bench {

struct ChildRun {
  int exitCode = -1;  // -1 when it could not run or was killed
  long peakKb = 0;    // its peak resident size
  double cpu = 0;     // its CPU seconds (user and system)
};

// Runs argv (looked up in PATH) and waits; quiet: its output goes to /dev/null; workDir: where it
// runs (empty: here).
inline ChildRun RunMeasured(const std::vector<std::string>& args, bool quiet = false, const std::string& workDir = {}) {
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid = fork();
  if (pid < 0) return {};
  if (pid == 0) {
    if (quiet) {
      int null = ::open("/dev/null", O_WRONLY);
      ::dup2(null, 1);
      ::dup2(null, 2);
    }
    if (!workDir.empty() && ::chdir(workDir.c_str()) != 0) _exit(127);
    execvp(argv[0], argv.data());
    _exit(127);
  }
  int status = 0;
  struct rusage ru {};
  wait4(pid, &status, 0, &ru);
  const double cpu = static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
                     static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
  return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, ru.ru_maxrss, cpu};
}

// Runs argv (a path) and gives what it printed on its standard output; "" when it failed.
inline std::string RunOutput(const std::vector<std::string>& args) {
  int pipeFds[2];
  if (::pipe(pipeFds) != 0) return {};
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(pipeFds[1], 1);
    ::close(pipeFds[0]);
    ::close(pipeFds[1]);
    std::vector<char*> argv;
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    ::execv(argv[0], argv.data());
    ::_exit(127);
  }
  ::close(pipeFds[1]);
  std::string out;
  char buf[4096];
  for (ssize_t n; (n = ::read(pipeFds[0], buf, sizeof buf)) > 0;) out.append(buf, static_cast<size_t>(n));
  ::close(pipeFds[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? out : std::string();
}

// Runs argv (looked up in PATH) and waits; its exit code, -1 when it could not run or was killed.
inline int Run(const std::vector<std::string>& args) { return RunMeasured(args).exitCode; }

struct Target {
  std::string endpoint, account, key, container;
};

// Signed headers for one request, as curl arguments.
inline std::vector<std::string> SignedHeaders(const Target& t, const std::string& method, const std::string& blobPath,
                                              const std::vector<std::pair<std::string, std::string>>& query,
                                              int64_t length, const std::string& contentType) {
  std::string prefix = t.endpoint.substr(t.endpoint.find('/', t.endpoint.find("://") + 3));
  cloudblob::SignInput in;
  in.method = method;
  in.account = t.account;
  in.urlPath = prefix + blobPath;
  in.query = query;
  in.headers = {{"x-ms-date", cloudblob::HttpDate()}, {"x-ms-version", cloudblob::kServiceVersion}};
  if (!contentType.empty()) in.headers.emplace_back("Content-Type", contentType);
  std::vector<std::string> h;
  for (auto& [k, v] : in.headers) h.insert(h.end(), {"-H", k + ": " + v});
  if (method == "PUT") in.headers.emplace_back("Content-Length", std::to_string(length));
  std::string key;
  cloudblob::Base64Decode(t.key, key);
  h.insert(h.end(), {"-H", "Authorization: " + cloudblob::AuthorizationHeader(in, key), "-H", "Expect:"});
  return h;
}

inline std::string Url(const Target& t, const std::string& blobPath,
                       const std::vector<std::pair<std::string, std::string>>& q) {
  std::string u = t.endpoint + blobPath;
  for (size_t i = 0; i < q.size(); ++i)
    u += (i ? "&" : "?") + q[i].first + "=" + cloudblob::UrlEncode(q[i].second, false);
  return u;
}

}  // namespace bench
