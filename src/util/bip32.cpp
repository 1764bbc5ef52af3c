#include <util/bip32.h>

#include <tinyformat.h>
#include <util/strencodings.h>
#include <util/string.h>

#include <algorithm>

util::Result<KeyPathElement> ParseKeyPathStep(std::string_view step)
{
    std::string_view number{step};
    const bool hardened{!number.empty() && (number.back() == '\'' || number.back() == 'h')};
    if (hardened) number.remove_suffix(1);
    if (number.empty()) return util::Error{Untranslated(strprintf("Key path value '%s' is not valid", step))};
    const auto value{ParseUInt32Text(number)};
    if (!value) return util::Error{Untranslated(strprintf("Key path value '%s' is not a valid uint32", step))};
    if (*value >= BIP32_HARDENED_KEY_LIMIT) return util::Error{Untranslated(strprintf("Key path value %u is out of range", *value))};
    return KeyPathElement{*value, hardened};
}

bool ParseHDKeypath(std::string_view text, std::vector<uint32_t>& path)
{
    std::vector<uint32_t> parsed;
    if (!text.empty()) {
        const auto steps{SplitStringView(text, "/")};
        for (size_t i{0}; i < steps.size(); ++i) {
            if (steps[i] == "m" && i == 0) continue;
            const auto element{ParseKeyPathStep(steps[i])};
            if (!element) return false;
            parsed.push_back(element->value | (element->hardened ? BIP32_HARDENED_KEY_LIMIT : 0));
        }
    }
    path = std::move(parsed);
    return true;
}

std::string FormatHDKeypath(std::span<const uint32_t> path, bool apostrophe)
{
    std::string out;
    for (const uint32_t step : path) {
        out += strprintf("/%i", step & ~BIP32_HARDENED_KEY_LIMIT);
        if (step & BIP32_HARDENED_KEY_LIMIT) out += apostrophe ? '\'' : 'h';
    }
    return out;
}

std::string WriteHDKeypath(std::span<const uint32_t> path, bool apostrophe)
{
    return "m" + FormatHDKeypath(path, apostrophe);
}

bool KeyPathHasHardenedStep(std::span<const uint32_t> path)
{
    return std::any_of(path.begin(), path.end(), [](uint32_t step) { return (step & BIP32_HARDENED_KEY_LIMIT) != 0; });
}
