#!/usr/bin/node
// A second independent writer of the varq encrypted file format, on Node's own crypto module: a Fernet token
// (AES-128-CBC, HMAC-SHA256) whose key is wrapped with RSA-OAEP, SHA-256 and MGF1-SHA256.
//
//   interop.mjs encrypt PUBLIC.pem SOURCE OUTPUT   write OUTPUT in varq's encrypted file format
import { createCipheriv, createHmac, publicEncrypt, randomBytes, constants } from "node:crypto";
import { readFileSync, writeFileSync } from "node:fs";

function fernetToken(key, plain) {
  const signing = key.subarray(0, 16), encryption = key.subarray(16, 32);
  const iv = randomBytes(16);
  const time = Buffer.alloc(8);
  time.writeBigUInt64BE(BigInt(Math.floor(Date.now() / 1000)));
  const cipher = createCipheriv("aes-128-cbc", encryption, iv);
  const body = Buffer.concat([Buffer.from([0x80]), time, iv, cipher.update(plain), cipher.final()]);
  const mac = createHmac("sha256", signing).update(body).digest();
  return Buffer.concat([body, mac]).toString("base64url");
}

// Node's base64url leaves out the padding that Fernet's texts keep.
const padded = (text) => text + "=".repeat((4 - (text.length % 4)) % 4);

const [command, publicPath, source, output] = process.argv.slice(2);
if (command !== "encrypt") {
  console.error("unknown command " + command);
  process.exit(2);
}
const key = randomBytes(32);
const keyText = Buffer.from(padded(key.toString("base64url")));
const wrapped = publicEncrypt(
  { key: readFileSync(publicPath), padding: constants.RSA_PKCS1_OAEP_PADDING, oaepHash: "sha256" }, keyText);
writeFileSync(output, Buffer.concat([wrapped, Buffer.from(padded(fernetToken(key, readFileSync(source))))]));
