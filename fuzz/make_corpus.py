#!/usr/bin/python3
"""Writes the seed corpora of the fuzz targets from valid files and keys and the published Fernet vectors.

  make_corpus.py OUTPUT_DIR

OUTPUT_DIR receives one folder per target (base64url_fuzz, fernet_fuzz, decrypt_fuzz, key_file_fuzz,
protected_key_fuzz, stream_fuzz, passphrase_file_fuzz, oaep_fuzz, token_handle_fuzz). Encrypted files are
made for the test-only key beside this script; other keys are made fresh each run. Uses the Python
'cryptography' package (Debian: python3-cryptography), as tests/interop.py does, and the openssl command line
for the protected key forms other tools write.
"""
import base64
import datetime
import hashlib
import json
import os
import subprocess
import sys

from cryptography import x509
from cryptography.fernet import Fernet
from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import dsa, ec, ed25519, padding, rsa
from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes
from cryptography.hazmat.primitives.kdf.pbkdf2 import PBKDF2HMAC
from cryptography.hazmat.primitives.padding import PKCS7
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
    for key_file in costly_keys().values():
        out.add(key_file)


# A small DER writer, for key files no tool would make: costly or unusual protection, giant moduli.
def der(tag, content):
    n = len(content)
    if n < 0x80:
        length = bytes([n])
    else:
        raw = n.to_bytes((n.bit_length() + 7) // 8, "big")
        length = bytes([0x80 | len(raw)]) + raw
    return bytes([tag]) + length + content


def der_int(v):
    return der(0x02, v.to_bytes(v.bit_length() // 8 + 1, "big"))


def der_seq(*parts):
    return der(0x30, b"".join(parts))


def der_oid(text):
    arcs = [int(a) for a in text.split(".")]
    body = bytes([arcs[0] * 40 + arcs[1]])
    for a in arcs[2:]:
        chunk = [a & 0x7F]
        a >>= 7
        while a:
            chunk.append(0x80 | (a & 0x7F))
            a >>= 7
        body += bytes(reversed(chunk))
    return der(0x06, body)


def der_octets(b):
    return der(0x04, b)


DER_NULL = b"\x05\x00"
OID_PBES2 = "1.2.840.113549.1.5.13"
OID_PBKDF2 = "1.2.840.113549.1.5.12"
OID_SCRYPT = "1.3.6.1.4.1.11591.4.11"
OID_AES256_CBC = "2.16.840.1.101.3.4.1.42"
OID_HMAC_SHA256 = "1.2.840.113549.2.9"
OID_HMAC_MD5 = "1.2.840.113549.2.6"
OID_PBE_SHA1_3DES = "1.2.840.113549.1.12.1.3"
OID_PBE_MD5_DES = "1.2.840.113549.1.5.3"
OID_RSA = "1.2.840.113549.1.1.1"


def pem(label, data, headers=b""):
    body = base64.encodebytes(data).replace(b"\n", b"")
    lines = b"".join(body[i:i + 64] + b"\n" for i in range(0, len(body), 64))
    return b"-----BEGIN " + label + b"-----\n" + headers + lines + b"-----END " + label + b"-----\n"


def encrypted_pkcs8(algorithm, encrypted):
    return pem(b"ENCRYPTED PRIVATE KEY", der_seq(algorithm, der_octets(encrypted)))


def pbkdf2_algorithm(salt, iterations, prf=OID_HMAC_SHA256):
    return der_seq(der_oid(OID_PBKDF2), der_seq(der_octets(salt), der_int(iterations),
                                                der_seq(der_oid(prf), DER_NULL)))


def pbes2(kdf, iv):
    return der_seq(der_oid(OID_PBES2), der_seq(kdf, der_seq(der_oid(OID_AES256_CBC), der_octets(iv))))


def pbkdf2_aes256(plain_der, passphrase, iterations):
    """PKCS #8 PBES2 with PBKDF2-HMAC-SHA256 and AES-256-CBC, made here, so that any key can be protected."""
    salt, iv = os.urandom(16), os.urandom(16)
    key = PBKDF2HMAC(hashes.SHA256(), 32, salt, iterations).derive(passphrase)
    padder = PKCS7(128).padder()
    enc = Cipher(algorithms.AES(key), modes.CBC(iv)).encryptor()
    encrypted = enc.update(padder.update(plain_der) + padder.finalize()) + enc.finalize()
    return encrypted_pkcs8(pbes2(pbkdf2_algorithm(salt, iterations), iv), encrypted)


def rsa_private_der(p, q, e=65537):
    """PKCS #8 PrivateKeyInfo of the RSA key with primes p and q, whatever their size."""
    n, lam = p * q, (p - 1) * (q - 1)
    d = pow(e, -1, lam)
    pkcs1 = der_seq(der_int(0), der_int(n), der_int(e), der_int(d), der_int(p), der_int(q),
                    der_int(d % (p - 1)), der_int(d % (q - 1)), der_int(pow(q, -1, p)))
    return pkcs1, der_seq(der_int(0), der_seq(der_oid(OID_RSA), DER_NULL), der_octets(pkcs1))


def costly_keys():
    """Key files whose protection or modulus would cost minutes to use: each must be refused at once.

    Only their parameters matter, so their encrypted parts are random bytes: a loader that derived a key
    before looking at the cost would find out only after the minutes were spent."""
    salt, iv = os.urandom(8), os.urandom(16)
    junk = os.urandom(1232)
    keys = {
        # PKCS #12 PBE with 3DES at 2^31-1 iterations.
        "pkcs12-3des-2^31-1": encrypted_pkcs8(
            der_seq(der_oid(OID_PBE_SHA1_3DES), der_seq(der_octets(salt), der_int(2**31 - 1))), junk),
        # scrypt at N = 65536, r = 2, p = 65000.
        "scrypt-N65536-r2-p65000": encrypted_pkcs8(pbes2(der_seq(der_oid(OID_SCRYPT), der_seq(
            der_octets(salt), der_int(65536), der_int(2), der_int(65000), der_int(32))), iv), junk),
        # scrypt asking for 16 GiB (N = 2^24, r = 8).
        "scrypt-N2^24-r8": encrypted_pkcs8(pbes2(der_seq(der_oid(OID_SCRYPT), der_seq(
            der_octets(salt), der_int(2**24), der_int(8), der_int(1))), iv), junk),
        # PBKDF2 far beyond any sensible count, and a count of 2^64.
        "pbkdf2-2^31-1": encrypted_pkcs8(pbes2(pbkdf2_algorithm(salt, 2**31 - 1), iv), junk),
        "pbkdf2-2^64": encrypted_pkcs8(pbes2(pbkdf2_algorithm(salt, 2**64), iv), junk),
        # Schemes nobody should still use: PBES1 with MD5 and DES, and PBKDF2 with HMAC-MD5.
        "pbes1-md5-des": encrypted_pkcs8(
            der_seq(der_oid(OID_PBE_MD5_DES), der_seq(der_octets(salt), der_int(2048))), junk),
        "pbkdf2-hmac-md5": encrypted_pkcs8(pbes2(pbkdf2_algorithm(salt, 2048, OID_HMAC_MD5), iv), junk),
    }
    # Moduli of Mersenne primes: every check of the primes would take minutes. Unprotected, and protected.
    pkcs1, pkcs8 = rsa_private_der(2**11213 - 1, 2**9941 - 1)
    keys["mersenne-11213-9941-pkcs1"] = pem(b"RSA PRIVATE KEY", pkcs1)
    keys["mersenne-11213-9941-pkcs8"] = pem(b"PRIVATE KEY", pkcs8)
    keys["mersenne-11213-9941-protected"] = pbkdf2_aes256(pkcs8, b"secret", 1000)
    return keys


def openssl(args, data):
    done = subprocess.run(["openssl"] + args, input=data, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    if done.returncode != 0:
        sys.exit("openssl " + " ".join(args) + " failed: " + done.stderr.decode(errors="replace"))
    return done.stdout


def protected_forms(private_key, passphrase):
    """The private key in every protected form varq writes or reads, at 1000 iterations: the form is the
    same as with the real counts (varq writes 600 000), and each input runs in milliseconds rather than in
    a tenth of a second, twice, for every mutation of it."""
    plain = private_key.private_bytes(PEM, serialization.PrivateFormat.PKCS8, serialization.NoEncryption())
    pass_arg = "pass:" + passphrase.decode()
    forms = {}
    for name, cipher in (("aes-256-cbc", "aes-256-cbc"), ("aes-128-cbc", "aes-128-cbc"),
                         ("camellia-256-cbc", "camellia-256-cbc"), ("des3", "des3")):
        forms["pbes2-pbkdf2-sha256-" + name] = openssl(
            ["pkcs8", "-topk8", "-v2", cipher, "-v2prf", "hmacWithSHA256", "-iter", "1000", "-passout", pass_arg],
            plain)
    forms["pbes2-pbkdf2-sha1-aes-128-cbc"] = openssl(
        ["pkcs8", "-topk8", "-v2", "aes-128-cbc", "-iter", "1000", "-passout", pass_arg], plain)
    forms["pbes2-scrypt-aes-256-cbc"] = openssl(
        ["pkcs8", "-topk8", "-v2", "aes-256-cbc", "-scrypt", "-scrypt_N", "1024", "-scrypt_r", "8", "-scrypt_p", "1",
         "-passout", pass_arg], plain)
    forms["pkcs12-pbe-sha1-3des"] = openssl(
        ["pkcs8", "-topk8", "-v1", "PBE-SHA1-3DES", "-iter", "1000", "-passout", pass_arg], plain)
    for cipher in ("aes128", "aes256", "des3", "camellia128"):
        forms["legacy-proc-type-" + cipher] = openssl(
            ["rsa", "-traditional", "-" + cipher, "-passout", pass_arg], plain)
    return forms


def protected_key_seeds(out, private_key):
    passphrase = b"secret"
    small = rsa.generate_private_key(public_exponent=65537, key_size=1024)
    none = serialization.NoEncryption()
    forms = protected_forms(private_key, passphrase)
    for key_file in forms.values():
        out.add(passphrase + b"\n" + key_file)
    out.add(b"wrong\n" + forms["pbes2-pbkdf2-sha256-aes-256-cbc"])
    out.add(passphrase + b"\n" + pbkdf2_aes256(small.private_bytes(serialization.Encoding.DER,
                                                                   serialization.PrivateFormat.PKCS8, none),
                                               passphrase, 1000))
    out.add(b"\n" + private_key.private_bytes(PEM, serialization.PrivateFormat.TraditionalOpenSSL, none))
    out.add(passphrase + b"\n" + private_key.private_bytes(PEM, serialization.PrivateFormat.PKCS8, none))
    out.add(passphrase + b"\n" + private_key.public_key().public_bytes(PEM, serialization.PublicFormat.SubjectPublicKeyInfo))
    for key_file in costly_keys().values():
        out.add(passphrase + b"\n" + key_file)


def stream_seeds(out, private_key):
    """Layout: flags, step (2), number of writes, their lengths (2 each), then (content only) where (2) and
    what (1), then the content or the stream; see stream_fuzz.cpp."""
    fixed = b"cw_0x689RpI-jtRR7oE8h_eQsKImvJapLeSbXpwF4e4="

    def schedule(lengths):
        return bytes([len(lengths)]) + b"".join(n.to_bytes(2, "big") for n in lengths)

    splits = ([], [1], [1, 1, 1, 1], [255, 1, 3], [256, 100], [300, 7, 64, 1000], [40] * 20)
    for i, lengths in enumerate(splits):
        token = Fernet(fixed).encrypt(pattern(i * 150, i))
        step = (0, 4, 64, 100)[i % 4]
        out.add(bytes([0x10 * (i % 2)]) + step.to_bytes(2, "big") + schedule(lengths) + token)
        for flags in (1, 5, 9, 13):
            out.add(bytes([flags | 0x10 * (i % 2)]) + step.to_bytes(2, "big") + schedule(lengths) +
                    (i * 97 + 250).to_bytes(2, "big") + bytes([i * 2 + 1]) + pattern(i * 200, i))
    # A whole encrypted file, wrapped key included, and one whose token is cut.
    key = Fernet.generate_key()
    whole = private_key.public_key().encrypt(key, OAEP) + Fernet(key).encrypt(pattern(500))
    out.add(b"\x02\x00\x00" + schedule([256, 1]) + whole)
    out.add(b"\x02\x00\x00" + schedule([100]) + whole[:-5])
    # Another key's token, bad padding, nothing at all.
    out.add(b"\x00\x00\x00" + schedule([]) + Fernet(Fernet.generate_key()).encrypt(b"not for this key"))
    out.add(b"\x00\x00\x00" + schedule([3]) + Fernet(fixed).encrypt(b"x")[:-1] + b"=")
    out.add(b"\x00\x00\x00\x00")


def passphrase_file_seeds(out):
    for text in (b"secret\n", b"secret", b"secret\r\n", b"secret\r", b"sec\rret\n", b"\n", b"",
                 b"first\nsecond\n", b"sec\x00ret\n", b"first\n\x00\n", b"\xff\xfe\xc3\x28 not UTF-8\n",
                 "pässphrase ✓\r\n".encode(), b"x" * 1023 + b"\r\n", b"x" * 1024 + b"\n", b"x" * 1023 + b"\r",
                 b"x" * 1025, b"\r\n" * 3):
        out.add(text)


def oaep_seeds(out):
    """Flags, Y, seed, (label hash,) the end of DB; see oaep_fuzz.cpp."""
    seed = pattern(32)
    for flags, y, rest in ((0, 0, b"\x01" + pattern(44, 2)), (0, 0, b"\x01"), (0, 1, b"\x01" + pattern(44, 2)),
                           (0, 0, b"\x02" + pattern(44, 2)), (0, 0, b"\x03\x00\x01" + pattern(44, 2)),
                           (0, 0, b"\x01" + pattern(190, 3)), (1, 0, bytes(32) + b"\x01" + pattern(44, 2))):
        out.add(bytes([flags, y]) + seed + rest)


def token_handle_seeds(out):
    begin, end = b"-----BEGIN VARQ TOKEN KEY-----\n", b"-----END VARQ TOKEN KEY-----\n"
    for uri in (b"pkcs11:token=Test%20Token;object=varq;type=private", b"pkcs11:id=%01%02",
                b"pkcs11:model=PKCS%2315%20emulated;token=PIV;id=%03", b"pkcs11:object=k?module-path=/tmp/x.so",
                b"pkcs11:object=k?pin-value=1234", b"pkcs11:token=Test", b"pkcs11:object=k;type=public"):
        out.add(begin + uri + b"\n" + end)
    out.add(begin + b"pkcs11:object=k\n" + end[:-1])


def main(root):
    with open(os.path.join(HERE, "test_only_private_key.pem"), "rb") as f:
        private_key = serialization.load_pem_private_key(f.read(), password=None)
    cases = vectors()
    base64url_seeds(Corpus(root, "base64url_fuzz"), cases)
    fernet_seeds(Corpus(root, "fernet_fuzz"), cases)
    decrypt_seeds(Corpus(root, "decrypt_fuzz"), cases, private_key)
    key_file_seeds(Corpus(root, "key_file_fuzz"), private_key)
    protected_key_seeds(Corpus(root, "protected_key_fuzz"), private_key)
    stream_seeds(Corpus(root, "stream_fuzz"), private_key)
    passphrase_file_seeds(Corpus(root, "passphrase_file_fuzz"))
    oaep_seeds(Corpus(root, "oaep_fuzz"))
    token_handle_seeds(Corpus(root, "token_handle_fuzz"))


if __name__ == "__main__":
    if len(sys.argv) != 2:
        sys.exit(__doc__)
    main(sys.argv[1])
