#include <script/signature_encoding.h>

#include <pubkey.h>

namespace {

bool IsDefinedHashType(std::span<const unsigned char> sig)
{
    if (sig.empty()) return false;
    const unsigned char base{static_cast<unsigned char>(sig.back() & ~0x80)};
    return base >= 0x01 && base <= 0x03;
}

bool IsCompressedOrUncompressedKey(std::span<const unsigned char> key)
{
    if (key.size() < 33) return false;
    if (key[0] == 0x04) return key.size() == 65;
    if (key[0] == 0x02 || key[0] == 0x03) return key.size() == 33;
    return false;
}

bool IsCompressedKey(std::span<const unsigned char> key)
{
    return key.size() == 33 && (key[0] == 0x02 || key[0] == 0x03);
}

} // namespace

bool IsValidSignatureEncoding(std::span<const unsigned char> sig)
{
    const size_t n{sig.size()};
    if (n < 9 || n > 73) return false;
    if (sig[0] != 0x30 || sig[1] != n - 3) return false;

    const size_t len_r{sig[3]};
    // S's length byte must lie inside, and the parts must fill the signature exactly.
    if (5 + len_r >= n) return false;
    const size_t len_s{sig[5 + len_r]};
    if (len_r + len_s + 7 != n) return false;

    if (sig[2] != 0x02 || len_r == 0 || (sig[4] & 0x80) != 0) return false;
    if (len_r > 1 && sig[4] == 0x00 && (sig[5] & 0x80) == 0) return false;

    if (sig[4 + len_r] != 0x02 || len_s == 0 || (sig[6 + len_r] & 0x80) != 0) return false;
    if (len_s > 1 && sig[6 + len_r] == 0x00 && (sig[7 + len_r] & 0x80) == 0) return false;
    return true;
}

bool CheckSignatureEncoding(std::span<const unsigned char> sig, script_verify_flags flags, ScriptError_t* serror)
{
    // The empty signature is the compact way to give one that must fail.
    if (sig.empty()) return true;
    if ((flags & (SCRIPT_VERIFY_DERSIG | SCRIPT_VERIFY_LOW_S | SCRIPT_VERIFY_STRICTENC)) != 0 &&
        !IsValidSignatureEncoding(sig)) {
        return SetError(serror, SCRIPT_ERR_SIG_DER);
    }
    if ((flags & SCRIPT_VERIFY_LOW_S) != 0 && !CPubKey::IsLowS(sig.first(sig.size() - 1))) {
        return SetError(serror, SCRIPT_ERR_HIGH_S);
    }
    if ((flags & SCRIPT_VERIFY_STRICTENC) != 0 && !IsDefinedHashType(sig)) {
        return SetError(serror, SCRIPT_ERR_SIGHASH_TYPE);
    }
    return true;
}

bool CheckPubKeyEncoding(std::span<const unsigned char> key, script_verify_flags flags, SigVersion sigversion,
                         ScriptError_t* serror)
{
    if ((flags & SCRIPT_VERIFY_STRICTENC) != 0 && !IsCompressedOrUncompressedKey(key)) {
        return SetError(serror, SCRIPT_ERR_PUBKEY_FORMAT);
    }
    if ((flags & SCRIPT_VERIFY_WITNESS_PUBKEYTYPE) != 0 && sigversion == SigVersion::WITNESS_V0 &&
        !IsCompressedKey(key)) {
        return SetError(serror, SCRIPT_ERR_WITNESS_UNCOMPRESSED_KEY);
    }
    return true;
}
