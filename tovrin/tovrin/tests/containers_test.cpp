/*
 * Drives the library's vector, linked list and hash map through their C functions, and reads their
 * fields directly where growth or links matter. The containers get malloc and free as their
 * allocator plus the element sizes, and elements go in and come out by address. Expected orders,
 * counts and capacities are exact, so a changed growth rule or return code shows up here. Return
 * codes differ between the containers: vectorRemove gives 0 on success, hashmapRemove gives 1.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <set>
#include <vector>

#include "containers.h"
#include "tovrin.h"

namespace {

tovrin_vector_t make_vector() {
  tovrin_vector_t v;
  vectorNew(&v, std::malloc, std::free, sizeof(int));
  return v;
}

// Reads by index, so comparing the result checks the order as well as the values.
std::vector<int> contents(const tovrin_vector_t &v) {
  std::vector<int> out;
  for (uint64_t i = 0; i < vectorSize(&v); i++) out.push_back(*static_cast<int *>(vectorGet(&v, i)));
  return out;
}

}  // namespace

TEST(Vector, GrowsByDoublingAndResizesAsTold) {
  tovrin_vector_t v = make_vector();
  EXPECT_EQ(v.capacity, 4u);
  for (int i = 0; i < 4; i++) vectorAdd(&v, &i);
  EXPECT_EQ(v.capacity, 4u);
  int five = 4;
  // The fifth element is the first that does not fit in four slots, so capacity doubles to 8.
  vectorAdd(&v, &five);
  EXPECT_EQ(v.capacity, 8u);
  EXPECT_EQ(vectorGet(&v, 5), nullptr);  // index == count

  EXPECT_EQ(vectorResize(&v, 8), 1);  // same capacity: no change
  // Zero is refused with 1, the same code as for no change; the elements stay.
  EXPECT_EQ(vectorResize(&v, 0), 1);
  int six = 5;
  vectorAdd(&v, &six);
  // Six elements are held by now, so the last two, 4 and 5, are dropped.
  EXPECT_EQ(vectorResize(&v, 4), 0);  // shrinking keeps the first four
  EXPECT_EQ(contents(v), (std::vector<int>{0, 1, 2, 3}));
  vectorDelete(&v);
}

TEST(Vector, RemoveKeepsOrderRemoveSwapDoesNot) {
  tovrin_vector_t v = make_vector();
  for (int i = 0; i < 5; i++) vectorAdd(&v, &i);
  // Index 5 equals the count and is refused with 1.
  EXPECT_EQ(vectorRemove(&v, 5), 1);
  EXPECT_EQ(vectorRemove(&v, 1), 0);
  EXPECT_EQ(contents(v), (std::vector<int>{0, 2, 3, 4}));
  // The last element fills the hole: {0, 2, 3, 4} loses its 0 and the 4 takes that place.
  EXPECT_EQ(vectorRemoveSwap(&v, 0), 0);
  EXPECT_EQ(contents(v), (std::vector<int>{4, 2, 3}));
  EXPECT_EQ(vectorRemoveSwap(&v, 2), 0);  // the last one: nothing moves
  EXPECT_EQ(contents(v), (std::vector<int>{4, 2}));
  EXPECT_EQ(vectorRemoveSwap(&v, 2), 1);

  tovrin_vector_t copy = make_vector();
  EXPECT_EQ(vectorCopy(&v, &copy), 0);
  EXPECT_EQ(contents(copy), contents(v));
  // A missing source is reported with 1 rather than stopping the process, unlike the list
  // functions below.
  EXPECT_EQ(vectorCopy(nullptr, &copy), 1);
  vectorClear(&v);
  EXPECT_TRUE(vectorEmpty(&v));
  vectorDelete(&v);
  vectorDelete(&copy);
}

TEST(LinkedList, InsertionsAndRemovals) {
  tovrin_linkedlist_t l;
  linkedlistNew(&l, std::malloc, std::free, sizeof(int));
  int a = 1, b = 2, c = 3, d = 4;
  // The list grows as 2, then 1 2, then 1 2 4, and finally 1 2 3 4, with the node returned for 4
  // serving as the anchor for 3.
  linkedlistAddBefore(&l, nullptr, &b);  // NULL: append
  linkedlistAddAfter(&l, nullptr, &a);   // NULL: prepend
  tovrin_linkedlist_node_t *nc = linkedlistAddBack(&l, &d);
  linkedlistAddBefore(&l, nc, &c);
  std::vector<int> seen;
  for (auto *n = l.first; n; n = n->next) seen.push_back(*static_cast<int *>(n->data));
  EXPECT_EQ(seen, (std::vector<int>{1, 2, 3, 4}));
  // The walk above follows only next, so the tail pointer and the head's prev are checked
  // separately.
  EXPECT_EQ(*static_cast<int *>(l.last->data), 4);
  EXPECT_EQ(l.first->prev, nullptr);
  linkedlistClear(&l);
  EXPECT_TRUE(linkedlistEmpty(&l));

  // Removing a sole node has to reset both ends, or one would point at a released node.
  tovrin_linkedlist_node_t *only = linkedlistAddFront(&l, &a);
  linkedlistRemove(&l, only);
  EXPECT_EQ(l.first, nullptr);
  EXPECT_EQ(l.last, nullptr);
  EXPECT_EQ(linkedlistSize(&l), 0u);
}

// EXPECT_DEATH runs its statement in a child process and matches the pattern against what that
// prints to stderr, so the list in this process is untouched.
TEST(LinkedListDeathTest, NullArgumentsStopTheProcess) {
  EXPECT_DEATH(linkedlistSize(nullptr), "list");
  tovrin_linkedlist_t l;
  linkedlistNew(&l, std::malloc, std::free, sizeof(int));
  EXPECT_DEATH(linkedlistAddBack(&l, nullptr), "list && data");
  EXPECT_DEATH(linkedlistRemove(&l, nullptr), "list && node");
}

TEST(HashMap, Djb2) {
  // The hash starts at 5381 and takes hash * 33 + byte: 177670 after 'a', 5863208 after 'b',
  // 193485963 after 'c'.
  EXPECT_EQ(hashmapDjb2Hash("abc", 3), 193485963u);
  EXPECT_EQ(hashmapDjb2Hash("", 0), 5381u);
  EXPECT_EQ(hashmapDjb2Hash(nullptr, 3), 0u);
}

TEST(HashMap, GrowsAtFourEntriesPerBucketAndFindsEveryKey) {
  tovrin_hashmap_t m;
  hashmapNew(&m, std::malloc, std::free, sizeof(uint32_t), sizeof(uint64_t), nullptr);
  for (uint32_t k = 0; k < 16; k++) {
    uint64_t v = k * 10;
    EXPECT_EQ(hashmapAdd(&m, &k, &v), 0);
  }
  // Sixteen entries in four buckets are exactly four each, which is still allowed; the seventeenth
  // doubles the buckets.
  EXPECT_EQ(m.buckets.size, 4u);
  uint32_t k17 = 16;
  uint64_t v17 = 160;
  hashmapAdd(&m, &k17, &v17);
  EXPECT_EQ(m.buckets.size, 8u);
  for (uint32_t k = 0; k <= 16; k++) {
    void *v = hashmapFind(&m, &k);
    ASSERT_NE(v, nullptr) << k;
    EXPECT_EQ(tovrin_map_value<uint64_t>(v), k * 10u);
  }
  uint64_t other = 7;
  EXPECT_EQ(hashmapAdd(&m, &k17, &other), 1);  // existing key: value replaced
  EXPECT_EQ(tovrin_map_value<uint64_t>(hashmapFind(&m, &k17)), 7u);
  EXPECT_EQ(hashmapSize(&m), 17u);

  // Two is below the present eight buckets.
  hashmapRehash(&m, 2);  // ignored
  EXPECT_EQ(m.buckets.size, 8u);
  hashmapRehash(&m, 32);
  EXPECT_EQ(m.buckets.size, 32u);
  EXPECT_EQ(hashmapSize(&m), 17u);

  uint32_t gone = 3;
  EXPECT_EQ(hashmapRemove(&m, &gone), 1);
  EXPECT_EQ(hashmapRemove(&m, &gone), 0);
  EXPECT_EQ(hashmapFind(&m, &gone), nullptr);
  // Clearing drops the entries but keeps the 32 buckets.
  hashmapClear(&m);
  EXPECT_TRUE(hashmapEmpty(&m));
  EXPECT_EQ(m.buckets.size, 32u);
  hashmapDelete(&m);
}

TEST(HashMap, IteratorVisitsEachEntryAndRemovesInPlace) {
  tovrin_hashmap_t m;
  hashmapNew(&m, std::malloc, std::free, sizeof(uint32_t), sizeof(uint32_t), nullptr);
  tovrin_hashmap_iterator_t it;
  hashmapIteratorStart(&it, &m);
  EXPECT_TRUE(hashmapIteratorEnd(&it));
  for (uint32_t k = 0; k < 10; k++) hashmapAdd(&m, &k, &k);

  // Remove the even keys while walking: a removal leaves the iterator on the
  // record that moved in, so it is not advanced.
  std::set<uint32_t> seen;
  hashmapIteratorStart(&it, &m);
  while (!hashmapIteratorEnd(&it)) {
    tovrin_hashmap_pair_t p;
    hashmapIteratorGet(&p, &it);
    // The iterator can stand where there is no entry; it must then be advanced by hand, or the
    // loop would not end.
    if (!p.key) {
      hashmapIteratorNext(&it, &it);
      continue;
    }
    uint32_t key = *static_cast<uint32_t *>(p.key);
    seen.insert(key);
    if (key % 2 == 0)
      EXPECT_EQ(hashmapIteratorRemove(&it), 0);
    else
      hashmapIteratorNext(&it, &it);
  }
  // All ten keys were met although five were removed on the way, so no removal made the walk skip
  // a record.
  EXPECT_EQ(seen.size(), 10u);
  EXPECT_EQ(hashmapSize(&m), 5u);
  for (uint32_t k = 0; k < 10; k++) EXPECT_EQ(hashmapFind(&m, &k) != nullptr, k % 2 == 1) << k;

  uint32_t seven = 7, eight = 8;
  hashmapFindIterator(&it, &m, &seven);
  tovrin_hashmap_pair_t p;
  hashmapIteratorGet(&p, &it);
  ASSERT_NE(p.value, nullptr);
  EXPECT_EQ(*static_cast<uint32_t *>(p.value), 7u);
  // Key 8 was removed above, and a failed lookup gives the end iterator.
  hashmapFindIterator(&it, &m, &eight);
  EXPECT_TRUE(hashmapIteratorEnd(&it));
  hashmapDelete(&m);
}

// The connection's channels are kept by a 2-byte stream id: the pointers a
// map holds are read in place and must be aligned as pointers, across growth.
TEST(HashMap, PointerValuesStayAlignedBehindShortKeys) {
  tovrin_hashmap_t m;
  // Placed directly behind a 2-byte key, a pointer would sit at offset 2, which is misaligned.
  hashmapNew(&m, std::malloc, std::free, sizeof(uint16_t), sizeof(void *), nullptr);
  // A hundred entries are far more than the 16 that four buckets take, so the table grows while it
  // is filled.
  std::vector<int> objects(100);
  for (uint16_t id = 0; id < objects.size(); id++) {
    void *p = &objects[id];
    hashmapAdd(&m, &id, &p);
  }
  for (uint16_t id = 0; id < objects.size(); id++) {
    auto *found = static_cast<void **>(hashmapFind(&m, &id));
    ASSERT_NE(found, nullptr);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(found) % alignof(void *), 0u) << id;
    EXPECT_EQ(*found, &objects[id]);
  }
  hashmapDelete(&m);
}
