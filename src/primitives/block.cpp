#include <primitives/block.h>

#include <consensus/consensus.h>
#include <crypto/yespower.h>
#include <hash.h>
#include <logging.h>
#include <streams.h>
#include <tinyformat.h>
#include <util/check.h>
#include <util/syserror.h>

#include <cerrno>
#include <cstdlib>

uint256 CBlockHeader::GetHash() const
{
    return (HashWriter{} << *this).GetHash();
}

uint256 CBlockHeader::GetPoWHash() const
{
    DataStream ss;
    ss << *this;
    Assert(ss.size() == 80);
    uint256 result;
    const std::span<const unsigned char, YESPOWER_POW_INPUT_SIZE> header{reinterpret_cast<const unsigned char*>(ss.data()), YESPOWER_POW_INPUT_SIZE};
    if (yespower_pow_hash(header, std::span<unsigned char, YESPOWER_OUTPUT_SIZE>{result.data(), YESPOWER_OUTPUT_SIZE}) != 0) {
        // Only memory exhaustion makes the hash fail. No caller may take that for an invalid
        // header, so the process ends; the line tells the operator why.
        LogError("Proof-of-work hash of block header %s failed (%s); stopping", GetHash().ToString(), SysErrorText(errno));
        std::abort();
    }
    return result;
}

std::string CBlock::ToString() const
{
    std::string str{strprintf("CBlock(hash=%s, ver=0x%08x, hashPrevBlock=%s, hashMerkleRoot=%s, nTime=%u, nBits=%08x, nNonce=%u, vtx=%u)\n",
                              GetHash().ToString(), nVersion, hashPrevBlock.ToString(), hashMerkleRoot.ToString(),
                              nTime, nBits, nNonce, vtx.size())};
    for (const auto& tx : vtx) str += "  " + tx->ToString() + "\n";
    return str;
}

int64_t GetBlockWeight(const CBlock& block)
{
    return static_cast<int64_t>(SerializedSize(TX_NO_WITNESS(block)) * (WITNESS_SCALE_FACTOR - 1) + SerializedSize(TX_WITH_WITNESS(block)));
}

namespace {

/** Steps over a byte string with its compact-size length. */
void SkipBytes(SpanReader& s) { s.ignore(ReadCompactSize(s)); }

/** Steps over one transaction in its witness form, failing wherever its decoder fails. */
void SkipTransaction(SpanReader& s)
{
    const auto skip_inputs{[&s](uint64_t count) {
        for (uint64_t i{0}; i < count; ++i) {
            s.ignore(32 + 4); // the spent outpoint
            SkipBytes(s);     // the signature script
            s.ignore(4);      // the sequence
        }
    }};
    const auto skip_outputs{[&s] {
        for (uint64_t n{ReadCompactSize(s)}; n > 0; --n) {
            s.ignore(8);  // the amount
            SkipBytes(s); // the output script
        }
    }};
    s.ignore(4); // the version
    uint64_t inputs{ReadCompactSize(s)};
    uint8_t flags{0};
    if (inputs == 0) {
        // An empty input list is the marker of the witness form, followed by its flags.
        s >> flags;
        if (flags != 0) {
            inputs = ReadCompactSize(s);
            skip_inputs(inputs);
            skip_outputs();
        }
    } else {
        skip_inputs(inputs);
        skip_outputs();
    }
    if ((flags & 1) != 0) {
        flags ^= 1;
        bool has_witness{false};
        for (uint64_t i{0}; i < inputs; ++i) {
            for (uint64_t n{ReadCompactSize(s)}; n > 0; --n) {
                has_witness = true;
                SkipBytes(s);
            }
        }
        if (!has_witness) throw std::ios_base::failure("Superfluous witness record");
    }
    if (flags != 0) throw std::ios_base::failure("Unknown transaction optional data");
    s.ignore(4); // the lock time
}

} // namespace

std::optional<size_t> SerializedBlockLength(std::span<const std::byte> bytes)
{
    SpanReader s{bytes};
    try {
        s.ignore(80);
        for (uint64_t n{ReadCompactSize(s)}; n > 0; --n) SkipTransaction(s);
    } catch (const std::ios_base::failure&) {
        return std::nullopt;
    }
    return bytes.size() - s.size();
}
