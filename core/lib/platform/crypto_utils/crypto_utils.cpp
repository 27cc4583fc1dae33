#include <korvi-crypto-utils/crypto_utils.h>

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>

#include <algorithm>
#include <memory>
#include <vector>

#include <tolvkit/exception/classes.h>
#include <tolvkit/exception/exception.h>
#include <tolvkit/fmt/base64.h>

namespace KorviTolvern::Crypto {

namespace {

using tolvkit::exception::Exception;
using tolvkit::exception::InvalidArgument;

struct BioFree {
  void operator()(BIO* b) const { BIO_free(b); }
};
struct PkeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct MdCtxFree {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};
using BioPtr = std::unique_ptr<BIO, BioFree>;
using PkeyPtr = std::unique_ptr<EVP_PKEY, PkeyFree>;
using MdCtxPtr = std::unique_ptr<EVP_MD_CTX, MdCtxFree>;

// The oldest queued OpenSSL error as text; clears the queue.
std::string opensslError() {
  const unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return "no OpenSSL error queued";
  char text[256];
  ERR_error_string_n(code, text, sizeof(text));
  return text;
}

// Control characters other than the tab, which header values may hold.
bool hasControl(const std::string& text) {
  return std::any_of(text.begin(), text.end(),
                     [](char c) { return (static_cast<unsigned char>(c) < 0x20 && c != '\t') || c == 0x7f; });
}

bool isNameChar(char c) {
  const auto u = static_cast<unsigned char>(c);
  return u > 0x20 && u < 0x7f && c != ':';
}

std::string lower(std::string text) {
  for (char& c : text) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return text;
}

std::string trimBlanks(const std::string& text) {
  const size_t first = text.find_first_not_of(" \t");
  if (first == std::string::npos) return "";
  const size_t last = text.find_last_not_of(" \t");
  return text.substr(first, last - first + 1);
}

// (lower-case name, trimmed value) in signing order; checks what CanonicalText promises.
std::vector<std::pair<std::string, std::string>> signedHeaders(const Message& message) {
  if (hasControl(message.method) || hasControl(message.host) || hasControl(message.path)) {
    TOLV_THROW(InvalidArgument, "control character in method, host or path of the message to sign");
  }
  std::vector<std::pair<std::string, std::string>> headers;
  for (const auto& [name, value] : message.headers) {
    if (name.empty() || !std::all_of(name.begin(), name.end(), isNameChar)) {
      TOLV_THROW(InvalidArgument, "invalid header name [%s] in the message to sign", name.c_str());
    }
    if (hasControl(value)) {
      TOLV_THROW(InvalidArgument, "control character in the value of header [%s]", name.c_str());
    }
    headers.emplace_back(lower(name), trimBlanks(value));
  }
  std::sort(headers.begin(), headers.end());
  for (size_t i = 1; i < headers.size(); ++i) {
    if (headers[i].first == headers[i - 1].first) {
      TOLV_THROW(InvalidArgument, "header [%s] given twice in different letter case", headers[i].first.c_str());
    }
  }
  return headers;
}

std::string canonical(const Message& message, const std::vector<std::pair<std::string, std::string>>& headers) {
  std::string text = message.method + "\n" + message.host + message.path + "\n";
  for (const auto& [name, value] : headers) text += name + ":" + value + "\n";
  return text;
}

PkeyPtr readPrivateKey(const std::string& pem) {
  if (pem.empty()) TOLV_THROW(InvalidArgument, "empty private key");
  BioPtr bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  if (!bio) TOLV_THROW(Exception, "BIO_new_mem_buf failed: %s", opensslError().c_str());
  // An empty pass phrase callback: an encrypted key fails instead of prompting on a terminal.
  PkeyPtr key(PEM_read_bio_PrivateKey(
      bio.get(), nullptr, [](char*, int, int, void*) { return 0; }, nullptr));
  if (!key) TOLV_THROW(InvalidArgument, "unreadable private key: %s", opensslError().c_str());
  if (EVP_PKEY_get_base_id(key.get()) != EVP_PKEY_RSA) {
    TOLV_THROW(InvalidArgument, "private key is not an RSA key");
  }
  return key;
}

std::string pemOf(EVP_PKEY* key, bool privatePart) {
  BioPtr bio(BIO_new(BIO_s_mem()));
  if (!bio) TOLV_THROW(Exception, "BIO_new failed: %s", opensslError().c_str());
  const int ok = privatePart ? PEM_write_bio_PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr)
                             : PEM_write_bio_PUBKEY(bio.get(), key);
  if (ok != 1) TOLV_THROW(Exception, "writing the PEM key failed: %s", opensslError().c_str());
  char* data = nullptr;
  const long length = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<size_t>(length));
}

}  // namespace

std::string CanonicalText(const Message& message) { return canonical(message, signedHeaders(message)); }

std::pair<std::string, std::string> SignMessage(const std::string& privateKey, const Message& message) {
  const auto headers = signedHeaders(message);
  const std::string text = canonical(message, headers);
  PkeyPtr key = readPrivateKey(privateKey);

  MdCtxPtr ctx(EVP_MD_CTX_new());
  if (!ctx) TOLV_THROW(Exception, "EVP_MD_CTX_new failed: %s", opensslError().c_str());
  if (EVP_DigestSignInit(ctx.get(), nullptr, EVP_sha256(), nullptr, key.get()) != 1) {
    TOLV_THROW(Exception, "EVP_DigestSignInit failed: %s", opensslError().c_str());
  }
  size_t length = 0;
  const auto* bytes = reinterpret_cast<const unsigned char*>(text.data());
  if (EVP_DigestSign(ctx.get(), nullptr, &length, bytes, text.size()) != 1) {
    TOLV_THROW(Exception, "EVP_DigestSign failed: %s", opensslError().c_str());
  }
  std::string signature(length, '\0');
  if (EVP_DigestSign(ctx.get(), reinterpret_cast<unsigned char*>(signature.data()), &length, bytes, text.size()) != 1) {
    TOLV_THROW(Exception, "EVP_DigestSign failed: %s", opensslError().c_str());
  }
  signature.resize(length);

  std::string names;
  for (const auto& header : headers) {
    if (!names.empty()) names += ";";
    names += header.first;
  }
  return {names, tolvkit::toBase64(signature, tolvkit::Standard)};
}

std::pair<std::string, std::string> GenerateRSAKey(int bits) {
  if (bits < 2048) TOLV_THROW(InvalidArgument, "RSA key of %d bits is too weak", bits);
  PkeyPtr key(EVP_RSA_gen(static_cast<unsigned>(bits)));
  if (!key) TOLV_THROW(Exception, "EVP_RSA_gen failed: %s", opensslError().c_str());
  return {pemOf(key.get(), true), pemOf(key.get(), false)};
}

}  // namespace KorviTolvern::Crypto
