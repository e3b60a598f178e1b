// A document's word stream in the pair-signature file: the numbers (see phrase_words.h) of
// the words the phrase verifier would meet, in order, with a mark where a field starts. A
// phrase of plain words is decided from it without reading the document: TStreamPhrase runs
// the verifier's own matching rule over the numbers, so that "A B" is found exactly where the
// verifier finds it (not in "A A B", but in "A A A B").
//
// Encoding: per word its number as an unsigned LEB128 (at least 1); a zero byte starts a field.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace tovenmarsh::fulltext {

inline void StreamAppendWord(std::vector<uint8_t>& stream, uint32_t id) {
  while (id >= 0x80) {
    stream.push_back(static_cast<uint8_t>(id | 0x80));
    id >>= 7;
  }
  stream.push_back(static_cast<uint8_t>(id));
}

// A field break; none is needed before the first word or after another break (the last byte
// of a number is never zero).
inline void StreamAppendBreak(std::vector<uint8_t>& stream) {
  if (!stream.empty() && stream.back() != 0) stream.push_back(0);
}

class TStreamPhrase {
 public:
  enum TAnswer { aNo = 0, aYes = 1, aUnknown = 2 };
  // A numbered word the verifier may place in the phrase: its number, the place the verifier
  // gives it (negative for none) and its length in bytes.
  struct TKnown {
    uint32_t id;
    int32_t place;
    uint32_t length;
  };

  // Per phrase word: its number (0 when no document of the build holds it) and its length;
  // repeated: some word stands twice in the phrase.
  TStreamPhrase(std::vector<uint32_t> ids, std::vector<uint32_t> lengths, std::vector<TKnown> known, bool repeated);

  // Whether the document of this stream holds the phrase; aUnknown for a stream that is not
  // one the build wrote (a number past wordCount, a number cut short).
  TAnswer Holds(const uint8_t* stream, size_t size, uint32_t wordCount) const;

 private:
  std::vector<uint32_t> ids_;
  std::vector<uint32_t> lengths_;
  std::vector<TKnown> known_;
  bool repeated_;
};

}  // namespace tovenmarsh::fulltext
