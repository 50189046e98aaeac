#!/usr/bin/python3
"""Writes the seed corpora of the fuzz targets from valid files and keys and the published Fernet vectors.

  make_corpus.py OUTPUT_DIR

OUTPUT_DIR receives one folder per target (base64url_fuzz, fernet_fuzz, decrypt_fuzz, key_file_fuzz).
Encrypted files are made for the test-only key beside this script; other keys are made fresh each run.
Uses the Python 'cryptography' package (Debian: python3-cryptography), as tests/interop.py does.
"""
import base64
import datetime
import hashlib
import json
import os
import sys

from cryptography import x509
from cryptography.fernet import Fernet
from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import dsa, ec, ed25519, padding, rsa
from cryptography.x509.oid import NameOID

HERE = os.path.dirname(os.path.abspath(__file__))
VECTORS = os.path.join(HERE, "..", "tests", "data")
OAEP = padding.OAEP(mgf=padding.MGF1(algorithm=hashes.SHA256()), algorithm=hashes.SHA256(), label=None)
PEM = serialization.Encoding.PEM


def pattern(n, seed=1):
    return bytes((i * 131 + seed * 7 + (i >> 3)) & 0xFF for i in range(n))


def b64url(data):
    return base64.urlsafe_b64encode(data)


class Corpus:
    def __init__(self, root, name):
        self.dir = os.path.join(root, name)
        os.makedirs(self.dir, exist_ok=True)

    def add(self, data):
        # Named by content, as libFuzzer names its own corpus files.
        with open(os.path.join(self.dir, hashlib.sha1(data).hexdigest()), "wb") as f:
            f.write(data)


def vectors():
    cases = []
    for name in ("generate.json", "verify.json", "invalid.json"):
        with open(os.path.join(VECTORS, name)) as f:
            cases += json.load(f)
    return cases


def base64url_seeds(out, cases):
    for c in cases:
        out.add(c["token"].encode())
        out.add(c["secret"].encode())
    for n in list(range(0, 11)) + [31, 32, 33, 48]:
        out.add(b64url(pattern(n, n)))
    # Texts a strict decoder must refuse: missing padding, set unused bits, the standard alphabet.
    for bad in (b"QQ", b"QR==", b"QUJ=", b"Q===", b"====", b"AB+/", b"QQ==QUI=", b" QUJD", b"QUJD\n"):
        out.add(bad)


def fernet_seeds(out, cases):
    for c in cases:
        token, secret = c["token"].encode(), c["secret"].encode()
        out.add(b"\x00" + token)
        out.add(b"\x01" + secret + token)
    other = Fernet.generate_key()
    for n in (0, 15, 16, 1000):
        out.add(b"\x01" + other + Fernet(other).encrypt(pattern(n, n)))
    secret = cases[0]["secret"].encode()
    iv, timestamp = bytes(range(16)), (499162800).to_bytes(8, "big")
    round_trips = ((b"", 0, 0), (b"hello", 3, 0), (pattern(100), 0x8000 | 2, 0),
                   (b"", 0x8000 | 40, 0x80 | 0x44), (b"x", 0x8000, 0x80 | 0x54))
    for content, flip, stretch in round_trips:
        out.add(b"\x02" + secret + iv + timestamp + flip.to_bytes(2, "big") + bytes([stretch]) + content)
    # The engine's inner controls: steps in bytes (encrypting) and characters (decrypting), and threads.
    for encrypt_step, decrypt_step, threads, content in ((1, 4, 0, b"abc"), (16, 8, 3, pattern(100)),
                                                         (3, 44, 1, pattern(300)), (48, 100, 2, pattern(47)),
                                                         (0, 0, 3, pattern(1000))):
        out.add(b"\x03" + secret + iv + timestamp + (0x8000 | 1).to_bytes(2, "big") + b"\x00" +
                encrypt_step.to_bytes(2, "big") + decrypt_step.to_bytes(2, "big") + bytes([threads]) + content)


def decrypt_seeds(out, cases, private_key):
    public_key = private_key.public_key()
    for n in (0, 1, 16, 100, 1000, 3000):
        key = Fernet.generate_key()
        out.add(public_key.encrypt(key, OAEP) + Fernet(key).encrypt(pattern(n, n)))
    # The vectors' tokens behind a wrapped key: the failures after the HMAC check (padding, IV) and
    # the tokens that must verify.
    wrapped = public_key.encrypt(cases[0]["secret"].encode(), OAEP)
    for c in cases:
        out.add(wrapped + c["token"].encode())
    # Unwraps, but not to a symmetric key.
    for not_a_key in (os.urandom(32), b"A" * 44, b""):
        out.add(public_key.encrypt(not_a_key, OAEP) + cases[0]["token"].encode())
    # For another key, and too short to hold a wrapped key.
    stranger = rsa.generate_private_key(public_exponent=65537, key_size=2048).public_key()
    key = Fernet.generate_key()
    out.add(stranger.encrypt(key, OAEP) + Fernet(key).encrypt(b"not for this key"))
    out.add(b"")
    out.add(pattern(255))


def key_file_seeds(out, private_key):
    none = serialization.NoEncryption()
    secret = serialization.BestAvailableEncryption(b"secret")
    trad = serialization.PrivateFormat.TraditionalOpenSSL
    pkcs8 = serialization.PrivateFormat.PKCS8
    spki = serialization.PublicFormat.SubjectPublicKeyInfo
    pkcs1 = serialization.PublicFormat.PKCS1
    public_key = private_key.public_key()
    small = rsa.generate_private_key(public_exponent=65537, key_size=1024)
    for key in (private_key, small):
        out.add(key.private_bytes(PEM, trad, none))
        out.add(key.private_bytes(PEM, pkcs8, none))
        out.add(key.private_bytes(PEM, trad, secret))
        out.add(key.public_key().public_bytes(PEM, spki))
        out.add(key.public_key().public_bytes(PEM, pkcs1))
    out.add(private_key.private_bytes(PEM, pkcs8, secret))
    out.add(b"a comment before the key\n" + public_key.public_bytes(PEM, spki) + b"trailing text\n")
    for other in (ec.generate_private_key(ec.SECP256R1()), ed25519.Ed25519PrivateKey.generate(),
                  dsa.generate_private_key(key_size=1024)):
        out.add(other.private_bytes(PEM, pkcs8, none))
        out.add(other.public_key().public_bytes(PEM, spki))
    # A certificate block ahead of the key, as some tools write them.
    name = x509.Name([x509.NameAttribute(NameOID.COMMON_NAME, "varq fuzz")])
    now = datetime.datetime(2024, 1, 1)
    cert = (x509.CertificateBuilder().subject_name(name).issuer_name(name).public_key(public_key)
            .serial_number(1).not_valid_before(now).not_valid_after(now + datetime.timedelta(days=1))
            .sign(private_key, hashes.SHA256()))
    out.add(cert.public_bytes(PEM) + public_key.public_bytes(PEM, spki))
    out.add(cert.public_bytes(PEM) + private_key.private_bytes(PEM, trad, none))


def main(root):
    with open(os.path.join(HERE, "test_only_private_key.pem"), "rb") as f:
        private_key = serialization.load_pem_private_key(f.read(), password=None)
    cases = vectors()
    base64url_seeds(Corpus(root, "base64url_fuzz"), cases)
    fernet_seeds(Corpus(root, "fernet_fuzz"), cases)
    decrypt_seeds(Corpus(root, "decrypt_fuzz"), cases, private_key)
    key_file_seeds(Corpus(root, "key_file_fuzz"), private_key)


if __name__ == "__main__":
    if len(sys.argv) != 2:
        sys.exit(__doc__)
    main(sys.argv[1])
