// Port mapping: the "mapport" thread asks the router (the default gateway) to
// forward the node's listening port from outside, with PCP and, for IPv4
// gateways that speak only NAT-PMP, with NAT-PMP. Each external endpoint the
// router grants becomes one of the node's local addresses. Mappings are
// renewed before they expire; after a run without success the thread pauses
// five minutes and starts over. Mappings are never deleted at the router;
// they expire on their own.
//
// Thread-safety: StartPortMapping, InterruptPortMapping and StopPortMapping
// are called from start-up, shutdown and the node interface, never at the
// same time. The interrupt is the only state the thread shares.
#ifndef QUENTA_MAPPORT_H
#define QUENTA_MAPPORT_H

#include <net_local_addresses.h>
#include <util/threadinterrupt.h>

/** Starts the thread when `enable`, else interrupts and joins it. */
void StartPortMapping(bool enable);
/** Starts the "mapport" thread unless it runs. */
void StartPortMappingThread();
/** Makes the thread end soon; a no-op without a thread. */
void InterruptPortMapping();
/** Joins the thread and clears the interrupt so a later start works. */
void StopPortMapping();

/**
 * One run: maps the port on every gateway and IPv6 address that will, renews
 * until a pass maps nothing, a granted lifetime is too short or `interrupt`
 * is set; the renewal wait is `interrupt`'s SleepFor. All renewals of the run
 * use one nonce.
 */
void ProcessPCP(CThreadInterrupt& interrupt) EXCLUSIVE_LOCKS_REQUIRED(!g_local_addresses_mutex);

#endif // QUENTA_MAPPORT_H
