// Attribute macros for clang's static thread-safety analysis (-Wthread-safety).
//
// They state which mutex guards a member and which locks a function needs,
// takes or must not hold; clang then checks every access at compile time.
// With other compilers they expand to nothing.
#ifndef QUENTA_THREADSAFETY_H
#define QUENTA_THREADSAFETY_H

#if defined(__clang__)
#define QUENTA_TSA(x) __attribute__((x))
#else
#define QUENTA_TSA(x)
#endif

/** A type that is a lock (a capability). */
#define LOCKABLE QUENTA_TSA(capability("mutex"))
/** An RAII type that holds a lock for its lifetime. */
#define SCOPED_LOCKABLE QUENTA_TSA(scoped_lockable)
/** The member may only be read or written while the mutex is held. */
#define GUARDED_BY(x) QUENTA_TSA(guarded_by(x))
/** What the pointer member points to may only be touched while the mutex is held. */
#define PT_GUARDED_BY(x) QUENTA_TSA(pt_guarded_by(x))
#define ACQUIRED_AFTER(...) QUENTA_TSA(acquired_after(__VA_ARGS__))
#define ACQUIRED_BEFORE(...) QUENTA_TSA(acquired_before(__VA_ARGS__))
/** The function takes the lock and returns holding it. */
#define EXCLUSIVE_LOCK_FUNCTION(...) QUENTA_TSA(acquire_capability(__VA_ARGS__))
/** The function tries to take the lock; it holds it when it returns the given value. */
#define EXCLUSIVE_TRYLOCK_FUNCTION(...) QUENTA_TSA(try_acquire_capability(__VA_ARGS__))
/** The function releases the lock. */
#define UNLOCK_FUNCTION(...) QUENTA_TSA(release_capability(__VA_ARGS__))
/** The function returns a reference to the given lock. */
#define LOCK_RETURNED(x) QUENTA_TSA(lock_returned(x))
/** The caller must not hold the lock (the function takes it itself). */
#define LOCKS_EXCLUDED(...) QUENTA_TSA(locks_excluded(__VA_ARGS__))
/** The caller must hold the lock; with `!m` the caller must not hold m. */
#define EXCLUSIVE_LOCKS_REQUIRED(...) QUENTA_TSA(requires_capability(__VA_ARGS__))
#define SHARED_LOCKS_REQUIRED(...) QUENTA_TSA(requires_shared_capability(__VA_ARGS__))
/** The function checks at run time that the lock is held. */
#define ASSERT_EXCLUSIVE_LOCK(...) QUENTA_TSA(assert_capability(__VA_ARGS__))
/** Turns the analysis off for one function whose locking it cannot follow. */
#define NO_THREAD_SAFETY_ANALYSIS QUENTA_TSA(no_thread_safety_analysis)

#endif // QUENTA_THREADSAFETY_H
