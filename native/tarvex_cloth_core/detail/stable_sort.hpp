#pragma once
// A stable sort that takes its buffer from the caller: std::stable_sort
// asks the heap for a temporary buffer on every call, which a warm substep
// must not. Bottom-up merge sort; the scratch only grows.

#include <algorithm>
#include <cstddef>
#include <utility>
#include <vector>

namespace tarvex_cloth_core::detail {

// Room for n elements, doubling: a list that grows by a few entries a
// substep (contacts as a cloth settles) would otherwise be reallocated on
// every call by assign or a range insert, which grow to the exact size.
template <class T>
void reserve_doubling(std::vector<T>& v, std::size_t n) {
  if (v.capacity() < n) v.reserve(std::max(n, 2 * v.capacity()));
}

template <class T, class Less>
void stable_sort(std::vector<T>& v, std::vector<T>& scratch, Less less) {
  const std::size_t n = v.size();
  if (n < 2) return;
  // Short runs by insertion first, then merges of doubling width between
  // the two lists.
  constexpr std::size_t kRun = 16;
  for (std::size_t lo = 0; lo < n; lo += kRun) {
    const std::size_t hi = std::min(lo + kRun, n);
    for (std::size_t i = lo + 1; i < hi; ++i) {
      for (std::size_t j = i; j > lo && less(v[j], v[j - 1]); --j) std::swap(v[j], v[j - 1]);
    }
  }
  if (n <= kRun) return;
  if (scratch.size() < n) scratch.resize(n);
  std::vector<T>* from = &v;
  std::vector<T>* to = &scratch;
  for (std::size_t width = kRun; width < n; width *= 2) {
    for (std::size_t lo = 0; lo < n; lo += 2 * width) {
      const std::size_t mid = std::min(lo + width, n);
      const std::size_t hi = std::min(lo + 2 * width, n);
      std::size_t a = lo, b = mid, k = lo;
      while (a < mid && b < hi) (*to)[k++] = less((*from)[b], (*from)[a]) ? (*from)[b++] : (*from)[a++];
      while (a < mid) (*to)[k++] = (*from)[a++];
      while (b < hi) (*to)[k++] = (*from)[b++];
    }
    std::swap(from, to);
  }
  if (from != &v) std::copy(from->begin(), from->begin() + static_cast<std::ptrdiff_t>(n), v.begin());
}

}  // namespace tarvex_cloth_core::detail
