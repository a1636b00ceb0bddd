// Growable array of fixed-size elements (exported as vector*).
#include <cstring>

#include "tovrin.h"

extern "C" {

// Stores elements of one byte size side by side in a block from the caller's alloc and free
// functions. vectorNew comes first, and it overwrites the fields without freeing an earlier block.
// vectorAdd grows through vectorResize, which moves the elements, so a pointer from vectorGet does
// not outlive a resize. Elements are copied as raw bytes.
tovrin_vector_t *vectorNew(tovrin_vector_t *vec, tovrin_alloc_fn alloc, tovrin_free_fn free_fn,
                           uint64_t element_size) {
  vec->alloc = alloc;
  vec->free = free_fn;
  vec->element_size = element_size;
  vec->size = 0;
  vec->capacity = 4;
  vec->data = alloc(4 * element_size);
  return vec;
}

// The allocator and element size stay set, so vectorAdd can start again with a capacity of 4.
void vectorDelete(tovrin_vector_t *vec) {
  if (vec->data) vec->free(vec->data);
  vec->data = nullptr;
  vec->size = 0;
  vec->capacity = 0;
}

uint64_t vectorSize(const tovrin_vector_t *vec) { return vec->size; }

int vectorEmpty(const tovrin_vector_t *vec) { return vec->size == 0; }

// Shrinking cuts off elements: 6 resized to 4 keeps the first 4. Returns 1 when nothing is
// changed.
int vectorResize(tovrin_vector_t *vec, uint64_t capacity) {
  if (capacity == vec->capacity || capacity == 0) return 1;
  void *data = vec->alloc(capacity * vec->element_size);
  uint64_t keep = vec->size < capacity ? vec->size : capacity;
  if (keep) std::memcpy(data, vec->data, keep * vec->element_size);
  if (vec->data) vec->free(vec->data);
  vec->data = data;
  vec->capacity = capacity;
  vec->size = keep;
  return 0;
}

void vectorAdd(tovrin_vector_t *vec, const void *element) {
  if (vec->size >= vec->capacity) vectorResize(vec, vec->capacity ? vec->capacity * 2 : 4);
  std::memcpy(static_cast<uint8_t *>(vec->data) + vec->size * vec->element_size, element, vec->element_size);
  vec->size++;
}

int vectorRemove(tovrin_vector_t *vec, uint64_t index) {
  if (index >= vec->size) return 1;
  auto *base = static_cast<uint8_t *>(vec->data);
  uint64_t es = vec->element_size;
  // The ranges overlap, hence memmove.
  std::memmove(base + index * es, base + (index + 1) * es, (vec->size - index - 1) * es);
  vec->size--;
  return 0;
}

// Constant time, but order is lost: removing index 1 from A B C D leaves A D C.
int vectorRemoveSwap(tovrin_vector_t *vec, uint64_t index) {
  if (index >= vec->size) return 1;
  auto *base = static_cast<uint8_t *>(vec->data);
  uint64_t es = vec->element_size;
  if (index != vec->size - 1) std::memcpy(base + index * es, base + (vec->size - 1) * es, es);
  vec->size--;
  return 0;
}

void *vectorGet(const tovrin_vector_t *vec, uint64_t index) {
  if (index >= vec->size) return nullptr;
  return static_cast<uint8_t *>(vec->data) + index * vec->element_size;
}

int vectorCopy(const tovrin_vector_t *src, tovrin_vector_t *dst) {
  if (!src || !dst) return 1;
  // The old block must go back through dst's own free function, before that is replaced.
  if (dst->data) dst->free(dst->data);
  dst->alloc = src->alloc;
  dst->free = src->free;
  dst->element_size = src->element_size;
  dst->size = src->size;
  dst->capacity = src->capacity;
  dst->data = src->alloc(src->capacity * src->element_size);
  if (src->size) std::memcpy(dst->data, src->data, src->size * src->element_size);
  return 0;
}

void vectorClear(tovrin_vector_t *vec) { vec->size = 0; }

}  // extern "C"
