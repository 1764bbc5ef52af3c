#include <common/settings.h>

namespace common {
namespace {

bool IsConfigSource(SettingSource source)
{
    return source == SettingSource::ConfigNetworkSection || source == SettingSource::ConfigDefaultSection;
}

} // namespace

bool IsNegation(const SettingValue& value) { return value.IsBool() && !value.IsTrue(); }

size_t SettingsSpan::negated_count() const
{
    for (size_t i{size}; i > 0; --i) {
        if (IsNegation(data[i - 1])) return i;
    }
    return 0;
}

bool SettingsSpan::last_negated() const { return size > 0 && IsNegation(data[size - 1]); }

void WalkSettingSources(const SettingsStore& store, const std::string& section, const std::string& name,
                        const std::function<void(SettingsSpan, SettingSource)>& visitor)
{
    if (const auto it{store.forced.find(name)}; it != store.forced.end()) {
        visitor(SettingsSpan{it->second}, SettingSource::Forced);
    }
    if (const auto it{store.command_line.find(name)}; it != store.command_line.end()) {
        visitor(SettingsSpan{it->second}, SettingSource::CommandLine);
    }
    if (const auto it{store.rw_settings.find(name)}; it != store.rw_settings.end()) {
        visitor(SettingsSpan{it->second}, SettingSource::ReadWriteFile);
    }
    const auto visit_section{[&](const std::string& section_name, SettingSource source) {
        const auto sec{store.config_sections.find(section_name)};
        if (sec == store.config_sections.end()) return;
        if (const auto it{sec->second.find(name)}; it != sec->second.end()) {
            visitor(SettingsSpan{it->second}, source);
        }
    }};
    if (!section.empty()) visit_section(section, SettingSource::ConfigNetworkSection);
    visit_section("", SettingSource::ConfigDefaultSection);
}

SettingValue ResolveSetting(const SettingsStore& store, const std::string& section, const std::string& name,
                            bool skip_default_section, bool persistent_only, bool chain_type_only)
{
    SettingValue result;
    bool done{false};
    WalkSettingSources(store, section, name, [&](SettingsSpan span, SettingSource source) {
        if (done) return;
        // A negation in the default section still applies to options that otherwise skip it.
        if (skip_default_section && source == SettingSource::ConfigDefaultSection && !span.last_negated()) return;
        if (persistent_only && (source == SettingSource::Forced || source == SettingSource::CommandLine)) return;
        if (chain_type_only && span.last_negated()) return;
        if (!span.inactive()) {
            // Configuration files keep the first value of an option, other sources the last.
            const bool first_wins{IsConfigSource(source) && !chain_type_only};
            result = first_wins ? *span.active_begin() : span.data[span.size - 1];
            done = true;
        } else if (span.last_negated()) {
            result = SettingValue{false};
            done = true;
        }
    });
    return result;
}

std::vector<SettingValue> ResolveSettingList(const SettingsStore& store, const std::string& section,
                                             const std::string& name, bool skip_default_section)
{
    std::vector<SettingValue> result;
    bool done{false};
    bool negated_and_empty{false};
    WalkSettingSources(store, section, name, [&](SettingsSpan span, SettingSource source) {
        // Configuration sections add their values after a command-line or settings-file value,
        // unless an earlier negation left the list empty.
        const bool revived{IsConfigSource(source) && !negated_and_empty};
        if (skip_default_section && source == SettingSource::ConfigDefaultSection) return;
        if (!done || revived) {
            for (const SettingValue& value : span) {
                if (value.IsArray()) {
                    result.insert(result.end(), value.Values().begin(), value.Values().end());
                } else {
                    result.push_back(value);
                }
            }
        }
        done = done || span.negated_count() > 0 || source == SettingSource::Forced;
        negated_and_empty = negated_and_empty || (span.last_negated() && result.empty());
    });
    return result;
}

bool IsDefaultSectionOnly(const SettingsStore& store, const std::string& section, const std::string& name)
{
    bool other{false};
    bool in_default{false};
    WalkSettingSources(store, section, name, [&](SettingsSpan span, SettingSource source) {
        if (span.inactive()) return;
        if (source == SettingSource::ConfigDefaultSection) {
            in_default = true;
        } else {
            other = true;
        }
    });
    return in_default && !other;
}

} // namespace common
