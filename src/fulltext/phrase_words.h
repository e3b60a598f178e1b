// The words of a build's documents, numbered from 1 in the order met, for the word streams
// of the pair-signature file (see phrase_stream.h). The build numbers every word it hands to
// the phrase verifier's twin, exactly as met (upper-cased, cut, not folded); a search looks
// its phrase words up to read the streams. Each number keeps a hash for its user (the pair
// signature's of the word), so that the build hashes each word once, not once per time met.
//
// Promises: a number stands for one word only; Id answers 0 (no number) once kMaxWords words
// or kMaxBytes bytes of them are numbered, and the caller then stores no stream.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace tovenmarsh::fulltext {

class TPhraseWords {
 public:
  static constexpr uint32_t kMaxWords = uint32_t{1} << 20;
  static constexpr size_t kMaxBytes = size_t{64} << 20;

  // The build's number of the word, numbering it when new (added then says so); 0 when full.
  // hash: the user's hash kept with the number (zero until set), valid until the next call.
  uint32_t Id(std::string_view word, bool& added, uint64_t*& hash);
  // Hints that Id(word) comes soon (the build parses a few words ahead).
  void Prefetch(std::string_view word) const {
    if (!table_.empty()) __builtin_prefetch(&table_[static_cast<size_t>(ExactHash(word)) & (table_.size() - 1)]);
  }
  // The number of a word, or 0 when it was never numbered.
  uint32_t Find(std::string_view word) const;
  uint32_t Count() const { return static_cast<uint32_t>(entries_.size()); }

  // The stored form: u32 count, u32 zero, then per word u16 length and its bytes, zero
  // padding to a multiple of 8.
  void Save(std::vector<uint8_t>& out) const;
  // False (and empty) when the bytes are not such a list.
  bool Load(const uint8_t* bytes, size_t size);
  void Clear();

 private:
  // A word of up to kInline bytes is compared in its table cell: one cache line per word met
  // (the build meets every word of every document).
  static constexpr size_t kInline = 19;
  struct TCell {
    uint64_t hash = 0;  // the user's
    uint32_t id = 0;    // 0: free
    uint8_t length = 0;  // kLong: the word is in text_ only
    char text[kInline] = {};
  };
  static constexpr uint8_t kLong = 0xFF;
  struct TEntry {
    uint32_t at;  // in text_
    uint32_t length;
  };
  static uint64_t ExactHash(std::string_view word);
  std::string_view WordOf(uint32_t id) const {
    return std::string_view(text_.data() + entries_[id - 1].at, entries_[id - 1].length);
  }
  // The cell of the word, or the free cell where it would go.
  size_t Slot(std::string_view word, uint64_t hash) const;
  void Grow();
  uint32_t Insert(std::string_view word, size_t slot);

  std::string text_;
  std::vector<TEntry> entries_;  // number - 1
  std::vector<TCell> table_;     // open addressing
};

}  // namespace tovenmarsh::fulltext
