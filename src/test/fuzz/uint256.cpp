// Hex texts of the 160- and 256-bit blobs: FromHex takes exactly the texts of
// 2*WIDTH hex digits and GetHex gives them back in lower case; FromHexPadded
// also takes shorter digit runs after an optional "0x" and pads them with
// leading zeros. The input's first bytes also serve as a raw blob.
#include <test/fuzz/fuzz.h>
#include <uint256.h>
#include <util/check.h>
#include <util/strencodings.h>
#include <util/string.h>

#include <algorithm>
#include <string>

namespace {

template <typename Blob>
void CheckHexForms(std::string_view text)
{
    const size_t digits{2 * Blob::size()};
    const auto exact{Blob::FromHex(text)};
    Assert(exact.has_value() == (text.size() == digits && IsHexText(text)));
    if (exact) Assert(exact->GetHex() == ToLowerCopy(text));

    const auto padded{Blob::FromHexPadded(text)};
    const std::string_view rest{text.size() > 1 && text.starts_with("0x") ? text.substr(2) : text};
    Assert(padded.has_value() ==
           (rest.size() <= digits && std::ranges::all_of(rest, [](char c) { return HexDigit(c) >= 0; })));
    if (padded) {
        Assert(padded->GetHex() == std::string(digits - rest.size(), '0') + ToLowerCopy(rest));
        Assert(Blob::FromHexPadded(padded->GetHex()) == padded);
    }
}

template <typename Blob>
void CheckRawBlob(fuzz::FuzzBufferType buffer)
{
    if (buffer.size() < 2 * Blob::size()) return;
    const Blob a{buffer.first(Blob::size())};
    const Blob b{buffer.subspan(Blob::size(), Blob::size())};
    Assert(Blob::FromHex(a.GetHex()) == a);
    Assert(a.Compare(b) == -b.Compare(a));
    Assert((a == b) == std::ranges::equal(buffer.first(Blob::size()), buffer.subspan(Blob::size(), Blob::size())));
}

} // namespace

FUZZ_TARGET(uint256, .seeds = {"0000000000000000000000000000000000000000000000000000000000000001",
                               "FFFFffff00000000000000000000000000000000000000000000000000000000", "0x1234", "0x",
                               "abcdef0123456789abcdef0123456789abcdef01", "0X12",
                               "00000000000000000000000000000000000000000000000000000000000000000"})
{
    const std::string_view text{fuzz::AsText(buffer)};
    CheckHexForms<uint160>(text);
    CheckHexForms<uint256>(text);
    CheckRawBlob<uint160>(buffer);
    CheckRawBlob<uint256>(buffer);
}
