// Bech32 and Bech32m: the checksummed text encodings of witness addresses,
// with a decoder and an error locator that names the first broken rule and,
// for a bad checksum, up to two characters whose correction would fix it.
//
// Values are 5-bit groups; the human-readable part (HRP) is handed out in
// lower case. An all-upper-case text decodes like its lower-case form; mixed
// case never decodes.
// Thread-safety: pure functions over constant tables.
#ifndef QUENTA_BECH32_H
#define QUENTA_BECH32_H

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace bech32 {

enum class Encoding {
    NONE = 0,    //!< not decodable
    BECH32 = 1,  //!< BIP 173
    BECH32M = 2, //!< BIP 350
};

/** The decoder's result; a failure is NONE with an empty HRP and no data. */
struct Bech32Parsed {
    Encoding encoding{Encoding::NONE};
    std::string hrp;
    /** 5-bit values, checksum removed. */
    std::vector<uint8_t> data;
};

/**
 * The text of `values` (each 0 to 31) under `hrp`. The encoding must be
 * BECH32 or BECH32M and the HRP free of upper-case letters; anything else
 * stops the program.
 */
std::string FormatBech32(Encoding encoding, const std::string& hrp, const std::vector<uint8_t>& values);

/** Decodes a text of at most `limit` characters; any failure gives the failed result. */
Bech32Parsed ParseBech32(const std::string& text, size_t limit);

/**
 * Why a text does not decode: the message of the first broken rule (empty
 * when the text is valid) and the positions it names (0-based indexes into
 * the text), for a bad checksum the characters whose correction fixes it.
 */
std::pair<std::string, std::vector<int>> FindBech32Errors(const std::string& text, size_t limit);

} // namespace bech32

#endif // QUENTA_BECH32_H
