#pragma once

#include <cstdint>

// The system's two never-stepped clocks, in milliseconds from some fixed point.
namespace wrenlet::steady_time {

// Time the machine was awake: stands still while it sleeps or hibernates.
std::int64_t awake_millis();

// Time since boot, the sleeps included.
std::int64_t boot_millis();

}  // namespace wrenlet::steady_time
