#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <span>
#include <vector>

namespace snapsalvage {

// A file's sectors on the source in file order, kept as stretches of
// consecutive sectors: a video of gigabytes in one piece costs one entry,
// not eight bytes a sector. Reads like the list of sector numbers it stands
// for.
class SectorList {
 public:
  struct Stretch {
    int64_t first;  // device sector
    int64_t count;
    int64_t index;  // position of `first` in the list
  };

  SectorList() = default;
  // From a plain list of sector numbers (tests, a file's place in memory).
  SectorList(std::span<const int64_t> sectors) {  // NOLINT: a list is a list
    for (const int64_t s : sectors) push_back(s);
  }
  SectorList(const std::vector<int64_t>& sectors)  // NOLINT
      : SectorList(std::span<const int64_t>(sectors)) {}
  SectorList(std::initializer_list<int64_t> sectors)
      : SectorList(std::span<const int64_t>(sectors.begin(), sectors.size())) {}

  size_t size() const { return static_cast<size_t>(size_); }
  bool empty() const { return size_ == 0; }
  int64_t front() const { return stretches_.front().first; }
  int64_t back() const {
    const Stretch& last = stretches_.back();
    return last.first + last.count - 1;
  }
  int64_t operator[](size_t i) const {
    const auto index = static_cast<int64_t>(i);
    const Stretch& holding = Holding(index);
    return holding.first + (index - holding.index);
  }
  // The stretch holding the list's `index`th sector (which must exist).
  const Stretch& Holding(int64_t index) const {
    const auto after = std::upper_bound(
        stretches_.begin(), stretches_.end(), index,
        [](int64_t value, const Stretch& stretch) { return value < stretch.index; });
    return *(after - 1);
  }
  const std::vector<Stretch>& Stretches() const { return stretches_; }

  void push_back(int64_t sector) {
    if (!stretches_.empty()) {
      Stretch& last = stretches_.back();
      if (sector == last.first + last.count) {
        ++last.count;
        ++size_;
        return;
      }
    }
    stretches_.push_back({sector, 1, size_});
    ++size_;
  }
  void pop_back() {
    Stretch& last = stretches_.back();
    if (--last.count == 0) stretches_.pop_back();
    --size_;
  }
  void clear() {
    stretches_.clear();
    size_ = 0;
  }
  // Whether the whole file lies in one stretch.
  bool Contiguous() const { return stretches_.size() <= 1; }
  std::vector<int64_t> ToVector() const {
    std::vector<int64_t> sectors;
    sectors.reserve(size());
    for (const Stretch& s : stretches_)
      for (int64_t k = 0; k < s.count; ++k) sectors.push_back(s.first + k);
    return sectors;
  }

  class const_iterator {
   public:
    using iterator_category = std::forward_iterator_tag;
    using value_type = int64_t;
    using difference_type = std::ptrdiff_t;
    using pointer = const int64_t*;
    using reference = int64_t;
    const_iterator() = default;
    const_iterator(const std::vector<Stretch>* stretches, size_t stretch, int64_t step)
        : stretches_(stretches), stretch_(stretch), step_(step) {}
    int64_t operator*() const { return (*stretches_)[stretch_].first + step_; }
    const_iterator& operator++() {
      if (++step_ == (*stretches_)[stretch_].count) {
        ++stretch_;
        step_ = 0;
      }
      return *this;
    }
    const_iterator operator++(int) {
      const_iterator before = *this;
      ++*this;
      return before;
    }
    bool operator==(const const_iterator& other) const {
      return stretch_ == other.stretch_ && step_ == other.step_;
    }

   private:
    const std::vector<Stretch>* stretches_ = nullptr;
    size_t stretch_ = 0;
    int64_t step_ = 0;
  };
  const_iterator begin() const { return {&stretches_, 0, 0}; }
  const_iterator end() const { return {&stretches_, stretches_.size(), 0}; }

  bool operator==(const SectorList& other) const {
    return size_ == other.size_ &&
           std::equal(stretches_.begin(), stretches_.end(), other.stretches_.begin(),
                      other.stretches_.end(), [](const Stretch& a, const Stretch& b) {
                        return a.first == b.first && a.count == b.count;
                      });
  }

 private:
  std::vector<Stretch> stretches_;
  int64_t size_ = 0;
};

}  // namespace snapsalvage
