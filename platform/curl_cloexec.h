#pragma once
// libcurl opens its sockets without close-on-exec: a program started while a connection is open
// (a helper, the updater) would hold it. Each handle opens its connections close-on-exec instead.
// libcurl's own socket pairs are not reached this way: the programs are started with every
// descriptor above 2 closed as well.
#include <curl/curl.h>
#include <sys/socket.h>

namespace plat {

inline curl_socket_t OpenCloseOnExecSocket(void*, curlsocktype, curl_sockaddr* address) {
  return ::socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
}

// After curl_easy_init or curl_easy_reset.
inline void CurlSocketsCloseOnExec(CURL* handle) {
  curl_easy_setopt(handle, CURLOPT_OPENSOCKETFUNCTION, &OpenCloseOnExecSocket);
}

}  // namespace plat
