// The line grammar of configuration files and the names they may not set.
//
// A configuration file holds "name=value" lines, "[section]" headings that
// prefix the names after them with "section.", and "#" comments. These two
// functions turn its text into option pairs; ArgsManager::ReadConfigStream
// (common/args.h) checks and stores them.
//
// Thread-safety: stateless; the caller owns the stream and the out lists.
#ifndef QUENTA_COMMON_CONFIG_H
#define QUENTA_COMMON_CONFIG_H

#include <common/args.h>

#include <iosfwd>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

/** Tells whether an option name (without dash, section or negation) holds a secret. */
using IsSecretOption = std::function<bool(std::string_view option_name)>;

/**
 * Reads the stream to its end, appending every (full name, value) pair in file order to
 * `options` and every section met to `sections`. False, with `error` naming the line, at the
 * first bad line; what was appended before it stays appended. A bad line that starts with the
 * name of a secret option is named by its number only, so the secret never reaches the error.
 */
[[nodiscard]] bool ParseConfigLines(std::istream& stream, const std::string& source, std::string& error,
                                    std::vector<std::pair<std::string, std::string>>& options,
                                    std::vector<ConfigSectionRecord>& sections,
                                    const IsSecretOption& is_secret = {});

/** False, with `error` set, for an option that a configuration file may not set (conf);
 *  true otherwise, after a warning for reindex. */
[[nodiscard]] bool IsConfSupported(const KeyInfo& key, std::string& error);

#endif // QUENTA_COMMON_CONFIG_H
