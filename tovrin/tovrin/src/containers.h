// Helpers over the exported containers (vector, linked list, hash map of
// include/tovrin.h) for the library's own records.
#pragma once

#include <cstring>

#include "tovrin.h"

// Map values follow their keys unaligned: read and write them by copy.
template <class T>
T tovrin_map_value(const void *p) {
  T v;
  std::memcpy(&v, p, sizeof(v));
  return v;
}

// Calls fn with each value of a map whose values are of type V.
template <class V, class Fn>
void tovrin_map_each_value(tovrin_hashmap_t *map, Fn fn) {
  tovrin_hashmap_iterator_t it;
  for (hashmapIteratorStart(&it, map); !hashmapIteratorEnd(&it); hashmapIteratorNext(&it, &it)) {
    tovrin_hashmap_pair_t pair;
    hashmapIteratorGet(&pair, &it);
    if (pair.value) fn(tovrin_map_value<V>(pair.value));
  }
}
