// The start-up step that refuses contradictory or out-of-range options and
// derives the node-wide limits the later start-up steps use: the service bits
// the node offers, the block filter types it indexes, how many file
// descriptors and automatic peer connections it may use, and the peer
// inactivity time-out.
//
// Thread-safety: the globals below are written by AppInitParameterInteraction
// on the start-up thread before the node starts any thread, and only read
// afterwards.
#ifndef QUENTA_INIT_PARAMETER_VALIDATION_H
#define QUENTA_INIT_PARAMETER_VALIDATION_H

#include <blockfilter.h>
#include <protocol.h>

#include <cstdint>
#include <set>

class ArgsManager;

/** The service bits the node announces; starts as limited block serving with witness data. */
extern NodeServiceFlags g_offered_services;
/** The block filter types to index (-blockfilterindex). */
extern std::set<BlockFilterType> g_active_filter_types;
/** File descriptors the node may use. */
extern int32_t g_available_fds;
/** The final limit of automatic peer connections, after the file-descriptor budget. */
extern int32_t g_max_automatic_connections;
/** Seconds after connecting before a peer may be dropped for inactivity (-peertimeout). */
extern int64_t g_peer_connect_timeout;

/**
 * Checks the options in a fixed order. The first failing check is reported
 * as a start-up error and the result is false; the values set by earlier
 * checks stay set. Warnings are reported and checking goes on. Besides the
 * globals above it sets the connect time-out of the socket layer, the bytes
 * per signature operation of the relay policy, the logging categories and
 * levels, and the mock time. Needs the selected chain's parameters.
 */
[[nodiscard]] bool AppInitParameterInteraction(const ArgsManager& args);

#endif // QUENTA_INIT_PARAMETER_VALIDATION_H
