// views/list_cache.h: what a page keeps beside a list it shows, so that a
// frame does not work it out again for every entry: chiefly the
// lower-cased texts its search looks in.  Searching then lower-cases only
// the typed text each frame and gives the same answer as lower-casing
// every entry anew.
#pragma once

#include <cstddef>
#include <vector>

namespace qv::views {

template <typename Entry>
class ListCache {
 public:
  // One entry per item of `list`, made by `make(item)`.  They are made
  // again only when `list` is not the list they were made for (another
  // place in memory or another length): whoever changes a list in place
  // calls reset().
  template <typename T, typename Make>
  std::vector<Entry>& of(const std::vector<T>& list, Make&& make) {
    if (source_ != static_cast<const void*>(list.data()) || entries_.size() != list.size()) {
      entries_.clear();
      entries_.reserve(list.size());
      for (const T& item : list) entries_.push_back(make(item));
      source_ = list.data();
    }
    return entries_;
  }

  void reset() {
    source_ = nullptr;
    entries_.clear();
  }

 private:
  const void* source_ = nullptr;
  std::vector<Entry> entries_;
};

}  // namespace qv::views
