"""The encryption-key service ("/api/v1", "/api/v2"): an account's pre-verify material,
e-mail, registration and verification. Registration keeps what was sent; verification
answers with a key set whose envelopes carry the sizes the client checks (16-byte IV,
12-byte nonces)."""

import base64
import secrets

from ..http import exception_reply, json_reply


def b64(data):
    return base64.b64encode(data).decode()


def envelope(iv_size, cipher):
    return b64(secrets.token_bytes(iv_size)) + "@" + b64(cipher)


def session(request):
    cookie = request.header("cookie") or ""
    for part in cookie.split(";"):
        name, _, value = part.strip().partition("=")
        if name == "id" and value:
            return value
    return request.header("x-korvi-authorization")


def unauthorized():
    return exception_reply(401, "tolvkit::exception::Unauthorized", "no session")


def pre_verify(state, request, match):
    if not session(request):
        return unauthorized()
    return json_reply(200, {"cipher_text": envelope(16, b"verification-text-cipher"),
                            "salt": "c2FsdA==", "key_iteration": 100000})


def account(state, request, match):
    if not session(request):
        return unauthorized()
    return json_reply(200, {"email": "user@korvi.example"})


def pre_register(state, request, match):
    if not session(request):
        return unauthorized()
    return json_reply(200, {"account_verification_text": "avt-" + secrets.token_hex(4),
                            "recovery_verification_text": "rvt-" + secrets.token_hex(4)})


def register(state, request, match):
    if not session(request):
        return unauthorized()
    try:
        body = request.json()
    except ValueError:
        body = None
    names = ("account_cipher_text", "account_private_key", "account_public_key", "recovery_cipher_text",
             "recovery_key", "recovery_private_key", "recovery_public_key", "shared_key")
    if not isinstance(body, dict) or not all(isinstance(body.get(n), str) for n in names):
        return exception_reply(400, "tolvkit::exception::server::InvalidArgument", "registration incomplete")
    with state.lock:
        state.key_registration = body
    return json_reply(200, {"id": "reg-1"})


def verify(state, request, match):
    if not session(request):
        return unauthorized()
    try:
        body = request.json()
    except ValueError:
        body = None
    if not isinstance(body, dict) or not body.get("verification_text"):
        return exception_reply(403, "tolvkit::exception::InvalidDecryptPassword", "verification failed")
    key = {"aes_key_id": "aes-1", "account_aes_key": envelope(12, b"aes-key-cipher"),
           "rsa_key_id": "rsa-1", "account_private_key": envelope(12, b"private-key-cipher"),
           "public_key": b64(b"public-key-der"), "created_at": 1700000000}
    return json_reply(200, {"key_set_list": [key]})


ROUTES = [
    ("GET", r"^/api/v2/accounts/pre-verify$", pre_verify, True),
    ("GET", r"^/api/v1/accounts$", account, True),
    ("GET", r"^/api/v1/accounts/pre-register$", pre_register, True),
    ("POST", r"^/api/v1/accounts/register$", register, True),
    ("POST", r"^/api/v1/accounts/verify$", verify, True),
]
