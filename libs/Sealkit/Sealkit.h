#pragma once
// Field cipher and record packing of the backup-server client.
//
// Enciphered and packed texts are plain ASCII (never a zero unit, never a surrogate), so they
// travel inside form fields and XML attributes unchanged.
//  - Encipher: AES-256-GCM under a key derived from the key text with PBKDF2-HMAC-SHA256 and a
//    fresh random salt; the output carries salt, nonce and tag. Decipher refuses any text that
//    was not made with the same key text or that was altered.
//  - Pack: zlib deflate of the text's UTF-16LE bytes.
// The buffer functions keep the contract of the library's exported entries: zero-terminated
// UTF-16 in, a zeroed output buffer of a given number of units out; on failure the output is empty.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace sealkit {

// Output buffers the client hands over: 204,800 bytes for the cipher, 200,000 units for packing.
inline constexpr size_t kCipherOutUnits = 102400;
inline constexpr size_t kPackOutUnits = 200000;

enum Status : int { kOk = 0, kBadInput = 1, kTooLong = 2, kRefused = 3, kInternal = 4 };

// Entry 2: encipher `text` under `key` into `out` (outUnits units, terminator included).
int Encipher(const char16_t* key, const char16_t* text, char16_t* out, size_t outUnits);
// Entry 4: decipher; kRefused when the text is not a valid cipher text for the key.
int Decipher(const char16_t* key, const char16_t* text, char16_t* out, size_t outUnits);
// Entry 5: the number of units the packed form of `text` takes (terminator excluded); -1 on failure.
int PackedSize(const char16_t* text);
// Entry 6: pack `text` into `out`.
int Pack(const char16_t* text, char16_t* out, size_t outUnits);

// The same on strings. Encipher/Pack give nullopt when the output would not fit the client's
// buffer; Decipher/Unpack give nullopt for text that is not theirs.
std::optional<std::u16string> Encipher(std::u16string_view key, std::u16string_view text);
std::optional<std::u16string> Decipher(std::u16string_view key, std::u16string_view text);
std::optional<std::u16string> Pack(std::u16string_view text);
// Unpacks at most maxUnits units of text (a guard against hostile input).
std::optional<std::u16string> Unpack(std::u16string_view packed, size_t maxUnits = 32u * 1024 * 1024);

}  // namespace sealkit
