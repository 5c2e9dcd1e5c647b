// Package verifier: checks the built-in certificate chain and a package's signature.
// Every function prints its refusal messages to standard output and returns a status; a valid
// package produces no output.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <mbedtls/ecdsa.h>
#include <mbedtls/x509_crt.h>

// Verifier statuses. The program's exit status is this value; a POSIX parent sees only its low
// 8 bits (0xF001 arrives as 1, 0xF008 as 8), a Windows parent sees all 16.
enum verify_status : uint16_t {
  VERIFY_OK = 0x0000,            // signature valid
  VERIFY_NO_NAME = 0xF001,       // no package argument
  VERIFY_CHAIN_FAILED = 0xF002,  // the built-in certificate chain does not verify
  VERIFY_SIGNER_PARSE = 0xF003,  // the signer certificate gives no ECDSA key for the check
  // 0xF004 is not used.
  VERIFY_OPEN_FAILED = 0xF005,   // the package file cannot be opened (or its path is too long)
  VERIFY_BAD_IMAGE = 0xF006,     // size_info unreadable or 0, or the image ends early
  VERIFY_BAD_SIG_SIZE = 0xF007,  // sig_size_info unreadable, 0 or above 141
  VERIFY_BAD_SIGNATURE = 0xF008, // the signature check failed
};

enum : size_t {
  VERIFY_PATH_MAX = 512,  // fw_path_name, terminating NUL included: paths of at most 511 bytes
  VERIFY_FILE_BUFFER = 65536,  // stdio buffer of the package file, on the verifier's stack
};

// Reads up to count bytes from source into dest, as fread does: the number of bytes read, fewer
// only at the end of the data (or on an error).
typedef size_t (*pkg_read_fn)(void *source, unsigned char *dest, size_t count);

// Checks the signer certificate text against the root certificate text with the library's
// default profile: 0 when both parse, the signature of the signer verifies with the root's key
// and neither has expired (a certificate not yet valid is accepted); the library's error
// otherwise. A length that counts a terminating NUL makes the library read the text as PEM, any
// other as DER.
int verify_certificate_chain_texts(const char *signer_pem, size_t signer_len, const char *root_pem,
                                   size_t root_len);

// verify_certificate_chain_texts on the built-in signer and root texts.
int verify_certificate_chain(void);

// Parses the signer certificate text (PEM with the NUL counted in signer_len, or DER) into crt
// (initialised by the caller): 0 on success.
int parse_signer_certificate_text(mbedtls_x509_crt *crt, const char *signer_pem, size_t signer_len);

// parse_signer_certificate_text on the built-in signer text.
int parse_signer_certificate(mbedtls_x509_crt *crt);

// Reads a package from source in one forward pass, field by field, streaming the image through
// a 4,096-byte buffer into SHA-256, and checks the signature with key. Never reads past the
// signature. fw_name names the package in the messages. Returns VERIFY_OK, VERIFY_BAD_IMAGE,
// VERIFY_BAD_SIG_SIZE or VERIFY_BAD_SIGNATURE.
uint16_t read_fw_package(pkg_read_fn read, void *source, const char *fw_name,
                         mbedtls_ecdsa_context *key);

// The whole verification of the package file at prefix followed by fw_name (no separator):
// chain check of the built-in texts, signer key, open, read_fw_package. fw_name may be NULL
// (VERIFY_NO_NAME); prefix must be a text. Releases everything it took before it returns.
uint16_t verify_fw_package(const char *prefix, const char *fw_name);

// verify_fw_package with the signer key parsed from signer_pem (signer_len as for
// parse_signer_certificate_text) instead of the built-in signer text; the chain check still runs
// on the built-in texts. verify_fw_package is this with the built-in signer text.
uint16_t verify_fw_package_with_signer(const char *prefix, const char *fw_name,
                                       const char *signer_pem, size_t signer_len);
