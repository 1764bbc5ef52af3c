#include <node/context.h>

#include <interfaces/chain.h>
#include <interfaces/mining.h>
#include <kernel/context.h>
#include <key.h>
#include <net_processing.h>
#include <node/kernel_notifications.h>
#include <node/warnings.h>
#include <policy/fees/estimator_man.h>
#include <scheduler.h>
#include <txmempool.h>
#include <util/check.h>
#include <validation.h>
#include <validationinterface.h>

// Reached only with a component that cannot exist yet (see context.h).
#define QUENTA_DECLARED_ONLY_COMPONENT(T) \
    void std::default_delete<T>::operator()(T*) const { Assert(!"a component of a declared-only class"); }
QUENTA_DECLARED_ONLY_COMPONENT(AddrMan)
QUENTA_DECLARED_ONLY_COMPONENT(BanMan)
QUENTA_DECLARED_ONLY_COMPONENT(CConnman)
QUENTA_DECLARED_ONLY_COMPONENT(const NetGroupManager)
QUENTA_DECLARED_ONLY_COMPONENT(TorController)
#undef QUENTA_DECLARED_ONLY_COMPONENT

namespace node {

NodeContext::NodeContext() = default;
NodeContext::~NodeContext() = default;

} // namespace node
