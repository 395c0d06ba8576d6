#pragma once
// The keyboard's texts between guest UTF-16 and the host's UTF-8.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/guest_memory.h"

namespace halvard::osk {

constexpr uint32_t max_guest_units = 512;

// UTF-8 from the guest's UTF-16 at address, up to its 0 unit, at most 512 units
// and never past the end of guest memory; "" for address 0. Pairs of surrogates
// are one code point, lone ones are written as they are.
std::string read_utf16(const corvane::GuestMemory& memory, uint32_t address);
// The UTF-16 units of a UTF-8 text, at most limit of them: conversion stops
// before a character whose units would not fit. No terminator.
std::vector<uint16_t> utf16_units(std::string_view text, size_t limit);
// The units of utf16_units and a 0 unit after them, at address.
void write_utf16(corvane::GuestMemory& memory, uint32_t address, std::string_view text, size_t limit);

}  // namespace halvard::osk
