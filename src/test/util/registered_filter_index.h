// The basic block-filter index over a chain harness, registered where the
// node's own code finds it (FindBlockFilterIndex), for tests of the code that
// serves filters. The harness's chainstate manager and validation signals are
// lent to a node context for the index's chain interface and taken back when
// this object goes, after the index has stopped and left the registry.
//
// Thread-safety: for one test thread; declare it after the harness it reads.
#ifndef QUENTA_TEST_UTIL_REGISTERED_FILTER_INDEX_H
#define QUENTA_TEST_UTIL_REGISTERED_FILTER_INDEX_H

#include <node/context.h>

class BlockFilterIndex;

namespace test {

class ChainHarness;

class RegisteredFilterIndex
{
public:
    explicit RegisteredFilterIndex(ChainHarness& chain);
    ~RegisteredFilterIndex();
    RegisteredFilterIndex(const RegisteredFilterIndex&) = delete;
    RegisteredFilterIndex& operator=(const RegisteredFilterIndex&) = delete;

    /** Registers and starts the index (kept in memory) and waits until it has caught up with the chain. */
    [[nodiscard]] BlockFilterIndex* Start();

private:
    ChainHarness& m_chain;
    node::NodeContext m_node;
};

} // namespace test

#endif // QUENTA_TEST_UTIL_REGISTERED_FILTER_INDEX_H
