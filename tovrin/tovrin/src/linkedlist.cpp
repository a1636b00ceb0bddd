// Doubly linked list of element copies (exported as linkedlist*).
#include <cstring>

#include "log.h"
#include "tovrin.h"

extern "C" {

// Each node and its element are two separate blocks from the list's own alloc, and the element is
// a byte copy, so callers keep what they pass in. Insertions all end in linkedlistAddAfter and
// removals in linkedlistRemove, which together keep first, last and size in step. linkedlistNew
// has to run before the rest; it fills a struct the caller provides and allocates nothing.
tovrin_linkedlist_t *linkedlistNew(tovrin_linkedlist_t *list, tovrin_alloc_fn alloc, tovrin_free_fn free_fn,
                                   uint64_t element_size) {
  TOVRIN_ASSERT(list);
  list->first = nullptr;
  list->last = nullptr;
  list->size = 0;
  list->element_size = element_size;
  list->alloc = alloc;
  list->free = free_fn;
  return list;
}

// Each removal moves first on to the next node until it is null. The list struct itself is not
// freed and can be filled again.
void linkedlistClear(tovrin_linkedlist_t *list) {
  TOVRIN_ASSERT(list);
  while (list->first) linkedlistRemove(list, list->first);
}

uint64_t linkedlistSize(const tovrin_linkedlist_t *list) {
  TOVRIN_ASSERT(list);
  return list->size;
}

int linkedlistEmpty(const tovrin_linkedlist_t *list) {
  TOVRIN_ASSERT(list);
  return list->size == 0;
}

// Every insertion is an insertion after a node (NULL: at the front).
tovrin_linkedlist_node_t *linkedlistAddAfter(tovrin_linkedlist_t *list, tovrin_linkedlist_node_t *node,
                                             const void *data) {
  TOVRIN_ASSERT(list && data);
  auto *n = static_cast<tovrin_linkedlist_node_t *>(list->alloc(sizeof(tovrin_linkedlist_node_t)));
  n->data = list->alloc(list->element_size);
  std::memcpy(n->data, data, list->element_size);
  if (node) {
    n->prev = node;
    n->next = node->next;
    if (node->next)
      node->next->prev = n;
    else
      list->last = n;
    // Comes last, because the lines above still read the old node->next.
    node->next = n;
  } else {
    n->prev = nullptr;
    n->next = list->first;
    if (list->first)
      list->first->prev = n;
    else
      list->last = n;
    list->first = n;
  }
  list->size++;
  return n;
}

tovrin_linkedlist_node_t *linkedlistAddFront(tovrin_linkedlist_t *list, const void *data) {
  return linkedlistAddAfter(list, nullptr, data);
}

tovrin_linkedlist_node_t *linkedlistAddBack(tovrin_linkedlist_t *list, const void *data) {
  TOVRIN_ASSERT(list && data);
  return linkedlistAddAfter(list, list->last, data);
}

tovrin_linkedlist_node_t *linkedlistAddBefore(tovrin_linkedlist_t *list, tovrin_linkedlist_node_t *node,
                                              const void *data) {
  TOVRIN_ASSERT(list && data);
  // Before the first node, prev is null, which linkedlistAddAfter takes as the front; a null node
  // appends instead.
  return linkedlistAddAfter(list, node ? node->prev : list->last, data);
}

// The node must belong to this list, which is not checked; its pointer and data are gone
// afterwards.
void linkedlistRemove(tovrin_linkedlist_t *list, tovrin_linkedlist_node_t *node) {
  TOVRIN_ASSERT(list && node);
  if (node->prev)
    node->prev->next = node->next;
  else
    list->first = node->next;
  if (node->next)
    node->next->prev = node->prev;
  else
    list->last = node->prev;
  list->free(node->data);
  list->free(node);
  list->size--;
}

}  // extern "C"
