// Word, mode, wildcard, like, phrase and proximity searches.
#include "fulltext/tx_search.h"

#include <algorithm>
#include <cstring>
#include <exception>
#include <optional>
#include <set>

#include "fulltext/cl_errors.h"
#include "fulltext/pair_signature.h"
#include "fulltext/phrase_reader.h"
#include "fulltext/phrase_stream.h"
#include "fulltext/tx_bits.h"
#include "fulltext/wild_matcher.h"
#include "fulltext/word_cache.h"
#include "platform/tick.h"

namespace tovenmarsh::fulltext {
namespace {

// Phrase, nearness and like searches need every word at index level just as AND does, so they
// share its intersection in Combine, its in-place narrowing in ResetResult and its emptied result
// for a missing word in FindWord.
bool IsAndLike(TSearchLogic logic) {
  return logic == slAnd || logic == slPhrase || logic == slNear || logic == slLike;
}

// An empty prefix always matches; a text shorter than the prefix never does.
bool StartsWith(const std::string& text, const std::string& prefix) {
  return text.size() >= prefix.size() && text.compare(0, prefix.size(), prefix) == 0;
}

}  // namespace

// The default clock is the platform's millisecond tick; the verifying, ranking and esState9 states
// are added to the states this engine may take.
TtxBasicSearch::TtxBasicSearch() : TickSource([] { return platform::GetTickCount64(); }) {
  stateMask_ |= StateOf(esVerifying) | StateOf(esRanking) | StateOf(esState9);
}

TtxBasicSearch::~TtxBasicSearch() = default;

// Only a document link is returned: a missing link or one of another type goes to RaiseTextIndex
// with txeTextLinkNotAssigned.
TtxDocumentLink& TtxBasicSearch::Text() const {
  auto* link = dynamic_cast<TtxDocumentLink*>(textLink_);
  if (link == nullptr) RaiseTextIndex(txeTextLinkNotAssigned);
  return *link;
}

TtxWordsRowLink& TtxBasicSearch::Words() const {
  auto* link = dynamic_cast<TtxWordsRowLink*>(wordsLink_);
  if (link == nullptr) RaiseTextIndex(txeWordsLinkNotAssigned);
  return *link;
}

// Null when no cache is assigned or it is not a TtxCache; FindWord and Finish then skip every
// cache step.
TtxCache* TtxBasicSearch::CacheOrNull() const { return dynamic_cast<TtxCache*>(cache_); }

TClBits& TtxBasicSearch::WordSet() { return bits_->Set(); }

// Each set bit b maps back to the index value lowest + b: with LowestIndex 100, bits 0 and 3 give
// 100 and 103. The list stays empty without a result or a text link.
void TtxBasicSearch::GetIndexValues(std::vector<int32_t>& list) const {
  list.clear();
  if (!result_ || textLink_ == nullptr) return;
  const int64_t lowest = textLink_->LowestIndex();
  for (int32_t bit = result_->FindFirstSet(); bit >= 0; bit = result_->FindNextSet(bit))
    list.push_back(static_cast<int32_t>(lowest + bit));
}

// Text() and Words() are called for their checks only, so a missing link raises before the state
// changes. SearchLogic is copied into logic_ so that the whole run uses one logic.
void TtxBasicSearch::Execute() {
  Text();
  Words();
  logic_ = SearchLogic;
  SetState(StateOf(esSearching));
  try {
    Prepare();
    SearchText(SearchFor);
  } catch (...) {
    // Finish merges any kept result and trims the cache even when the search fails.
    try {
      Finish();
      SetState(0);
    } catch (...) {
      // The search's own failure is the one reported; the state is left all the same.
    }
    throw;
  }
  Finish();
  SetState(0);
}

void TtxBasicSearch::SetAll(bool set) {
  if (set) result_->SetAll(); else result_->ClearAll();
}

// The properties are read before the sizes are taken, because the word sets are sized from them.
void TtxBasicSearch::Prepare() {
  TtxDocumentLink& text = Text();
  Words();
  // The link remembers that the properties were read, not by whom: an engine that has not
  // read them from this link yet reads them again.
  if (propertiesFrom_ != wordsLink_) {
    wordsLink_->SetPropertiesRead(false);
    propertiesFrom_ = wordsLink_;
  }
  ReadProperties();
  // A missing TickSource gives a start of 0, and CheckTime then never times out.
  start_ = TickSource ? TickSource() : 0;
  // The wildcard characters are removed from the query's delimiters so that they stay inside the
  // query words.
  searchDelims_ = delimiters_;
  searchDelims_.reset(static_cast<uint8_t>(AnyChar));
  searchDelims_.reset(static_cast<uint8_t>(OneChar));
  // The range is computed in 64 bits: LowestIndex 10 and HighestIndex 19 give 10 bits, the highest
  // being bit 9. An empty range still gives one bit, and a huge one is capped at INT32_MAX.
  const int64_t range = int64_t{text.HighestIndex()} - text.LowestIndex() + 1;
  const int32_t size = range < 1 ? 1 : (range > INT32_MAX ? INT32_MAX : static_cast<int32_t>(range));
  // The word sets are read at the result's size, whatever the properties changed meanwhile.
  bits_->SetSize(size);
  // The work buffer fits the largest packed word set, and each cache record holds one raw set.
  SetWorkBufferSize(static_cast<size_t>(bits_->MaxPackedSize()));
  if (TtxCache* cache = CacheOrNull()) cache->SetRecordSize(static_cast<size_t>(bits_->RawSize()));
  if (!result_) result_ = std::make_unique<TtaBits>(size - 1);
  else if (result_->Max() != size - 1) result_->Resize(size - 1);
  // This seeds the result for the running logic, after it has been sized.
  ResetResult(logic_);
}

// OR and NOT build the result by union, so they start from a clear set; AND-like logics intersect,
// so they start from a full one.
void TtxBasicSearch::ResetResult(TSearchLogic logic) {
  kept_.reset();
  const bool clear = logic == slOr || logic == slNot;
  switch (SearchMode) {
    case smSearch:
      searched_.clear();
      notFound_.clear();
      ordinal_ = 0;
      SetAll(!clear);
      break;
    // An AND-like narrowing needs no copy: the old result is the set that the words intersect. The
    // other logics keep the old result and intersect it with the new one in Finish.
    case smNarrow:
      if (!IsAndLike(logic)) {
        kept_ = std::make_unique<TtaBits>(result_->Max());
        kept_->CopyFrom(result_.get());
        if (clear) result_->ClearAll();
      }
      break;
    // Widening starts a fresh result and unites it with the kept copy in Finish.
    case smWiden:
      kept_ = std::make_unique<TtaBits>(result_->Max());
      kept_->CopyFrom(result_.get());
      SetAll(!clear);
      break;
  }
}

// This is the only place where a kept result is merged back; kept_ is dropped afterwards so that
// the next run starts without it.
void TtxBasicSearch::Finish() {
  if (kept_ && result_) {
    if (SearchMode == smWiden) result_->OrWith(kept_.get());
    else if (SearchMode == smNarrow) result_->AndWith(kept_.get());
  }
  kept_.reset();
  bits_->Set().Restore();
  if (TtxCache* cache = CacheOrNull()) cache->Trim(*this, true);
  elapsed_ = (TickSource ? TickSource() : 0) - start_;
}

// A TimeLimit of zero or less disables the check. With an OnTimeout hook the hook decides what
// happens, and Abort is not called.
void TtxBasicSearch::CheckTime() {
  if (TimeLimit <= 0 || !TickSource) return;
  if (TickSource() - start_ > static_cast<uint64_t>(TimeLimit)) {
    if (OnTimeout) OnTimeout(*this); else Abort();
  }
}

// An empty query clears the result rather than leaving the seed from ResetResult.
void TtxBasicSearch::SearchText(const std::string& input) {
  if (input.empty()) {
    result_->ClearAll();
    return;
  }
  std::string text = input;
  UpperMap(text);
  searchedCount_ = skippedCount_ = 0;
  const char* position = text.data();
  size_t remaining = text.size();
  while (remaining > 0 && !Aborted()) {
    std::string word;
    // A parse hook must consume input: a call that leaves remaining unchanged ends the loop so
    // that it cannot spin.
    if (OnParseWord) {
      const size_t before = remaining;
      OnParseWord(*this, position, remaining, word, true);
      if (remaining >= before) remaining = 0;  // no progress: stop rather than loop
    } else {
      word = NextWord(position, remaining, kMaxParsedWordLength, searchDelims_);
      if (word.empty()) break;
    }
    if (!word.empty()) SearchWord(std::move(word));
  }
  // NOT has united the sets of its words, and inverting the union leaves the documents that hold
  // none of them: words in {1,2} and {2,5} over bits 0..5 give {0,3,4}.
  if (logic_ == slNot) result_->Invert();
  // When every word was skipped, the full seed of an AND-like search is cleared rather than
  // matching every document. NOT keeps its inverted empty union, which is every document.
  if (searchedCount_ == 0 && logic_ != slNot) result_->ClearAll();
  Verify(input);
}

// With minWordLen 3, "IS" is dropped, while "I*" and "ISLE" are kept.
bool TtxBasicSearch::DroppedByParse(const std::string& word) const {
  return static_cast<int64_t>(word.size()) < minWordLen_ && word.find(AnyChar) == std::string::npos;
}

// Like searches never skip a word. Each omit entry is upper-cased on a copy so that it compares
// with the upper-cased query word.
bool TtxBasicSearch::SkipWord(const std::string& word) const {
  if (logic_ == slLike) return false;
  if (static_cast<int64_t>(word.size()) < minWordLen_ && word.find(AnyChar) == std::string::npos) return true;
  for (std::string omit : omitList_) {
    UpperMap(omit);
    if (omit == word) return true;
  }
  return false;
}

// Every parsed word takes an ordinal, skipped ones too: PhrasePosition relies on one ordinal per
// query word.
void TtxBasicSearch::SearchWord(std::string word) {
  ++ordinal_;
  if (OnPreviewWord) OnPreviewWord(*this, word);
  // A key field size of zero or less cuts every word to nothing, so every word is then skipped.
  const auto size = static_cast<size_t>(Words().KeyFieldSize() > 0 ? Words().KeyFieldSize() : 0);
  if (word.size() > size) word.resize(size);
  if (word.empty() || SkipWord(word)) {
    ++skippedCount_;
    return;
  }
  ++searchedCount_;
  if (logic_ == slLike) LikeSearch(word);
  else if (word.find(AnyChar) != std::string::npos || word.find(OneChar) != std::string::npos || International)
    WildSearch(word, kkWord);
  else
    FindWord(word);
}

// Expression and smart logics leave the result unchanged here.
void TtxBasicSearch::Combine(const TtaBits& set) {
  if (IsAndLike(logic_)) result_->AndWith(&set);
  else if (logic_ == slOr || logic_ == slNot) result_->OrWith(&set);
}

void TtxBasicSearch::RecordSearched(const std::string& word, int32_t count) {
  // With pairFlag_ set, words beginning with '.' are not recorded.
  if (pairFlag_ && !word.empty() && word[0] == '.') return;
  auto it = searched_.find(word);
  // A repeated word takes the latest ordinal but keeps its first count.
  if (it != searched_.end()) {
    it->second.ordinal = ordinal_;
    it->second.hasRecord = true;
  } else {
    searched_.emplace(word, TSearchedWord{ordinal_, 0, count, true});
  }
}

void TtxBasicSearch::FindWord(const std::string& word) {
  TtxWordsRowLink& link = Words();
  TtxBits& bits = *bits_;
  TtxCache* cache = CacheOrNull();
  bool have = false;
  if (cache != nullptr) {
    uint8_t* found = nullptr;
    uint8_t* record = nullptr;
    // A cache record spares the table read. When the cache hands back a found record other than
    // the target one, the found bits are loaded, copied raw into the target and the found record
    // released.
    cache->GetRecord(word, found, false, TtxCache::kNoStampLimit, record);
    if (record != nullptr) {
      bits.Set().Restore();
      if (found != nullptr && found != record) {
        bits.Set().Load(found, TtxCache::RecordBytes(found));
        bits.ToRaw(record, cache->RecordSize());
        cache->Release(found);
      } else {
        bits.Set().Load(record, TtxCache::RecordBytes(record));
      }
      have = true;
    }
  }
  if (!have) {
    // A word missing from the words table leaves an AND-like search with no document that holds
    // every word; for OR and NOT it adds nothing. In both cases it is listed in notFound_.
    if (!link.Locate(word, -1, false)) {
      if (IsAndLike(logic_)) result_->ClearAll();
      notFound_.push_back(word);
      return;
    }
    ReadWordBits();
    bits.Set().Restore();
    // The bits just read are stored raw into a new cache record, marked not dirty because they
    // equal the table's.
    if (cache != nullptr) {
      uint8_t* found = nullptr;
      uint8_t* record = nullptr;
      cache->GetRecord(word, found, true, TtxCache::kNoStampLimit, record);
      if (found != nullptr && found != record) cache->Release(found);
      if (record != nullptr) {
        bits.ToRaw(record, cache->RecordSize());
        TtxCache::MarkDirty(record, false);
      }
    }
  }
  // The count recorded is that of the word's own set, taken before it is combined into the result.
  bits.Set().Restore();
  RecordSearched(word, bits.Set().Count());
  Combine(bits.Set());
}

void TtxBasicSearch::LikeSearch(const std::string& word) {
  TtxWordsRowLink& link = Words();
  // The like index is selected for the scan, and the word key is restored on both the normal and
  // the failing path; a failure to restore does not replace the search's own exception.
  link.SelectKey(kkLike);
  try {
    WildSearch(LikeKey(word), kkLike);
  } catch (...) {
    try {
      link.SelectKey(kkWord);
    } catch (...) {
      // The search's own failure is the one reported; the next search selects its key anew.
    }
    throw;
  }
  link.SelectKey(kkWord);
}

void TtxBasicSearch::WildSearch(std::string pattern, int keyKind) {
  TtxWordsRowLink& link = Words();
  if (International) FoldMap(pattern);
  const std::string wild{AnyChar, OneChar};
  // prefix holds the characters before the first wildcard, and tail holds those after the last
  // one, reversed: "*TION" gives prefix "" and tail "NOIT".
  std::string prefix = PrefixBefore(pattern, wild);
  std::string tail = PrefixBefore(Reversed(pattern), wild);
  const bool hasWild = pattern.find_first_of(wild) != std::string::npos;
  // A pattern that opens with a wildcard but has a fixed end is scanned in the reverse index from
  // its reversed end, when the table has that index.
  const bool useReverse = keyKind == kkWord && prefix.empty() && !tail.empty() && link.HasReverse();
  if (useReverse) link.SelectKey(kkReverse);
  // The guard puts the word key back whenever this function leaves, including by an exception.
  struct Restore {
    TtxWordsRowLink& link;
    bool active;
    ~Restore() {
      if (!active) return;
      try {
        link.SelectKey(kkWord);
      } catch (...) {
        // A destructor cannot raise; the next search selects its key anew.
      }
    }
  } restore{link, useReverse};
  std::unique_ptr<TWildMatcher> matcher;
  if (hasWild) matcher = std::make_unique<TWildMatcher>(useReverse ? Reversed(pattern) : pattern, OneChar, AnyChar, false);
  // OR and NOT collect straight into the result. Other logics collect the matching words into
  // their own set and intersect it once at the end: under AND, "A*" matching APPLE {1} and ANT {4}
  // gives {1,4}, which is then intersected.
  const bool intoResult = logic_ == slOr || logic_ == slNot;
  std::unique_ptr<TtaBits> own;
  if (!intoResult) own = std::make_unique<TtaBits>(result_->Max());
  TtaBits& collector = intoResult ? *result_ : *own;
  std::string lead;
  if (useReverse) {
    link.SeekPrefix(Reversed(pattern), AnyChar, OneChar);
    lead = tail;
  } else {
    // Under pairFlag_ a pattern without a fixed start raises txeLeadingWildcard.
    if (pairFlag_ && prefix.empty()) RaiseTextIndex(txeLeadingWildcard);
    link.SeekPrefix(pattern, AnyChar, OneChar);
    lead = prefix;
  }
  FoldMap(lead);
  const std::string folded = pattern;
  // The scan runs in key order from the seek position and ends at the first key that no longer
  // starts with lead.
  while (!link.AtEnd() && !Aborted()) {
    const int kind = link.SelectedKey();
    std::string key = kind == kkLike ? link.Like() : (kind == kkReverse ? link.Reverse() : link.Word());
    if (International) FoldMap(key);
    const bool match = matcher ? matcher->Match(key) : key == folded;
    bool moved = false;
    if (match) {
      const std::string word = link.Word();
      // Once the collector is full (Count equal to Max + 1), further unions cannot change it, so
      // the word's row is not read but the word is still recorded.
      if (collector.Count() <= collector.Max()) {
        ReadWordBits();  // a segmented table is left on the next word
        moved = Words().Segmented();
        bits_->Set().Restore();
        collector.OrWith(&bits_->Set());
      }
      RecordSearched(word, bits_->Set().Count());
    }
    if (OnSearch) OnSearch(*this);
    CheckTime();
    // The key is folded here so that it compares with the folded lead; an International key was
    // already folded above.
    if (!International) FoldMap(key);
    if (!StartsWith(key, lead)) break;
    if (moved) continue;
    // A segmented table has several rows per word, so all rows of the current word are passed
    // over.
    if (link.Segmented()) {
      const std::string word = link.Word();
      while (link.Next() && link.Word() == word) {
      }
      if (link.AtEnd()) break;
    } else if (!link.Next()) {
      break;
    }
  }
  if (own) result_->AndWith(own.get());
}

// ---------------------------------------------------------------------------------------------

int32_t TtxProximitySearch::PhrasePosition(const std::string& word) const {
  // The ordinal gives the place directly. For "MESSAGE IS BEING" with minWordLen 3, placeOf_ is
  // {0,-1,1} and ordinal_ is 3, so BEING (ordinal 3) gives n = 3+3-3-1 = 2 and place 1. A repeated
  // word holds its latest ordinal and so maps to its last place.
  auto it = searched_.find(word);
  if (it != searched_.end()) {
    // The query's words were searched last, one ordinal each, dropped ones included.
    const int64_t n = static_cast<int64_t>(placeOf_.size()) + it->second.ordinal - ordinal_ - 1;
    if (n >= 0 && n < static_cast<int64_t>(placeOf_.size()) && placeOf_[static_cast<size_t>(n)] >= 0)
      return placeOf_[static_cast<size_t>(n)];
  }
  // Otherwise the phrase is scanned for the word, folded first in an International search; -1
  // means it is not a phrase word.
  std::string folded;
  if (International) {
    folded = word;
    FoldMap(folded);
  }
  const std::string& w = International ? folded : word;
  for (size_t i = 0; i < phrase_.size(); ++i)
    if (phrase_[i] == w) return static_cast<int32_t>(i);
  return -1;
}

void TtxProximitySearch::Prepare() {
  // The signature and stream counters count per search.
  TtxBasicSearch::Prepare();
  signedCandidates_ = signatureRejects_ = streamDecisions_ = 0;
}

std::optional<TStreamPhrase> TtxProximitySearch::StreamPhrase(TtxPhraseReader& signatures) {
  // Plain words only, met exactly as the build met them: wildcards and folded matches go by
  // the words searched, sub-fields and field hooks by what the link hands over.
  if (International || Text().HasSubFields() || Text().HasFieldHooks() || searched_.size() > 64) return std::nullopt;
  const std::string wild{AnyChar, OneChar};
  for (const std::string& word : phrase_)
    if (word.find_first_of(wild) != std::string::npos) return std::nullopt;
  // Without a numbered word list the file offers streams that cannot be matched to words.
  const TPhraseWords* words = signatures.Words();
  if (words == nullptr) return std::nullopt;
  std::vector<uint32_t> ids, lengths;
  for (const std::string& word : phrase_) {
    // Find gives 0 for a word that has no number; such a word is left out of known below.
    ids.push_back(words->Find(word));
    lengths.push_back(static_cast<uint32_t>(word.size()));
  }
  // Every numbered word that the verifier could place: the phrase's and the searched ones.
  std::vector<TStreamPhrase::TKnown> known;
  std::set<uint32_t> seen;
  // Each numbered word is listed once, with its phrase place (-1 for a searched word outside the
  // phrase) and its length.
  const auto add = [&](const std::string& word) {
    const uint32_t id = words->Find(word);
    if (id != 0 && seen.insert(id).second)
      known.push_back({id, PhrasePosition(word), static_cast<uint32_t>(word.size())});
  };
  for (const std::string& word : phrase_) add(word);
  for (const auto& [word, s] : searched_) add(word);
  return TStreamPhrase(std::move(ids), std::move(lengths), std::move(known), repeated_);
}

std::vector<uint64_t> TtxProximitySearch::SignaturePairs(const std::string& input) const {
  std::vector<uint64_t> pairs;
  // Hooks may change which words the search records or the documents give.
  if (logic_ != slPhrase || phrase_.size() < 2 || !PlainWordStream() || OnPreviewWord) return pairs;
  const auto size = static_cast<size_t>(Words().KeyFieldSize());
  // The build stored the document's own words, so a fold would have to leave the word as it is:
  // any phrase word that differs from its query word folded, or from its own fold, gives no pairs.
  if (International) {
    // A document word stands at a position when its folded form is that of the phrase word:
    // that needs the words searched (upper-cased) to line up with the folded phrase.
    std::string upper = input;
    UpperMap(upper);
    const char* position = upper.data();
    size_t remaining = upper.size();
    for (const std::string& word : phrase_) {
      std::string searched = NextWord(position, remaining, kMaxParsedWordLength, searchDelims_);
      while (!searched.empty() && DroppedByParse(searched))
        searched = NextWord(position, remaining, kMaxParsedWordLength, searchDelims_);
      if (searched.size() > size) searched.resize(size);
      std::string folded = word;
      FoldMap(searched);
      FoldMap(folded);
      if (searched.empty() || searched != folded || folded != word) return pairs;
    }
    // A word past the phrase that the parse would keep means the query and phrase_ no longer line
    // up, so no pairs are given.
    for (std::string rest = NextWord(position, remaining, kMaxParsedWordLength, searchDelims_); !rest.empty();
         rest = NextWord(position, remaining, kMaxParsedWordLength, searchDelims_))
      if (!DroppedByParse(rest)) return pairs;
  }
  const std::string wild{AnyChar, OneChar};
  // Only pairs of two plain words are hashed: "RED BIG* CAR DOOR" gives just (CAR, DOOR), and "A
  // B* C" gives none.
  for (size_t i = 0; i + 1 < phrase_.size(); ++i) {
    if (phrase_[i].find_first_of(wild) != std::string::npos || phrase_[i + 1].find_first_of(wild) != std::string::npos)
      continue;
    pairs.push_back(SignaturePairHash(SignatureWordHash(phrase_[i]), SignatureWordHash(phrase_[i + 1])));
  }
  return pairs;
}

// Each field starts the phrase and the word count again, so no match spans two fields.
void TtxProximitySearch::FieldStarted() {
  if (!verifying_) return;
  expected_ = 0;
  if (logic_ == slNear) std::fill(values_.begin(), values_.end(), 0);
  wordCounter_ = 0;
}

void TtxProximitySearch::ProcessWord(const std::string& word) {
  if (!verifying_) {
    DocumentWord(word);
    return;
  }
  // A proven document, or a text that left no phrase words, needs no more checks.
  if (matched_ || phrase_.empty()) return;
  if (logic_ == slPhrase) {
    // expected_ is the phrase place that the next word must fill. A word is looked up only when
    // the wanted word has AnyChar or the same length.
    const auto at = static_cast<size_t>(expected_);
    const std::string& want = phrase_[at];
    int32_t n = -1;
    if (anyChar_[at] || want.size() == word.size()) {
      n = PhrasePosition(word);
      // With repeated words, PhrasePosition would give the last place of a word, so a word equal
      // to the expected one is taken to fill the expected place.
      if (repeated_ && word == want) n = expected_;
    }
    if (n >= 0 && n == expected_) {
      if (n == static_cast<int32_t>(phrase_.size()) - 1) matched_ = true;
      else expected_ = n + 1;
    } else {
      expected_ = 0;
    }
    return;
  }
  if (logic_ == slNear) {
    // values_ holds each phrase word's latest position in the field. With nearWord_ 8, A at 3 and
    // B at 9 match, since 9 < 3+8.
    ++wordCounter_;
    const int32_t n = PhrasePosition(word);
    if (n >= 0) values_[static_cast<size_t>(n)] = wordCounter_;
    bool all = true;
    int64_t lowest = INT64_MAX;
    for (int64_t v : values_) {
      if (v <= 0) all = false;
      lowest = std::min(lowest, v);
    }
    if (all && wordCounter_ < lowest + nearWord_) matched_ = true;
    return;
  }
  // Under OR one phrase word proves the document; otherwise every phrase word must have been seen.
  const int32_t n = PhrasePosition(word);
  if (n < 0) return;
  if (logic_ == slOr) {
    matched_ = true;
    return;
  }
  values_[static_cast<size_t>(n)] = 1;
  matched_ = std::all_of(values_.begin(), values_.end(), [](int64_t v) { return v == 1; });
}

void TtxProximitySearch::Verify(const std::string& input) {
  TtxDocumentLink& text = Text();
  // Only sub-fields, phrases and nearness need documents re-read; other searches stand on the
  // index result.
  if (!(text.HasSubFields() || logic_ == slPhrase || logic_ == slNear)) return;
  // No candidates means nothing to prove, except under NOT, whose candidates are the clear bits.
  if (input.empty() || (result_->Count() == 0 && logic_ != slNot)) return;
  std::string t = input;
  if (International) FoldMap(t); else UpperMap(t);
  phrase_.clear();
  placeOf_.clear();
  const char* position = t.data();
  size_t remaining = t.size();
  for (;;) {
    std::string word = NextWord(position, remaining, kMaxParsedWordLength, searchDelims_);
    if (word.empty()) break;
    const auto size = static_cast<size_t>(Words().KeyFieldSize());
    if (word.size() > size) word.resize(size);
    // Outside phrases and nearness the list says which words a sub-field must hold: a skipped
    // (omitted or too short) word was never required of the index either. A phrase or a
    // nearness leaves out the words that the parse drops from every document (too short): no
    // document could show them, so "message is being" is MESSAGE followed by BEING. Omitted
    // words are parsed, and so stay. Each dropped word keeps its place in the ordinals.
    const bool dropped = logic_ == slPhrase || logic_ == slNear ? DroppedByParse(word) : SkipWord(word);
    if (dropped) {
      placeOf_.push_back(-1);
      continue;
    }
    placeOf_.push_back(static_cast<int32_t>(phrase_.size()));
    phrase_.push_back(word);
  }
  std::vector<std::string> sorted = phrase_;
  std::sort(sorted.begin(), sorted.end());
  repeated_ = std::adjacent_find(sorted.begin(), sorted.end()) != sorted.end();
  // A one-word phrase is already proven by the index when there are no sub-fields.
  if ((logic_ == slPhrase || logic_ == slNear) && !text.HasSubFields() && phrase_.size() <= 1) {
    phrase_.clear();
    return;
  }
  values_.assign(phrase_.size(), 0);
  anyChar_.clear();
  for (const std::string& word : phrase_) anyChar_.push_back(word.find(AnyChar) != std::string::npos);
  const std::vector<uint64_t> pairs = SignaturePairs(input);
  // The signature file is looked up only when there are pairs to test.
  TtxPhraseReader* signatures = pairs.empty() ? nullptr : Words().PhraseReader(WordStreamFingerprint());
  // A plain phrase is decided from the candidates' word streams where they have one.
  const std::optional<TStreamPhrase> streamPhrase =
      signatures != nullptr && logic_ == slPhrase ? StreamPhrase(*signatures) : std::nullopt;
  const uint32_t wordCount = streamPhrase && signatures->Words() != nullptr ? signatures->Words()->Count() : 0;
  enum TVerdict { vRead, vOut, vIn };
  // vRead means the document must be read; vOut and vIn are decided from the signature or the
  // stream alone.
  const auto judge = [&](int32_t value) {
    const uint8_t* bits = nullptr;
    size_t size = 0;
    if (signatures == nullptr || !signatures->Get(value, bits, size)) return vRead;
    ++signedCandidates_;
    for (uint64_t pair : pairs)
      if (!SignatureMayHold(bits, size, pair)) {
        ++signatureRejects_;
        return vOut;
      }
    const uint8_t* stream = nullptr;
    if (!streamPhrase || !signatures->Stream(stream, size)) return vRead;
    const TStreamPhrase::TAnswer answer = streamPhrase->Holds(stream, size, wordCount);
    if (answer == TStreamPhrase::aUnknown) return vRead;
    ++streamDecisions_;
    return answer == TStreamPhrase::aYes ? vIn : vOut;
  };
  const TEngineState before = state_;
  SetState(static_cast<TEngineState>(state_ | StateOf(esVerifying)));
  verifying_ = true;
  // Narrowing intersects with the kept result first, so fewer candidates are re-read; Finish
  // intersects again without changing the result.
  if (SearchMode == smNarrow && kept_) result_->AndWith(kept_.get());
  const bool reverse = (SearchOptions & soNavReverse) != 0;
  const bool wantSet = logic_ != slNot;
  const int64_t lowest = text.LowestIndex();
  // NOT verifies the clear bits, which hold at least one word, and sets those that turn out not to
  // hold the phrase.
  int32_t d = reverse ? (wantSet ? result_->FindLastSet() : result_->FindLastClear())
                      : (wantSet ? result_->FindFirstSet() : result_->FindFirstClear());
  auto cleanup = [&](bool failed) {
    verifying_ = false;
    if (d >= 0 && logic_ != slNot) {  // stopped early: the candidates not proven are dropped
      if (reverse) {
        for (int32_t b = d; b >= 0; --b) result_->ClearBit(b);
      } else {
        for (int32_t b = d; b <= result_->Max(); ++b) result_->ClearBit(b);
      }
    }
    std::exception_ptr leaving;
    try {
      SetState(before);
    } catch (...) {
      // The state is left all the same; the failure is reported once the words are settled,
      // unless the verification's own failure is already on its way.
      leaving = std::current_exception();
    }
    // Phrase words never searched are recorded with hasRecord false.
    for (const std::string& w : phrase_)
      if (searched_.find(w) == searched_.end()) searched_.emplace(w, TSearchedWord{0, 0, 0, false});
    phrase_.clear();
    placeOf_.clear();
    if (leaving && !failed) std::rethrow_exception(leaving);
  };
  // Without a search hook the loop changes no candidate but the one under test, so the
  // candidates are listed once: a locked scan of the bit set per step (and two more for the
  // fetches ahead) costs more than testing a signature.
  std::vector<int32_t> listed;
  size_t at = 0;
  // The bits from d onward are listed in the direction of the scan.
  const bool useList = wantSet && !OnSearch && d >= 0;
  if (useList) {
    listed.reserve(static_cast<size_t>(result_->Count()));
    result_->Iterate(
        [&](TClBits&, int32_t bit, void*) {
          listed.push_back(bit);
          return true;
        },
        true, d, nullptr, !reverse);
  }
  const auto following = [&](int32_t b) {
    return reverse ? (wantSet ? result_->FindPriorSet(b) : result_->FindPriorClear(b))
                   : (wantSet ? result_->FindNextSet(b) : result_->FindNextClear(b));
  };
  // With signatures, candidates further on have theirs fetched while this one is tested: the
  // slots 16 ahead, the records (whose place the slot gives) 8 ahead. In a list the places
  // ahead are positions, else bits.
  int32_t slotAhead = useList ? 0 : d, recordAhead = slotAhead;
  // The cursor is a list position or a bit; it becomes -1 at the end and stays there.
  const auto ahead = [&](int32_t& b) -> int32_t {
    if (useList) {
      if (b >= 0 && static_cast<size_t>(b) + 1 < listed.size()) return listed[static_cast<size_t>(++b)];
      b = -1;
      return -1;
    }
    if (b >= 0) b = following(b);
    return b;
  };
  const auto prefetch = [&](bool records) {
    if (const int32_t bit = ahead(slotAhead); bit >= 0) signatures->PrefetchSlot(static_cast<int32_t>(lowest + bit));
    if (!records) return;
    if (const int32_t bit = ahead(recordAhead); bit >= 0)
      signatures->PrefetchRecord(static_cast<int32_t>(lowest + bit));
  };
  // Sixteen slot fetches and the last eight record fetches put the slots 16 and the records 8
  // candidates ahead; each step then advances both cursors by one.
  if (signatures != nullptr)
    for (int i = 0; i < 16; ++i) prefetch(i >= 8);
  try {
    while (d >= 0 && !Aborted()) {
      if (signatures != nullptr) prefetch(true);
      matched_ = false;
      expected_ = 0;
      std::fill(values_.begin(), values_.end(), 0);
      // The per-document state, rank totals included, is reset for each candidate.
      for (auto& [w, s] : searched_) s.rankTotal = 0;
      const auto value = static_cast<int32_t>(lowest + d);
      const TVerdict verdict = judge(value);
      if (verdict == vIn) matched_ = true;
      else if (verdict == vRead && text.Locate(value)) text.ProcessDocument(*this);
      if (logic_ == slNot) {
        if (!matched_) result_->SetBit(d);
      } else if (!matched_) {
        result_->ClearBit(d);
      }
      if (OnSearch) OnSearch(*this);
      CheckTime();
      // The next candidate comes from the list or from a fresh scan of the bits.
      if (useList) d = ++at < listed.size() ? listed[at] : -1;
      else d = following(d);
    }
  } catch (...) {
    cleanup(true);
    throw;
  }
  cleanup(false);
}

}  // namespace tovenmarsh::fulltext
