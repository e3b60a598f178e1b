// Numbering of the words met by a build, and its stored form.
#include "fulltext/phrase_words.h"

#include <cstring>

namespace tovenmarsh::fulltext {

// Seeds with the length, then folds the word in 8-byte chunks: a last short chunk is copied into a
// zeroed w, so "AB" hashes as AB followed by six zero bytes, with the length seed keeping it apart
// from a longer word with trailing zeros.
uint64_t TPhraseWords::ExactHash(std::string_view word) {
  uint64_t h = 0x84222325cbf29ce4ull ^ (word.size() * 0x9e3779b97f4a7c15ull);
  const char* p = word.data();
  const size_t n = word.size();
  for (size_t i = 0; i < n; i += 8) {
    uint64_t w = 0;
    std::memcpy(&w, p + i, n - i < 8 ? n - i : 8);
    h = (h ^ w) * 0xff51afd7ed558ccdull;
    h ^= h >> 32;
  }
  h *= 0xc4ceb9fe1a85ec53ull;
  return h ^ (h >> 29);
}

// Linear probing from hash & mask, which needs a power-of-two table; the loop ends only because Id
// keeps the table at most half full, so a free cell always exists.
size_t TPhraseWords::Slot(std::string_view word, uint64_t hash) const {
  const size_t mask = table_.size() - 1;
  const bool inlined = word.size() <= kInline;
  for (size_t i = static_cast<size_t>(hash) & mask;; i = (i + 1) & mask) {
    const TCell& cell = table_[i];
    if (cell.id == 0) return i;
    if (inlined) {
      // A short word is compared in the cell; a cell with kLong never matches it, because inline
      // lengths are at most 19.
      if (cell.length == word.size() && std::memcmp(cell.text, word.data(), word.size()) == 0) return i;
    } else if (cell.length == kLong && WordOf(cell.id) == word) {
      return i;
    }
  }
}

// Starts at 4096 and doubles; cells are rehashed from their text in text_, since cell.hash is the
// user's value, and each cell is copied whole so that value survives.
void TPhraseWords::Grow() {
  std::vector<TCell> old = std::move(table_);
  table_.assign(old.empty() ? 4096 : old.size() * 2, TCell{});
  const size_t mask = table_.size() - 1;
  for (const TCell& cell : old) {
    if (cell.id == 0) continue;
    size_t i = static_cast<size_t>(ExactHash(WordOf(cell.id))) & mask;
    while (table_[i].id != 0) i = (i + 1) & mask;
    table_[i] = cell;
  }
}

// At either limit it returns 0 and leaves the table untouched; otherwise the new number is the
// entry count, so numbers run 1, 2, 3 in the order met.
uint32_t TPhraseWords::Insert(std::string_view word, size_t slot) {
  if (entries_.size() >= kMaxWords || text_.size() + word.size() > kMaxBytes) return 0;
  entries_.push_back({static_cast<uint32_t>(text_.size()), static_cast<uint32_t>(word.size())});
  text_.append(word);
  TCell& cell = table_[slot];
  cell.id = static_cast<uint32_t>(entries_.size());
  cell.hash = 0;
  if (word.size() <= kInline) {
    cell.length = static_cast<uint8_t>(word.size());
    std::memcpy(cell.text, word.data(), word.size());
  } else {
    cell.length = kLong;
  }
  return cell.id;
}

// Growth comes before probing because Grow moves every cell; that is also why the hash pointer is
// only valid until the next call.
uint32_t TPhraseWords::Id(std::string_view word, bool& added, uint64_t*& hash) {
  added = false;
  // Half full at most; a full list stops growing (its table stays half full).
  if ((entries_.size() + 1) * 2 > table_.size() && entries_.size() < kMaxWords) Grow();
  const size_t slot = Slot(word, ExactHash(word));
  TCell& cell = table_[slot];
  if (cell.id == 0) {
    if (Insert(word, slot) == 0) return 0;
    added = true;
  }
  hash = &cell.hash;
  return cell.id;
}

uint32_t TPhraseWords::Find(std::string_view word) const {
  if (table_.empty()) return 0;
  // A word never numbered lands on a free cell, whose id is 0.
  return table_[Slot(word, ExactHash(word))].id;
}

void TPhraseWords::Clear() {
  // A build's list may be large: its memory goes with it.
  std::string().swap(text_);
  std::vector<TEntry>().swap(entries_);
  std::vector<TCell>().swap(table_);
}

void TPhraseWords::Save(std::vector<uint8_t>& out) const {
  out.assign(8, 0);
  const auto count = static_cast<uint32_t>(entries_.size());
  for (int i = 0; i < 4; ++i) out[static_cast<size_t>(i)] = static_cast<uint8_t>(count >> (8 * i));
  for (const TEntry& e : entries_) {
    out.push_back(static_cast<uint8_t>(e.length));
    out.push_back(static_cast<uint8_t>(e.length >> 8));
    out.insert(out.end(), text_.begin() + e.at, text_.begin() + e.at + e.length);
  }
  // One word "AB" gives 8 + 2 + 2 = 12 bytes, padded to 16.
  out.resize((out.size() + 7) / 8 * 8, 0);
}

bool TPhraseWords::Load(const uint8_t* bytes, size_t size) {
  Clear();
  if (size < 8 || size % 8 != 0) return false;
  const uint32_t count = uint32_t{bytes[0]} | uint32_t{bytes[1]} << 8 | uint32_t{bytes[2]} << 16 |
                         uint32_t{bytes[3]} << 24;
  // Each word takes at least its two length bytes, so a larger count cannot fit in size.
  if (count > kMaxWords || count > (size - 8) / 2) return false;
  entries_.reserve(count);
  size_t at = 8;
  for (uint32_t i = 0; i < count; ++i) {
    if (size - at < 2) {
      Clear();
      return false;
    }
    const size_t length = size_t{bytes[at]} | size_t{bytes[at + 1]} << 8;
    at += 2;
    if (size - at < length) {
      Clear();
      return false;
    }
    const std::string_view word(reinterpret_cast<const char*>(bytes + at), length);
    at += length;
    // A word twice would leave one number unreachable: such a list was never written.
    bool added = false;
    uint64_t* hash = nullptr;
    // Numbering through Id rebuilds the same numbers in stored order; a word past the limits also
    // fails here.
    if (Id(word, added, hash) == 0 || !added) {
      Clear();
      return false;
    }
  }
  return true;
}

}  // namespace tovenmarsh::fulltext
