// The tick clock: time since local midnight in ticks of 1/18.2 s.
#pragma once

#include <cstdint>

namespace kv::platform {

class Clock {
 public:
  virtual ~Clock() = default;
  virtual uint32_t ticks() = 0;
};

Clock& clock();
void setClock(Clock* replacement);  // nullptr puts the host's back

}  // namespace kv::platform
