// zentrak-push: POSTs one request with libcurl for zentrak, which is linked
// statically and loads no library (see PushRequest.h for what the two say).
// libcurl brings what a hand-made client would lack: the proxies of
// http_proxy, https_proxy and no_proxy, TLS verified against the system's
// certificates, IPv6, redirects and timeouts that cover name lookup.
#include <curl/curl.h>

#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <iterator>
#include <memory>
#include <string>

#include "platform/posix/PushRequest.h"

namespace {

constexpr int kNoAnswerStatus = 1;
constexpr long kMostRedirects = 5;

struct Request {
  std::string url;
  std::string contentType;
  std::string body;
};

Request ReadRequest() {
  Request request;
  std::getline(std::cin, request.url);
  std::getline(std::cin, request.contentType);
  request.body.assign(std::istreambuf_iterator<char>(std::cin), {});
  return request;
}

// Keeps the start of the answer's text, enough for its first line.
std::size_t KeepAnswer(char* data, std::size_t size, std::size_t count,
                       void* answer) {
  auto& text = *static_cast<std::string*>(answer);
  const std::size_t bytes = size * count;
  if (text.size() < kLongestAnswerLine) text.append(data, bytes);
  return bytes;
}

struct EasyDeleter {
  void operator()(CURL* curl) const { curl_easy_cleanup(curl); }
};
struct ListDeleter {
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};

// libcurl's global state, from its start to the program's end.
class CurlLibrary {
 public:
  CurlLibrary() : started_(curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK) {}
  ~CurlLibrary() {
    if (started_) curl_global_cleanup();
  }
  CurlLibrary(const CurlLibrary&) = delete;
  CurlLibrary& operator=(const CurlLibrary&) = delete;
  bool Started() const { return started_; }

 private:
  bool started_;
};

int Fail(const std::string& why) {
  std::printf("%s\n", why.c_str());
  return kNoAnswerStatus;
}

}  // namespace

int main(int argc, char* argv[]) {
  if (argc != 3) {
    return Fail("usage: zentrak-push CONNECT_MS TOTAL_MS < request");
  }
  const long connectMs = std::atol(argv[1]);
  const long totalMs = std::atol(argv[2]);
  const Request request = ReadRequest();
  const CurlLibrary library;
  if (!library.Started()) return Fail("libcurl cannot start");
  std::unique_ptr<CURL, EasyDeleter> curl(curl_easy_init());
  if (!curl) return Fail("libcurl cannot start");
  const std::string header = "Content-Type: " + request.contentType;
  std::unique_ptr<curl_slist, ListDeleter> headers(
      curl_slist_append(nullptr, header.c_str()));
  char error[CURL_ERROR_SIZE] = "";
  std::string answer;
  CURL* easy = curl.get();
  curl_easy_setopt(easy, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(easy, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(easy, CURLOPT_MAXREDIRS, kMostRedirects);
  // A POST stays a POST when redirected.
  curl_easy_setopt(easy, CURLOPT_POSTREDIR, CURL_REDIR_POST_ALL);
  curl_easy_setopt(easy, CURLOPT_POSTFIELDS, request.body.data());
  curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE,
                   static_cast<curl_off_t>(request.body.size()));
  curl_easy_setopt(easy, CURLOPT_HTTPHEADER, headers.get());
  curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS, connectMs);
  curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS, totalMs);
  curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, error);
  curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, KeepAnswer);
  curl_easy_setopt(easy, CURLOPT_WRITEDATA, &answer);
  const CURLcode result = curl_easy_perform(easy);
  if (result != CURLE_OK) {
    return Fail(error[0] != '\0' ? error : curl_easy_strerror(result));
  }
  long status = 0;
  curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status);
  std::string firstLine = answer.substr(0, answer.find('\n'));
  if (!firstLine.empty() && firstLine.back() == '\r') firstLine.pop_back();
  std::printf("%03ld %s\n", status, firstLine.c_str());
  return 0;
}
