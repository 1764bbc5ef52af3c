// Product name, version and the texts built from them: the version line, the
// user agent peers see, and the licence and copyright notices.
// Thread-safety: pure functions (translation reads the translator installed at start-up).
#ifndef QUENTA_CLIENTVERSION_H
#define QUENTA_CLIENTVERSION_H

#include <string>
#include <string_view>
#include <vector>

inline constexpr const char* CLIENT_NAME{"Varnel"};
inline constexpr int CLIENT_VERSION{320100};
inline constexpr const char* PACKAGE_NAME{"Varnel Core"};

/** The full version text, "v32.1.0". */
std::string FormatFullVersion();

/**
 * The user agent "/<name>:<major>.<minor>.<build>(<comment>; <comment>)/",
 * the version split as version / 10000, (version / 100) % 100 and version % 100;
 * without comments the parentheses are left out.
 */
std::string FormatUserAgent(const std::string& name, int nClientVersion, const std::vector<std::string>& comments);

/**
 * The rights holders, one notice per line, each line starting with `prefix`
 * (for example "Copyright (C) 2026 "). The holders' names follow the installed translator.
 */
std::string FormatCopyrightHolders(std::string_view prefix);

/**
 * The about and licence text that -version prints after the version line:
 * short paragraphs separated by line feeds, with web addresses written between
 * "<" and ">" so that a viewer can turn them into links. Not word-wrapped.
 */
std::string BuildLicenseText();

#endif // QUENTA_CLIENTVERSION_H
