"""The encryption-key service ("/api/v1", "/api/v2"): an account's pre-verify material,
e-mail, registration and verification. Registration keeps what was sent; verification
answers with a key set whose envelopes carry the sizes the client checks (16-byte IV,
12-byte nonces).

With the setting "key_password" (a string) the service runs on real keys, made once per
instance (KeyMaterial): the pre-verify text is encrypted with AES-256-CBC under
PBKDF2-HMAC-SHA256(password, salt, "key_iteration"), verification compares the text
and refuses others with 401 "Unauthorized error", and the key set carries the account
master key (RSA) as nonce@AES-256-GCM of its PKCS #8 DER under the same password key.
The backup service's key calls then hand out the repository key: its public PEM
(RSA 4096, so wrapped data keys are 512 bytes) and its private PEM as the top-level key
"nonce@RSA-OAEP-SHA256(master, AES key)@AES-256-GCM(AES key, nonce, PEM)".

The two RSA keys come from the key folder when the instance was given one (`--key-cache`):
made once there and taken again by every later instance, since a 4096-bit key costs a second
or more of processor time. The rest (salt, verification text, key ids) is new per instance."""

import base64
import os
import secrets
import tempfile
import threading

from cryptography.hazmat.primitives import hashes, padding, serialization
from cryptography.hazmat.primitives.asymmetric import padding as asym_padding
from cryptography.hazmat.primitives.asymmetric import rsa
from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes
from cryptography.hazmat.primitives.ciphers.aead import AESGCM
from cryptography.hazmat.primitives.kdf.pbkdf2 import PBKDF2HMAC

from ..http import exception_reply, json_reply
from . import daemon_api


def b64(data):
    return base64.b64encode(data).decode()


def envelope(iv_size, cipher):
    return b64(secrets.token_bytes(iv_size)) + "@" + b64(cipher)



# --- real keys ("key_password" set) -------------------------------------------------

REPOSITORY_KEY_ID = 1


def password_key(password, salt, iterations):
    kdf = PBKDF2HMAC(algorithm=hashes.SHA256(), length=32, salt=salt.encode(), iterations=iterations)
    return kdf.derive(password.encode())


def oaep_sha256():
    return asym_padding.OAEP(mgf=asym_padding.MGF1(algorithm=hashes.SHA256()), algorithm=hashes.SHA256(), label=None)


def rsa_key(folder, bits):
    """A new RSA key of `bits`, or with a folder the one kept there as "rsa-<bits>.pem" (made and kept
    when missing or unreadable). Instances that start together may each make one; the last kept wins,
    and each instance uses the key it read or made."""
    if folder is None:
        return rsa.generate_private_key(public_exponent=65537, key_size=bits)
    path = os.path.join(folder, "rsa-%d.pem" % bits)
    try:
        with open(path, "rb") as f:
            key = serialization.load_pem_private_key(f.read(), password=None)
        if isinstance(key, rsa.RSAPrivateKey) and key.key_size == bits:
            return key
    except (OSError, ValueError, TypeError):
        pass
    key = rsa.generate_private_key(public_exponent=65537, key_size=bits)
    os.makedirs(folder, mode=0o700, exist_ok=True)
    fd, tmp = tempfile.mkstemp(dir=folder, prefix=".rsa-", suffix=".tmp")  # mode 0600
    try:
        with os.fdopen(fd, "wb") as f:
            f.write(key.private_bytes(serialization.Encoding.PEM, serialization.PrivateFormat.PKCS8,
                                      serialization.NoEncryption()))
        os.replace(tmp, path)
    except BaseException:
        try:
            os.unlink(tmp)
        except FileNotFoundError:
            pass
        raise
    return key


class KeyMaterial:
    """The account's keys for one stand-in run; password-derived parts per request. `key_folder`:
    where the RSA keys are kept across instances (None: made afresh)."""

    def __init__(self, key_folder):
        self.salt = base64.b64encode(secrets.token_bytes(12)).decode()
        self.verification_text = "vt-" + secrets.token_hex(16)
        self.master = rsa_key(key_folder, 2048)
        self.master_id = "mk-" + secrets.token_hex(4)
        self.repository = rsa_key(key_folder, 4096)

    # A kept state (standin/kept.py) carries the keys as PKCS #8 PEM.
    def __getstate__(self):
        state = dict(self.__dict__)
        for name in ("master", "repository"):
            state[name] = state[name].private_bytes(serialization.Encoding.PEM, serialization.PrivateFormat.PKCS8,
                                                    serialization.NoEncryption())
        return state

    def __setstate__(self, state):
        for name in ("master", "repository"):
            state[name] = serialization.load_pem_private_key(state[name], password=None)
        self.__dict__.update(state)

    def master_private_der(self):
        return self.master.private_bytes(serialization.Encoding.DER, serialization.PrivateFormat.PKCS8,
                                         serialization.NoEncryption())

    def master_public_der(self):
        return self.master.public_key().public_bytes(serialization.Encoding.DER,
                                                     serialization.PublicFormat.SubjectPublicKeyInfo)

    def repository_public_pem(self):
        return self.repository.public_key().public_bytes(serialization.Encoding.PEM,
                                                         serialization.PublicFormat.SubjectPublicKeyInfo).decode()

    def repository_private_pem(self):
        return self.repository.private_bytes(serialization.Encoding.PEM, serialization.PrivateFormat.PKCS8,
                                             serialization.NoEncryption())

    def challenge(self, key):
        iv = secrets.token_bytes(16)
        padder = padding.PKCS7(128).padder()
        plain = padder.update(self.verification_text.encode()) + padder.finalize()
        encryptor = Cipher(algorithms.AES(key), modes.CBC(iv)).encryptor()
        return b64(iv) + "@" + b64(encryptor.update(plain) + encryptor.finalize())

    def key_set(self, key):
        nonce = secrets.token_bytes(12)
        return {"aes_key_id": "aes-" + self.master_id, "account_aes_key": envelope(12, b"aes-key-cipher"),
                "rsa_key_id": self.master_id,
                "account_private_key": b64(nonce) + "@" + b64(AESGCM(key).encrypt(nonce, self.master_private_der(), None)),
                "public_key": b64(self.master_public_der()), "created_at": 1700000000}

    def top_level_key(self):
        aes_key = secrets.token_bytes(32)
        nonce = secrets.token_bytes(12)
        wrapped = self.master.public_key().encrypt(aes_key, oaep_sha256())
        cipher = AESGCM(aes_key).encrypt(nonce, self.repository_private_pem(), None)
        return b64(nonce) + "@" + b64(wrapped) + "@" + b64(cipher)


_material_lock = threading.Lock()


def real_keys(state):
    """(KeyMaterial, password, iterations) when the setting asks for real keys, else None."""
    password = state.setting("key_password")
    if not isinstance(password, str):
        return None
    with _material_lock:
        if not hasattr(state, "key_material"):
            state.key_material = KeyMaterial(state.key_folder)
    return state.key_material, password, int(state.setting("key_iteration"))


def prepare(state):
    """Starts making the account's keys as soon as a setting asks for real ones: a 4096-bit key takes seconds,
    which the first key request would otherwise wait."""
    if isinstance(state.setting("key_password"), str) and not hasattr(state, "key_material"):
        threading.Thread(target=real_keys, args=(state,), daemon=True).start()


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
    keys = real_keys(state)
    if keys is not None:
        material, password, iterations = keys
        return json_reply(200, {"cipher_text": material.challenge(password_key(password, material.salt, iterations)),
                                "salt": material.salt, "key_iteration": iterations})
    return json_reply(200, {"cipher_text": envelope(16, b"verification-text-cipher"),
                            "salt": "c2FsdA==", "key_iteration": 100000})


def account(state, request, match):
    if not session(request):
        return unauthorized()
    return json_reply(200, dict({"email": "user@korvi.example"}, **daemon_api.key_status(state)))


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
    keys = real_keys(state)
    if keys is not None:
        material, password, iterations = keys
        if body["verification_text"] != material.verification_text:
            return exception_reply(401, "tolvkit::exception::Unauthorized", "Unauthorized error")
        return json_reply(200, {"key_set_list": [material.key_set(password_key(password, material.salt, iterations))]})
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
