#include <korvi-ui/testing/sign_in_browser.h>

#include <sys/stat.h>

#include <curl/curl.h>

#include <filesystem>
#include <fstream>
#include <memory>

#include <tolvkit/process/sub_process.h>
#include <tolvkit/testing/cloud_standin.h>

namespace korvi::ui::testing {

SignInBrowser::SignInBrowser() {
  const std::string script = dir_.file("browser");
  {
    // The block closes the stream, so the script is complete on disk before a program can run it.
    std::ofstream out(script);
    // Appends, one address a line: the browser may be asked again before the test reads the first.
    out << "#!/bin/sh\nprintf '%s\\n' \"$1\" >> '" << dir_.file("opened.txt") << "'\n";
  }
  ::chmod(script.c_str(), 0700);
  std::filesystem::create_directories(dir_.file("config"));
  std::filesystem::create_directories(dir_.file("data"));
}

void SignInBrowser::prepare(tolvkit::process::SubProcess& program) const {
  program.setEnv("BROWSER", dir_.file("browser"));
  // No desktop named: the opener takes its generic way, which asks $BROWSER.
  program.setEnv("XDG_CURRENT_DESKTOP", "");
  program.setEnv("DESKTOP_SESSION", "");
  // Fresh folders, so that the opener does not pick up the browser settings of whoever runs the
  // test.
  program.setEnv("XDG_CONFIG_HOME", dir_.file("config"));
  program.setEnv("XDG_DATA_HOME", dir_.file("data"));
}

std::vector<std::string> SignInBrowser::opened() const {
  std::vector<std::string> addresses;
  // Before the first address the file is missing; the loop then ends at once and the list is
  // empty.
  std::ifstream in(dir_.file("opened.txt"));
  for (std::string line; std::getline(in, line);) addresses.push_back(line);
  return addresses;
}

namespace {

// One deleter for the curl types used here, each released by its own function; unique_ptr does not
// call it for null.
struct CurlFree {
  void operator()(CURL* handle) const { curl_easy_cleanup(handle); }
  void operator()(CURLU* url) const { curl_url_cleanup(url); }
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
  void operator()(char* text) const { curl_free(text); }
};

// Curl takes any count other than the full one as a failed write and ends the transfer.
size_t discard(char*, size_t size, size_t count, void*) { return size * count; }

}  // namespace

bool SignInBrowser::isSignInPage(const std::string& address) {
  std::unique_ptr<CURLU, CurlFree> url(curl_url());
  // Without flags curl guesses no scheme, so a bare "host/login" is refused here.
  if (curl_url_set(url.get(), CURLUPART_URL, address.c_str(), 0) != CURLUE_OK) return false;
  char* scheme = nullptr;
  char* path = nullptr;
  curl_url_get(url.get(), CURLUPART_SCHEME, &scheme, 0);
  curl_url_get(url.get(), CURLUPART_PATH, &path, 0);
  const std::unique_ptr<char, CurlFree> schemeText(scheme);
  const std::unique_ptr<char, CurlFree> pathText(path);
  return scheme != nullptr && path != nullptr && std::string(scheme) == "https" && std::string(path) == "/login";
}

SignInBrowser::Outcome SignInBrowser::signIn(const std::string& address, const std::string& user,
                                             const tolvkit::testing::CloudStandin& cloud) {
  Outcome outcome;
  std::unique_ptr<CURLU, CurlFree> url(curl_url());
  if (curl_url_set(url.get(), CURLUPART_URL, address.c_str(), 0) != CURLUE_OK) {
    outcome.problem = "not an address: " + address;
    return outcome;
  }
  const std::string field = "login_user=" + user;
  // Joined to a query already there, with the value encoded and the first "=" kept: "?a=1" and the
  // user "x@y" give "?a=1&login_user=x%40y".
  curl_url_set(url.get(), CURLUPART_QUERY, field.c_str(), CURLU_APPENDQUERY | CURLU_URLENCODE);
  char* host = nullptr;
  char* port = nullptr;
  char* full = nullptr;
  curl_url_get(url.get(), CURLUPART_HOST, &host, 0);
  // An https address without a port yields "443" instead of an error, so stoi below has a number.
  curl_url_get(url.get(), CURLUPART_PORT, &port, CURLU_DEFAULT_PORT);
  curl_url_get(url.get(), CURLUPART_URL, &full, 0);
  const std::unique_ptr<char, CurlFree> hostText(host);
  const std::unique_ptr<char, CurlFree> portText(port);
  const std::unique_ptr<char, CurlFree> fullText(full);
  if (host == nullptr || port == nullptr || full == nullptr) {
    outcome.problem = "no host in " + address;
    return outcome;
  }

  // Only the connection is redirected; the address and the certificate check keep the original
  // host. Curl does not copy the list, so it must outlive the transfer.
  std::unique_ptr<curl_slist, CurlFree> connectTo(
      curl_slist_append(nullptr, cloud.connectTo(host, std::stoi(port)).c_str()));
  std::unique_ptr<CURL, CurlFree> handle(curl_easy_init());
  curl_easy_setopt(handle.get(), CURLOPT_URL, full);
  curl_easy_setopt(handle.get(), CURLOPT_CONNECT_TO, connectTo.get());
  curl_easy_setopt(handle.get(), CURLOPT_CAINFO, cloud.caFile().c_str());
  // The redirect is itself the result, so it is reported, not followed.
  curl_easy_setopt(handle.get(), CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(handle.get(), CURLOPT_WRITEFUNCTION, &discard);
  curl_easy_setopt(handle.get(), CURLOPT_TIMEOUT, 60L);
  const CURLcode result = curl_easy_perform(handle.get());
  if (result != CURLE_OK) {
    outcome.problem = std::string("the sign-in page cannot be reached: ") + curl_easy_strerror(result);
    return outcome;
  }
  // An HTTP error status is still a completed transfer: it arrives here, not in the problem.
  curl_easy_getinfo(handle.get(), CURLINFO_RESPONSE_CODE, &outcome.status);
  // The raw header: a redirect to another scheme is not one curl would resolve.
  curl_header* header = nullptr;
  // The request number -1 means the last one. The header belongs to the handle, so its value is
  // copied before the handle goes.
  if (curl_easy_header(handle.get(), "Location", 0, CURLH_HEADER, -1, &header) == CURLHE_OK && header != nullptr) {
    outcome.location = header->value;
  }
  return outcome;
}

}  // namespace korvi::ui::testing
