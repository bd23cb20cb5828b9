// Every layout of a completion's user_data in one place, so that the kinds cannot collide:
//
// - a connection's operation: its pointer (aligned to 8) with the operation in the low three
//   bits;
// - the loop's own operations (accept, timers, stop event, ring messages, cancellations and
//   closes whose completions are ignored): no pointer, the operation in the low three bits,
//   and for some a number above them (the housekeeping timer's 1; a wake-up sent to another
//   loop, that loop's place plus one);
// - a page-file read: the top bit, which no user-space pointer has, with the slot of the ring's
//   file table above the low two bits, which hold the step.
#pragma once

#include <cstddef>
#include <cstdint>

namespace zelbor::server {

// What a completion belongs to, kept in the low bits of its user_data beside its owner.
// `wake_up` comes from another loop (a ring message) that leaves a waiting connection to this one.
enum class UringOp : std::uint8_t { wake_up, accept, receive, send, poll, stop, timeout, ignored };

inline std::uint64_t uring_tag(const void* owner, UringOp op) {
  return static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(owner)) |
         static_cast<std::uint64_t>(op);
}
inline UringOp uring_op_of(std::uint64_t data) {
  return static_cast<UringOp>(data & 7U);
}
inline void* uring_owner_of(std::uint64_t data) {
  return reinterpret_cast<void*>(static_cast<std::uintptr_t>(data & ~std::uint64_t{7}));
}

// The housekeeping timer's completion, told apart from the accept timer's.
inline constexpr std::uint64_t kHousekeepingTag =
    (std::uint64_t{1} << 3) | static_cast<std::uint64_t>(UringOp::timeout);

// A wake-up this loop sends to the loop at `place`; the one it receives carries no place.
inline std::uint64_t wake_up_sent_to(std::size_t place) {
  return (static_cast<std::uint64_t>(place + 1) << 3) |
         static_cast<std::uint64_t>(UringOp::wake_up);
}
// The place plus one of the loop a wake-up was sent to; 0 for one this loop received.
inline std::uint64_t wake_up_place_of(std::uint64_t data) {
  return data >> 3;
}

inline constexpr std::uint64_t kFileReadBit = std::uint64_t{1} << 63;

inline std::uint64_t file_read_tag(std::uint16_t slot, std::uint8_t step) {
  return kFileReadBit | (static_cast<std::uint64_t>(slot) << 2) | step;
}
inline bool is_file_read(std::uint64_t data) {
  return (data & kFileReadBit) != 0;
}
inline std::uint16_t file_read_slot_of(std::uint64_t data) {
  return static_cast<std::uint16_t>((data & ~kFileReadBit) >> 2);
}
inline std::uint8_t file_read_step_of(std::uint64_t data) {
  return static_cast<std::uint8_t>(data & 3U);
}

} // namespace zelbor::server
