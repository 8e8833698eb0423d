// A pause in a loop that waits a moment for another thread, before it
// sleeps: tells the processor the loop spins, so that it spends less power
// and leaves a thread sharing its core more room.
#pragma once

namespace kv::platform {

inline void spinPause() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#elif defined(__aarch64__)
  asm volatile("yield");
#endif
}

}  // namespace kv::platform
