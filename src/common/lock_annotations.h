#pragma once
// Lock rules written on the data and functions they govern. Clang's
// thread-safety analysis checks them where the lock is an annotated
// capability; other compilers read them as documentation only.
//
//   KIVO_GUARDED_BY(mu)   the member is read and written only with mu held
//   KIVO_REQUIRES(mu)     the caller holds mu
//   KIVO_EXCLUDES(mu)     the caller must not hold mu (the function takes it)
//
// A part owned by another object whose lock guards it names that lock in
// words on the class ("guarded by the owning session's lock") and marks its
// methods with KIVO_REQUIRES on that owner's lock where it can name it.

#if defined(__clang__)
#define KIVO_GUARDED_BY(x) __attribute__((guarded_by(x)))
#define KIVO_REQUIRES(...) __attribute__((requires_capability(__VA_ARGS__)))
#define KIVO_EXCLUDES(...) __attribute__((locks_excluded(__VA_ARGS__)))
#else
#define KIVO_GUARDED_BY(x)
#define KIVO_REQUIRES(...)
#define KIVO_EXCLUDES(...)
#endif
