// Hash map with separate chaining: buckets are vectors of key+value records
// (exported as hashmap*).
#include <cstring>

#include "tovrin.h"

namespace {

// Values start 8-aligned and records are a multiple of 8 long: a stored
// pointer is read in place as a pointer (an unaligned one is undefined
// behaviour), and the leak checker sees the objects a map holds.
uint64_t value_offset(const tovrin_hashmap_t *map) { return (map->key_size + 7) & ~uint64_t{7}; }
// Both parts are rounded up to 8: a 5-byte key with a 12-byte value puts the value at offset 8 and
// makes the record 24 bytes long.
uint64_t record_size(const tovrin_hashmap_t *map) { return value_offset(map) + ((map->value_size + 7) & ~uint64_t{7}); }

tovrin_vector_t *bucket_at(const tovrin_hashmap_t *map, uint64_t index) {
  return static_cast<tovrin_vector_t *>(vectorGet(&map->buckets, index));
}

// The count must be a power of two, because hashmapGetBucket masks the hash instead of dividing
// it.
void make_buckets(tovrin_hashmap_t *map, uint64_t count) {
  vectorNew(&map->buckets, map->alloc, map->free, sizeof(tovrin_vector_t));
  if (count != 4) vectorResize(&map->buckets, count);
  for (uint64_t i = 0; i < count; i++) {
    tovrin_vector_t bucket;
    vectorNew(&bucket, map->alloc, map->free, record_size(map));
    vectorAdd(&map->buckets, &bucket);
  }
}

// Inner vectors go first: their headers live in the storage of the outer one.
void free_buckets(tovrin_hashmap_t *map) {
  for (uint64_t i = 0; i < map->buckets.size; i++) vectorDelete(bucket_at(map, i));
  vectorDelete(&map->buckets);
}

// Index of the key's record in its bucket, or -1.
int64_t find_in_bucket(const tovrin_hashmap_t *map, const tovrin_vector_t *bucket, const void *key) {
  for (uint64_t i = 0; i < bucket->size; i++) {
    if (hashmapKeyCompare(map, vectorGet(bucket, i), key)) return static_cast<int64_t>(i);
  }
  return -1;
}

}  // namespace

extern "C" {

// Wraps modulo 2^64. For "ab": 5381 * 33 + 97 = 177670, then 177670 * 33 + 98 = 5863208. An empty
// key gives 5381, a null one 0.
uint64_t hashmapDjb2Hash(const void *key, uint64_t length) {
  if (!key) return 0;
  const auto *p = static_cast<const uint8_t *>(key);
  uint64_t h = 5381;
  for (uint64_t i = 0; i < length; i++) h = h * 33 + p[i];
  return h;
}

tovrin_hashmap_t *hashmapNew(tovrin_hashmap_t *map, tovrin_alloc_fn alloc, tovrin_free_fn free_fn, uint64_t key_size,
                             uint64_t value_size, tovrin_hash_fn hash) {
  map->alloc = alloc;
  map->free = free_fn;
  map->key_size = key_size;
  map->value_size = value_size;
  map->hash = hash ? hash : hashmapDjb2Hash;
  map->size = 0;
  make_buckets(map, 4);
  return map;
}

// The struct itself stays with the caller and needs hashmapNew before it is used again.
void hashmapDelete(tovrin_hashmap_t *map) {
  free_buckets(map);
  map->size = 0;
}

// Keeps the current number of buckets, so a map that has grown does not shrink here.
void hashmapClear(tovrin_hashmap_t *map) {
  for (uint64_t i = 0; i < map->buckets.size; i++) {
    tovrin_vector_t *b = bucket_at(map, i);
    vectorDelete(b);
    vectorNew(b, map->alloc, map->free, record_size(map));
  }
  map->size = 0;
}

uint64_t hashmapSize(const tovrin_hashmap_t *map) { return map->size; }

int hashmapEmpty(const tovrin_hashmap_t *map) { return map->size == 0; }

tovrin_vector_t *hashmapGetBucket(const tovrin_hashmap_t *map, uint64_t hash) {
  // With 8 buckets a hash of 13 lands in bucket 13 & 7 = 5.
  return bucket_at(map, hash & (map->buckets.size - 1));
}

int hashmapKeyCompare(const tovrin_hashmap_t *map, const void *a, const void *b) {
  // Compares raw bytes, so padding inside a struct key counts and must be set the same way for
  // equal keys.
  return std::memcmp(a, b, map->key_size) == 0;
}

// Returns 1 when the key was present and its value was overwritten in place, 0 when a record was
// added.
int hashmapAdd(tovrin_hashmap_t *map, const void *key, const void *value) {
  if (void *existing = hashmapFind(map, key)) {
    std::memcpy(existing, value, map->value_size);
    return 1;
  }
  // Allows four records per bucket on average: 4 buckets take 16, and the 17th add doubles them to
  // 8. This comes before the bucket is picked, as the mask changes.
  if (map->buckets.size * 4 < map->size + 1) hashmapRehash(map, map->buckets.size * 2);
  auto *record = static_cast<uint8_t *>(map->alloc(record_size(map)));
  // Clears the padding that the two copies below leave untouched.
  std::memset(record, 0, record_size(map));
  std::memcpy(record, key, map->key_size);
  std::memcpy(record + value_offset(map), value, map->value_size);
  vectorAdd(hashmapGetBucket(map, map->hash(key, map->key_size)), record);
  map->free(record);
  map->size++;
  return 0;
}

// Records are copied aside first because free_buckets releases their storage. A count below 4 is
// ignored.
void hashmapRehash(tovrin_hashmap_t *map, uint64_t bucket_count) {
  if (bucket_count < 4) return;
  tovrin_vector_t saved;
  vectorNew(&saved, map->alloc, map->free, record_size(map));
  for (uint64_t i = 0; i < map->buckets.size; i++) {
    tovrin_vector_t *b = bucket_at(map, i);
    for (uint64_t j = 0; j < b->size; j++) vectorAdd(&saved, vectorGet(b, j));
  }
  free_buckets(map);
  make_buckets(map, bucket_count);
  // hashmapAdd counts the records again from zero. If the requested count is too small for them,
  // it grows the map once more on the way.
  map->size = 0;
  for (uint64_t i = 0; i < saved.size; i++) {
    auto *rec = static_cast<uint8_t *>(vectorGet(&saved, i));
    hashmapAdd(map, rec, rec + value_offset(map));
  }
  vectorDelete(&saved);
}

// Returns 1 when a record was removed, 0 when the key is absent; hashmapIteratorRemove uses the
// opposite sense.
int hashmapRemove(tovrin_hashmap_t *map, const void *key) {
  tovrin_vector_t *b = hashmapGetBucket(map, map->hash(key, map->key_size));
  int64_t i = find_in_bucket(map, b, key);
  if (i < 0) return 0;
  vectorRemove(b, static_cast<uint64_t>(i));
  map->size--;
  return 1;
}

// The result points into the bucket's own storage, so adding, removing or rehashing can invalidate
// it.
void *hashmapFind(const tovrin_hashmap_t *map, const void *key) {
  tovrin_vector_t *b = hashmapGetBucket(map, map->hash(key, map->key_size));
  int64_t i = find_in_bucket(map, b, key);
  if (i < 0) return nullptr;
  return static_cast<uint8_t *>(vectorGet(b, static_cast<uint64_t>(i))) + value_offset(map);
}

void hashmapFindIterator(tovrin_hashmap_iterator_t *out, tovrin_hashmap_t *map, const void *key) {
  out->map = map;
  out->bucket_count = map->buckets.size;
  uint64_t bi = map->hash(key, map->key_size) & (map->buckets.size - 1);
  int64_t i = find_in_bucket(map, bucket_at(map, bi), key);
  if (i < 0) {
    // A missing key gives the end position, which hashmapIteratorEnd recognises.
    out->bucket = out->bucket_count;
    out->index = 0;
  } else {
    out->bucket = bi;
    out->index = static_cast<uint64_t>(i);
  }
}

void hashmapIteratorStart(tovrin_hashmap_iterator_t *out, tovrin_hashmap_t *map) {
  out->map = map;
  // A snapshot: an add that rehashes during the walk leaves it and the position out of date.
  out->bucket_count = map->buckets.size;
  out->index = 0;
  out->bucket = 0;
  while (out->bucket < out->bucket_count && bucket_at(map, out->bucket)->size == 0) out->bucket++;
}

int hashmapIteratorEnd(const tovrin_hashmap_iterator_t *it) { return it->bucket >= it->bucket_count; }

// Advances the iterator passed in as well as writing the result to out; at the end it stays put.
void hashmapIteratorNext(tovrin_hashmap_iterator_t *out, tovrin_hashmap_iterator_t *it) {
  if (it->bucket < it->bucket_count) {
    it->index++;
    // Skips empty buckets: with sizes 1, 0, 2 the step from bucket 0, index 0 lands on bucket 2,
    // index 0.
    while (it->bucket < it->bucket_count && it->index >= bucket_at(it->map, it->bucket)->size) {
      it->bucket++;
      it->index = 0;
    }
  }
  *out = *it;
}

// Both pointers stay null at the end position or when the index is past its bucket, as can happen
// after hashmapIteratorRemove.
void hashmapIteratorGet(tovrin_hashmap_pair_t *out, const tovrin_hashmap_iterator_t *it) {
  out->key = nullptr;
  out->value = nullptr;
  if (it->bucket >= it->bucket_count) return;
  tovrin_vector_t *b = bucket_at(it->map, it->bucket);
  if (it->index >= b->size) return;
  auto *rec = static_cast<uint8_t *>(vectorGet(b, it->index));
  out->key = rec;
  out->value = rec + value_offset(it->map);
}

// Returns 0 on removal and 1 when there is nothing at the position. The iterator is not moved, so
// the same index may then hold another record, which hashmapIteratorNext would step over.
int hashmapIteratorRemove(tovrin_hashmap_iterator_t *it) {
  if (it->bucket >= it->bucket_count) return 1;
  tovrin_vector_t *b = bucket_at(it->map, it->bucket);
  if (it->index >= b->size) return 1;
  vectorRemoveSwap(b, it->index);
  it->map->size--;
  return 0;
}

}  // extern "C"
