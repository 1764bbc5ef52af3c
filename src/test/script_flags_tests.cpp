#include <script/verify_flags.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using Names = std::vector<std::string>;

TEST(ScriptFlagsTest, NamesFollowNameOrderNotBitOrder)
{
    const struct {
        script_verify_flags flags;
        Names names;
    } cases[]{
        {0, {}},
        {SCRIPT_VERIFY_P2SH | SCRIPT_VERIFY_WITNESS, {"P2SH", "WITNESS"}},
        {SCRIPT_VERIFY_WITNESS | SCRIPT_VERIFY_P2SH | SCRIPT_VERIFY_SIGPUSHONLY, {"P2SH", "SIGPUSHONLY", "WITNESS"}},
        {1ULL << 30, {"0x40000000"}},
        {SCRIPT_VERIFY_P2SH | (1ULL << 24), {"P2SH", "0x01000000"}},
        // The remainder is one entry of the whole 64-bit word, with at least eight digits.
        {(1ULL << 21) | (1ULL << 40), {"0x10000200000"}},
        {SCRIPT_VERIFY_CHECKSEQUENCEVERIFY | SCRIPT_VERIFY_CLEANSTACK | SCRIPT_VERIFY_CHECKLOCKTIMEVERIFY,
         {"CHECKLOCKTIMEVERIFY", "CHECKSEQUENCEVERIFY", "CLEANSTACK"}},
        {SCRIPT_VERIFY_DISCOURAGE_UPGRADABLE_NOPS | SCRIPT_VERIFY_DISCOURAGE_OP_SUCCESS,
         {"DISCOURAGE_OP_SUCCESS", "DISCOURAGE_UPGRADABLE_NOPS"}},
        {SCRIPT_VERIFY_WITNESS_PUBKEYTYPE | SCRIPT_VERIFY_WITNESS, {"WITNESS", "WITNESS_PUBKEYTYPE"}},
    };
    for (const auto& c : cases) EXPECT_EQ(GetScriptFlagNames(c.flags), c.names) << c.flags;
}

TEST(ScriptFlagsTest, EveryBitHasItsConstantsName)
{
    const std::pair<script_verify_flags, const char*> constants[]{
        {SCRIPT_VERIFY_P2SH, "P2SH"},
        {SCRIPT_VERIFY_STRICTENC, "STRICTENC"},
        {SCRIPT_VERIFY_DERSIG, "DERSIG"},
        {SCRIPT_VERIFY_LOW_S, "LOW_S"},
        {SCRIPT_VERIFY_NULLDUMMY, "NULLDUMMY"},
        {SCRIPT_VERIFY_SIGPUSHONLY, "SIGPUSHONLY"},
        {SCRIPT_VERIFY_MINIMALDATA, "MINIMALDATA"},
        {SCRIPT_VERIFY_DISCOURAGE_UPGRADABLE_NOPS, "DISCOURAGE_UPGRADABLE_NOPS"},
        {SCRIPT_VERIFY_CLEANSTACK, "CLEANSTACK"},
        {SCRIPT_VERIFY_CHECKLOCKTIMEVERIFY, "CHECKLOCKTIMEVERIFY"},
        {SCRIPT_VERIFY_CHECKSEQUENCEVERIFY, "CHECKSEQUENCEVERIFY"},
        {SCRIPT_VERIFY_WITNESS, "WITNESS"},
        {SCRIPT_VERIFY_DISCOURAGE_UPGRADABLE_WITNESS_PROGRAM, "DISCOURAGE_UPGRADABLE_WITNESS_PROGRAM"},
        {SCRIPT_VERIFY_MINIMALIF, "MINIMALIF"},
        {SCRIPT_VERIFY_NULLFAIL, "NULLFAIL"},
        {SCRIPT_VERIFY_WITNESS_PUBKEYTYPE, "WITNESS_PUBKEYTYPE"},
        {SCRIPT_VERIFY_CONST_SCRIPTCODE, "CONST_SCRIPTCODE"},
        {SCRIPT_VERIFY_TAPROOT, "TAPROOT"},
        {SCRIPT_VERIFY_DISCOURAGE_UPGRADABLE_TAPROOT_VERSION, "DISCOURAGE_UPGRADABLE_TAPROOT_VERSION"},
        {SCRIPT_VERIFY_DISCOURAGE_OP_SUCCESS, "DISCOURAGE_OP_SUCCESS"},
        {SCRIPT_VERIFY_DISCOURAGE_UPGRADABLE_PUBKEYTYPE, "DISCOURAGE_UPGRADABLE_PUBKEYTYPE"},
    };
    EXPECT_EQ(GetScriptFlagNameMap().size(), std::size(constants));
    script_verify_flags all{0};
    for (size_t bit{0}; bit < std::size(constants); ++bit) {
        const auto& [flag, name] = constants[bit];
        EXPECT_EQ(flag, script_verify_flags{1} << bit) << name;
        EXPECT_EQ(GetScriptFlagNameMap().at(name), bit);
        EXPECT_EQ(GetScriptFlagNames(flag), Names{name});
        all |= flag;
    }
    EXPECT_EQ(GetScriptFlagNames(all).size(), std::size(constants));
}

} // namespace
