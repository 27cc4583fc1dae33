#!/usr/bin/env python3
"""Writes the expected stored texts of the credential cipher with python3-cryptography alone,
never from the C++ code: base64 of Blowfish-CFB64 under a 4-byte key with a zero IV. One line
per case: key (hex), plain text (hex), stored text ("-" for the empty text). `--check`
compares with the committed file instead of writing."""
import base64
import os
import sys
import warnings

warnings.simplefilter("ignore")
try:
    from cryptography.hazmat.decrepit.ciphers.algorithms import Blowfish
    from cryptography.hazmat.decrepit.ciphers.modes import CFB
except ImportError:  # releases before the decrepit module
    from cryptography.hazmat.primitives.ciphers.algorithms import Blowfish
    from cryptography.hazmat.primitives.ciphers.modes import CFB
from cryptography.hazmat.primitives.ciphers import Cipher

HERE = os.path.dirname(os.path.abspath(__file__))
OUT = os.path.join(HERE, "blowfish_cfb64.txt")
BUILT_IN_KEY = bytes([0x6B, 0x52, 0x1F, 0xA7])
OTHER_KEY = bytes([0x01, 0x02, 0x03, 0x04])

CASES = [
    (BUILT_IN_KEY, b""),
    (BUILT_IN_KEY, b"a"),
    (BUILT_IN_KEY, b"hello world"),
    (BUILT_IN_KEY, b"O'Neil"),
    (BUILT_IN_KEY, bytes(range(1, 256))),
    (BUILT_IN_KEY, b"-----BEGIN PRIVATE KEY-----\nMIIEvQIBADANBgkqhkiG9w0BAQEFAASC\n-----END PRIVATE KEY-----\n"),
    (OTHER_KEY, b"hello world"),
]


def stored(key, plain):
    encryptor = Cipher(Blowfish(key), CFB(bytes(8))).encryptor()
    return base64.b64encode(encryptor.update(plain) + encryptor.finalize()).decode()


def text():
    lines = []
    for key, plain in CASES:
        lines.append("%s %s %s" % (key.hex(), plain.hex() or "-", stored(key, plain) or "-"))
    return "\n".join(lines) + "\n"


def main():
    if "--check" in sys.argv[1:]:
        with open(OUT) as f:
            if f.read() != text():
                sys.exit("blowfish_cfb64.txt differs from what blowfish_golden.py writes")
        return
    with open(OUT, "w") as f:
        f.write(text())


if __name__ == "__main__":
    main()
