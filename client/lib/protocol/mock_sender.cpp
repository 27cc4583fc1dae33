#include <algorithm>

#include <korvi-daemon/protocol/http_sender.h>

namespace Korvi::Http {

std::deque<Response> MockSender::fakes;
std::vector<Request> MockSender::cache_req;

MockSender::MockSender(std::vector<Code> accepted_codes) : accepted_codes(std::move(accepted_codes)) {}

int MockSender::send(const Request& request, Response& response, std::string* /*error_message*/) {
  cache_req.push_back(request);
  if (!fakes.empty()) {
    response = fakes.front();
    fakes.pop_front();
  } else {
    response = Response();
    response.code = 200;
    response.data["path"] = request.path;
    response.data["base_url"] = request.base_url;
  }
  return std::find(accepted_codes.begin(), accepted_codes.end(), response.code) != accepted_codes.end() ? 0 : -1;
}

int MockSender::sendRetry(const Request& request, Response& response, std::string* error_message) {
  return send(request, response, error_message);
}

namespace {

std::shared_ptr<Response> emptyNoContent() {
  auto response = std::make_shared<Response>();
  response->code = 204;
  return response;
}

}  // namespace

std::shared_ptr<Response> MockSender::Post(const std::string&, const std::string&, const std::string&, const Headers&,
                                           const Cookies&, std::string*) {
  return emptyNoContent();
}

std::shared_ptr<Response> MockSender::Get(const std::string&, const std::string&, Queries&&, const Headers&,
                                          const Cookies&, std::string*) {
  return emptyNoContent();
}

std::shared_ptr<Response> MockSender::Delete(const std::string&, const std::string&, const std::string&, const Headers&,
                                             const Cookies&, std::string*) {
  return emptyNoContent();
}

std::shared_ptr<Response> MockSender::Patch(const std::string&, const std::string&, const std::string&, const Headers&,
                                            const Cookies&, std::string*) {
  return emptyNoContent();
}

std::shared_ptr<Response> MockSender::Put(const std::string&, const std::string&, const std::string&, const Headers&,
                                          const Cookies&, std::string*) {
  return emptyNoContent();
}

std::unique_ptr<Sender> createSender(bool mock, int attempts, std::vector<Code> accepted_codes) {
  if (mock) return std::make_unique<MockSender>(std::move(accepted_codes));
  return std::make_unique<CurlSender>(attempts, std::move(accepted_codes));
}

}  // namespace Korvi::Http
