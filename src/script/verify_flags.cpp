#include <script/verify_flags.h>

#include <tinyformat.h>

const std::map<std::string, uint8_t>& GetScriptFlagNameMap()
{
    static const std::map<std::string, uint8_t> names{
        {"P2SH", 0},
        {"STRICTENC", 1},
        {"DERSIG", 2},
        {"LOW_S", 3},
        {"NULLDUMMY", 4},
        {"SIGPUSHONLY", 5},
        {"MINIMALDATA", 6},
        {"DISCOURAGE_UPGRADABLE_NOPS", 7},
        {"CLEANSTACK", 8},
        {"CHECKLOCKTIMEVERIFY", 9},
        {"CHECKSEQUENCEVERIFY", 10},
        {"WITNESS", 11},
        {"DISCOURAGE_UPGRADABLE_WITNESS_PROGRAM", 12},
        {"MINIMALIF", 13},
        {"NULLFAIL", 14},
        {"WITNESS_PUBKEYTYPE", 15},
        {"CONST_SCRIPTCODE", 16},
        {"TAPROOT", 17},
        {"DISCOURAGE_UPGRADABLE_TAPROOT_VERSION", 18},
        {"DISCOURAGE_OP_SUCCESS", 19},
        {"DISCOURAGE_UPGRADABLE_PUBKEYTYPE", 20},
    };
    return names;
}

std::vector<std::string> GetScriptFlagNames(script_verify_flags flags)
{
    std::vector<std::string> result;
    if (flags == 0) return result;
    script_verify_flags rest{flags};
    for (const auto& [name, bit] : GetScriptFlagNameMap()) {
        const script_verify_flags mask{script_verify_flags{1} << bit};
        if ((flags & mask) != 0) {
            result.push_back(name);
            rest &= ~mask;
        }
    }
    if (rest != 0) result.push_back(strprintf("0x%08x", rest));
    return result;
}
