// Product name, version and the texts built from them.
#ifndef QUENTA_CLIENTVERSION_H
#define QUENTA_CLIENTVERSION_H

#include <string>

inline constexpr const char* CLIENT_NAME{"Varnel"};
inline constexpr int CLIENT_VERSION{320100};
inline constexpr const char* PACKAGE_NAME{"Varnel Core"};

/** The full version text, "v32.1.0". */
std::string FormatFullVersion();

#endif // QUENTA_CLIENTVERSION_H
