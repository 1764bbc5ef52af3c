// The coins cache in which a block is connected, with its inputs' coins
// looked up in parallel before the connecting thread asks for them.
//
// StartFetching lists the block's inputs that spend coins of earlier blocks,
// in the order in which connecting will ask for them, and hands one task per
// worker to the thread pool. The workers claim list entries one by one and
// look the coins up with the base's PeekCoin, which changes no view. When the
// connecting thread misses in the overlay and asks for the next listed
// outpoint, it takes that entry's coin, waiting only for that one; any other
// request is served serially from the base. Every coin enters only the
// overlay; the tip cache below learns the block's changes in one Flush.
//
// The wait cannot hang: an entry no worker has claimed yet is fetched by the
// connecting thread itself, and a worker that claimed an entry always marks it
// ready, carrying any exception back to the connecting thread.
//
// Thread-safety: used by the block-connecting thread (holding cs_main); the
// pool's workers run ProcessInput only. While fetching, nothing may change the
// views below the overlay: they receive only PeekCoin calls.
#ifndef QUENTA_COINSVIEWOVERLAY_H
#define QUENTA_COINSVIEWOVERLAY_H

#include <coins.h>
#include <primitives/block.h>
#include <util/threadpool.h>

#include <atomic>
#include <cstdint>
#include <exception>
#include <future>
#include <memory>
#include <optional>
#include <vector>

class CoinsViewOverlay : public CCoinsViewCache
{
public:
    /** A cache over `base` that submits its fetch tasks to `thread_pool` (which may be null: no prefetching). */
    CoinsViewOverlay(CCoinsView* base, std::shared_ptr<ThreadPool> thread_pool);
    ~CoinsViewOverlay() override;

    /**
     * Queues the inputs of `block` that spend earlier blocks' coins and submits the fetch tasks.
     * The overlay must be idle. Nothing is queued for a block with only a coinbase or a pool
     * without workers; a refused submission logs a warning and leaves the overlay idle. The
     * returned guard resets the overlay (and so ends the fetching) when it goes out of scope.
     */
    [[nodiscard]] ResetGuard StartFetching(const CBlock& block);

    /** One worker step: claims and fetches the next queued input. False once the queue is used up. */
    bool ProcessInput();

    /** Stops the workers claiming entries, waits for every task, and drops what was not taken. */
    void StopFetching();

    /** Logs when the queue was not consumed in order, stops fetching, then writes the block's changes down. */
    void Flush(bool reallocate) override;

    /** Stops fetching, then empties the cache. */
    void Reset() override;

protected:
    /** The next queued coin when the outpoint is the next one queued; else the base's PeekCoin. */
    std::optional<Coin> GetCoinFromBase(const COutPoint& outpoint) const override;

private:
    struct InputToFetch {
        //! Set, with release ordering, once `coin` and `error` are in place.
        std::atomic_flag ready;
        //! Whoever sets this first fetches the coin: a worker, or the connecting thread.
        std::atomic<bool> claimed{false};
        const COutPoint outpoint;
        //! Empty until fetched, and still empty when the coin does not exist.
        std::optional<Coin> coin;
        //! An exception of the lookup, raised again on the connecting thread.
        std::exception_ptr error;

        explicit InputToFetch(const COutPoint& outpoint_in) : outpoint{outpoint_in} {}
        /** Only while the queue is being built: nothing has been fetched yet. */
        InputToFetch(InputToFetch&& other) noexcept;
        InputToFetch& operator=(InputToFetch&&) = delete;
    };

    //! Index of the next entry a worker claims.
    std::atomic<uint32_t> m_input_head{0};
    //! Index of the entry the connecting thread expects to ask for next; touched by that thread only.
    mutable uint32_t m_input_tail{0};
    //! The queue of the current block: filled before the tasks are submitted, emptied after they ended.
    mutable std::vector<InputToFetch> m_inputs;
    const std::shared_ptr<ThreadPool> m_thread_pool;
    std::vector<std::future<void>> m_futures;
};

#endif // QUENTA_COINSVIEWOVERLAY_H
