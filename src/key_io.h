// Address and key texts of one chain: destinations as Base58Check, Bech32 or
// Bech32m addresses, secret keys in the wallet import format and BIP32
// extended keys, all with the prefixes of the chain parameters.
//
// The parsers never throw on bad text: they return an empty destination or an
// invalid key. Only the address parser says why, in fixed English messages
// (with character positions for a Bech32 checksum failure). Buffers that held
// secret bytes are wiped before they are freed.
// Thread-safety: pure functions; the forms without chain parameters read the
// selected chain, which does not change after start-up.
#ifndef QUENTA_KEY_IO_H
#define QUENTA_KEY_IO_H

#include <addresstype.h>
#include <key.h>
#include <pubkey.h>

#include <string>
#include <vector>

class CChainParams;

/** The address of the destination on the selected chain; empty for kinds without one. */
std::string FormatAddress(const CTxDestination& dest);
std::string FormatAddress(const CTxDestination& dest, const CChainParams& params);

/** The destination of an address of the selected chain, or CNoDestination with an empty script. */
CTxDestination ParseAddress(const std::string& text);

/**
 * As ParseAddress, with the reason of a failure in `error` (set on every
 * call, empty on success). `error_locations`, when given, is replaced only
 * when the Bech32 error locator ran.
 */
CTxDestination ParseAddressWithError(const std::string& text, std::string& error,
                                     std::vector<int>* error_locations = nullptr);
CTxDestination ParseAddressWithError(const std::string& text, const CChainParams& params, std::string& error,
                                     std::vector<int>* error_locations = nullptr);

/** Whether the text is an address with a valid destination. */
bool IsAddressStringValid(const std::string& text);
bool IsAddressStringValid(const std::string& text, const CChainParams& params);

/** The wallet import format of a valid key; an invalid key stops the program. */
std::string FormatSecretKey(const CKey& key);
/** The key of a wallet import format text; an invalid key on any failure. */
CKey ParseSecretKey(const std::string& text);

std::string FormatExtPubKey(const CExtPubKey& key);
/** On failure the public key is invalid and the chain code zero. */
CExtPubKey ParseExtPubKey(const std::string& text);

std::string FormatExtKey(const CExtKey& key);
/** An invalid key on any failure. */
CExtKey ParseExtKey(const std::string& text);

#endif // QUENTA_KEY_IO_H
