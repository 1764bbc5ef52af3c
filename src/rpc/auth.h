// Who may call the JSON-RPC endpoint, and which methods.
//
// Credentials are (user, salt, hash) triples: the hash is the lower-case hex
// HMAC-SHA256 of the password keyed with the salt text, so no password is kept
// in the clear. They come from the cookie or -rpcuser/-rpcpassword, then from
// each -rpcauth. Users named by -rpcwhitelist may call only the methods listed
// for them; -rpcwhitelistdefault refuses every method to everyone else.
//
// Thread-safety: InitRPCAuthentication fills the tables once, on the start-up
// thread, before the endpoint is registered; afterwards they are only read,
// from any number of HTTP workers, without a lock.
#ifndef QUENTA_RPC_AUTH_H
#define QUENTA_RPC_AUTH_H

#include <set>
#include <string>
#include <string_view>

/** Reads the -rpc* credential and whitelist options and writes the cookie; false when start-up must fail. */
bool InitRPCAuthentication();

/**
 * Checks an Authorization header value ("Basic " and Base64 of "user:password"). `user` receives
 * the presented name once the value decodes, and the stored one on success.
 */
bool CheckRPCAuthorization(std::string_view header, std::string& user);

/** Equality whose time depends on the length of `a` only, not on where the strings differ. */
bool TimingSafeEqual(std::string_view a, std::string_view b);

/** The methods `user` may call, or null when the user has no whitelist. */
const std::set<std::string>* FindRPCWhitelist(const std::string& user);
/** Whether users without a whitelist are refused every method. */
bool RPCWhitelistForAll();

/** Tests only: forgets every credential and whitelist. */
void ResetRPCAuthenticationForTesting();

#endif // QUENTA_RPC_AUTH_H
