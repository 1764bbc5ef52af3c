// The compressed form of a transaction output, the one coin encoding of the
// chainstate database and of the undo files.
//
// Amounts are rewritten so that round numbers become small integers, and the
// standard locking-script shapes (pay to key hash, pay to script hash, pay to
// a compressed or uncompressed public key) become a one-byte kind followed by
// their essential 20 or 32 bytes. Existing files depend on this encoding bit
// for bit.
//
// Thread-safety: pure functions.
#ifndef QUENTA_COMPRESSOR_H
#define QUENTA_COMPRESSOR_H

#include <prevector.h>
#include <primitives/transaction.h>
#include <script/script.h>
#include <serialize.h>

#include <cstdint>
#include <ios>
#include <span>

/** Kinds 0 to 5 stand for special script shapes; larger values prefix a script stored in full. */
inline constexpr unsigned int NUM_SPECIAL_SCRIPTS{6};

/** The kind byte and the payload of a special script: 21 or 33 bytes, kept inline. */
using CompressedScript = prevector<33, unsigned char>;

uint64_t EncodeCompactAmount(uint64_t amount);
uint64_t DecodeCompactAmount(uint64_t encoded);

/** Payload bytes stored after a special kind: 20 for kinds 0 and 1, 32 for kinds 2 to 5, else 0. */
unsigned int SpecialScriptPayloadSize(unsigned int kind);

/** The compressed form of a special script; false (and `out` unusable) for any other script. */
[[nodiscard]] bool EncodeCompactScript(const CScript& script, CompressedScript& out);

/**
 * Rebuilds the script of a special kind from its payload (SpecialScriptPayloadSize(kind)
 * bytes). False for a kind above 5 and for kinds 4 and 5 whose key does not decompress;
 * `script` is then left as it was.
 */
[[nodiscard]] bool DecodeCompactScript(CScript& script, unsigned int kind, std::span<const unsigned char> payload);

/**
 * A script as its compressed form when it has a special shape, else as the VarInt of its
 * length + 6 followed by its bytes.
 *
 * Reading fails with std::ios_base::failure when a special kind does not decode, so that a
 * damaged record never yields an empty (anyone-can-spend) script. A stored script longer than
 * MAX_SCRIPT_SIZE reads as the single byte OP_RETURN; its bytes are skipped.
 */
struct ScriptCompression {
    template <typename Stream>
    void Ser(Stream& s, const CScript& script)
    {
        CompressedScript compressed;
        if (EncodeCompactScript(script, compressed)) {
            s.write(std::as_bytes(std::span{compressed.data(), compressed.size()}));
            return;
        }
        const uint32_t size{static_cast<uint32_t>(script.size()) + NUM_SPECIAL_SCRIPTS};
        WriteVarInt(s, size);
        s.write(std::as_bytes(std::span{script.data(), script.size()}));
    }

    template <typename Stream>
    void Unser(Stream& s, CScript& script)
    {
        const uint32_t n{ReadVarInt<VarIntMode::DEFAULT, uint32_t>(s)};
        if (n < NUM_SPECIAL_SCRIPTS) {
            CompressedScript payload(SpecialScriptPayloadSize(n));
            s.read(std::as_writable_bytes(std::span{payload.data(), payload.size()}));
            if (!DecodeCompactScript(script, n, std::span{payload.data(), payload.size()})) {
                throw std::ios_base::failure("invalid compressed public key");
            }
            return;
        }
        const uint32_t size{n - NUM_SPECIAL_SCRIPTS};
        if (size > static_cast<uint32_t>(MAX_SCRIPT_SIZE)) {
            // Too large to be spendable: keep an always-failing script and skip the bytes,
            // through any hashing layer of the stream, so a checksum still covers them.
            script = CScript() << OP_RETURN;
            s.ignore(size);
            return;
        }
        script.resize(size);
        s.read(std::as_writable_bytes(std::span{script.data(), script.size()}));
    }
};

/** An amount as the VarInt of EncodeCompactAmount of its bit pattern. */
struct AmountCompression {
    template <typename Stream, typename I>
    void Ser(Stream& s, I amount)
    {
        WriteVarInt(s, EncodeCompactAmount(static_cast<uint64_t>(amount)));
    }
    template <typename Stream, typename I>
    void Unser(Stream& s, I& amount)
    {
        amount = static_cast<I>(DecodeCompactAmount(ReadVarInt<VarIntMode::DEFAULT, uint64_t>(s)));
    }
};

/** An output as its compressed amount followed by its compressed script. */
struct TxOutCompression {
    FORMATTER_METHODS(CTxOut, obj) { READWRITE(Using<AmountCompression>(obj.nValue), Using<ScriptCompression>(obj.scriptPubKey)); }
};

#endif // QUENTA_COMPRESSOR_H
