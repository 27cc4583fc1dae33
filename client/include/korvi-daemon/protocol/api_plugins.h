// The plug-ins of the daemon's request chain: identity and time headers, body digest, session token,
// signature, request/reply logging, error mapping and the session-token harvest.
//
// Each plug-in keeps no per-request state and reads shared state (connection manager, settings and
// credential stores, clock) under those components' own locks, so one chain serves any number of
// sending threads. Plug-ins end a send only by throwing (the error mapping does).
#pragma once

#include <functional>
#include <string>
#include <vector>

#include <korvi-daemon/protocol/request_service.h>

namespace Korvi {

// The agent version the daemon reports: in every request's headers and in the device record.
inline constexpr char kAgentVersion[] = "3.5.0-0685";

// Copies the connection manager's proxy settings into the request; untouched without a connection.
class ProxyPlugin : public KorviBasePlugin {
 protected:
  void __beforeSend(Http::Request& request) override;
};

// XAgentHostName: the computer name without surrounding blanks, tabs and line ends.
class HostNameHeaderPlugin : public KorviBasePlugin {
 public:
  using NameSource = std::function<std::string()>;
  // `name` defaults to the system's computer name.
  explicit HostNameHeaderPlugin(NameSource name = {});

 protected:
  void __beforeSend(Http::Request& request) override;

 private:
  NameSource name_;
};

// XAgentToken: the agent token of the held connection, when there is one and it is not empty.
class AgentTokenPlugin : public KorviBasePlugin {
 protected:
  void __beforeSend(Http::Request& request) override;
};

// XAgentDeviceID: the held connection's device id in decimal ("0" while none is held).
class AgentDeviceIDPlugin : public KorviBasePlugin {
 protected:
  void __beforeSend(Http::Request& request) override;
};

// XAgentHostIp: the first IPv4 address of the list, else its first entry; none for an empty list.
class IpPlugin : public KorviBasePlugin {
 public:
  using AddressSource = std::function<std::vector<std::string>()>;
  // `addresses` defaults to the computer's interface addresses.
  explicit IpPlugin(AddressSource addresses = {});

 protected:
  void __beforeSend(Http::Request& request) override;

 private:
  AddressSource addresses_;
};

// XAgentVersion: the agent's version text.
class AgentVersionPlugin : public KorviBasePlugin {
 protected:
  void __beforeSend(Http::Request& request) override;
};

// User-Agent: the agent's name, replacing the caller's.
class UserAgentPlugin : public KorviBasePlugin {
 protected:
  void __beforeSend(Http::Request& request) override;
};

// XProtocolTimestamp (Unix seconds) and X-Korvi-Date (Unix milliseconds), from the time seam.
class TimeStampPlugin : public KorviBasePlugin {
 protected:
  void __beforeSend(Http::Request& request) override;
};

// x-korvi-digest: lower-case hex SHA-256 of the compact payload text ("null" without one); not on GET.
class PayloadHashPlugin : public KorviBasePlugin {
 protected:
  void __beforeSend(Http::Request& request) override;
};

// The session token (settings "id"): x-korvi-authorization when "native_login" is "1", else
// "Cookie: id=<token>".
class AccessTokenPlugin : public KorviBasePlugin {
 protected:
  void __beforeSend(Http::Request& request) override;
};

// Signs the request with the credential store's "private_key"; an unusable key sends it unsigned.
class SignedHeaderPlugin : public KorviBasePlugin {
 protected:
  void __beforeSend(Http::Request& request) override;
};

// "send [...]" before and "recv [...]" after each exchange (component "korvi_api_plugins"), with
// secret values masked.
class LoggingPlugin : public KorviBasePlugin {
 protected:
  void __beforeSend(Http::Request& request) override;
  void __afterSend(const Http::Request& request, const Http::Response& response) override;
};

// Dumps URL, method, queries, headers and cookies of every exchange whose status is not 200, 201 or
// 204, secret values masked.
class DebugPlugin : public KorviBasePlugin {
 protected:
  void __afterSend(const Http::Request& request, const Http::Response& response) override;
};

// Raises the mapped exception of an error reply (throwHttpError).
class ErrorHandlePlugin : public KorviBasePlugin {
 protected:
  void __afterSend(const Http::Request& request, const Http::Response& response) override;
};

// Keeps the session token that a GetTokens reply carries (header x-korvi-authorization) as settings
// "id". The path must be exactly the GetTokens path.
class GetAuthTokenPlugin : public KorviBasePlugin {
 protected:
  void __afterSend(const Http::Request& request, const Http::Response& response) override;
};

}  // namespace Korvi

namespace Korvi::Http {

// Sets x-korvi-sign-headers and x-korvi-signature from the signing library over method, host (base
// URL without "https://"), path with the on-wire query and every header but Cookie and User-Agent.
// `canonicalText`, when not null, receives "<method> <host> <path-with-query>". Throws what the
// library throws.
void signHeaderThrowWhenFailed(const std::string& privateKey, Request& request, std::string* canonicalText);
// The same, but a standard exception leaves the request unsigned and, when `errorText` is not null,
// sets it to "sign failed: <message>".
void signHeader(const std::string& privateKey, Request& request, std::string* canonicalText, std::string* errorText);

}  // namespace Korvi::Http
