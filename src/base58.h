// Base58 and Base58Check: the text encoding of legacy addresses, secret keys
// and extended keys, and the same with a 4-byte double SHA-256 checksum.
//
// The parsers accept leading and trailing whitespace (space, \t, \n, \v, \f,
// \r) but nothing after trailing whitespace, refuse any string holding a NUL
// byte, and give up as soon as the output would exceed `max_len` bytes, so
// the quadratic base change stays bounded by the caller's limit.
// Thread-safety: pure functions.
#ifndef QUENTA_BASE58_H
#define QUENTA_BASE58_H

#include <span>
#include <string>
#include <vector>

/** The Base58 text of the bytes; each leading zero byte becomes a '1'. */
std::string FormatBase58(std::span<const unsigned char> input);

/** Decodes a NUL-terminated text; on failure `out` is left unchanged. */
[[nodiscard]] bool ParseBase58(const char* text, std::vector<unsigned char>& out, int max_len);

/** As above; a string holding a NUL byte anywhere fails. */
[[nodiscard]] bool ParseBase58(const std::string& text, std::vector<unsigned char>& out, int max_len);

/** The Base58 text of the payload followed by its checksum. */
std::string FormatBase58Check(std::span<const unsigned char> payload);

/**
 * Decodes a checksummed text of at most `max_len` payload bytes; on success
 * `out` holds the payload without the checksum, on failure it is emptied.
 */
[[nodiscard]] bool ParseBase58Check(const std::string& text, std::vector<unsigned char>& out, int max_len);

#endif // QUENTA_BASE58_H
