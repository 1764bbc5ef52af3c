// Raising a queued validation event (a connected block) with 0, 1 and 10
// listeners, against inserting an empty closure into the same kind of runner
// in the same run. Raising only queues: its cost must not grow with the
// listeners, stay within twice the empty closure and add one allocation, the
// event's own closure.
#include <chain.h>
#include <primitives/block.h>
#include <scheduler.h>
#include <test/util/alloc_counter.h>
#include <util/task_runner.h>
#include <validationinterface.h>

#include <benchmark/benchmark.h>

#include <chrono>
#include <memory>
#include <vector>

namespace {

constexpr int BATCH{1000};

class Listener : public CValidationInterface
{
protected:
    void BlockConnected(const kernel::ChainstateRole&, const std::shared_ptr<const CBlock>& block, const CBlockIndex*) override
    {
        benchmark::DoNotOptimize(block.get());
    }
};

/** A hub whose queue nobody serves, so that only the producer's side is measured. */
struct Hub {
    CScheduler scheduler;
    util::TaskRunnerInterface* runner;
    ValidationSignals signals;
    std::vector<Listener> listeners;

    explicit Hub(int num_listeners) : runner{nullptr}, signals{MakeRunner(scheduler, runner)}, listeners(num_listeners)
    {
        for (Listener& listener : listeners) signals.RegisterValidationInterface(&listener);
    }
    ~Hub() { signals.UnregisterAllValidationInterfaces(); }

    static std::unique_ptr<util::TaskRunnerInterface> MakeRunner(CScheduler& scheduler, util::TaskRunnerInterface*& raw)
    {
        auto runner{std::make_unique<SerialTaskRunner>(scheduler)};
        raw = runner.get();
        return runner;
    }
};

void ValidationSignalsQueuedEvent(benchmark::State& state)
{
    using Clock = std::chrono::steady_clock;
    const int num_listeners{static_cast<int>(state.range(0))};
    const std::shared_ptr<const CBlock> block{std::make_shared<const CBlock>()};
    const CBlockIndex index;
    const kernel::ChainstateRole role;
    Clock::duration event_time{};
    Clock::duration closure_time{};
    size_t event_allocations{0};
    size_t closure_allocations{0};

    for (auto _ : state) {
        // Fresh hubs for each batch keep the queues, which nobody serves, equally short.
        state.PauseTiming();
        auto reference{std::make_unique<Hub>(num_listeners)};
        auto hub{std::make_unique<Hub>(num_listeners)};
        state.ResumeTiming();
        {
            const test::AllocationCounter allocations;
            const auto start{Clock::now()};
            for (int i{0}; i < BATCH; ++i) reference->runner->insert([] {});
            closure_time += Clock::now() - start;
            closure_allocations += allocations.Count();
        }
        {
            const test::AllocationCounter allocations;
            const auto start{Clock::now()};
            for (int i{0}; i < BATCH; ++i) hub->signals.BlockConnected(role, block, &index);
            event_time += Clock::now() - start;
            event_allocations += allocations.Count();
        }
        state.PauseTiming();
        hub.reset();
        reference.reset();
        state.ResumeTiming();
    }

    const double events{static_cast<double>(state.iterations()) * BATCH};
    const double event_ns{std::chrono::duration<double, std::nano>(event_time).count() / events};
    const double closure_ns{std::chrono::duration<double, std::nano>(closure_time).count() / events};
    state.counters["ns/event"] = event_ns;
    state.counters["ns/empty_closure"] = closure_ns;
    // The target: at most 2.
    state.counters["event/empty_closure"] = event_ns / closure_ns;
    // The target: exactly 1, the event's closure.
    state.counters["extra_allocs/event"] = (static_cast<double>(event_allocations) - static_cast<double>(closure_allocations)) / events;
}
BENCHMARK(ValidationSignalsQueuedEvent)->Arg(0)->Arg(1)->Arg(10);

} // namespace
