"""Checks the request signatures the client library makes (RSA-SHA256, PKCS #1 v1.5).

The signed text is, in bytes:
    METHOD "\n" HOST PATH-WITH-QUERY "\n" then, for each name of X-Korvi-Sign-Headers
    (";"-separated, lower case, in that order): name ":" value "\n"
where HOST is the Host header for HTTPS and "http://" + Host for plain HTTP (the client
signs its base URL without "https://"), and values are trimmed of blanks and tabs.
X-Korvi-Signature holds the standard base64 of the signature."""

import base64
import binascii

from cryptography.exceptions import InvalidSignature
from cryptography.hazmat.primitives import hashes
from cryptography.hazmat.primitives.asymmetric import padding

SIGN_HEADERS = "x-korvi-sign-headers"
SIGNATURE = "x-korvi-signature"
DATE = "x-korvi-date"

# Headers a request may carry without signing them: those libcurl adds itself, the
# daemon's sender's own "charsets", the cookie and user agent the client leaves out on
# purpose, and the signature's own.
NOT_SIGNED = {"host", "user-agent", "cookie", "accept", "accept-encoding", "content-length", "content-type", "expect",
              "transfer-encoding", "connection", "charsets", DATE, SIGN_HEADERS, SIGNATURE}


def canonical_text(method, host, target, signed):
    lines = [method, host + target] + ["%s:%s" % (n, v) for n, v in signed]
    return ("\n".join(lines) + "\n").encode("latin-1")


def verify(request, keys):
    """("absent" | "valid" | "invalid", detail) for `request`."""
    names = request.header_values(SIGN_HEADERS)
    signatures = request.header_values(SIGNATURE)
    if not names and not signatures:
        return "absent", "no signature headers"
    if len(names) != 1 or len(signatures) != 1:
        return "invalid", "signature headers missing or repeated"
    listed = [n for n in names[0].strip().split(";") if n] if names[0].strip() else []
    if any(n != n.lower() for n in listed) or len(set(listed)) != len(listed):
        return "invalid", "malformed signed-header list"
    signed = []
    for name in listed:
        values = request.header_values(name)
        if len(values) != 1:
            return "invalid", "signed header %s missing or repeated" % name
        signed.append((name, values[0].strip(" \t")))
    unsigned = sorted({n.lower() for n, _ in request.headers} - set(listed) - NOT_SIGNED)
    if unsigned:
        return "invalid", "headers not covered by the signature: %s" % ", ".join(unsigned)
    try:
        signature = base64.b64decode(signatures[0].strip(), validate=True)
    except (binascii.Error, ValueError):
        return "invalid", "signature is not base64"
    hosts = request.header_values("host")
    if len(hosts) != 1:
        return "invalid", "no single Host header"
    host = hosts[0] if request.scheme == "https" else "http://" + hosts[0]
    text = canonical_text(request.method, host, request.target, signed)
    if not keys:
        return "invalid", "no public key registered"
    for key in keys:
        try:
            key.verify(signature, text, padding.PKCS1v15(), hashes.SHA256())
            return "valid", "signature verified"
        except (InvalidSignature, ValueError, TypeError):
            continue
    return "invalid", "signature does not verify"


def date_ok(request, now_ms, max_skew_seconds):
    values = request.header_values(DATE)
    if len(values) != 1 or not values[0].isdigit():
        return False
    return abs(int(values[0]) - now_ms) <= max_skew_seconds * 1000
