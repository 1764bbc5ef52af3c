// UniValue: whatever Parse accepts writes back to text that parses to the
// same value, compact and pretty; a rejected text leaves the value alone.
#include <json/univalue.h>
#include <test/fuzz/fuzz.h>
#include <util/check.h>

#include <string>

namespace {

bool SameValue(const UniValue& a, const UniValue& b)
{
    if (a.GetType() != b.GetType() || a.GetText() != b.GetText() || a.Size() != b.Size()) return false;
    if (a.IsObject() && a.Keys() != b.Keys()) return false;
    for (size_t i{0}; i < a.Size(); ++i) {
        if (!SameValue(a.Values()[i], b.Values()[i])) return false;
    }
    return true;
}

/** Lookups by key find the first member with that key. */
void CheckLookups(const UniValue& value)
{
    if (value.IsObject()) {
        const auto& keys{value.Keys()};
        for (size_t i{0}; i < keys.size(); ++i) {
            size_t index{0};
            Assert(value.FindKey(keys[i], index));
            Assert(index <= i && keys[index] == keys[i]);
            Assert(&value.MemberAt(keys[i]) == &value.Values()[index]);
        }
    }
    for (const UniValue& child : value.IsObject() || value.IsArray() ? value.Values() : std::vector<UniValue>{}) {
        CheckLookups(child);
    }
}

} // namespace

FUZZ_TARGET(json, .seeds = {
                      R"({"a":1,"b":[true,false,null],"c":{"d":"e\u00e9\n"}})",
                      R"([-0.00000001, 1e+10, 2E-3, 0, -0, 123456789012345678901234567890])",
                      R"(  "\ud83d\ude00 \\ \/ \" \b\f\r\t"  )",
                      R"({"k":1,"k":2,"":{}})",
                      "[[[[[[[[[[[[[[[[[[[[]]]]]]]]]]]]]]]]]]]]",
                  })
{
    const std::string_view text{fuzz::AsText(buffer)};
    UniValue value{"unchanged by a failed parse"};
    const UniValue before{value};
    if (!value.Parse(text)) {
        Assert(SameValue(value, before));
        return;
    }
    CheckLookups(value);

    const std::string compact{value.WriteText()};
    UniValue reparsed;
    Assert(reparsed.Parse(compact));
    Assert(SameValue(value, reparsed));
    Assert(reparsed.WriteText() == compact);

    UniValue from_pretty;
    Assert(from_pretty.Parse(value.WriteText(/*indent=*/2)));
    Assert(SameValue(value, from_pretty));
}
