"""Prints the pass phrase of an issued client key, derived as the service does.

usage: derive_passphrase.py PATTERN SERIAL_DECIMAL

PATTERN is the setting: the standard base64 text of the format text.
"""
import base64
import hashlib
import sys

pattern = base64.b64decode(sys.argv[1], validate=True).decode()
serial = int(sys.argv[2])
digest = hashlib.sha256((pattern % serial).encode()).digest()
print(base64.b64encode(digest).decode()[3:27])
