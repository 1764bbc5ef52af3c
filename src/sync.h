// Mutexes and scoped locks with compile-time and (optionally) run-time checks.
//
// `Mutex` and `RecursiveMutex` are the standard mutexes annotated for clang's
// thread-safety analysis; `GlobalMutex` is a `Mutex` for namespace-scope
// objects, whose "not held" requirement the analysis cannot track across files.
// Locks are taken with the scope macros `LOCK`, `LOCK2`, `TRY_LOCK`,
// `WAIT_LOCK` and `WITH_LOCK`; a `WAIT_LOCK` lock is a `std::unique_lock` and
// so works with `std::condition_variable`. A failing lock raises
// `std::system_error`.
//
// With DEBUG_LOCKORDER defined (the default in Debug builds) every lock taken
// is recorded per thread: taking two locks in the opposite order of an earlier
// acquisition (a potential deadlock), locking a held non-recursive mutex again
// and a failed `AssertLockHeld`/`AssertLockNotHeld` are reported and abort the
// process. Without it the checks cost nothing at run time.
#ifndef QUENTA_SYNC_H
#define QUENTA_SYNC_H

#include <threadsafety.h> // IWYU pragma: export

#include <atomic>
#include <mutex>
#include <type_traits>

/** A standard mutex type (std::mutex or std::recursive_mutex) made visible to the analysis. */
template <typename PARENT>
class LOCKABLE AnnotatedMixin : public PARENT
{
public:
    using UniqueLock = std::unique_lock<PARENT>;
    static constexpr bool IS_RECURSIVE{std::is_same_v<PARENT, std::recursive_mutex>};

    AnnotatedMixin() = default;
    AnnotatedMixin(const AnnotatedMixin&) = delete;
    AnnotatedMixin& operator=(const AnnotatedMixin&) = delete;
    ~AnnotatedMixin();

    void lock() EXCLUSIVE_LOCK_FUNCTION() { PARENT::lock(); }
    void unlock() UNLOCK_FUNCTION() { PARENT::unlock(); }
    bool try_lock() EXCLUSIVE_TRYLOCK_FUNCTION(true) { return PARENT::try_lock(); }

    /** Lets `EXCLUSIVE_LOCKS_REQUIRED(!m)` name the negative capability. */
    const AnnotatedMixin& operator!() const { return *this; }
};

/** May be locked again by the thread that holds it. */
using RecursiveMutex = AnnotatedMixin<std::recursive_mutex>;

/** The plain mutex; locking it while held by the same thread is a bug. */
using Mutex = AnnotatedMixin<std::mutex>;

/** A `Mutex` with static storage duration. `LOCK` does not demand `!g_mutex` for it. */
class GlobalMutex : public Mutex
{
};

#ifdef DEBUG_LOCKORDER
/** Test-only: when false, lock-order violations throw std::logic_error instead of aborting. */
extern std::atomic<bool> g_debug_lockorder_abort;

/** Records that the calling thread is about to take `cs` and checks the order against earlier ones. */
void EnterCritical(const char* name, const char* file, int line, void* cs, bool is_recursive, bool is_try);
/** Records that the calling thread released `cs`. */
void LeaveCritical(void* cs);
void AssertLockHeldRecorded(const char* name, const char* file, int line, void* cs);
void AssertLockNotHeldRecorded(const char* name, const char* file, int line, void* cs);
/** Forgets every order recorded for `cs` (its address may be reused). */
void DeleteLock(void* cs);
#endif

/** The address under which a mutex is recorded: that of its standard mutex part, as `UniqueLock::mutex()` gives it. */
template <typename MutexType>
void* LockKey(MutexType* cs)
{
    return static_cast<void*>(static_cast<typename MutexType::UniqueLock::mutex_type*>(cs));
}

template <typename MutexType>
inline void AssertLockHeldInternal([[maybe_unused]] const char* name, [[maybe_unused]] const char* file,
                                   [[maybe_unused]] int line, MutexType* cs) ASSERT_EXCLUSIVE_LOCK(cs)
{
#ifdef DEBUG_LOCKORDER
    AssertLockHeldRecorded(name, file, line, LockKey(cs));
#else
    (void)cs;
#endif
}

template <typename MutexType>
inline void AssertLockNotHeldInternal([[maybe_unused]] const char* name, [[maybe_unused]] const char* file,
                                      [[maybe_unused]] int line, MutexType* cs) LOCKS_EXCLUDED(cs)
{
#ifdef DEBUG_LOCKORDER
    AssertLockNotHeldRecorded(name, file, line, LockKey(cs));
#else
    (void)cs;
#endif
}

template <typename PARENT>
AnnotatedMixin<PARENT>::~AnnotatedMixin()
{
#ifdef DEBUG_LOCKORDER
    // The address may be reused by another mutex; forget the orders seen for this one.
    DeleteLock(LockKey(this));
#endif
}

/** Checks (in lock-order builds) that the calling thread holds `cs`; tells the analysis that it does. */
#define AssertLockHeld(cs) AssertLockHeldInternal(#cs, __FILE__, __LINE__, &(cs))

inline void AssertLockNotHeldInline(const char* name, const char* file, int line, Mutex* cs) EXCLUSIVE_LOCKS_REQUIRED(!cs)
{
    AssertLockNotHeldInternal(name, file, line, cs);
}
inline void AssertLockNotHeldInline(const char* name, const char* file, int line, RecursiveMutex* cs) LOCKS_EXCLUDED(cs)
{
    AssertLockNotHeldInternal(name, file, line, cs);
}
inline void AssertLockNotHeldInline(const char* name, const char* file, int line, GlobalMutex* cs) LOCKS_EXCLUDED(cs)
{
    AssertLockNotHeldInternal(name, file, line, cs);
}
/** Checks (in lock-order builds) that the calling thread does not hold `cs`. */
#define AssertLockNotHeld(cs) AssertLockNotHeldInline(#cs, __FILE__, __LINE__, &(cs))

/** A scoped lock that records itself for the lock-order checks. Movable only with its scope. */
template <typename MutexType>
class SCOPED_LOCKABLE UniqueLock : public MutexType::UniqueLock
{
    using Base = typename MutexType::UniqueLock;

public:
    UniqueLock(MutexType& m, const char* name, const char* file, int line, bool try_lock = false)
        EXCLUSIVE_LOCK_FUNCTION(m)
        : Base{m, std::defer_lock}
    {
        if (try_lock) {
            TryEnter(name, file, line);
        } else {
            Enter(name, file, line);
        }
    }

    UniqueLock(const UniqueLock&) = delete;
    UniqueLock& operator=(const UniqueLock&) = delete;

    ~UniqueLock() UNLOCK_FUNCTION()
    {
#ifdef DEBUG_LOCKORDER
        if (m_recorded) LeaveCritical(static_cast<void*>(Base::mutex()));
#endif
    }

    /** True when the lock is held (always for a blocking lock; for `TRY_LOCK` when it succeeded). */
    explicit operator bool() const { return Base::owns_lock(); }

private:
    void Enter([[maybe_unused]] const char* name, [[maybe_unused]] const char* file, [[maybe_unused]] int line)
    {
#ifdef DEBUG_LOCKORDER
        EnterCritical(name, file, line, static_cast<void*>(Base::mutex()), MutexType::IS_RECURSIVE, /*is_try=*/false);
        m_recorded = true;
#endif
        Base::lock();
    }

    void TryEnter([[maybe_unused]] const char* name, [[maybe_unused]] const char* file, [[maybe_unused]] int line)
    {
#ifdef DEBUG_LOCKORDER
        EnterCritical(name, file, line, static_cast<void*>(Base::mutex()), MutexType::IS_RECURSIVE, /*is_try=*/true);
        m_recorded = true;
#endif
        if (!Base::try_lock()) {
#ifdef DEBUG_LOCKORDER
            LeaveCritical(static_cast<void*>(Base::mutex()));
            m_recorded = false;
#endif
        }
    }

#ifdef DEBUG_LOCKORDER
    bool m_recorded{false};
#endif
};

/** Requires the caller not to hold a plain mutex before it is locked (a self-deadlock otherwise). */
inline Mutex& MaybeCheckNotHeld(Mutex& cs) EXCLUSIVE_LOCKS_REQUIRED(!cs) LOCK_RETURNED(cs) { return cs; }
template <typename MutexType>
inline MutexType& MaybeCheckNotHeld(MutexType& m) LOCK_RETURNED(m) { return m; }

#define QUENTA_PASTE2(x, y) x##y
#define QUENTA_PASTE(x, y) QUENTA_PASTE2(x, y)
#define QUENTA_UNIQUE_NAME(name) QUENTA_PASTE(name, __COUNTER__)

/** Holds `cs` until the end of the enclosing scope. */
#define LOCK(cs) UniqueLock QUENTA_UNIQUE_NAME(criticalblock)(MaybeCheckNotHeld(cs), #cs, __FILE__, __LINE__)
/** Holds `cs1`, then `cs2`, until the end of the enclosing scope. */
#define LOCK2(cs1, cs2)                                                                            \
    UniqueLock QUENTA_UNIQUE_NAME(criticalblock1)(MaybeCheckNotHeld(cs1), #cs1, __FILE__, __LINE__); \
    UniqueLock QUENTA_UNIQUE_NAME(criticalblock2)(MaybeCheckNotHeld(cs2), #cs2, __FILE__, __LINE__)
/** Declares lock `name` that only tries to take `cs`; test it with `if (name)`. */
#define TRY_LOCK(cs, name) UniqueLock name(MaybeCheckNotHeld(cs), #cs, __FILE__, __LINE__, true)
/** Declares lock `name` holding `cs`, to be passed to a condition variable's wait. */
#define WAIT_LOCK(cs, name) UniqueLock name(MaybeCheckNotHeld(cs), #cs, __FILE__, __LINE__)

/**
 * Runs `code` with `cs` held and yields its value, for example
 * `const int n = WITH_LOCK(m_mutex, return m_count;);`.
 */
#define WITH_LOCK(cs, code) ([&]() -> decltype(auto) { LOCK(cs); code; }())

#endif // QUENTA_SYNC_H
