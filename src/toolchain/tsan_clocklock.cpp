// Linked only into builds with ThreadSanitizer (BRASK_SANITIZE=thread).
//
// std::timed_mutex::try_lock_until on steady_clock (the queue's sender lock)
// locks with pthread_mutex_clocklock, which GCC 12's ThreadSanitizer runtime
// does not intercept: it then misses the acquisition, reports the unlock as
// one of an unlocked mutex, and loses the happens-before edge the lock gives.
// This definition locks through pthread_mutex_timedlock, which the runtime
// does see. In an executable it takes precedence over the C library's; in an
// extension module, built with hidden visibility, the module's own calls bind
// to it when the module is linked.
#include <pthread.h>
#include <time.h>

extern "C" int pthread_mutex_clocklock(pthread_mutex_t* mutex, clockid_t clock,
                                       const struct timespec* abstime) {
  if (clock == CLOCK_REALTIME) return pthread_mutex_timedlock(mutex, abstime);
  timespec now{};
  clock_gettime(clock, &now);
  long long remaining_ns = (static_cast<long long>(abstime->tv_sec) - now.tv_sec) * 1000000000LL +
                           (abstime->tv_nsec - now.tv_nsec);
  if (remaining_ns < 0) remaining_ns = 0;
  timespec wall{};
  clock_gettime(CLOCK_REALTIME, &wall);
  long long wall_ns = wall.tv_nsec + remaining_ns % 1000000000LL;
  timespec until{};
  until.tv_sec =
      wall.tv_sec + static_cast<time_t>(remaining_ns / 1000000000LL + wall_ns / 1000000000LL);
  until.tv_nsec = static_cast<long>(wall_ns % 1000000000LL);
  return pthread_mutex_timedlock(mutex, &until);
}
