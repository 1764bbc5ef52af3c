// The token that guarantees the process-wide state validation needs before
// any block is hashed or any random number drawn: the SHA-256 implementation
// chosen for this processor and a seeded random generator.
//
// Thread-safety: the set-up runs once per process, however many contexts are
// created and from however many threads; a constructor that finds it running
// waits until it has finished. Create the first context before any thread
// that hashes or draws random numbers starts.
#ifndef QUENTA_KERNEL_CONTEXT_H
#define QUENTA_KERNEL_CONTEXT_H

namespace kernel {

class Context
{
public:
    /** Runs the one-time set-up unless an earlier context did. Cannot fail. */
    Context();
    /** Undoes nothing: the set-up lasts for the process. */
    ~Context() = default;
};

} // namespace kernel

#endif // QUENTA_KERNEL_CONTEXT_H
