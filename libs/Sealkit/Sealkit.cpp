/*
 * Turns UTF-16 text into printable ASCII in two independent ways, sealing it under a key text or
 * compressing it, and turns it back. Both forms are a two-character mark followed by unpadded
 * base64, and the reverse direction checks the mark before it decodes anything. The string_view
 * functions do the work and report failure as nullopt. The pointer overloads measure their
 * arguments, call that code and leave it to WriteOut to produce a status and a zero-filled buffer.
 * No state is kept between calls.
 */
#include "libs/Sealkit/Sealkit.h"

#include <openssl/evp.h>
#include <openssl/rand.h>
#include <zlib.h>

#include <cstring>
#include <memory>
#include <vector>

namespace sealkit {
namespace {

// Both marks must stay two units long, because the readers split them off with substr(0, 2) and
// substr(2).
constexpr char16_t kCipherMark[] = u"S1";
constexpr char16_t kPackMark[] = u"Z1";
// A cipher blob is salt, nonce, ciphertext and tag in this order. An empty text gives 16 + 12 + 0
// + 16 = 44 bytes, the smallest blob Decipher accepts.
constexpr size_t kSaltLen = 16, kNonceLen = 12, kTagLen = 16, kKeyLen = 32;
// The count is not stored in the output, so changing it makes texts sealed earlier undecipherable.
constexpr int kIterations = 10000;
// Authenticated but neither encrypted nor stored: both directions must feed these same bytes,
// without the terminating zero, or the tag check fails.
constexpr unsigned char kAad[] = "Sealkit cipher 1";

const char kB64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

std::u16string ToB64(const std::string& bytes) {
  std::u16string out;
  // Unpadded length, rounded up: 4 bytes give (16 + 2) / 3 = 6 characters.
  out.reserve((bytes.size() * 4 + 2) / 3);
  size_t i = 0;
  for (; i + 2 < bytes.size(); i += 3) {
    uint32_t v = (uint8_t(bytes[i]) << 16) | (uint8_t(bytes[i + 1]) << 8) | uint8_t(bytes[i + 2]);
    for (int s = 18; s >= 0; s -= 6) out.push_back(char16_t(kB64[(v >> s) & 63]));
  }
  // One left-over byte becomes two characters and two become three, with the unused low bits zero.
  // The single byte 0x41 gives "QQ".
  size_t rest = bytes.size() - i;
  if (rest == 1) {
    uint32_t v = uint8_t(bytes[i]) << 16;
    out.push_back(char16_t(kB64[(v >> 18) & 63]));
    out.push_back(char16_t(kB64[(v >> 12) & 63]));
  } else if (rest == 2) {
    uint32_t v = (uint8_t(bytes[i]) << 16) | (uint8_t(bytes[i + 1]) << 8);
    out.push_back(char16_t(kB64[(v >> 18) & 63]));
    out.push_back(char16_t(kB64[(v >> 12) & 63]));
    out.push_back(char16_t(kB64[(v >> 6) & 63]));
  }
  return out;
}

int B64Value(char16_t c) {
  if (c >= u'A' && c <= u'Z') return c - u'A';
  if (c >= u'a' && c <= u'z') return c - u'a' + 26;
  if (c >= u'0' && c <= u'9') return c - u'0' + 52;
  if (c == u'-') return 62;
  if (c == u'_') return 63;
  return -1;
}

std::optional<std::string> FromB64(std::u16string_view text) {
  // A lone last character carries only 6 bits, too few for a byte, so no encoding has this length.
  if (text.size() % 4 == 1) return std::nullopt;
  std::string out;
  out.reserve(text.size() * 3 / 4);
  uint32_t acc = 0;
  int bits = 0;
  for (char16_t c : text) {
    int v = B64Value(c);
    if (v < 0) return std::nullopt;
    // Old bits may fall off the top of acc: bits never exceeds 12, and only that many low bits are
    // read.
    acc = (acc << 6) | uint32_t(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(char((acc >> bits) & 0xFF));
    }
  }
  // "QQ" leaves four zero bits and passes; "QR" would give the same byte with a 1 left over and is
  // refused, so a byte string has one accepted spelling.
  if (bits > 0 && (acc & ((1u << bits) - 1)) != 0) return std::nullopt;  // non-canonical tail
  return out;
}

// Fixes the byte order whatever the host's is. Units are not interpreted, so unpaired surrogates
// survive the round trip.
std::string Utf16LeBytes(std::u16string_view text) {
  std::string out;
  out.reserve(text.size() * 2);
  for (char16_t c : text) {
    out.push_back(char(c & 0xFF));
    out.push_back(char(c >> 8));
  }
  return out;
}

// An odd last byte would be dropped silently, so callers check for an even length first.
std::u16string FromUtf16LeBytes(const std::string& bytes) {
  std::u16string out;
  out.reserve(bytes.size() / 2);
  for (size_t i = 0; i + 1 < bytes.size(); i += 2)
    out.push_back(char16_t(uint8_t(bytes[i]) | (uint8_t(bytes[i + 1]) << 8)));
  return out;
}

bool DeriveKey(std::u16string_view keyText, const unsigned char* salt, unsigned char* key) {
  std::string pass = Utf16LeBytes(keyText);
  return PKCS5_PBKDF2_HMAC(pass.data(), int(pass.size()), salt, int(kSaltLen), kIterations, EVP_sha256(),
                           int(kKeyLen), key) == 1;
}

struct CtxFree {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};

size_t Len(const char16_t* s) {
  size_t n = 0;
  while (s[n] != 0) ++n;
  return n;
}

// The buffer is cleared before the value is looked at, so a failure leaves it empty and a text
// that fits is terminated by the zeros already there. Three units therefore need outUnits of at
// least 4.
int WriteOut(const std::optional<std::u16string>& value, int failure, char16_t* out, size_t outUnits) {
  if (out == nullptr || outUnits == 0) return kBadInput;
  std::memset(out, 0, outUnits * sizeof(char16_t));
  if (!value) return failure;
  if (value->size() + 1 > outUnits) return kTooLong;
  std::memcpy(out, value->data(), value->size() * sizeof(char16_t));
  return kOk;
}

// Applies no limit of its own, so PackedSize can report the size of a text that the string form of
// Pack refuses.
std::optional<std::u16string> PackUnbounded(std::u16string_view text) {
  std::string in = Utf16LeBytes(text);
  // The worst-case size goes in as the room available; compress2 overwrites cap with the length
  // really used.
  uLongf cap = compressBound(uLong(in.size()));
  std::string buf(cap, '\0');
  if (compress2(reinterpret_cast<Bytef*>(buf.data()), &cap, reinterpret_cast<const Bytef*>(in.data()),
                uLong(in.size()), Z_BEST_COMPRESSION) != Z_OK)
    return std::nullopt;
  buf.resize(cap);
  return std::u16string(kPackMark) + ToB64(buf);
}

}  // namespace

std::optional<std::u16string> Encipher(std::u16string_view key, std::u16string_view text) {
  unsigned char salt[kSaltLen], nonce[kNonceLen], k[kKeyLen], tag[kTagLen];
  if (RAND_bytes(salt, kSaltLen) != 1 || RAND_bytes(nonce, kNonceLen) != 1) return std::nullopt;
  if (!DeriveKey(key, salt, k)) return std::nullopt;
  std::string plain = Utf16LeBytes(text);
  std::unique_ptr<EVP_CIPHER_CTX, CtxFree> ctx(EVP_CIPHER_CTX_new());
  std::string ct(plain.size() + 16, '\0');
  int len = 0, total = 0;
  // The order is fixed: cipher, nonce length, key and nonce, then the associated data with a null
  // output, then the text. The chain stops at the first failure.
  bool ok = ctx && EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) == 1 &&
            EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, int(kNonceLen), nullptr) == 1 &&
            EVP_EncryptInit_ex(ctx.get(), nullptr, nullptr, k, nonce) == 1 &&
            EVP_EncryptUpdate(ctx.get(), nullptr, &len, kAad, int(sizeof kAad - 1)) == 1 &&
            EVP_EncryptUpdate(ctx.get(), reinterpret_cast<unsigned char*>(ct.data()), &len,
                              reinterpret_cast<const unsigned char*>(plain.data()), int(plain.size())) == 1;
  total = len;
  // In GCM mode this adds no bytes but completes the tag, which can be read only afterwards.
  ok = ok && EVP_EncryptFinal_ex(ctx.get(), reinterpret_cast<unsigned char*>(ct.data()) + total, &len) == 1;
  total += len;
  ok = ok && EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, int(kTagLen), tag) == 1;
  // Wiped before ok is tested, so the failure path does not leave the key on the stack either.
  OPENSSL_cleanse(k, sizeof k);
  if (!ok) return std::nullopt;
  ct.resize(size_t(total));
  std::string blob(reinterpret_cast<char*>(salt), kSaltLen);
  blob.append(reinterpret_cast<char*>(nonce), kNonceLen);
  blob += ct;
  blob.append(reinterpret_cast<char*>(tag), kTagLen);
  std::u16string out = std::u16string(kCipherMark) + ToB64(blob);
  // The longest text that fits has 38,376 units: 76,752 + 44 bytes make 102,395 characters, plus
  // mark and terminator 102,398.
  if (out.size() + 1 > kCipherOutUnits) return std::nullopt;
  return out;
}

std::optional<std::u16string> Decipher(std::u16string_view key, std::u16string_view text) {
  if (text.substr(0, 2) != kCipherMark) return std::nullopt;
  auto blob = FromB64(text.substr(2));
  // The length check must precede the pointer arithmetic, and it keeps ctLen from wrapping below
  // zero.
  if (!blob || blob->size() < kSaltLen + kNonceLen + kTagLen) return std::nullopt;
  const auto* b = reinterpret_cast<const unsigned char*>(blob->data());
  const unsigned char* salt = b;
  const unsigned char* nonce = b + kSaltLen;
  size_t ctLen = blob->size() - kSaltLen - kNonceLen - kTagLen;
  const unsigned char* ct = nonce + kNonceLen;
  unsigned char tag[kTagLen];
  std::memcpy(tag, ct + ctLen, kTagLen);
  unsigned char k[kKeyLen];
  if (!DeriveKey(key, salt, k)) return std::nullopt;
  std::unique_ptr<EVP_CIPHER_CTX, CtxFree> ctx(EVP_CIPHER_CTX_new());
  std::string plain(ctLen + 16, '\0');
  int len = 0, total = 0;
  bool ok = ctx && EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) == 1 &&
            EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, int(kNonceLen), nullptr) == 1 &&
            EVP_DecryptInit_ex(ctx.get(), nullptr, nullptr, k, nonce) == 1 &&
            EVP_DecryptUpdate(ctx.get(), nullptr, &len, kAad, int(sizeof kAad - 1)) == 1 &&
            EVP_DecryptUpdate(ctx.get(), reinterpret_cast<unsigned char*>(plain.data()), &len, ct, int(ctLen)) == 1;
  total = len;
  // The tag must be set before the final call, which is the step that compares it; until that
  // succeeds, the bytes in plain are unverified.
  ok = ok && EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, int(kTagLen), tag) == 1 &&
       EVP_DecryptFinal_ex(ctx.get(), reinterpret_cast<unsigned char*>(plain.data()) + total, &len) == 1;
  OPENSSL_cleanse(k, sizeof k);
  if (!ok) return std::nullopt;
  total += len;
  if (total % 2 != 0) return std::nullopt;
  plain.resize(size_t(total));
  return FromUtf16LeBytes(plain);
}

std::optional<std::u16string> Pack(std::u16string_view text) {
  auto packed = PackUnbounded(text);
  if (!packed || packed->size() + 1 > kPackOutUnits) return std::nullopt;
  return packed;
}

std::optional<std::u16string> Unpack(std::u16string_view packed, size_t maxUnits) {
  if (packed.substr(0, 2) != kPackMark) return std::nullopt;
  auto bytes = FromB64(packed.substr(2));
  if (!bytes) return std::nullopt;
  z_stream zs{};
  if (inflateInit(&zs) != Z_OK) return std::nullopt;
  zs.next_in = reinterpret_cast<Bytef*>(bytes->data());
  zs.avail_in = uInt(bytes->size());
  std::string out;
  char buf[65536];
  int rc = Z_OK;
  while (rc == Z_OK) {
    zs.next_out = reinterpret_cast<Bytef*>(buf);
    zs.avail_out = sizeof buf;
    rc = inflate(&zs, Z_NO_FLUSH);
    if (rc != Z_OK && rc != Z_STREAM_END) break;
    out.append(buf, sizeof buf - zs.avail_out);
    // Checked after each chunk, so out exceeds the limit by at most 64 KiB before the loop ends.
    if (out.size() > maxUnits * 2) {
      rc = Z_MEM_ERROR;
      break;
    }
    // With input used up and room left in the buffer, inflate has nothing more to give. A full
    // buffer may still have output pending, so that case takes another pass.
    if (rc == Z_OK && zs.avail_in == 0 && zs.avail_out != 0) {
      rc = Z_DATA_ERROR;  // truncated stream
      break;
    }
  }
  inflateEnd(&zs);
  if (rc != Z_STREAM_END || out.size() % 2 != 0) return std::nullopt;
  return FromUtf16LeBytes(out);
}

int Encipher(const char16_t* key, const char16_t* text, char16_t* out, size_t outUnits) {
  if (key == nullptr || text == nullptr) return WriteOut(std::nullopt, kBadInput, out, outUnits);
  // A nullopt from the string overload becomes kTooLong here, whatever its cause.
  return WriteOut(Encipher(std::u16string_view(key, Len(key)), std::u16string_view(text, Len(text))), kTooLong, out,
                  outUnits);
}

int Decipher(const char16_t* key, const char16_t* text, char16_t* out, size_t outUnits) {
  if (key == nullptr || text == nullptr) return WriteOut(std::nullopt, kBadInput, out, outUnits);
  return WriteOut(Decipher(std::u16string_view(key, Len(key)), std::u16string_view(text, Len(text))), kRefused, out,
                  outUnits);
}

int PackedSize(const char16_t* text) {
  if (text == nullptr) return -1;
  auto packed = PackUnbounded(std::u16string_view(text, Len(text)));
  return packed ? int(packed->size()) : -1;
}

int Pack(const char16_t* text, char16_t* out, size_t outUnits) {
  if (text == nullptr) return WriteOut(std::nullopt, kBadInput, out, outUnits);
  // Goes past kPackOutUnits on purpose of the call: the caller's outUnits is the limit, giving
  // kTooLong, while kInternal stands for a zlib failure.
  return WriteOut(PackUnbounded(std::u16string_view(text, Len(text))), kInternal, out, outUnits);
}

}  // namespace sealkit
