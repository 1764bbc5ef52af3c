// Block templates and block submission for miners.
//
// Only the abstract type is defined so far: owners can hold and destroy a
// Mining object before its operations exist.
//
// Thread-safety: destruction needs no lock; each operation will state its own.
#ifndef QUENTA_INTERFACES_MINING_H
#define QUENTA_INTERFACES_MINING_H

namespace interfaces {

class Mining
{
public:
    virtual ~Mining() = default;
};

} // namespace interfaces

#endif // QUENTA_INTERFACES_MINING_H
