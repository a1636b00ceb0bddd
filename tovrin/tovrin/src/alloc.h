// The library's replaceable allocator pair (tovrinDebugMemory) and the
// typed helpers built on it.
#pragma once

#include <cstddef>
#include <new>

// Zero-filled allocation through the replaceable pair; running out of memory
// stops the process, as does releasing NULL.
void *tovrin_alloc(size_t size);
void tovrin_free(void *ptr);
// Standard heap pair, used before tovrinInit and after tovrinDebugMemory(NULL, ..).
void tovrin_reset_allocator();

// The allocator pair as container functions (they follow a replaced pair).
void *tovrin_container_alloc(size_t size);
void tovrin_container_free(void *ptr);

template <class T>
T *tovrin_new() {
  void *mem = tovrin_alloc(sizeof(T));
  return ::new (mem) T();
}

template <class T>
void tovrin_delete(T *obj) {
  if (!obj) return;
  obj->~T();
  tovrin_free(obj);
}
