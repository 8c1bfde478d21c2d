"""Makes Fernet tokens with python3-cryptography for the decoder's tests.

usage: fernet_peer.py KEY_HEX PLAINTEXT_HEX MODE
MODE: "now" (a token made now), "epoch" (made at Unix time 0), "badpad"
(signed correctly, but the plaintext lacks its PKCS7 padding).
"""
import base64
import hmac
import hashlib
import os
import struct
import sys

from cryptography.fernet import Fernet
from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes

key = bytes.fromhex(sys.argv[1])
plaintext = bytes.fromhex(sys.argv[2])
mode = sys.argv[3]
f = Fernet(base64.urlsafe_b64encode(key))
if mode == "now":
    token = f.encrypt(plaintext)
elif mode == "epoch":
    token = f.encrypt_at_time(plaintext, 0)
elif mode == "badpad":
    iv = os.urandom(16)
    block = (plaintext + b"\x00" * 16)[:16]
    enc = Cipher(algorithms.AES(key[16:]), modes.CBC(iv)).encryptor()
    body = b"\x80" + struct.pack(">Q", 0) + iv + enc.update(block) + enc.finalize()
    token = base64.urlsafe_b64encode(body + hmac.new(key[:16], body, hashlib.sha256).digest())
else:
    sys.exit("unknown mode")
sys.stdout.write(token.decode())
