// The signet block solution.
//
// On a signet every block must carry a solution to the chain's challenge
// script, pushed after a marker inside the coinbase's witness-commitment
// output. The solution is checked like a message signature: a virtual
// transaction `challenge_tx` commits to the block (with the solution taken
// out) and pays to the challenge; a second one, `solution_tx`, spends it with
// the solution's script and witness. The block is valid when that spend
// verifies.
//
// Thread-safety: pure functions of the block and the parameters.
#ifndef QUENTA_SIGNET_H
#define QUENTA_SIGNET_H

#include <primitives/transaction.h>

#include <array>
#include <cstdint>
#include <optional>

class CBlock;
class CScript;
namespace Consensus {
struct Params;
} // namespace Consensus

/** The four bytes that open the solution push in the witness-commitment output. */
inline constexpr std::array<uint8_t, 4> SIGNET_SOLUTION_MARKER{0xec, 0xc7, 0xda, 0xa2};

/** The two virtual transactions whose spend decides a signet block. */
struct SignetTxPair {
    /** Commits to the block without its solution and pays to the challenge. */
    CTransaction challenge_tx;
    /** Spends challenge_tx's output 0 with the solution's script and witness. */
    CTransaction solution_tx;
};

/**
 * Builds the pair for `block` and `challenge`. None when the block has no
 * coinbase, no witness commitment, or a solution that does not parse (or has
 * bytes left over).
 */
std::optional<SignetTxPair> BuildSignetTxPair(const CBlock& block, const CScript& challenge);

/**
 * Whether the block carries a valid solution to the chain's challenge. The
 * genesis block needs none. Failures are logged in the validation category;
 * the reject reason is the caller's.
 */
bool CheckSignetBlockSolution(const CBlock& block, const Consensus::Params& params);

#endif // QUENTA_SIGNET_H
