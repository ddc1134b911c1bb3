#pragma once
// The machine's short random id, sent to the subscription server. Made once and kept in the data
// folder, so the server sees the same id on every run.
#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"

inline constexpr const char* kDeviceIdFile = "device_id";

// Exactly 8 bytes, each a lower-case ASCII letter or a digit.
[[nodiscard]] bool is_valid_device_id(std::string_view text);

// The id the generator makes from a seed: eight steps of the 64-bit MMIX linear congruential
// generator, each picking the character at x mod 36.
[[nodiscard]] std::string make_device_id(std::uint64_t seed);

// Returns the stored id when the file holds a valid one (white space around it allowed) and leaves
// the file alone; otherwise makes a new id from the clock, saves it as the id and a line feed, and
// returns it only once it is saved.
[[nodiscard]] Result<std::string> load_or_create_device_id();
