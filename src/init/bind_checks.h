// Checks of the addresses the node is told to listen on: an endpoint given
// twice, and the warning for a port that peers are unlikely to connect to.
//
// Thread-safety: pure functions.
#ifndef QUENTA_INIT_BIND_CHECKS_H
#define QUENTA_INIT_BIND_CHECKS_H

#include <netaddress.h>
#include <util/translation.h>

#include <cstdint>
#include <optional>
#include <span>
#include <string>

/**
 * The first endpoint met a second time when walking the white-bind endpoints,
 * then the plain binds, then the onion binds (equal network, address and
 * port); none when all are distinct.
 */
std::optional<CService> FindDuplicateBinding(std::span<const CService> white_binds, std::span<const CService> binds,
                                             std::span<const CService> onion_binds);

/** The warning that `option` asks to listen on the bad port `port`. */
bilingual_str BadPortWarningText(const std::string& option, uint16_t port);

#endif // QUENTA_INIT_BIND_CHECKS_H
