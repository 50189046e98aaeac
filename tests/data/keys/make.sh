#!/bin/sh
# Makes the key fixtures once, with the openssl command line only (they are committed; this is the record of
# how). One RSA key in every form; the protected forms use the passphrase "fixture passphrase".
set -eu
cd "$(dirname "$0")"
pass='pass:fixture passphrase'
openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:2048 -out pkcs8.pem
openssl pkey -in pkcs8.pem -traditional -out pkcs1.pem
openssl pkey -in pkcs8.pem -pubout -out public.pem
openssl pkcs8 -topk8 -in pkcs8.pem -v2 aes-128-cbc -passout "$pass" -out pkcs8-aes128.pem
openssl pkcs8 -topk8 -in pkcs8.pem -v2 camellia-256-cbc -v2prf hmacWithSHA512 -passout "$pass" -out pkcs8-camellia.pem
openssl pkey -in pkcs8.pem -traditional -aes256 -passout "$pass" -out pkcs1-aes256.pem
openssl pkey -in pkcs8.pem -traditional -des3 -passout "$pass" -out pkcs1-des3.pem
openssl pkey -pubin -in public.pem -outform DER | sha256sum | cut -c1-64 > fingerprint.txt
