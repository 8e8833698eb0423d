// The host tick clock: the time since local midnight, counted in ticks of
// 1/18.2 s as the program's timing and statistics expect.
#include <time.h>

#include "platform/clock.h"

namespace kv::platform {
namespace {

// Ticks per second, as a ratio so that the count stays exact in integers.
constexpr uint64_t kTicksNumerator = 182;
constexpr uint64_t kTicksDenominator = 10;

class HostClock final : public Clock {
 public:
  uint32_t ticks() override {
    timespec now{};
    ::clock_gettime(CLOCK_REALTIME, &now);
    time_t seconds = now.tv_sec;
    tm local{};
    ::localtime_r(&seconds, &local);
    uint64_t sinceMidnightMs =
        (uint64_t(local.tm_hour) * 3600 + uint64_t(local.tm_min) * 60 + uint64_t(local.tm_sec)) *
            1000 +
        uint64_t(now.tv_nsec / 1000000);
    return uint32_t(sinceMidnightMs * kTicksNumerator / (kTicksDenominator * 1000));
  }
};

HostClock hostClock;
Clock* current = nullptr;

}  // namespace

Clock& clock() { return current ? *current : hostClock; }

void setClock(Clock* replacement) { current = replacement; }

}  // namespace kv::platform
