// The node's user agent: the text our version messages carry, built at
// start-up from the client name and version and the "-uacomment" values.
//
// Thread-safety: start-up writes it once, before any connection exists;
// afterwards it is only read.
#ifndef QUENTA_NODE_USER_AGENT_H
#define QUENTA_NODE_USER_AGENT_H

#include <util/result.h>

#include <string>

class ArgsManager;

namespace node {

/** The user agent of our version messages; the one without comments until start-up sets it. */
extern std::string g_user_agent;

/**
 * The user agent with the "-uacomment" values; an error for a comment with a
 * character outside the comment set, or for a result longer than a peer
 * accepts (MAX_SUBVERSION_LENGTH).
 */
util::Result<std::string> UserAgentFromArgs(const ArgsManager& args);

} // namespace node

#endif // QUENTA_NODE_USER_AGENT_H
