// Two early start-up steps over the parsed options, before any component
// reads them: deriving the defaults of options that depend on others the user
// set, and checking every port and host:port option.
//
// Thread-safety: start-up only, on the start-up thread.
#ifndef QUENTA_INIT_PARAMETER_INTERACTION_H
#define QUENTA_INIT_PARAMETER_INTERACTION_H

class ArgsManager;

/**
 * Soft-sets options that follow from others (a proxy or -connect turns
 * listening off, listening off turns port mapping and discovery off, ...),
 * logging one "parameter interaction: ..." line for each value it fills in.
 * A value from any source is never changed, and an earlier rule wins over a
 * later one. Never fails.
 */
void InitParameterInteraction(ArgsManager& args);

/**
 * Checks -port and -rpcport (a decimal port from 1 to 65535, nothing else) and
 * every value of the options that name a host and optional port. At the first
 * bad value reports "Invalid port specified in <option>: '<value>'" as a
 * start-up error and returns false.
 */
[[nodiscard]] bool ValidateHostPortOptions(const ArgsManager& args);

#endif // QUENTA_INIT_PARAMETER_INTERACTION_H
