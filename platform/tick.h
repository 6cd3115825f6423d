#pragma once
// The system's millisecond tick: a wrapping unsigned 32-bit count. Tests install their
// own source so that time-driven logic can be driven without sleeping.
#include <cstdint>
#include <functional>

namespace platform {

std::uint32_t tick_count();

// Replaces the tick source; an empty function restores the system clock.
void set_tick_source(std::function<std::uint32_t()> source);

// Elapsed milliseconds from `earlier` to `later`, modulo 2^32.
constexpr std::uint32_t ticks_between(std::uint32_t earlier, std::uint32_t later) { return later - earlier; }

}  // namespace platform
