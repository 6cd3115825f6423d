#pragma once
// The statuses the stand-in answers with: 0 or a system error code, which the client's
// device layer reports as the failed call's error.
#include <cerrno>
#include <cstdint>

namespace kvnetdispat {

inline constexpr std::uint32_t status_success = 0;
inline constexpr std::uint32_t status_not_permitted = EPERM;       // a root-only request from another user
inline constexpr std::uint32_t status_unknown_object = ENOENT;     // flow, mask entry or statistic id
inline constexpr std::uint32_t status_invalid_record = EINVAL;     // length, count, kind or value out of range
inline constexpr std::uint32_t status_unknown_request = ENOTTY;    // a control code the driver does not serve
inline constexpr std::uint32_t status_statistics_off = ENODATA;    // a statistics query before statistics started
inline constexpr std::uint32_t status_no_room = ENOSPC;            // a limit of the stand-in's own tables

}  // namespace kvnetdispat
