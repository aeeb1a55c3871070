// Package signatures: OpenSSH's signature format (ssh-keygen -Y sign), its
// Ed25519, ECDSA and RSA keys and their files. Nettle does every hash,
// every base64 conversion and every signature check, over GMP's numbers;
// its SHA-256 picks the CPU's own instructions at run time where there are
// any.
#include <fcntl.h>
#include <nettle/base64.h>
#include <nettle/bignum.h>
#include <nettle/ecc-curve.h>
#include <nettle/ecc.h>
#include <nettle/ecdsa.h>
#include <nettle/eddsa.h>
#include <nettle/rsa.h>
#include <nettle/sha2.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cctype>
#include <cerrno>
#include <cstring>

#include "trust/trust.h"

static_assert(message_digest_size(SIGNATURE_SHA256) == SHA256_DIGEST_SIZE);
static_assert(message_digest_size(SIGNATURE_SHA512) == SHA512_DIGEST_SIZE);
static_assert(MESSAGE_DIGEST_MAX == SHA512_DIGEST_SIZE);
static_assert(sizeof(message_hash::state) >= sizeof(sha256_ctx) && sizeof(message_hash::state) >= sizeof(sha512_ctx));
static_assert(alignof(message_hash) >= alignof(sha512_ctx));

namespace {

constexpr std::string_view ED25519 = "ssh-ed25519";
constexpr std::string_view SK_ED25519 = "sk-ssh-ed25519@openssh.com";
constexpr std::string_view SK_ECDSA = "sk-ecdsa-sha2-nistp256@openssh.com";
constexpr std::string_view RSA = "ssh-rsa";
constexpr std::string_view DSA = "ssh-dss";
// An RSA key's signature types: PKCS#1 v1.5 over SHA-256 or SHA-512. The
// key's own type names SHA-1 signatures, which are refused.
constexpr std::string_view RSA_SHA256 = "rsa-sha2-256";
constexpr std::string_view RSA_SHA512 = "rsa-sha2-512";
// RSA keys shorter than this are refused as too weak; OpenSSH reads none
// longer than the maximum.
constexpr std::size_t RSA_BITS_MIN = 2048;
constexpr std::size_t RSA_BITS_MAX = 16384;
// The public exponent's bounds: 3 at least, so that a signature is not its
// own message, and 64 bits at most, as OpenSSL bounds it for large moduli,
// since checking costs a multiplication per bit (minutes on the slowest
// stub for an exponent as long as a 16384-bit modulus).
constexpr std::size_t RSA_EXPONENT_BITS_MAX = 64;
constexpr unsigned char RSA_EXPONENT_MIN = 3;
constexpr std::string_view SIG_MAGIC = "SSHSIG";
constexpr uint32_t SIG_VERSION = 1;
constexpr std::string_view SIG_SHA256 = "sha256";
constexpr std::string_view SIG_SHA512 = "sha512";
constexpr std::string_view SIG_BEGIN = "-----BEGIN SSH SIGNATURE-----\n";
constexpr std::string_view SIG_END = "-----END SSH SIGNATURE-----";
constexpr std::string_view KEY_BEGIN = "-----BEGIN OPENSSH PRIVATE KEY-----\n";
constexpr std::string_view KEY_END = "-----END OPENSSH PRIVATE KEY-----";
constexpr std::string_view KEY_MAGIC{"openssh-key-v1\0", 15};
// The user-presence flag a security key sets when it was touched.
constexpr unsigned char SK_USER_PRESENT = 0x01;
// Key files are a few KiB at most; this bounds what a wrong path reads.
constexpr std::size_t KEY_FILE_MAX = 64 * 1024;

// OpenSSH's wire encoding: big-endian uint32, and strings as a uint32
// length and that many bytes. Every read is checked against what is left.
struct wire_reader {
  std::string_view left;
};

bool read_u32(wire_reader* r, uint32_t* value) {
  if (r->left.size() < 4) return false;
  const auto* b = reinterpret_cast<const unsigned char*>(r->left.data());
  *value = uint32_t{b[0]} << 24 | uint32_t{b[1]} << 16 | uint32_t{b[2]} << 8 | uint32_t{b[3]};
  r->left.remove_prefix(4);
  return true;
}

bool read_bytes(wire_reader* r, std::size_t n, std::string_view* out) {
  if (r->left.size() < n) return false;
  *out = r->left.substr(0, n);
  r->left.remove_prefix(n);
  return true;
}

bool read_string(wire_reader* r, std::string_view* out) {
  uint32_t n;
  return read_u32(r, &n) && read_bytes(r, n, out);
}

// A string of exactly n bytes, copied to out.
bool read_fixed(wire_reader* r, std::size_t n, std::string* out) {
  std::string_view s;
  if (!read_string(r, &s) || s.size() != n) return false;
  *out = s;
  return true;
}

// An mpint that must be positive (RSA's numbers, ECDSA's r and s): no sign
// bit, and its leading zero bytes dropped in *out. *padded tells whether
// it had a zero byte more than the sign bit needs: OpenSSH reads such a
// number, but writes none, and fingerprints a key as it writes it.
bool read_positive(wire_reader* r, std::string* out, bool* padded) {
  std::string_view s;
  if (!read_string(r, &s) || s.empty() || (static_cast<unsigned char>(s[0]) & 0x80) != 0) return false;
  *padded = s.size() >= 2 && s[0] == '\0' && (static_cast<unsigned char>(s[1]) & 0x80) == 0;
  while (!s.empty() && s[0] == '\0') s.remove_prefix(1);
  *out = s;
  return !s.empty();
}

// The bits of a positive number as read_positive leaves it.
std::size_t bit_length(std::string_view number) {
  return number.empty() ? 0 : 8 * (number.size() - 1) + std::bit_width(static_cast<unsigned char>(number[0]));
}

const unsigned char* bytes_of(std::string_view s) { return reinterpret_cast<const unsigned char*>(s.data()); }

// The ECDSA key types: the curve's name in the key and its field's size in
// bytes, which also picks the hash OpenSSH signs with: SHA-256, SHA-384 or
// SHA-512 for 32, 48 or 66 (a security key's hashes are SHA-256
// throughout).
struct ecdsa_curve {
  std::string_view type, name;
  std::size_t size;
  const ecc_curve* (*curve)();
};
const ecdsa_curve ECDSA_CURVES[] = {
    {"ecdsa-sha2-nistp256", "nistp256", 32, nettle_get_secp_256r1},
    {"ecdsa-sha2-nistp384", "nistp384", 48, nettle_get_secp_384r1},
    {"ecdsa-sha2-nistp521", "nistp521", 66, nettle_get_secp_521r1},
    {SK_ECDSA, "nistp256", 32, nettle_get_secp_256r1},
};

const ecdsa_curve* find_curve(std::string_view type) {
  for (const ecdsa_curve& c : ECDSA_CURVES)
    if (c.type == type) return &c;
  return nullptr;
}

void set_number(mpz_t x, std::string_view bytes) { nettle_mpz_set_str_256_u(x, bytes.size(), bytes_of(bytes)); }

// Sets p, initialised on curve, to the uncompressed point 04 || X || Y.
// False when point is not that or not on the curve.
bool set_point(const ecdsa_curve& curve, std::string_view point, ecc_point* p) {
  if (point.size() != 1 + 2 * curve.size || point[0] != '\x04') return false;
  mpz_t x, y;
  mpz_init(x);
  mpz_init(y);
  set_number(x, point.substr(1, curve.size));
  set_number(y, point.substr(1 + curve.size));
  const bool on_curve = ecc_point_set(p, x, y) == 1;
  mpz_clear(x);
  mpz_clear(y);
  return on_curve;
}

void sha256_of(std::string_view data, unsigned char digest[SHA256_DIGEST_SIZE]) {
  sha256_ctx ctx;
  sha256_init(&ctx);
  sha256_update(&ctx, data.size(), bytes_of(data));
  sha256_digest(&ctx, SHA256_DIGEST_SIZE, digest);
}

// Standard base64 with its padding, as OpenSSH writes it: in an armor's
// body, lines may end anywhere; nothing else but the alphabet is allowed.
bool decode_base64(std::string_view text, bool lines, std::string* out) {
  constexpr std::string_view ALPHABET = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/=\n";
  if (text.find_first_not_of(lines ? ALPHABET : ALPHABET.substr(0, 65)) != std::string_view::npos) return false;
  base64_decode_ctx ctx;
  base64_decode_init(&ctx);
  out->resize(BASE64_DECODE_LENGTH(text.size()));
  std::size_t length = 0;
  const int decoded =
      base64_decode_update(&ctx, &length, reinterpret_cast<uint8_t*>(out->data()), text.size(), text.data());
  out->resize(decoded == 1 ? length : 0);
  return decoded == 1 && base64_decode_final(&ctx) == 1;
}

void put_string(std::string* out, std::string_view s) {
  const auto n = static_cast<uint32_t>(s.size());
  const char length[4] = {static_cast<char>(n >> 24), static_cast<char>(n >> 16), static_cast<char>(n >> 8),
                          static_cast<char>(n)};
  out->append(length, 4);
  out->append(s);
}

// A key type read from a file, shown only when it looks like one.
bool printable_type(std::string_view type) {
  if (type.empty() || type.size() > 64) return false;
  for (const char c : type)
    if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '@' || c == '.' || c == '_')) return false;
  return true;
}

enum class key_status { ok, unsupported, short_rsa, long_exponent, small_exponent, padded, malformed };

// Reads a public key blob: string type, then Ed25519's string key (32
// bytes); ECDSA's string curve name and string point (uncompressed, on
// the curve, each coordinate below the field's prime); RSA's mpint e and
// mpint n (both odd and minimally encoded, e of 3 to 64 bits, n of
// RSA_BITS_MIN to RSA_BITS_MAX bits); and for a security key string
// application; nothing after. So a key accepted has one encoding only, and
// its fingerprint is the one `ssh-keygen -l` shows. *type is set whenever
// the type could be read.
key_status parse_public_key(std::string_view blob, std::string_view* type, ssh_signature* out) {
  wire_reader r{blob};
  if (!read_string(&r, type)) return key_status::malformed;
  std::string_view application;
  out->exponent.clear();
  if (*type == ED25519 || *type == SK_ED25519) {
    if (!read_fixed(&r, ED25519_KEY_SIZE, &out->public_key)) return key_status::malformed;
  } else if (const ecdsa_curve* curve = find_curve(*type)) {
    std::string_view name, point;
    if (!read_string(&r, &name) || name != curve->name || !read_string(&r, &point)) return key_status::malformed;
    ecc_point p;
    ecc_point_init(&p, curve->curve());
    const bool on_curve = set_point(*curve, point, &p);
    ecc_point_clear(&p);
    if (!on_curve) return key_status::malformed;
    out->public_key = point;
  } else if (*type == RSA) {
    // GMP's modular power, as the stub links it, takes odd moduli only;
    // every RSA key has an odd modulus and an odd exponent.
    bool padded_e = false, padded_n = false;
    if (!read_positive(&r, &out->exponent, &padded_e) || !read_positive(&r, &out->public_key, &padded_n) ||
        out->exponent.size() > out->public_key.size() || (out->exponent.back() & 1) == 0 ||
        (out->public_key.back() & 1) == 0 || bit_length(out->public_key) > RSA_BITS_MAX)
      return key_status::malformed;
    if (bit_length(out->public_key) < RSA_BITS_MIN) return r.left.empty() ? key_status::short_rsa : key_status::malformed;
    if (!r.left.empty()) return key_status::malformed;
    if (padded_e || padded_n) return key_status::padded;
    if (bit_length(out->exponent) > RSA_EXPONENT_BITS_MAX) return key_status::long_exponent;
    if (out->exponent.size() == 1 && static_cast<unsigned char>(out->exponent[0]) < RSA_EXPONENT_MIN)
      return key_status::small_exponent;
  } else {
    return key_status::unsupported;
  }
  if (type->starts_with("sk-") && !read_string(&r, &application)) return key_status::malformed;
  if (!r.left.empty()) return key_status::malformed;
  out->key_type = *type;
  out->public_key_blob = blob;
  out->application = application;
  return key_status::ok;
}

// The base64 between an armor's first line and its last: lines of base64
// only, as OpenSSH writes them.
bool dearmor(std::string_view text, std::string_view begin, std::string_view end, std::string* out) {
  if (text.ends_with('\n')) text.remove_suffix(1);
  if (!text.starts_with(begin) || !text.ends_with(end)) return false;
  if (text.size() < begin.size() + end.size() + 1) return false;
  const std::string_view body = text.substr(begin.size(), text.size() - begin.size() - end.size());
  if (!body.ends_with('\n')) return false;
  return decode_base64(body, true, out);
}

}  // namespace

const char* read_ssh_signature(std::string_view armored, ssh_signature* out) {
  while (!armored.empty() && armored.back() == '\0') armored.remove_suffix(1);
  if (armored.empty()) return "no signature";
  std::string blob;
  if (!armored.starts_with(SIG_BEGIN)) return "not an SSH signature";
  if (!dearmor(armored, SIG_BEGIN, SIG_END, &blob)) return "bad armor or base64";
  wire_reader r{blob};
  std::string_view magic, public_key, name_space, reserved, hash, signature;
  uint32_t version;
  if (!read_bytes(&r, SIG_MAGIC.size(), &magic) || magic != SIG_MAGIC) return "not an SSH signature";
  if (!read_u32(&r, &version)) return "truncated";
  if (version != SIG_VERSION) return "unsupported version";
  if (!read_string(&r, &public_key) || !read_string(&r, &name_space) || !read_string(&r, &reserved) ||
      !read_string(&r, &hash) || !read_string(&r, &signature))
    return "truncated";
  if (!r.left.empty()) return "trailing bytes";
  std::string_view type;
  switch (parse_public_key(public_key, &type, out)) {
    case key_status::ok:
      break;
    case key_status::unsupported:
      return type == DSA ? "DSA keys are not supported" : "unsupported key type";
    case key_status::short_rsa:
      return "RSA key shorter than 2048 bits";
    case key_status::long_exponent:
      return "RSA exponent longer than 64 bits";
    case key_status::small_exponent:
      return "RSA exponent below 3";
    case key_status::padded:
      return "public key not minimally encoded";
    case key_status::malformed:
      return "malformed public key";
  }
  if (name_space != SIGNATURE_NAMESPACE) return "not made for quarnel packages (wrong namespace)";
  if (!reserved.empty()) return "unknown reserved field";
  if (hash == SIG_SHA256) {
    out->hash = SIGNATURE_SHA256;
  } else if (hash == SIG_SHA512) {
    out->hash = SIGNATURE_SHA512;
  } else {
    return "unsupported hash algorithm";
  }
  wire_reader s{signature};
  std::string_view signature_type;
  if (!read_string(&s, &signature_type)) return "malformed signature";
  if (type == RSA && signature_type == RSA) return "RSA signature with SHA-1 (ssh-rsa), which is not accepted";
  if (signature_type != type && !(type == RSA && (signature_type == RSA_SHA256 || signature_type == RSA_SHA512)))
    return "signature type differs from key type";
  out->signature_type = signature_type;
  if (const ecdsa_curve* curve = find_curve(type)) {
    // mpint r and mpint s, each below the curve's order, kept side by
    // side at the field's width. Unlike the key's numbers, they may carry
    // needless zero bytes, as OpenSSH reads them: no fingerprint covers
    // them, and the slot is outside the signed message anyway.
    wire_reader rs;
    std::string r_value, s_value;
    bool padded = false;
    if (!read_string(&s, &rs.left) || !read_positive(&rs, &r_value, &padded) ||
        !read_positive(&rs, &s_value, &padded) || !rs.left.empty() || r_value.size() > curve->size ||
        s_value.size() > curve->size)
      return "malformed signature";
    out->signature.assign(2 * curve->size, '\0');
    out->signature.replace(curve->size - r_value.size(), r_value.size(), r_value);
    out->signature.replace(2 * curve->size - s_value.size(), s_value.size(), s_value);
  } else if (type == RSA) {
    // As long as the modulus, or shorter by leading zeros.
    std::string_view value;
    if (!read_string(&s, &value) || value.empty() || value.size() > out->public_key.size())
      return "malformed signature";
    out->signature = value;
  } else if (!read_fixed(&s, ED25519_SIGNATURE_SIZE, &out->signature)) {
    return "malformed signature";
  }
  out->flags = 0;
  out->counter = 0;
  if (type.starts_with("sk-")) {
    std::string_view flags;
    if (!read_bytes(&s, 1, &flags) || !read_u32(&s, &out->counter)) return "malformed signature";
    out->flags = static_cast<unsigned char>(flags[0]);
  }
  if (!s.left.empty()) return "malformed signature";
  return nullptr;
}

int parse_ssh_signature(std::string_view armored, ssh_signature* out) {
  const char* error = read_ssh_signature(armored, out);
  if (error == nullptr) return 0;
  fprintf(stderr, "Bad signature: %s\n", error);
  return -1;
}

std::string key_fingerprint(std::string_view public_key_blob) {
  unsigned char hash[SHA256_DIGEST_SIZE];
  sha256_of(public_key_blob, hash);
  char text[BASE64_ENCODE_RAW_LENGTH(SHA256_DIGEST_SIZE)];
  base64_encode_raw(text, sizeof hash, hash);
  std::string_view unpadded(text, sizeof text);
  while (unpadded.ends_with('=')) unpadded.remove_suffix(1);
  return std::string("SHA256:").append(unpadded);
}

bool decode_base64(std::string_view text, std::string* out) { return decode_base64(text, false, out); }

std::string_view key_blob_type(std::string_view public_key_blob) {
  // Every public key type is its name and then its fields, each a string
  // (an RSA key's numbers as mpints, which are strings too).
  wire_reader r{public_key_blob};
  std::string_view type, field;
  if (!read_string(&r, &type) || r.left.empty()) return {};
  while (!r.left.empty())
    if (!read_string(&r, &field)) return {};
  return type;
}

bool key_blob_minimal(std::string_view public_key_blob) {
  wire_reader r{public_key_blob};
  std::string_view type, name, point;
  if (!read_string(&r, &type)) return true;
  if (type == RSA) {
    std::string number;
    bool padded = false;
    for (int i = 0; i < 2; ++i)
      if (!read_positive(&r, &number, &padded) || padded) return false;
  } else if (const ecdsa_curve* curve = find_curve(type)) {
    if (!read_string(&r, &name) || !read_string(&r, &point) || point.size() != 1 + 2 * curve->size ||
        point[0] != '\x04')
      return false;
  }
  return true;
}

uint32_t signature_slot_size(std::string_view public_key_blob) {
  // ssh-keygen's blob: SIG_MAGIC, the version, then the key, the
  // namespace, the reserved field, the hash's name and the signature, each
  // a string with its 4-byte length. A signature is never more than
  // SIGNATURE_OVER_KEY bytes longer than its key's blob: an RSA one is as
  // long as the modulus, an ECDSA one as the point, an Ed25519 one 64 bytes
  // (a security key's 5 more). Then base64, a line end every 70 characters
  // and the armor lines.
  constexpr std::size_t SIGNATURE_OVER_KEY = 128;
  const std::size_t key = std::min(public_key_blob.size(), SIGNATURE_SLOT_MAX);
  const std::size_t blob = SIG_MAGIC.size() + 4 + (4 + key) + (4 + std::strlen(SIGNATURE_NAMESPACE)) + 4 +
                           (4 + SIG_SHA512.size()) + (4 + key + SIGNATURE_OVER_KEY);
  const std::size_t base64 = (blob + 2) / 3 * 4;
  const std::size_t armored = SIG_BEGIN.size() + base64 + (base64 + 69) / 70 + SIG_END.size() + 1;
  const std::size_t slot = (armored + 1023) / 1024 * 1024;
  return static_cast<uint32_t>(std::clamp(slot, SIGNATURE_SLOT_MIN, SIGNATURE_SLOT_MAX));
}

void message_hash_start(message_hash* hash, signature_hash algorithm) {
  hash->algorithm = algorithm;
  if (algorithm == SIGNATURE_SHA256) {
    sha256_init(reinterpret_cast<sha256_ctx*>(hash->state));
  } else {
    sha512_init(reinterpret_cast<sha512_ctx*>(hash->state));
  }
}

void message_hash_update(message_hash* hash, const unsigned char* data, std::size_t size) {
  if (hash->algorithm == SIGNATURE_SHA256) {
    sha256_update(reinterpret_cast<sha256_ctx*>(hash->state), size, data);
  } else {
    sha512_update(reinterpret_cast<sha512_ctx*>(hash->state), size, data);
  }
}

void message_hash_finish(message_hash* hash, unsigned char* digest) {
  if (hash->algorithm == SIGNATURE_SHA256) {
    sha256_digest(reinterpret_cast<sha256_ctx*>(hash->state), SHA256_DIGEST_SIZE, digest);
  } else {
    sha512_digest(reinterpret_cast<sha512_ctx*>(hash->state), SHA512_DIGEST_SIZE, digest);
  }
}

int verify_ssh_signature(const ssh_signature& sig, const unsigned char* digest) {
  // What the key signed: the message's hash wrapped with the namespace.
  std::string data(SIG_MAGIC);
  put_string(&data, SIGNATURE_NAMESPACE);
  put_string(&data, "");
  put_string(&data, sig.hash == SIGNATURE_SHA256 ? SIG_SHA256 : SIG_SHA512);
  put_string(&data, std::string_view(reinterpret_cast<const char*>(digest), message_digest_size(sig.hash)));
  // A security key signs hashes of the application and the data, with the
  // flags and counter it reports between them.
  if (sig.key_type.starts_with("sk-")) {
    if ((sig.flags & SK_USER_PRESENT) == 0) {
      fputs("Bad signature: user presence not confirmed\n", stderr);
      return -1;
    }
    unsigned char wrapped[SHA256_DIGEST_SIZE + 1 + 4 + SHA256_DIGEST_SIZE];
    sha256_of(sig.application, wrapped);
    unsigned char* p = wrapped + SHA256_DIGEST_SIZE;
    *p++ = sig.flags;
    for (int shift = 24; shift >= 0; shift -= 8) *p++ = static_cast<unsigned char>(sig.counter >> shift);
    sha256_of(data, p);
    data.assign(reinterpret_cast<const char*>(wrapped), sizeof wrapped);
  }
  // One branch per kind of key; the parser has checked each one's sizes.
  bool good = false;
  if (sig.key_type == ED25519 || sig.key_type == SK_ED25519) {
    good = ed25519_sha512_verify(bytes_of(sig.public_key), data.size(), bytes_of(data), bytes_of(sig.signature)) == 1;
  } else if (const ecdsa_curve* curve = find_curve(sig.key_type)) {
    // The curve's own hash of the data: SHA-256, SHA-384 or SHA-512.
    unsigned char hashed[SHA512_DIGEST_SIZE];
    std::size_t hashed_size = SHA256_DIGEST_SIZE;
    if (curve->size == 32) {
      sha256_of(data, hashed);
    } else {
      sha512_ctx ctx;
      hashed_size = curve->size == 48 ? SHA384_DIGEST_SIZE : SHA512_DIGEST_SIZE;
      (hashed_size == SHA384_DIGEST_SIZE ? sha384_init : sha512_init)(&ctx);
      sha512_update(&ctx, data.size(), bytes_of(data));
      (hashed_size == SHA384_DIGEST_SIZE ? sha384_digest : sha512_digest)(&ctx, hashed_size, hashed);
    }
    ecc_point p;
    ecc_point_init(&p, curve->curve());
    dsa_signature rs;
    dsa_signature_init(&rs);
    set_number(rs.r, std::string_view(sig.signature).substr(0, curve->size));
    set_number(rs.s, std::string_view(sig.signature).substr(curve->size));
    good = set_point(*curve, sig.public_key, &p) && ecdsa_verify(&p, hashed_size, hashed, &rs) == 1;
    dsa_signature_clear(&rs);
    ecc_point_clear(&p);
  } else if (sig.key_type == RSA) {
    const bool sha256 = sig.signature_type == RSA_SHA256;
    unsigned char hashed[SHA512_DIGEST_SIZE];
    if (sha256) {
      sha256_of(data, hashed);
    } else {
      sha512_ctx ctx;
      sha512_init(&ctx);
      sha512_update(&ctx, data.size(), bytes_of(data));
      sha512_digest(&ctx, SHA512_DIGEST_SIZE, hashed);
    }
    rsa_public_key key;
    rsa_public_key_init(&key);
    set_number(key.n, sig.public_key);
    set_number(key.e, sig.exponent);
    mpz_t value;
    mpz_init(value);
    set_number(value, sig.signature);
    good = rsa_public_key_prepare(&key) == 1 && (sha256 ? rsa_sha256_verify_digest(&key, hashed, value)
                                                         : rsa_sha512_verify_digest(&key, hashed, value)) == 1;
    mpz_clear(value);
    rsa_public_key_clear(&key);
  } else {
    fputs("Bad signature: unsupported key type\n", stderr);
    return -1;
  }
  if (!good) {
    fputs("Bad signature: verification failed\n", stderr);
    return -1;
  }
  return 0;
}

int check_package_signature(std::string_view slot, std::string_view message, std::string* fingerprint) {
  ssh_signature sig;
  if (parse_ssh_signature(slot, &sig) != 0) return -1;
  message_hash hash;
  unsigned char digest[MESSAGE_DIGEST_MAX];
  message_hash_start(&hash, sig.hash);
  message_hash_update(&hash, bytes_of(message), message.size());
  message_hash_finish(&hash, digest);
  if (verify_ssh_signature(sig, digest) != 0) return -1;
  *fingerprint = key_fingerprint(sig.public_key_blob);
  return 0;
}

int read_signing_key(const char* path, std::string* public_key_blob) {
  const int fd = open(path, O_RDONLY | O_CLOEXEC);
  std::string text;
  int error = fd < 0 ? errno : 0;
  if (fd >= 0) {
    char block[4096];
    for (;;) {
      const ssize_t got = read(fd, block, sizeof block);
      if (got < 0 && errno == EINTR) continue;
      if (got < 0) error = errno;
      if (got <= 0 || text.size() > KEY_FILE_MAX) break;
      text.append(block, static_cast<std::size_t>(got));
    }
    close(fd);
  }
  if (error != 0) {
    fprintf(stderr, "Cannot read %s: %s\n", path, strerror(error));
    return -1;
  }
  std::string blob;
  std::string_view type;
  if (text.starts_with(KEY_BEGIN)) {
    // openssh-key-v1: cipher, KDF and its options, the number of keys,
    // then the public keys in the clear before the (maybe encrypted) rest.
    std::string decoded;
    wire_reader r{};
    std::string_view field;
    uint32_t keys = 0;
    if (dearmor(text, KEY_BEGIN, KEY_END, &decoded)) {
      r.left = decoded;
      if (read_bytes(&r, KEY_MAGIC.size(), &field) && field == KEY_MAGIC && read_string(&r, &field) &&
          read_string(&r, &field) && read_string(&r, &field) && read_u32(&r, &keys) && keys == 1 &&
          read_string(&r, &field))
        blob = field;
    }
  } else if (!text.starts_with("-----BEGIN ")) {
    // One line: the type, the base64 blob, maybe a comment.
    const std::string_view line = std::string_view(text).substr(0, text.find('\n'));
    const std::size_t type_end = line.find_first_of(" \t");
    const std::size_t data_start = line.find_first_not_of(" \t", type_end);
    if (type_end != std::string_view::npos && data_start != std::string_view::npos) {
      type = line.substr(0, type_end);
      const std::string_view data = line.substr(data_start, line.find_first_of(" \t\r", data_start) - data_start);
      if (!decode_base64(data, false, &blob)) blob.clear();
    }
  } else {
    fprintf(stderr, "Cannot sign with %s: PEM keys are not supported (OpenSSH key files only)\n", path);
    return -1;
  }
  ssh_signature key;
  std::string_view blob_type;
  const key_status status = parse_public_key(blob, &blob_type, &key);
  if (status == key_status::unsupported && printable_type(blob_type) && (type.empty() || type == blob_type)) {
    fprintf(stderr, "Cannot sign with %s: %.*s keys are not supported\n", path, static_cast<int>(blob_type.size()),
            blob_type.data());
    return -1;
  }
  if (status == key_status::short_rsa && (type.empty() || type == blob_type)) {
    fprintf(stderr, "Cannot sign with %s: RSA keys of %zu bits are too short (%zu at least)\n", path,
            bit_length(key.public_key), RSA_BITS_MIN);
    return -1;
  }
  const bool typed = type.empty() || type == blob_type;
  if ((status == key_status::long_exponent || status == key_status::small_exponent) && typed) {
    fprintf(stderr, "Cannot sign with %s: RSA keys with an exponent %s are not supported\n", path,
            status == key_status::long_exponent ? "longer than 64 bits" : "below 3");
    return -1;
  }
  if (status == key_status::padded && typed) {
    fprintf(stderr, "Cannot sign with %s: its public key is not minimally encoded\n", path);
    return -1;
  }
  if (status != key_status::ok || (!type.empty() && type != blob_type)) {
    fprintf(stderr, "Cannot sign with %s: not an OpenSSH key file\n", path);
    return -1;
  }
  *public_key_blob = blob;
  return 0;
}
