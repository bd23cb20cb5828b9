// Objects of one type kept in chunks of slots that stay with the pool until housekeeping finds
// them empty: no allocator header per object and no allocation once the pool has grown to the
// load, which is what keeps an idle connection down to the size of its object. The pool owns
// what it made: destroying the pool destroys every object still alive. Used on one thread.
#pragma once

#include <algorithm>
#include <bitset>
#include <cstddef>
#include <functional>
#include <memory>
#include <new>
#include <utility>
#include <vector>

namespace zelbor {

template <class T, std::size_t kSlotsPerChunk = 256> class ObjectPool {
public:
  ObjectPool() = default;
  ObjectPool(const ObjectPool&) = delete;
  ObjectPool& operator=(const ObjectPool&) = delete;
  ~ObjectPool() {
    for (const std::unique_ptr<Chunk>& chunk : chunks_) {
      for (std::size_t i = 0; i < kSlotsPerChunk; ++i) {
        if (chunk->live[i]) {
          std::destroy_at(chunk->slots[i].object());
        }
      }
    }
  }

  // A new object made from `arguments`; nullptr when out of memory.
  template <class... Arguments> T* create(Arguments&&... arguments) {
    if (free_ == nullptr && !grow()) {
      return nullptr;
    }
    Slot* slot = free_;
    free_ = slot->next;
    Chunk& chunk = chunk_of(slot);
    chunk.live[index_in(chunk, slot)] = true;
    ++live_;
    return ::new (static_cast<void*>(slot->bytes)) T(std::forward<Arguments>(arguments)...);
  }

  // Destroys an object this pool made; its slot is reused by the next create().
  void destroy(T* object) {
    std::destroy_at(object);
    Slot* slot = reinterpret_cast<Slot*>(object);
    Chunk& chunk = chunk_of(slot);
    chunk.live[index_in(chunk, slot)] = false;
    slot->next = free_;
    free_ = slot;
    --live_;
  }

  // Objects alive, and whether any chunk is held while none is.
  std::size_t size() const { return live_; }
  bool holds_empty_chunks() const { return live_ == 0 && !chunks_.empty(); }

  // Frees the chunks with no object alive (housekeeping); returns the bytes freed. The free
  // list is made again from the chunks that stay, in address order.
  std::size_t release_empty_chunks() {
    const std::size_t before = chunks_.size();
    std::erase_if(chunks_, [](const std::unique_ptr<Chunk>& chunk) { return chunk->live.none(); });
    if (chunks_.size() == before) {
      return 0;
    }
    free_ = nullptr;
    for (auto chunk = chunks_.rbegin(); chunk != chunks_.rend(); ++chunk) {
      for (std::size_t i = kSlotsPerChunk; i-- > 0;) {
        if (!(*chunk)->live[i]) {
          (*chunk)->slots[i].next = free_;
          free_ = &(*chunk)->slots[i];
        }
      }
    }
    return (before - chunks_.size()) * sizeof(Chunk);
  }

private:
  union Slot {
    Slot* next;
    alignas(T) unsigned char bytes[sizeof(T)];
    T* object() { return std::launder(reinterpret_cast<T*>(bytes)); }
  };
  struct Chunk {
    Slot slots[kSlotsPerChunk];
    std::bitset<kSlotsPerChunk> live;
  };

  bool grow() {
    std::unique_ptr<Chunk> chunk(new (std::nothrow) Chunk);
    if (chunk == nullptr) {
      return false;
    }
    for (std::size_t i = kSlotsPerChunk; i-- > 0;) {
      chunk->slots[i].next = free_;
      free_ = &chunk->slots[i];
    }
    // Kept in address order, so that a slot's chunk is found by a binary search.
    const auto at = std::upper_bound(
        chunks_.begin(), chunks_.end(), chunk.get(),
        [](const Chunk* a, const std::unique_ptr<Chunk>& b) { return std::less<>{}(a, b.get()); });
    chunks_.insert(at, std::move(chunk));
    return true;
  }

  Chunk& chunk_of(const Slot* slot) {
    const auto after = std::upper_bound(chunks_.begin(), chunks_.end(), slot,
                                        [](const Slot* s, const std::unique_ptr<Chunk>& c) {
                                          return std::less<const void*>{}(s, c.get());
                                        });
    return **(after - 1);
  }

  static std::size_t index_in(const Chunk& chunk, const Slot* slot) {
    return static_cast<std::size_t>(slot - chunk.slots);
  }

  std::vector<std::unique_ptr<Chunk>> chunks_;
  Slot* free_ = nullptr;
  std::size_t live_ = 0;
};

} // namespace zelbor
