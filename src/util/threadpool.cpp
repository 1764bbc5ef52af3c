#include <util/threadpool.h>

#include <util/thread.h>

#include <stdexcept>
#include <utility>

ThreadPool::ThreadPool(std::string name) : m_name{std::move(name)} {}

ThreadPool::~ThreadPool() { Stop(); }

void ThreadPool::Start(int num_workers)
{
    Assert(num_workers > 0);
    LOCK(m_mutex);
    if (m_interrupt) throw std::runtime_error{"Thread pool has been interrupted or is stopping"};
    if (!m_workers.empty()) throw std::runtime_error{"Thread pool already started"};
    const auto count{static_cast<size_t>(num_workers)};
    while (m_sleepers.size() < count) m_sleepers.push_back(std::make_unique<Sleeper>());
    m_workers.reserve(count);
    for (size_t i{0}; i < count; ++i) {
        m_workers.emplace_back(&util::TraceThread, WorkerName(i), [this, &sleeper = *m_sleepers[i]] { WorkerThread(sleeper); });
    }
}

void ThreadPool::Stop()
{
    std::vector<std::thread> workers;
    std::vector<Sleeper*> sleepers;
    {
        LOCK(m_mutex);
        const auto id{std::this_thread::get_id()};
        for (const auto& worker : m_workers) Assert(worker.get_id() != id);
        m_interrupt = true;
        workers.swap(m_workers);
        sleepers = WakeAll();
    }
    Notify(sleepers);
    for (auto task{TakeTask()}; task.valid(); task = TakeTask()) task();
    for (auto& worker : workers) worker.join();
    LOCK(m_mutex);
    Assume(m_sleeping.empty() && m_waking == 0);
    m_interrupt = false;
}

void ThreadPool::Interrupt()
{
    std::vector<Sleeper*> sleepers;
    {
        LOCK(m_mutex);
        m_interrupt = true;
        sleepers = WakeAll();
    }
    Notify(sleepers);
}

ThreadPool::SubmitTaskResult ThreadPool::Submit(std::function<void()> fn)
{
    std::future<void> future;
    Sleeper* sleeper;
    {
        LOCK(m_mutex);
        if (const auto error{RefuseReason()}) return util::Unexpected{*error};
        future = Enqueue(std::move(fn));
        // One task more needs at most one worker more.
        sleeper = NeedsWorker() ? WakeOne() : nullptr;
    }
    if (sleeper) sleeper->cv.notify_one();
    return future;
}

ThreadPool::SubmitTasksResult ThreadPool::Submit(std::vector<std::function<void()>> fns)
{
    std::vector<std::future<void>> futures;
    futures.reserve(fns.size());
    std::vector<Sleeper*> sleepers;
    {
        LOCK(m_mutex);
        if (const auto error{RefuseReason()}) return util::Unexpected{*error};
        for (auto& fn : fns) futures.push_back(Enqueue(std::move(fn)));
        while (NeedsWorker()) {
            Sleeper* const sleeper{WakeOne()};
            if (!sleeper) break;
            sleepers.push_back(sleeper);
        }
    }
    Notify(sleepers);
    return futures;
}

std::string ThreadPool::WorkerName(size_t index) const
{
    return m_name + (index < 10 ? ".0" : ".") + std::to_string(index);
}

std::optional<ThreadPool::SubmitError> ThreadPool::RefuseReason() const
{
    if (m_workers.empty()) return SubmitError::Inactive;
    if (m_interrupt) return SubmitError::Interrupted;
    return std::nullopt;
}

std::future<void> ThreadPool::Enqueue(std::function<void()> fn)
{
    std::packaged_task<void()> task{std::move(fn)};
    std::future<void> future{task.get_future()};
    m_work_queue.push_back(std::move(task));
    return future;
}

std::packaged_task<void()> ThreadPool::PopTask()
{
    if (m_work_queue.empty()) return {};
    std::packaged_task<void()> task{std::move(m_work_queue.front())};
    m_work_queue.pop_front();
    return task;
}

ThreadPool::Sleeper* ThreadPool::WakeOne()
{
    if (m_sleeping.empty()) return nullptr;
    Sleeper* const sleeper{m_sleeping.back()};
    m_sleeping.pop_back();
    sleeper->woken = true;
    ++m_waking;
    return sleeper;
}

std::vector<ThreadPool::Sleeper*> ThreadPool::WakeAll()
{
    std::vector<Sleeper*> sleepers;
    while (Sleeper* const sleeper{WakeOne()}) sleepers.push_back(sleeper);
    return sleepers;
}

void ThreadPool::Notify(const std::vector<Sleeper*>& sleepers)
{
    for (Sleeper* const sleeper : sleepers) sleeper->cv.notify_one();
}

std::packaged_task<void()> ThreadPool::NextTask(Sleeper& sleeper)
{
    WAIT_LOCK(m_mutex, lock);
    while (true) {
        // An interrupted pool still runs what is queued.
        if (auto task{PopTask()}; task.valid() || m_interrupt) return task;
        m_sleeping.push_back(&sleeper);
        sleeper.cv.wait(lock, [&]() EXCLUSIVE_LOCKS_REQUIRED(m_mutex) { return sleeper.woken; });
        sleeper.woken = false;
        // Another worker may have taken the task meant for this one; then it sleeps again.
        --m_waking;
    }
}

void ThreadPool::WorkerThread(Sleeper& sleeper)
{
    for (auto task{NextTask(sleeper)}; task.valid(); task = NextTask(sleeper)) task();
}

std::string SubmitErrorString(ThreadPool::SubmitError err)
{
    switch (err) {
    case ThreadPool::SubmitError::Inactive: return "No active workers";
    case ThreadPool::SubmitError::Interrupted: return "Interrupted";
    }
    NONFATAL_UNREACHABLE();
}
