// A chainstate manager for tests: regtest parameters, a temporary blocks
// directory, notifications that record what they are told, and the node clock
// fixed a day after the regtest genesis block. No chainstate is created.
//
// Thread-safety: for one test thread; the mock clock is process-wide and is
// cleared when the setup is destroyed.
#ifndef QUENTA_TEST_UTIL_CHAINSTATE_SETUP_H
#define QUENTA_TEST_UTIL_CHAINSTATE_SETUP_H

#include <kernel/chainparams.h>
#include <test/util/block_storage.h>
#include <util/time.h>
#include <validation.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <utility>

namespace test {

class ChainstateSetup
{
public:
    BlockStorageSetup storage;
    std::unique_ptr<ChainstateManager> chainman;

    /** `configure` may change the options before the manager is built. */
    explicit ChainstateSetup(int32_t script_check_threads = 0,
                             const std::function<void(ChainstateManager::Options&)>& configure = {})
    {
        SetMockTime(storage.params->GenesisBlock().nTime + 24 * 60 * 60);
        ChainstateManager::Options options{
            .chain_params = *storage.params,
            .data_directory = storage.tmp.path(),
            .kernel_notifications = storage.notifications,
            .script_check_threads = script_check_threads,
            .script_cache_bytes = 1 << 20,
            .sig_cache_bytes = 1 << 20,
        };
        if (configure) configure(options);
        chainman = std::make_unique<ChainstateManager>(storage.interrupt, std::move(options), storage.Options());
    }
    ~ChainstateSetup()
    {
        chainman.reset();
        SetMockTime(0);
    }
    ChainstateSetup(const ChainstateSetup&) = delete;
    ChainstateSetup& operator=(const ChainstateSetup&) = delete;

    RecordingNotifications& Notifications() { return storage.notifications; }
};

} // namespace test

#endif // QUENTA_TEST_UTIL_CHAINSTATE_SETUP_H
