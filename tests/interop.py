#!/usr/bin/python3
"""An independent implementation of the varq file format, built on the Python 'cryptography' package.

  interop.py encrypt PUBLIC.pem SOURCE OUTPUT   write OUTPUT in varq's encrypted file format
  interop.py decrypt PRIVATE.pem INPUT OUTPUT   decrypt a varq encrypted file to OUTPUT
  interop.py keygen PRIVATE.pem PUBLIC.pem      write a key pair in varq's key file forms
"""
import sys

from cryptography.fernet import Fernet
from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import padding, rsa

OAEP = padding.OAEP(mgf=padding.MGF1(algorithm=hashes.SHA256()), algorithm=hashes.SHA256(), label=None)


def main(cmd, a, b, c=None):
    if cmd == "encrypt":
        public_key = serialization.load_pem_public_key(open(a, "rb").read())
        key = Fernet.generate_key()
        token = Fernet(key).encrypt(open(b, "rb").read())
        open(c, "wb").write(public_key.encrypt(key, OAEP) + token)
    elif cmd == "decrypt":
        private_key = serialization.load_pem_private_key(open(a, "rb").read(), password=None)
        data = open(b, "rb").read()
        key = private_key.decrypt(data[:256], OAEP)
        open(c, "wb").write(Fernet(key).decrypt(data[256:]))
    elif cmd == "keygen":
        k = rsa.generate_private_key(public_exponent=65537, key_size=2048)
        open(a, "wb").write(k.private_bytes(serialization.Encoding.PEM, serialization.PrivateFormat.TraditionalOpenSSL,
                                            serialization.NoEncryption()))
        open(b, "wb").write(k.public_key().public_bytes(serialization.Encoding.PEM,
                                                        serialization.PublicFormat.SubjectPublicKeyInfo))
    else:
        sys.exit("unknown command " + cmd)


if __name__ == "__main__":
    main(*sys.argv[1:])
