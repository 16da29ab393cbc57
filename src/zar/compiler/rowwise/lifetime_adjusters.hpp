#pragma once
// Lifetime adjusters for schedules built step by step: end the storage of tensors that are no
// longer needed, or keep tensors resident for the whole program. Both change only live_from and
// live_until of existing allocations, and change nothing when they fail.

#include <initializer_list>
#include <ranges>
#include <span>
#include <vector>

#include "zar/compiler/core/error.hpp"
#include "zar/compiler/core/ids.hpp"
#include "zar/compiler/schedule/schedule.hpp"

namespace zar {

// Declares the named tensors dead from the current phase count on. Every resident Home allocation
// (live_until kLiveForever) whose bytes lie inside the merged Home storage of the named tensors on
// its tile gets live_until = phase count; only named storage whose lifetime meets the resident
// allocation's counts, so bytes reused after a named tensor died are left alone. Fails with
// "cannot end unknown tensor {}" (the first unknown id in the order given) and with "tensor cannot
// end before an alias becomes live" when such a resident allocation starts at or after the phase
// count. Duplicates are allowed.
Result<void> end_tensor_lifetimes(Schedule& schedule, std::span<const TensorId> tensors);

// Makes every Home allocation of the named tensors live [0, kLiveForever). Fails with "cannot retain
// unknown tensor {}" (the first in the order given) when a named tensor has no Home allocation.
Result<void> make_tensors_resident(Schedule& schedule, std::span<const TensorId> tensors);

// The same for any range of ids, e.g. `placements | std::views::transform(&BlockPlacement::tensor)`.
template <typename R>
concept TensorIdRange =
    std::ranges::input_range<R> && std::convertible_to<std::ranges::range_reference_t<R>, TensorId> &&
    !std::convertible_to<R, std::span<const TensorId>>;

namespace detail {
template <TensorIdRange R>
std::vector<TensorId> collect_tensor_ids(R&& tensors) {
  std::vector<TensorId> ids;
  for (auto&& id : tensors) ids.push_back(static_cast<TensorId>(id));
  return ids;
}
}  // namespace detail

template <TensorIdRange R>
Result<void> end_tensor_lifetimes(Schedule& schedule, R&& tensors) {
  return end_tensor_lifetimes(schedule, std::span<const TensorId>(detail::collect_tensor_ids(tensors)));
}
inline Result<void> end_tensor_lifetimes(Schedule& schedule, std::initializer_list<TensorId> tensors) {
  return end_tensor_lifetimes(schedule, std::span<const TensorId>(tensors.begin(), tensors.size()));
}

template <TensorIdRange R>
Result<void> make_tensors_resident(Schedule& schedule, R&& tensors) {
  return make_tensors_resident(schedule, std::span<const TensorId>(detail::collect_tensor_ids(tensors)));
}
inline Result<void> make_tensors_resident(Schedule& schedule, std::initializer_list<TensorId> tensors) {
  return make_tensors_resident(schedule, std::span<const TensorId>(tensors.begin(), tensors.size()));
}

}  // namespace zar
