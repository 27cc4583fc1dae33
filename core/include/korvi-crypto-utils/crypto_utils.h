// Request signing and key generation of the signing library that the service and
// the clients share.
//
// A request is signed with RSA-SHA256 (PKCS #1 v1.5) over its canonical text, in bytes:
//
//   <method> "\n" <host><path with query> "\n"
//   then for each header, ordered by lower-case name: <lower-case name> ":" <value> "\n"
//
// where values are trimmed of blanks and tabs at both ends. The signed-header list is
// the lower-case names joined by ";" in that order, and the signature is the standard,
// padded base64 of the RSA signature. A verifier rebuilds the text from the request it
// received, taking the header names from the list.
#pragma once

#include <map>
#include <string>
#include <utility>

namespace KorviTolvern::Crypto {

struct Message {
  std::string method;  // e.g. "GET"
  std::string host;    // what follows "https://" in the base URL (port and base path included)
  std::string path;    // path prefix, path and percent-encoded query, as in the URL
  std::map<std::string, std::string> headers;
};

// Returns (signed-header list, signature). `privateKey` is an RSA private key in PEM
// (PKCS #8 or PKCS #1). Raises tolvkit::exception::InvalidArgument for a key that is
// not a readable RSA private key, for header names that are empty, hold anything but
// visible characters other than ":", or repeat in another letter case, and for method,
// host, path or values holding control characters (they would make the text ambiguous; tabs are allowed in values);
// tolvkit::exception::Exception when OpenSSL fails. Safe to call from several threads.
std::pair<std::string, std::string> SignMessage(const std::string& privateKey, const Message& message);

// The exact bytes SignMessage signs for `message`, with the same checks.
std::string CanonicalText(const Message& message);

// A new RSA key pair as (private key in PKCS #8 PEM, public key in SubjectPublicKeyInfo
// PEM). Fewer than 2048 bits raises InvalidArgument.
std::pair<std::string, std::string> GenerateRSAKey(int bits = 2048);

}  // namespace KorviTolvern::Crypto
