// Adjacent-word-pair signatures: per document, a small Bloom filter over the pairs of
// consecutive words within one field, exactly as the phrase verifier meets them. A phrase
// search tests its candidates' signatures first and re-reads only the documents that may hold
// every pair of the phrase. Words are hashed through the folding map, so one signature serves
// plain and international searches alike (a folded match is implied by an exact one).
//
// The filter is blocked: all probes of one pair fall into one 32-byte block, so a test touches
// one or two cache lines of a long signature, not one per probe.
//
// With a numbering of words (a build's), the signature also collects the document's word
// stream (see phrase_stream.h), which decides plain phrases exactly.
//
// Promises: a pair added to a signature is always reported as possibly held (no false
// negatives); about 1 pair in 250 that was never added is reported as held too. A stream is
// given only when every word of the document has its number.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#include "fulltext/phrase_stream.h"
#include "fulltext/phrase_words.h"

namespace tovenmarsh::fulltext {

// The hash of a word as folded.
uint64_t SignatureWordHash(std::string_view word);
// The hash of the pair "first second" from the words' hashes.
uint64_t SignaturePairHash(uint64_t first, uint64_t second);
// Whether a signature of size bytes may hold the pair (false only when it surely does not).
bool SignatureMayHold(const uint8_t* bits, size_t size, uint64_t pairHash);

// Collects one document's pairs and makes its signature.
class TPairSignature {
 public:
  static constexpr size_t kBitsPerPair = 12;
  static constexpr int kProbes = 6;
  static constexpr size_t kBlockBytes = 32;
  // Longer documents share this many bytes: more false positives, never a missed pair.
  static constexpr size_t kMaxBytes = 65536;

  // Streams are collected from the next document on, numbered by words (nullptr: none).
  void SetWords(TPhraseWords* words) { words_ = words; }
  // Starts a new document.
  void Clear() {
    pairs_.clear();
    stream_.clear();
    streamWhole_ = words_ != nullptr;
    havePrevious_ = false;
  }
  // A field starts: no pair spans the end of the one before.
  void FieldBreak() {
    havePrevious_ = false;
    if (streamWhole_) StreamAppendBreak(stream_);
  }
  void Word(std::string_view word) {
    uint64_t hash;
    bool added = false;
    uint64_t* kept = nullptr;
    const uint32_t id = words_ != nullptr ? words_->Id(word, added, kept) : 0;
    if (id == 0) {
      hash = SignatureWordHash(word);
      streamWhole_ = false;
    } else {
      if (added) *kept = SignatureWordHash(word);
      hash = *kept;
      if (streamWhole_) StreamAppendWord(stream_, id);
    }
    if (havePrevious_) pairs_.push_back(SignaturePairHash(previous_, hash));
    previous_ = hash;
    havePrevious_ = true;
  }
  size_t PairCount() const { return pairs_.size(); }
  // The signature: a multiple of 8 bytes, at least 8; of kBlockBytes from there on.
  void Make(std::vector<uint8_t>& out) const;
  // The document's word stream; empty when it has none (no numbering, or a word without a
  // number, or longer than kMaxStreamBytes).
  const std::vector<uint8_t>& Stream() const {
    return streamWhole_ && stream_.size() <= kMaxStreamBytes ? stream_ : none_;
  }
  static constexpr size_t kMaxStreamBytes = size_t{1} << 20;

 private:
  TPhraseWords* words_ = nullptr;
  std::vector<uint8_t> stream_;
  std::vector<uint8_t> none_;
  bool streamWhole_ = false;
  std::vector<uint64_t> pairs_;
  uint64_t previous_ = 0;
  bool havePrevious_ = false;
};

}  // namespace tovenmarsh::fulltext
