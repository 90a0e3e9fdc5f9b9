// POSTs with WinHTTP, the system's HTTP client, loaded from System32 by the
// first push only: a run that pushes nothing never maps it. WinHTTP takes
// the system's proxy settings, verifies certificates against the system's
// store and follows redirects.
#include <windows.h>
#include <winhttp.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <string>

#include "platform/Platform.h"
#include "platform/win32/UniqueObject.h"
#include "platform/win32/WideText.h"

namespace {

constexpr wchar_t kUserAgent[] = L"Zentrak";
constexpr std::size_t kLongestAnswerLine = 400;
// After the exchange's limit, time for a cancelled call to return.
constexpr DWORD kCancelGraceMs = 2'000;

// WinHTTP's functions, found in the library once it is loaded.
struct WinHttp {
  HMODULE module = nullptr;
  decltype(&WinHttpOpen) open = nullptr;
  decltype(&WinHttpCrackUrl) crackUrl = nullptr;
  decltype(&WinHttpSetTimeouts) setTimeouts = nullptr;
  decltype(&WinHttpConnect) connect = nullptr;
  decltype(&WinHttpOpenRequest) openRequest = nullptr;
  decltype(&WinHttpSetCredentials) setCredentials = nullptr;
  decltype(&WinHttpSendRequest) sendRequest = nullptr;
  decltype(&WinHttpReceiveResponse) receiveResponse = nullptr;
  decltype(&WinHttpQueryHeaders) queryHeaders = nullptr;
  decltype(&WinHttpReadData) readData = nullptr;
  decltype(&WinHttpCloseHandle) closeHandle = nullptr;
};

template <typename Function>
bool Find(HMODULE module, const char* name, Function& function) {
  function = reinterpret_cast<Function>(
      reinterpret_cast<void*>(GetProcAddress(module, name)));
  return function != nullptr;
}

// WinHTTP, loaded by the first call and kept to the end of the process;
// empty when the system lacks it.
const WinHttp* LoadedWinHttp() {
  static const std::unique_ptr<WinHttp> loaded = []() {
    auto api = std::make_unique<WinHttp>();
    api->module =
        LoadLibraryExW(L"winhttp.dll", nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
    const HMODULE m = api->module;
    if (m == nullptr ||
        !(Find(m, "WinHttpOpen", api->open) &&
          Find(m, "WinHttpCrackUrl", api->crackUrl) &&
          Find(m, "WinHttpSetTimeouts", api->setTimeouts) &&
          Find(m, "WinHttpConnect", api->connect) &&
          Find(m, "WinHttpOpenRequest", api->openRequest) &&
          Find(m, "WinHttpSetCredentials", api->setCredentials) &&
          Find(m, "WinHttpSendRequest", api->sendRequest) &&
          Find(m, "WinHttpReceiveResponse", api->receiveResponse) &&
          Find(m, "WinHttpQueryHeaders", api->queryHeaders) &&
          Find(m, "WinHttpReadData", api->readData) &&
          Find(m, "WinHttpCloseHandle", api->closeHandle))) {
      return std::unique_ptr<WinHttp>();
    }
    return api;
  }();
  return loaded.get();
}

// A WinHTTP handle, closed when the object goes.
class InternetHandle {
 public:
  InternetHandle(const WinHttp& api, HINTERNET handle)
      : api_(api), handle_(handle) {}
  ~InternetHandle() {
    if (handle_ != nullptr) api_.closeHandle(handle_);
  }
  InternetHandle(const InternetHandle&) = delete;
  InternetHandle& operator=(const InternetHandle&) = delete;
  HINTERNET Get() const { return handle_; }
  explicit operator bool() const { return handle_ != nullptr; }

 private:
  const WinHttp& api_;
  HINTERNET handle_;
};

// WinHTTP's text for its error `code`, or the system's, untrimmed.
std::string WinHttpErrorText(const WinHttp& api, DWORD code) {
  wchar_t buffer[512] = {};
  const DWORD length =
      FormatMessageW(FORMAT_MESSAGE_FROM_HMODULE | FORMAT_MESSAGE_FROM_SYSTEM |
                         FORMAT_MESSAGE_IGNORE_INSERTS,
                     api.module, code, 0, buffer, ARRAYSIZE(buffer), nullptr);
  if (length == 0) return "WinHTTP error " + std::to_string(code);
  return Wtf8FromWide(std::wstring_view(buffer, length));
}

int HexValue(wchar_t digit) {
  if (digit >= L'0' && digit <= L'9') return digit - L'0';
  if (digit >= L'a' && digit <= L'f') return digit - L'a' + 10;
  if (digit >= L'A' && digit <= L'F') return digit - L'A' + 10;
  return -1;
}

// Decodes each %XX of the `length` characters at `text` in place, as bytes
// of UTF-8 text, and ends it there.
void PercentDecode(wchar_t* text, DWORD& length) {
  std::string bytes;
  for (DWORD i = 0; i < length; ++i) {
    const int high = i + 2 < length ? HexValue(text[i + 1]) : -1;
    const int low = i + 2 < length ? HexValue(text[i + 2]) : -1;
    if (text[i] == L'%' && high >= 0 && low >= 0) {
      bytes += static_cast<char>(high * 16 + low);
      i += 2;
    } else {
      bytes += Wtf8FromWide(std::wstring_view(text + i, 1));
    }
  }
  const std::wstring decoded = WideFromWtf8(bytes);
  std::copy(decoded.begin(), decoded.end(), text);
  length = static_cast<DWORD>(decoded.size());
  text[length] = L'\0';
}

// One POST, made by a thread of its own so that the caller can give up on
// it at its limit: WinHTTP times each step (connect, send, receive), not
// the whole. Shared by the caller and the thread, which ever leaves last.
struct Exchange {
  const WinHttp& api;
  std::wstring url;
  std::wstring contentType;
  std::string body;
  unsigned connectMs;
  unsigned totalMs;
  // The request while it is under way; who takes it out closes it, which
  // is how the caller cancels a call that is still waiting.
  std::atomic<HINTERNET> request{nullptr};
  HttpAnswer answer;

  Exchange(const WinHttp& winHttp, std::wstring u, std::wstring type,
           std::string b, unsigned connect, unsigned total)
      : api(winHttp),
        url(std::move(u)),
        contentType(std::move(type)),
        body(std::move(b)),
        connectMs(connect),
        totalMs(total) {}

  void CloseRequest() {
    if (const HINTERNET open = request.exchange(nullptr)) {
      api.closeHandle(open);
    }
  }

  HttpAnswer LastError() {
    return HttpAnswer::Failed(WinHttpErrorText(api, GetLastError()));
  }

  HttpAnswer Run();
  HttpAnswer Send(HINTERNET session, const URL_COMPONENTS& parts);
  HttpAnswer Answer(HINTERNET open);
};

HttpAnswer Exchange::Run() {
  wchar_t host[256] = {};
  wchar_t path[2048] = {};
  wchar_t user[256] = {};
  wchar_t password[256] = {};
  URL_COMPONENTS parts{};
  parts.dwStructSize = sizeof parts;
  parts.lpszHostName = host;
  parts.dwHostNameLength = ARRAYSIZE(host);
  parts.lpszUrlPath = path;
  parts.dwUrlPathLength = ARRAYSIZE(path);
  parts.lpszUserName = user;
  parts.dwUserNameLength = ARRAYSIZE(user);
  parts.lpszPassword = password;
  parts.dwPasswordLength = ARRAYSIZE(password);
  // Cracked as it stands, the path left encoded as the server must get it;
  // the user and password are decoded on their own, since a decoded %40
  // would otherwise split the host.
  if (!api.crackUrl(url.c_str(), 0, 0, &parts)) return LastError();
  PercentDecode(parts.lpszUserName, parts.dwUserNameLength);
  PercentDecode(parts.lpszPassword, parts.dwPasswordLength);
  // The system's proxy settings; where the system has no automatic ones
  // (before Windows 8.1), the configured proxy.
  HINTERNET opened =
      api.open(kUserAgent, WINHTTP_ACCESS_TYPE_AUTOMATIC_PROXY,
               WINHTTP_NO_PROXY_NAME, WINHTTP_NO_PROXY_BYPASS, 0);
  if (opened == nullptr) {
    opened = api.open(kUserAgent, WINHTTP_ACCESS_TYPE_DEFAULT_PROXY,
                      WINHTTP_NO_PROXY_NAME, WINHTTP_NO_PROXY_BYPASS, 0);
  }
  const InternetHandle session(api, opened);
  if (!session) return LastError();
  const int connect = static_cast<int>(connectMs);
  const int exchange = static_cast<int>(totalMs);
  api.setTimeouts(session.Get(), connect, connect, exchange, exchange);
  return Send(session.Get(), parts);
}

HttpAnswer Exchange::Send(HINTERNET session, const URL_COMPONENTS& parts) {
  const InternetHandle connection(
      api, api.connect(session, parts.lpszHostName, parts.nPort, 0));
  if (!connection) return LastError();
  const DWORD secure =
      parts.nScheme == INTERNET_SCHEME_HTTPS ? WINHTTP_FLAG_SECURE : 0;
  HINTERNET open =
      api.openRequest(connection.Get(), L"POST", parts.lpszUrlPath, nullptr,
                      WINHTTP_NO_REFERER, WINHTTP_DEFAULT_ACCEPT_TYPES, secure);
  if (open == nullptr) return LastError();
  request = open;
  // A user:password in the URL goes as Basic authentication, with the
  // first request, as curl sends it.
  if (parts.dwUserNameLength > 0 &&
      !api.setCredentials(open, WINHTTP_AUTH_TARGET_SERVER,
                          WINHTTP_AUTH_SCHEME_BASIC, parts.lpszUserName,
                          parts.lpszPassword, nullptr)) {
    HttpAnswer failed = LastError();
    CloseRequest();
    return failed;
  }
  HttpAnswer answer = Answer(open);
  CloseRequest();
  return answer;
}

HttpAnswer Exchange::Answer(HINTERNET open) {
  const std::wstring header = L"Content-Type: " + contentType;
  if (!api.sendRequest(open, header.c_str(), static_cast<DWORD>(header.size()),
                       body.data(), static_cast<DWORD>(body.size()),
                       static_cast<DWORD>(body.size()), 0) ||
      !api.receiveResponse(open, nullptr)) {
    return LastError();
  }
  HttpAnswer answer;
  DWORD status = 0;
  DWORD size = sizeof status;
  if (!api.queryHeaders(open,
                        WINHTTP_QUERY_STATUS_CODE | WINHTTP_QUERY_FLAG_NUMBER,
                        WINHTTP_HEADER_NAME_BY_INDEX, &status, &size,
                        WINHTTP_NO_HEADER_INDEX)) {
    return LastError();
  }
  answer.status = static_cast<int>(status);
  std::string text;
  char buffer[512];
  DWORD got = 0;
  while (text.size() < kLongestAnswerLine &&
         text.find('\n') == std::string::npos &&
         api.readData(open, buffer, sizeof buffer, &got) && got > 0) {
    text.append(buffer, got);
  }
  text = text.substr(0, std::min(text.find('\n'), kLongestAnswerLine));
  if (!text.empty() && text.back() == '\r') text.pop_back();
  answer.firstLine = std::move(text);
  return answer;
}

DWORD WINAPI RunExchange(void* parameter) {
  const std::unique_ptr<std::shared_ptr<Exchange>> exchange(
      static_cast<std::shared_ptr<Exchange>*>(parameter));
  (*exchange)->answer = (*exchange)->Run();
  return 0;
}

}  // namespace

HttpAnswer PostOverHttp(const std::string& url, const std::string& contentType,
                        const std::string& body, unsigned connectMs,
                        unsigned totalMs) {
  const WinHttp* api = LoadedWinHttp();
  if (api == nullptr) return HttpAnswer::Failed("WinHTTP cannot be loaded");
  auto exchange = std::make_shared<Exchange>(*api, WideFromWtf8(url),
                                             WideFromWtf8(contentType), body,
                                             connectMs, totalMs);
  auto* shared = new std::shared_ptr<Exchange>(exchange);
  const UniqueHandle worker(
      CreateThread(nullptr, 0, RunExchange, shared, 0, nullptr));
  if (!worker) {
    delete shared;
    return HttpAnswer::Failed(WinHttpErrorText(*api, GetLastError()));
  }
  if (WaitForSingleObject(worker.Get(), totalMs) == WAIT_OBJECT_0) {
    return exchange->answer;
  }
  // Closing the request cancels the call that waits on it. An answer that
  // came at the limit itself still counts.
  exchange->CloseRequest();
  if (WaitForSingleObject(worker.Get(), kCancelGraceMs) == WAIT_OBJECT_0 &&
      !exchange->answer.failure) {
    return exchange->answer;
  }
  return HttpAnswer::TimedOut();
}
