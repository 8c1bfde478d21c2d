"""Writes an enrolment file: one Fernet token made by python3-cryptography.

usage: make_reg_dat.py KEY_B64 SALT PLAINTEXT_FILE OUT_FILE [--time T] [--first-byte N]

KEY_B64 is the key material as standard base64 without its final "=", the
Fernet key is PBKDF2-HMAC-SHA256 (100000 iterations) of its bytes with SALT.
--time makes the token at that Unix time; --first-byte replaces the version
byte after the token is made (to make foreign tokens).
"""
import argparse
import base64

from cryptography.fernet import Fernet
from cryptography.hazmat.primitives import hashes
from cryptography.hazmat.primitives.kdf.pbkdf2 import PBKDF2HMAC

parser = argparse.ArgumentParser()
parser.add_argument("key")
parser.add_argument("salt")
parser.add_argument("plaintext")
parser.add_argument("out")
parser.add_argument("--time", type=int)
parser.add_argument("--first-byte", type=int)
args = parser.parse_args()

kdf = PBKDF2HMAC(algorithm=hashes.SHA256(), length=32, salt=args.salt.encode(), iterations=100000)
key = base64.urlsafe_b64encode(kdf.derive(base64.b64decode(args.key + "=")))
with open(args.plaintext, "rb") as f:
    plaintext = f.read()
f = Fernet(key)
token = f.encrypt_at_time(plaintext, args.time) if args.time is not None else f.encrypt(plaintext)
if args.first_byte is not None:
    raw = bytearray(base64.urlsafe_b64decode(token))
    raw[0] = args.first_byte
    token = base64.urlsafe_b64encode(bytes(raw))
with open(args.out, "wb") as out:
    out.write(token + b"\n")
