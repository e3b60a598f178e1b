// The phrase verifier's matching rule over a word stream.
#include "fulltext/phrase_stream.h"

#include <utility>

namespace tovenmarsh::fulltext {

TStreamPhrase::TStreamPhrase(std::vector<uint32_t> ids, std::vector<uint32_t> lengths, std::vector<TKnown> known,
                             bool repeated)
    : ids_(std::move(ids)), lengths_(std::move(lengths)), known_(std::move(known)), repeated_(repeated) {}

TStreamPhrase::TAnswer TStreamPhrase::Holds(const uint8_t* stream, size_t size, uint32_t wordCount) const {
  const auto last = static_cast<int32_t>(ids_.size()) - 1;
  if (last < 1) return aUnknown;
  int32_t expected = 0;
  size_t i = 0;
  while (i < size) {
    uint32_t id = stream[i++];
    if (id == 0) {
      expected = 0;
      continue;
    }
    if (id >= 0x80) {
      id &= 0x7f;
      for (int shift = 7;; shift += 7) {
        if (i == size || shift > 28) return aUnknown;
        const uint32_t byte = stream[i++];
        id |= (byte & 0x7f) << shift;
        if (byte < 0x80) {
          if (byte == 0) return aUnknown;  // never written so
          break;
        }
      }
    }
    if (id > wordCount) return aUnknown;
    // As the verifier: the word counts only when it is as long as the word expected next; its
    // place is the one the verifier gives it, or the expected one when it is that word itself
    // in a phrase with a repeated word. Any other word starts the phrase anew, unmatched.
    const auto at = static_cast<size_t>(expected);
    int32_t place = -1;
    for (const TKnown& k : known_) {
      if (k.id != id) continue;
      if (k.length == lengths_[at]) {
        place = k.place;
        if (repeated_ && id == ids_[at]) place = expected;
      }
      break;
    }
    if (place == expected) {
      if (place == last) return aYes;
      expected = place + 1;
    } else {
      expected = 0;
    }
  }
  return aNo;
}

}  // namespace tovenmarsh::fulltext
