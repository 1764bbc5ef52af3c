// The main validation lock.
//
// `cs_main` guards the block tree (the status, sizes and file positions of
// its entries), every chain built on it and the chainstates. It is recursive
// because validation re-enters it through accessors that lock it again. Lock
// order: a chainstate's activation mutex, then `cs_main`, then the mempool's
// lock.
#ifndef QUENTA_KERNEL_CS_MAIN_H
#define QUENTA_KERNEL_CS_MAIN_H

#include <sync.h>

extern RecursiveMutex cs_main;

#endif // QUENTA_KERNEL_CS_MAIN_H
