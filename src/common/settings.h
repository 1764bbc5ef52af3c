// The sources of option values and the rules that merge them.
//
// An option can receive values from five sources, visited in a fixed order:
// values the program forces, the command line, the read-write settings file,
// the configuration file's section of the selected network and its default
// (top-level) section. A negation arrives as the JSON value false; only the
// values after the last negation of a source are active. The functions here
// turn the stored values into what a component sees: one effective value, a
// merged list, or whether an option is given only in the default section.
//
// Thread-safety: the functions are pure and keep no state; the store is a
// plain data object that its owner (the option registry) guards with its lock.
#ifndef QUENTA_COMMON_SETTINGS_H
#define QUENTA_COMMON_SETTINGS_H

#include <json/univalue.h>

#include <cstddef>
#include <functional>
#include <map>
#include <string>
#include <vector>

namespace common {

/** One option value: null, bool, number, string or (from the settings file) any JSON value. */
using SettingValue = UniValue;

/** Every stored option value, by source. Names are kept without their leading dash. */
struct SettingsStore {
    /** Values the program sets for itself. */
    std::map<std::string, SettingValue> forced;
    /** Every occurrence on the command line, in command-line order. */
    std::map<std::string, std::vector<SettingValue>> command_line;
    /** The read-write settings file. */
    std::map<std::string, SettingValue> rw_settings;
    /** Configuration values by section name; the empty name is the default section. Lists keep file order. */
    std::map<std::string, std::map<std::string, std::vector<SettingValue>>> config_sections;
};

/** True for the stored form of a negation: the JSON value false. */
bool IsNegation(const SettingValue& value);

/** The sources in the order they are visited; the rules below depend on these numbers. */
enum class SettingSource {
    Forced = 0,
    CommandLine = 1,
    ReadWriteFile = 2,
    ConfigNetworkSection = 3,
    ConfigDefaultSection = 4,
};

/**
 * A non-owning view of a run of setting values with the negation rules applied: iterating it
 * visits only the active values, those after the last false. The viewed values must outlive it.
 */
struct SettingsSpan {
    SettingsSpan() = default;
    explicit SettingsSpan(const SettingValue& value) : data{&value}, size{1} {}
    explicit SettingsSpan(const std::vector<SettingValue>& values) : data{values.data()}, size{values.size()} {}

    /** The number of values up to and including the last false; 0 when there is none. */
    size_t negated_count() const;
    /** True when the last value is false. */
    bool last_negated() const;
    /** True when no value stands after the last negation (including an empty span). */
    bool inactive() const { return size == negated_count(); }
    const SettingValue* active_begin() const { return data + negated_count(); }
    const SettingValue* active_end() const { return data + size; }
    const SettingValue* begin() const { return active_begin(); }
    const SettingValue* end() const { return active_end(); }

    const SettingValue* data{nullptr};
    size_t size{0};
};

/**
 * Calls the visitor with (span, source) for each source that holds values for the name, in the
 * order of SettingSource. The network section is visited only when `section` is not empty.
 */
void WalkSettingSources(const SettingsStore& store, const std::string& section, const std::string& name,
                        const std::function<void(SettingsSpan, SettingSource)>& visitor);

/**
 * The effective value of one option; null when no source gives one. The first source with an
 * active value or a trailing negation decides. Within a configuration section the first active
 * value wins, elsewhere the last.
 *
 * @param section               the selected network's section, or empty for the default section only
 * @param skip_default_section  ignore the default section, except a trailing negation there
 * @param persistent_only       ignore the forced and command-line sources
 * @param chain_type_only       network selection mode: the last value wins everywhere and
 *                              negated sources are passed over
 */
SettingValue ResolveSetting(const SettingsStore& store, const std::string& section, const std::string& name,
                            bool skip_default_section, bool persistent_only, bool chain_type_only);

/**
 * Every active value of a multi-valued option in source order; array values contribute their
 * elements. A negation or a forced value ends the non-configuration sources, but the
 * configuration sections are still added unless a negation left the list empty.
 */
std::vector<SettingValue> ResolveSettingList(const SettingsStore& store, const std::string& section,
                                             const std::string& name, bool skip_default_section);

/** True when the default section gives the option an active value and no other source gives it one. */
bool IsDefaultSectionOnly(const SettingsStore& store, const std::string& section, const std::string& name);

} // namespace common

#endif // QUENTA_COMMON_SETTINGS_H
