#pragma once
// Lock rules written on the data and functions they govern. Clang's
// thread-safety analysis checks them where the lock is an annotated
// capability; other compilers read them as documentation only.
//
//   KIVO_GUARDED_BY(mu)     the member is read and written only with mu held
//   KIVO_PT_GUARDED_BY(mu)  what the member points to is, likewise
//   KIVO_REQUIRES(mu)       the caller holds mu
//   KIVO_EXCLUDES(mu)       the caller must not hold mu (the function takes it)
//   KIVO_ACQUIRE / KIVO_RELEASE / KIVO_TRY_ACQUIRE, KIVO_CAPABILITY and
//   KIVO_SCOPED_CAPABILITY: what a lock type itself says (common/mutex.h)
//   KIVO_NO_THREAD_SAFETY_ANALYSIS  a function the analysis cannot follow
//                                   (its comment says why it is sound)
//
// A part owned by another object whose lock guards it names that lock in
// words on the class ("guarded by the owning session's lock") and marks its
// methods with KIVO_REQUIRES on that owner's lock where it can name it.

#if defined(__clang__)
#define KIVO_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define KIVO_THREAD_ANNOTATION(x)
#endif

#define KIVO_GUARDED_BY(x) KIVO_THREAD_ANNOTATION(guarded_by(x))
#define KIVO_PT_GUARDED_BY(x) KIVO_THREAD_ANNOTATION(pt_guarded_by(x))
#define KIVO_REQUIRES(...) KIVO_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
#define KIVO_EXCLUDES(...) KIVO_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))
#define KIVO_CAPABILITY(x) KIVO_THREAD_ANNOTATION(capability(x))
#define KIVO_SCOPED_CAPABILITY KIVO_THREAD_ANNOTATION(scoped_lockable)
#define KIVO_ACQUIRE(...) KIVO_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define KIVO_RELEASE(...) KIVO_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
#define KIVO_TRY_ACQUIRE(...) KIVO_THREAD_ANNOTATION(try_acquire_capability(__VA_ARGS__))
#define KIVO_NO_THREAD_SAFETY_ANALYSIS KIVO_THREAD_ANNOTATION(no_thread_safety_analysis)
