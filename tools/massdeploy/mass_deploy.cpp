#include "mass_deploy.h"

#include <sys/stat.h>
#include <syslog.h>

#include <cstdarg>
#include <fstream>
#include <memory>
#include <sstream>

#include <json/reader.h>
#include <json/value.h>
#include <json/writer.h>

#include <korvi-daemon/ipc/domain_ipc.h>
#include <korvi-daemon/service/daemon_socket.h>
#include <tolvkit/fmt/secret_mask.h>
#include <tolvkit/time/time.h>

namespace MassDeploy {

namespace {

__attribute__((format(printf, 1, 2))) void logLine(const char* format, ...) {
  va_list args;
  va_start(args, format);
  ::vsyslog(LOG_ERR, format, args);
  va_end(args);
}

std::string styled(const Json::Value& value) {
  Json::StreamWriterBuilder builder;
  return Json::writeString(builder, value);
}

}  // namespace

void trimStringSpace(std::string& text) {
  const size_t first = text.find_first_not_of(' ');
  if (first == std::string::npos) {
    text.clear();
    return;
  }
  text.erase(text.find_last_not_of(' ') + 1);
  text.erase(0, first);
}

int parseLineToMap(std::string& line, Settings& settings) {
  if (line.empty()) return 0;
  const size_t equals = line.find('=');
  if (equals == std::string::npos) {
    logLine("config file format invalid\n");
    return -1;
  }
  std::string key = line.substr(0, equals);
  std::string value = line.substr(equals + 1);
  trimStringSpace(key);
  trimStringSpace(value);
  if (key.empty()) {
    logLine("config file format invalid\n");
    return -1;
  }
  if (!value.empty()) settings[key] = value;
  return 0;
}

int loadConfigFromFile(const std::string& path, Settings& settings) {
  if (path.empty()) {
    logLine("config path is required\n");
    return -1;
  }
  std::ifstream file(path);
  if (!file.is_open()) {
    logLine("Open file (%s) Failed\n", path.c_str());
    return -1;
  }
  std::string line;
  while (std::getline(file, line)) {
    // A file written with CRLF line ends would otherwise send every value with its carriage
    // return, and the service would refuse the credentials.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (parseLineToMap(line, settings) != 0) {
      logLine("parse config content failed\n");
      return -1;
    }
  }
  return 0;
}

bool isFileExist(const std::string& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0;
}

int fillReq(const Settings& settings, Json::Value& request) {
  request["action"] = "create_device";
  request["mass_deploy"] = true;
  if (const auto token = settings.find(kAuthTokenKey); token != settings.end()) {
    request["is_auth_fork"] = true;
    request["auth_token"]["value"] = token->second;
    return 0;
  }
  for (const char* key : kRequiredKeys) {
    const auto found = settings.find(key);
    if (found == settings.end()) {
      logLine("property key (%s) is required\n", key);
      return -1;
    }
    if (found->first == "access_token") {
      request["id"]["value"] = found->second;
    } else {
      request[key] = found->second;
    }
  }
  return 0;
}

int sendReq(const Json::Value& request, Json::Value& reply) {
  const std::string socketPath = Korvi::daemonSocketPath();
  DomainIpc::IpcClient client;
  int connected = client.connect(socketPath);
  for (int retries = 0; connected != 0 && retries < kConnectRetries; ++retries) {
    logLine("waiting IPC Server startup\n");
    tolvkit::sleep(1);
    connected = client.connect(socketPath);
  }
  if (connected != 0) {
    logLine("open domain socket failed\n");
    return -1;
  }
  if (client.send(styled(request)) != 0) {
    logLine("send request failed\n");
    return -1;
  }
  std::string text;
  if (client.recv(text) != 0) {
    logLine("recv response failed\n");
    return -1;
  }
  client.close();
  if (text.empty()) {
    logLine("send request failed\n");
    return -1;
  }
  const Json::CharReaderBuilder builder;
  const std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
  std::string errors;
  if (!reader->parse(text.data(), text.data() + text.size(), &reply, &errors) || !errors.empty()) {
    logLine("parse response json failed\n");
    return -1;
  }
  return 0;
}

int run(const std::vector<std::string>& args) {
  if (args.size() < 2) {
    logLine("invalid argument(usage : korvibackupmassdeploy postinst $pkgpath)\n");
    return -1;
  }
  if (args[0] != kPostInstall) {
    logLine("%s not support\n", args[0].c_str());
    return -1;
  }
  const std::string& package = args[1];
  const size_t slash = package.rfind('/');
  const std::string configPath =
      (slash == std::string::npos ? package : package.substr(0, slash)) + "/" + kConfigFileName;
  if (!isFileExist(configPath)) {
    logLine("mass deploy config file doesn't exists\n");
    return 0;
  }
  Settings settings;
  if (loadConfigFromFile(configPath, settings) != 0) {
    logLine("load config from file failed\n");
    return -1;
  }
  Json::Value request;
  if (fillReq(settings, request) != 0) {
    logLine("fill request failed\n");
    return -1;
  }
  Json::Value reply;
  if (sendReq(request, reply) != 0) {
    logLine("send auth request failed\n");
    return -1;
  }
  if (reply.isObject() && reply.isMember("error")) {
    // The daemon may echo what it was sent; what the file held never reaches the log.
    tolvkit::fmt::SecretMask mask;
    for (const char* secret : {kAuthTokenKey, "access_token", "private_key"}) {
      if (const auto found = settings.find(secret); found != settings.end()) mask.add(found->second);
    }
    logLine("auth request failed '%s'\n", mask.text(styled(mask.json(reply))).c_str());
    return -1;
  }
  return 0;
}

}  // namespace MassDeploy
