// Replies of the object store and the service as the transfer layer reads them: the
// input is a reply file (status code in its first two bytes, then header lines up to an
// empty line, then the body) turned into the client's failures, and into file
// information with its HTTP dates.
#include <cstddef>
#include <cstdint>
#include <fstream>
#include <iterator>
#include <string>

#include <tolvkit/exception/exception.h>
#include <tolvkit/testing/fuzz_input.h>
#include <tolvkit/transfer_agent/restclient/connection.h>
#include <tolvkit/transfer_agent/transfer_response.h>
#include <tolvkit/transfer_agent/transfer_tolvcloud.h>

namespace {

RestClient::Response readReply(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  RestClient::Response reply;
  if (bytes.size() < 2) return reply;
  reply.code = (static_cast<uint8_t>(bytes[0]) << 8 | static_cast<uint8_t>(bytes[1])) % 1000;
  size_t at = 2;
  while (at < bytes.size()) {
    const size_t end = std::min(bytes.find('\n', at), bytes.size());
    const std::string line = bytes.substr(at, end - at);
    at = end + 1;
    if (line.empty()) break;
    const size_t colon = line.find(':');
    if (colon == std::string::npos) continue;
    reply.headers[line.substr(0, colon)] = line.substr(std::min(colon + 2, line.size()));
  }
  if (at < bytes.size()) reply.body = bytes.substr(at);
  return reply;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string path = tolvkit::testing::FuzzScratch::get().write("reply", data, size);
  const RestClient::Response reply = readReply(path);
  RestClient::Connection::Info info;
  info.baseUrl = "https://store.invalid:443";
  try {
    tolvkit::checkTransferResponse(info, reply);
  } catch (const tolvkit::exception::Exception&) {}
  try {
    (void)tolvkit::get_finfo_from_response(tolvkit::Path("/container/object"), reply);
  } catch (const tolvkit::exception::Exception&) {}
  for (const auto& [name, value] : reply.headers) (void)tolvkit::convert_GMT_time_str(value);
  return 0;
}
