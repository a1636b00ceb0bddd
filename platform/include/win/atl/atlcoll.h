#pragma once
// ATL's collections with the members our code uses. Growth failures throw
// CAtlException(E_OUTOFMEMORY), as ATL's do.
#include <cstring>
#include <list>
#include <map>
#include <new>
#include <type_traits>
#include <utility>
#include <vector>

#include "win/atl/atlbase.h"

template <typename E>
class CAtlArray {
 public:
  std::size_t GetCount() const { return m_items.size(); }
  bool IsEmpty() const { return m_items.empty(); }
  std::size_t Add(const E &item) {
    grow([&] { m_items.push_back(item); });
    return m_items.size() - 1;
  }
  std::size_t Add() {
    grow([&] { m_items.emplace_back(); });
    return m_items.size() - 1;
  }
  // Resizes; grow_by sets the growth step (kept for reading, -1 leaves it).
  bool SetCount(std::size_t count, int grow_by = -1) {
    if (grow_by >= 0) m_grow_by = grow_by;
    try {
      m_items.resize(count);
    } catch (const std::bad_alloc &) {
      return false;
    }
    return true;
  }
  void RemoveAll() { m_items.clear(); }
  void RemoveAt(std::size_t index, std::size_t count = 1) {
    m_items.erase(m_items.begin() + static_cast<std::ptrdiff_t>(index),
                  m_items.begin() + static_cast<std::ptrdiff_t>(index + count));
  }
  E &GetAt(std::size_t index) { return m_items.at(index); }
  const E &GetAt(std::size_t index) const { return m_items.at(index); }
  void SetAt(std::size_t index, const E &item) { m_items.at(index) = item; }
  E &operator[](std::size_t index) { return m_items[index]; }
  const E &operator[](std::size_t index) const { return m_items[index]; }
  E *GetData() { return m_items.data(); }
  const E *GetData() const { return m_items.data(); }
  int GetGrowBy() const { return m_grow_by; }

 private:
  template <typename Fn>
  void grow(Fn fn) {
    try {
      fn();
    } catch (const std::bad_alloc &) {
      AtlThrow(E_OUTOFMEMORY);
    }
  }
  std::vector<E> m_items;
  int m_grow_by = 0;
};

struct __POSITION;
using POSITION = __POSITION *;

template <typename E>
class CAtlList {
 public:
  CAtlList() = default;
  CAtlList(const CAtlList &) = delete;
  CAtlList &operator=(const CAtlList &) = delete;
  ~CAtlList() { RemoveAll(); }

  std::size_t GetCount() const { return m_count; }
  bool IsEmpty() const { return m_count == 0; }
  POSITION AddTail(const E &item) { return position(insert(m_tail, nullptr, item)); }
  POSITION AddHead(const E &item) { return position(insert(nullptr, m_head, item)); }
  POSITION GetHeadPosition() const { return position(m_head); }
  POSITION GetTailPosition() const { return position(m_tail); }
  E &GetHead() { return m_head->item; }
  E &GetTail() { return m_tail->item; }
  E &GetAt(POSITION at) { return node(at)->item; }
  // The item at `at`; `at` moves to the next one (null after the last).
  E &GetNext(POSITION &at) {
    Node *n = node(at);
    at = position(n->next);
    return n->item;
  }
  E RemoveHead() {
    E item = std::move(m_head->item);
    RemoveAt(position(m_head));
    return item;
  }
  void RemoveAt(POSITION at) {
    Node *n = node(at);
    (n->prev ? n->prev->next : m_head) = n->next;
    (n->next ? n->next->prev : m_tail) = n->prev;
    delete n;
    --m_count;
  }
  void RemoveAll() {
    while (m_head != nullptr) RemoveAt(position(m_head));
  }

 private:
  struct Node {
    E item;
    Node *prev;
    Node *next;
  };
  static POSITION position(Node *n) { return reinterpret_cast<POSITION>(n); }
  static Node *node(POSITION at) { return reinterpret_cast<Node *>(at); }
  Node *insert(Node *prev, Node *next, const E &item) {
    auto *n = new (std::nothrow) Node{item, prev, next};
    if (n == nullptr) AtlThrow(E_OUTOFMEMORY);
    (prev ? prev->next : m_head) = n;
    (next ? next->prev : m_tail) = n;
    ++m_count;
    return n;
  }
  Node *m_head = nullptr;
  Node *m_tail = nullptr;
  std::size_t m_count = 0;
};

namespace zp_atl_detail {
// Keys without operator< (GUIDs) are ordered by their bytes.
template <typename K>
struct KeyLess {
  bool operator()(const K &a, const K &b) const {
    if constexpr (requires { a < b; }) {
      return a < b;
    } else {
      static_assert(std::is_trivially_copyable_v<K>);
      return std::memcmp(&a, &b, sizeof(K)) < 0;
    }
  }
};
}  // namespace zp_atl_detail

template <typename K, typename V>
class CAtlMap {
 public:
  std::size_t GetCount() const { return m_items.size(); }
  bool IsEmpty() const { return m_items.empty(); }
  bool Lookup(const K &key, V &value) const {
    auto it = m_items.find(key);
    if (it == m_items.end()) return false;
    value = it->second;
    return true;
  }
  void SetAt(const K &key, const V &value) {
    try {
      m_items.insert_or_assign(key, value);
    } catch (const std::bad_alloc &) {
      AtlThrow(E_OUTOFMEMORY);
    }
  }
  bool RemoveKey(const K &key) { return m_items.erase(key) == 1; }
  void RemoveAll() { m_items.clear(); }

 private:
  std::map<K, V, zp_atl_detail::KeyLess<K>> m_items;
};
