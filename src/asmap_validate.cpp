// Checking AS maps before use, and loading them from files. The lookup trusts
// the map completely, so no map reaches it without this check.

#include <asmap.h>

#include <logging.h>
#include <streams.h>
#include <util/fs.h>

#include <bit>
#include <exception>
#include <utility>
#include <vector>

bool ValidateAsmap(std::span<const std::byte> asmap, int bits)
{
    if (asmap.empty()) return false;
    const size_t end{asmap.size() * 8};
    size_t pos{0};
    // Targets of the jumps still to be reached, with the input bits left at each jump; the innermost last.
    std::vector<std::pair<size_t, int>> jumps;
    jumps.reserve(static_cast<size_t>(std::max(bits, 0)));
    AsmapInstruction previous{AsmapInstruction::JUMP};
    bool incomplete_match_in_run{false};
    while (true) {
        const uint32_t type{ReadClassedInteger(asmap, pos, ASMAP_TYPE_MIN, ASMAP_TYPE_BITS)};
        if (type == ASMAP_INVALID || type > static_cast<uint32_t>(AsmapInstruction::DEFAULT)) return false;
        const AsmapInstruction instruction{type};
        switch (instruction) {
        case AsmapInstruction::RETURN: {
            // A DEFAULT directly before a RETURN is dead: the RETURN alone says the same.
            if (previous == AsmapInstruction::DEFAULT) return false;
            if (ReadClassedInteger(asmap, pos, ASMAP_ASN_MIN, ASMAP_ASN_BITS) == ASMAP_INVALID) return false;
            if (jumps.empty()) {
                if (end - pos > 7) return false;
                for (; pos < end; ++pos) {
                    if (((std::to_integer<uint8_t>(asmap[pos / 8]) >> (pos % 8)) & 1) != 0) return false;
                }
                return true;
            }
            // What follows must be the innermost jump's target, or it could never run.
            if (pos != jumps.back().first) return false;
            bits = jumps.back().second;
            jumps.pop_back();
            previous = AsmapInstruction::JUMP;
            break;
        }
        case AsmapInstruction::JUMP: {
            const uint32_t distance{ReadClassedInteger(asmap, pos, ASMAP_JUMP_MIN, ASMAP_JUMP_BITS)};
            if (distance == ASMAP_INVALID || distance > end - pos) return false;
            if (bits == 0) return false;
            --bits;
            const size_t target{pos + distance};
            if (!jumps.empty() && target >= jumps.back().first) return false;
            jumps.emplace_back(target, bits);
            previous = AsmapInstruction::JUMP;
            break;
        }
        case AsmapInstruction::MATCH: {
            const uint32_t pattern{ReadClassedInteger(asmap, pos, ASMAP_MATCH_MIN, ASMAP_MATCH_BITS)};
            if (pattern == ASMAP_INVALID) return false;
            const int length{static_cast<int>(std::bit_width(pattern)) - 1};
            // A run of matches has one canonical form: at most one pattern shorter than 8 bits.
            if (previous == AsmapInstruction::MATCH && incomplete_match_in_run && length < 8) return false;
            incomplete_match_in_run = length < 8;
            if (bits < length) return false;
            bits -= length;
            previous = AsmapInstruction::MATCH;
            break;
        }
        case AsmapInstruction::DEFAULT:
            if (previous == AsmapInstruction::DEFAULT) return false;
            if (ReadClassedInteger(asmap, pos, ASMAP_ASN_MIN, ASMAP_ASN_BITS) == ASMAP_INVALID) return false;
            previous = AsmapInstruction::DEFAULT;
            break;
        }
        if (pos >= end) return false;
        if (!jumps.empty() && pos >= jumps.back().first) return false;
    }
}

bool CheckStandardAsmap(std::span<const std::byte> asmap)
{
    if (ValidateAsmap(asmap, 128)) return true;
    LogWarning("Sanity check of asmap data failed\n");
    return false;
}

std::vector<std::byte> DecodeAsmap(const fs::path& path)
{
    AutoFile file{OpenCFile(path, "rb")};
    if (file.IsNull()) {
        LogWarning("Failed to open asmap file from disk");
        return {};
    }
    std::vector<std::byte> bytes;
    try {
        const int64_t length{file.size()};
        LogInfo("Opened asmap file %s (%d bytes) from disk", QuotedPath(path), length);
        bytes.resize(static_cast<size_t>(length));
        file.read(bytes);
    } catch (const std::exception& e) {
        LogWarning("Failed to read asmap file %s: %s", QuotedPath(path), e.what());
        return {};
    }
    if (!CheckStandardAsmap(bytes)) {
        LogWarning("Sanity check of asmap file %s failed", QuotedPath(path));
        return {};
    }
    return bytes;
}
