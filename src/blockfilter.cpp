#include <blockfilter.h>

#include <util/string.h>

#include <array>
#include <utility>
#include <vector>

namespace {

const std::array<std::pair<BlockFilterType, std::string>, 1> g_filter_types{{
    {BlockFilterType::Basic, "basic"},
}};

} // namespace

const std::string& BlockFilterTypeToName(BlockFilterType filter_type)
{
    static const std::string unknown;
    for (const auto& [type, name] : g_filter_types) {
        if (type == filter_type) return name;
    }
    return unknown;
}

bool BlockFilterTypeFromName(const std::string& name, BlockFilterType& filter_type)
{
    for (const auto& [type, type_name] : g_filter_types) {
        if (type_name == name) {
            filter_type = type;
            return true;
        }
    }
    return false;
}

const std::set<BlockFilterType>& KnownBlockFilterTypes()
{
    static const std::set<BlockFilterType> types{[] {
        std::set<BlockFilterType> all;
        for (const auto& entry : g_filter_types) all.insert(entry.first);
        return all;
    }()};
    return types;
}

const std::string& BlockFilterTypeList()
{
    static const std::string list{[] {
        std::vector<std::string> names;
        for (const auto& entry : g_filter_types) names.push_back(entry.second);
        return JoinStrings(names, ", ");
    }()};
    return list;
}
