// The ChaCha20-Poly1305 AEADs: what Seal produces opens to the same
// plaintext; a changed bit of ciphertext, tag, associated data or nonce is
// refused without touching the outputs; a ciphertext taken from the input is
// accepted exactly when it is what Seal makes of its own decryption (so no
// forged tag passes); every code path of this processor seals to the bytes of
// the portable one; and the rekeying form stays in step after refused packets.
#include <crypto/chacha20poly1305.h>
#include <test/fuzz/data_provider.h>
#include <test/fuzz/fuzz.h>
#include <test/util/aead_paths.h>
#include <util/check.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace {

using Bytes = std::vector<std::byte>;

Bytes ToBytes(const std::vector<uint8_t>& v)
{
    const auto bytes{std::as_bytes(std::span{v})};
    return {bytes.begin(), bytes.end()};
}

constexpr std::byte UNTOUCHED{0xa5};

/** Opens into two fresh buffers split at `split`; the outputs, or none when refused (outputs checked untouched). */
std::optional<Bytes> OpenSplit(ChaCha20Poly1305Aead& aead, std::span<const std::byte> cipher,
                               std::span<const std::byte> aad, ChaCha20Nonce nonce, size_t split)
{
    Bytes plain(cipher.size() - ChaCha20Poly1305Aead::EXPANSION, UNTOUCHED);
    const std::span out{plain};
    if (!aead.Open(cipher, aad, nonce, out.first(split), out.subspan(split))) {
        Assert(std::ranges::all_of(plain, [](std::byte b) { return b == UNTOUCHED; }));
        return std::nullopt;
    }
    return plain;
}

/** Seals and opens under every code path; all must give the portable path's bytes. */
void CheckPaths(std::span<const uint8_t> key, ChaCha20Nonce nonce, const Bytes& aad, const Bytes& plain, size_t split)
{
    static const std::vector<test::AeadPath> paths{test::AeadPaths()};
    std::optional<Bytes> portable;
    for (const auto& path : paths) {
        const test::UseAeadPath use{path};
        ChaCha20Poly1305Aead aead{std::as_bytes(key)};
        Bytes cipher(plain.size() + ChaCha20Poly1305Aead::EXPANSION);
        aead.Seal(std::span{plain}.first(split), std::span{plain}.subspan(split), aad, nonce, cipher);
        if (!portable) portable = cipher;
        Assert(cipher == *portable);
        Assert(OpenSplit(aead, cipher, aad, nonce, plain.size() - split) == plain);
    }
}

void CheckAead(fuzz::DataProvider& provider)
{
    const auto key{provider.ConsumeFixedBytes<ChaCha20Poly1305Aead::KEYLEN>()};
    ChaCha20Poly1305Aead aead{std::as_bytes(std::span{key})};
    const ChaCha20Nonce nonce{provider.ConsumeIntegral<uint32_t>(), provider.ConsumeIntegral<uint64_t>()};
    const Bytes aad{ToBytes(provider.ConsumeRandomLengthBytes(64))};
    // Long enough for the widest ChaCha20 routine and both chains of the Poly1305 ones.
    const Bytes plain{ToBytes(provider.ConsumeRandomLengthBytes(1200))};
    const size_t split{provider.ConsumeIntegralInRange<size_t>(0, plain.size())};
    CheckPaths(key, nonce, aad, plain, split);

    Bytes cipher(plain.size() + ChaCha20Poly1305Aead::EXPANSION);
    aead.Seal(std::span{plain}.first(split), std::span{plain}.subspan(split), aad, nonce, cipher);
    const size_t open_split{provider.ConsumeIntegralInRange<size_t>(0, plain.size())};
    Assert(OpenSplit(aead, cipher, aad, nonce, open_split) == plain);

    // One changed bit anywhere is refused.
    Bytes bad_cipher{cipher}, bad_aad{aad};
    ChaCha20Nonce bad_nonce{nonce};
    const auto flip = [&](Bytes& v) {
        if (v.empty()) return false;
        v[provider.ConsumeIntegralInRange<size_t>(0, v.size() - 1)] ^=
            std::byte(1 << provider.ConsumeIntegralInRange(0, 7));
        return true;
    };
    bool changed{true};
    provider.CallOneOf([&] { changed = flip(bad_aad); },
                       [&] { bad_nonce.first ^= uint32_t{1} << provider.ConsumeIntegralInRange(0, 31); },
                       [&] { bad_nonce.second ^= uint64_t{1} << provider.ConsumeIntegralInRange(0, 63); },
                       [&] { changed = flip(bad_cipher); });
    if (changed) Assert(!OpenSplit(aead, bad_cipher, bad_aad, bad_nonce, open_split));

    // A ciphertext from the input: decrypt it by hand and ask Seal what it should be.
    const Bytes forged{ToBytes(provider.ConsumeRemainingBytes())};
    if (forged.size() < ChaCha20Poly1305Aead::EXPANSION) return;
    const size_t body{forged.size() - ChaCha20Poly1305Aead::EXPANSION};
    Bytes decrypted(body);
    aead.Keystream(nonce, decrypted);
    for (size_t i{0}; i < body; ++i) decrypted[i] ^= forged[i];
    Bytes resealed(forged.size());
    aead.Seal(decrypted, {}, aad, nonce, resealed);
    const auto opened{OpenSplit(aead, forged, aad, nonce, std::min(split, body))};
    Assert(opened.has_value() == (resealed == forged));
    if (opened) Assert(*opened == decrypted);
}

void CheckRekeying(fuzz::DataProvider& provider)
{
    const auto key{provider.ConsumeFixedBytes<RekeyingChaCha20Poly1305Aead::KEYLEN>()};
    const uint32_t interval{provider.ConsumeIntegralInRange<uint32_t>(1, 8)};
    RekeyingChaCha20Poly1305Aead sender{std::as_bytes(std::span{key}), interval};
    RekeyingChaCha20Poly1305Aead receiver{std::as_bytes(std::span{key}), interval};
    const int packets{provider.ConsumeIntegralInRange(0, 24)};
    for (int i{0}; i < packets; ++i) {
        const Bytes aad{ToBytes(provider.ConsumeRandomLengthBytes(16))};
        const Bytes plain{ToBytes(provider.ConsumeRandomLengthBytes(48))};
        Bytes cipher(plain.size() + RekeyingChaCha20Poly1305Aead::EXPANSION);
        sender.Seal(plain, {}, aad, cipher);
        const bool corrupt{provider.ConsumeBool()};
        if (corrupt) cipher[provider.ConsumeIntegralInRange<size_t>(0, cipher.size() - 1)] ^= std::byte{0x80};
        Bytes out(plain.size(), UNTOUCHED);
        const bool opened{receiver.Open(cipher, aad, out, {})};
        Assert(opened == !corrupt);
        Assert(opened ? out == plain : std::ranges::all_of(out, [](std::byte b) { return b == UNTOUCHED; }));
    }
}

} // namespace

FUZZ_TARGET(chacha20poly1305)
{
    fuzz::DataProvider provider{buffer};
    if (provider.ConsumeBool()) {
        CheckAead(provider);
    } else {
        CheckRekeying(provider);
    }
}
