// B+-tree: golden split points, free-page reuse, and a random-operation model check of all
// four leaf packings, unique and non-unique, against std::multimap; the inline bytewise key
// comparison against memcmp.
#include "engine/store/btree.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <stdexcept>

#include "key_bytes_less.h"

namespace tovenmarsh::engine {
namespace {

using namespace index_format;

struct ECorruptPage : std::runtime_error {
  ECorruptPage() : std::runtime_error("index page buffers corrupt") {}
};

// Pages in memory with the index file's free-list rules; every page ever made stays listed
// so that the test can check that each one is reachable or free.
class TMemoryPageStore : public TPageStore {
 public:
  explicit TMemoryPageStore(TIndexShape shape) : shape_(shape) {}

  TPage* FetchPage(uint32_t offset) override {
    if (offset == 0 || offset % kPageSize != 0 || offset >= end_) RaiseCorrupt();
    TPage* page = pages_.at(offset).get();
    ++page->Pins;
    return page;
  }
  void ReleasePage(TPage* page) override {
    ASSERT_GT(page->Pins, 0);
    --page->Pins;
  }
  TPage* NewPage() override {
    TPage* page;
    if (freeHead_ != 0) {
      page = pages_.at(freeHead_).get();
      if (!page->Free) RaiseCorrupt();
      freeHead_ = page->Next;
    } else {
      auto fresh = std::make_unique<TPage>();
      page = fresh.get();
      fresh->Offset = end_;
      pages_[end_] = std::move(fresh);
      end_ += kPageSize;
    }
    const uint32_t offset = page->Offset;
    const int pins = page->Pins;
    page->Setup(shape_);
    page->Offset = offset;
    page->Pins = pins + 1;
    page->Dirty = true;
    return page;
  }
  void FreePage(TPage* page) override {
    const uint32_t offset = page->Offset;
    const int pins = page->Pins;
    page->Setup(shape_);
    page->Offset = offset;
    page->Pins = pins;
    page->Free = true;
    page->Next = freeHead_;
    page->Dirty = true;
    freeHead_ = offset;
  }
  // With SetSearchInPlace, a descent below the root searches each page's packed bytes as the
  // index file does with the bytes it holds, instead of the loaded page.
  TInPlace SearchInPlace(uint32_t offset, const uint8_t* key, bool after, const TKeyOrder& order,
                         TTreePosition* position, TInPlaceStep* step) override {
    if (!inPlace_ || offset == 0 || !pages_.count(offset)) return kInPlaceNo;
    std::vector<uint8_t> bytes(kPageSize);
    if (!pages_.at(offset)->Pack(bytes.data())) return kInPlaceNo;
    TStoredHit hit;
    if (!SearchStoredPage(bytes.data(), shape_, key, after, order, &hit, step->Counted)) return kInPlaceNo;
    ++inPlaceSteps_;
    if (!hit.Leaf) {
      step->Child = hit.Reference;
      step->Before = hit.Before;
      return kInPlaceNode;
    }
    position->Leaf.Setup(shape_);
    position->Leaf.InsertEntry(1, hit.Key, hit.Reference, 0);
    position->Leaf.Type = hit.Type;
    position->Leaf.Prev = hit.Prev;
    position->Leaf.Next = hit.Next;
    position->Leaf.Offset = offset;
    position->Pos = 1;
    position->Entry = hit.Pos;
    return kInPlaceLeaf;
  }
  void SetSearchInPlace(bool on) { inPlace_ = on; }
  int InPlaceSteps() const { return inPlaceSteps_; }
  void MarkDirty(TPage* page) override { page->Dirty = true; }
  uint32_t RootOffset() override { return root_; }
  void SetRootOffset(uint32_t offset) override { root_ = offset; }
  const TIndexShape& Shape() override { return shape_; }
  [[noreturn]] void RaiseCorrupt() override { throw ECorruptPage(); }

  uint32_t EndOffset() const { return end_; }
  uint32_t FreeHead() const { return freeHead_; }
  TPage& Page(uint32_t offset) { return *pages_.at(offset); }
  const std::map<uint32_t, std::unique_ptr<TPage>>& Pages() const { return pages_; }

 private:
  TIndexShape shape_;
  std::map<uint32_t, std::unique_ptr<TPage>> pages_;
  uint32_t end_ = kHeaderSize;
  uint32_t root_ = 0;
  uint32_t freeHead_ = 0;
  bool inPlace_ = false;
  int inPlaceSteps_ = 0;
};

using TKey = std::vector<uint8_t>;

TKey NumberKey(uint32_t k, uint32_t n) {
  TKey key(k, 0);
  for (uint32_t i = 0; i < 4 && i < k; ++i) key[i] = static_cast<uint8_t>(n >> (24 - 8 * i));
  return key;
}

// The two stores hold the same tree, page for page: a faster path must build exactly what the
// plain inserts build.
void ExpectSamePages(TMemoryPageStore& expected, TMemoryPageStore& actual, size_t keySize) {
  ASSERT_EQ(actual.RootOffset(), expected.RootOffset());
  ASSERT_EQ(actual.Pages().size(), expected.Pages().size());
  for (const auto& [offset, page] : expected.Pages()) {
    const TPage& other = actual.Page(offset);
    ASSERT_EQ(other.Free, page->Free) << offset;
    ASSERT_EQ(other.Type, page->Type) << offset;
    ASSERT_EQ(other.Count(), page->Count()) << offset;
    ASSERT_EQ(other.Next, page->Next) << offset;
    ASSERT_EQ(other.Prev, page->Prev) << offset;
    for (int i = 1; i <= page->Count(); ++i) {
      ASSERT_EQ(0, std::memcmp(other.Key(i), page->Key(i), keySize)) << offset << " entry " << i;
      ASSERT_EQ(other.Reference(i), page->Reference(i)) << offset << " entry " << i;
      if (!page->IsLeaf()) {
        ASSERT_EQ(other.EntryCount(i), page->EntryCount(i)) << offset << " entry " << i;
      }
    }
  }
}

// A seek that leaves its sequence number uncounted (searched in place or in loaded pages) and a
// counted one walk the same random steps; counted at random points on the way, the first gets
// the second's number, which is the entry's rank in the model.
void CheckUncountedSeek(TMemoryPageStore& store, TBTree& tree, const std::multimap<TKey, uint32_t, KeyBytesLess>& model,
                        const TKey& probe, bool after, std::mt19937& rng) {
  const uint32_t k = store.Shape().KeySize;
  TTreePosition lazy, counted;
  store.SetSearchInPlace(rng() % 2 == 0);
  ASSERT_EQ(tree.Seek(probe.data(), after, &lazy, false), TBTree::kDone);
  // Counted in place too: the numbers added up in stored bytes are those of loaded pages.
  TTreePosition inPlace;
  ASSERT_EQ(tree.Seek(probe.data(), after, &inPlace), TBTree::kDone);
  store.SetSearchInPlace(false);
  ASSERT_EQ(tree.Seek(probe.data(), after, &counted), TBTree::kDone);
  ASSERT_EQ(inPlace.Sequence, counted.Sequence);
  ASSERT_EQ(lazy.Counted, model.empty());  // an empty index has nothing to count
  ASSERT_TRUE(counted.Counted);
  for (int step = 0; step < 24; ++step) {
    ASSERT_EQ(lazy.AtEnd(), counted.AtEnd());
    if (!counted.AtEnd()) {
      ASSERT_EQ(0, std::memcmp(lazy.Key(), counted.Key(), k));
      ASSERT_EQ(lazy.RecordNumber(), counted.RecordNumber());
    }
    if (rng() % 4 == 0) {
      ASSERT_EQ(tree.CountPosition(&lazy), TBTree::kDone);
      ASSERT_TRUE(lazy.Counted);
      ASSERT_EQ(lazy.Sequence, counted.Sequence);
      int64_t rank = static_cast<int64_t>(model.size()) + 1;
      if (!counted.AtEnd()) {
        const auto it = model.find(TKey(counted.Key(), counted.Key() + k));
        ASSERT_NE(it, model.end());
        rank = std::distance(model.begin(), it) + 1;
      }
      ASSERT_EQ(counted.Sequence, rank);
    }
    const bool forward = rng() % 3 != 0;
    const TBTree::TResult a = forward ? tree.Next(&lazy) : tree.Prior(&lazy);
    const TBTree::TResult b = forward ? tree.Next(&counted) : tree.Prior(&counted);
    ASSERT_EQ(a, b);
  }
  ASSERT_EQ(tree.CountPosition(&lazy), TBTree::kDone);
  ASSERT_EQ(lazy.Sequence, counted.Sequence);
}

// Checks everything the tree promises against the model: structure, order, counts, links,
// pages accounted for, ranks, packing round trips, no pins left.
void CheckAgainstModel(TMemoryPageStore& store, TBTree& tree, const std::multimap<TKey, uint32_t, KeyBytesLess>& model,
                       std::mt19937& rng) {
  std::vector<uint32_t> reached;
  int64_t records = -1;
  const std::string fault = tree.Verify(&reached, &records);
  ASSERT_EQ(fault, "");
  ASSERT_EQ(records, static_cast<int64_t>(model.size()));

  // Every page is in the tree or on the one free list, never both, never twice.
  std::set<uint32_t> accounted(reached.begin(), reached.end());
  ASSERT_EQ(accounted.size(), reached.size());
  for (uint32_t f = store.FreeHead(); f != 0; f = store.Page(f).Next) {
    ASSERT_TRUE(store.Page(f).Free);
    ASSERT_TRUE(accounted.insert(f).second) << "page " << f << " both reachable and free, or a free-list loop";
  }
  ASSERT_EQ(accounted.size(), store.Pages().size());

  // Leaf chain from the leftmost leaf equals the model in order.
  if (store.RootOffset() != 0) {
    uint32_t off = store.RootOffset();
    while (!store.Page(off).IsLeaf()) off = store.Page(off).Reference(1);
    auto it = model.begin();
    uint32_t prev = 0;
    for (; off != 0; off = store.Page(off).Next) {
      TPage& leaf = store.Page(off);
      ASSERT_EQ(leaf.Prev, prev);
      for (int i = 1; i <= leaf.Count(); ++i, ++it) {
        ASSERT_NE(it, model.end());
        ASSERT_EQ(TKey(leaf.Key(i), leaf.Key(i) + leaf.KeySize()), it->first);
        ASSERT_EQ(leaf.Reference(i), it->second);
      }
      prev = off;
    }
    ASSERT_EQ(it, model.end());
  }

  // Sequence numbers equal ranks.
  if (!model.empty()) {
    std::vector<const std::pair<const TKey, uint32_t>*> sample;
    for (int s = 0; s < 20; ++s) {
      auto it = model.begin();
      std::advance(it, rng() % model.size());
      int64_t seq = 0;
      uint32_t rec = 0;
      ASSERT_EQ(tree.Find(it->first.data(), &rec, &seq), TBTree::kDone);
      ASSERT_EQ(rec, it->second);
      ASSERT_EQ(seq, std::distance(model.begin(), it) + 1);
      uint32_t atRec = 0;
      ASSERT_EQ(tree.AtSequence(seq, &atRec, nullptr), TBTree::kDone);
      ASSERT_EQ(atRec, rec);
    }
  }

  // Cursor positioning: seeks land where the model's bounds are, steps follow its order.
  for (int s = 0; s < 10; ++s) {
    TKey probe(store.Shape().KeySize, 0);
    if (!model.empty() && s % 2 == 0) {
      auto it = model.begin();
      std::advance(it, rng() % model.size());
      probe = it->first;
    } else {
      for (auto& b : probe) b = static_cast<uint8_t>(rng() % 3 == 0 ? 0 : 'A' + rng() % 4);
    }
    const bool after = s % 3 == 0;
    TTreePosition at;
    ASSERT_EQ(tree.Seek(probe.data(), after, &at), TBTree::kDone);
    auto it = after ? model.upper_bound(probe) : model.lower_bound(probe);
    ASSERT_EQ(at.Sequence, std::distance(model.begin(), it) + 1);
    ASSERT_EQ(at.AtEnd(), it == model.end());
    for (int step = 0; step < 30 && it != model.end(); ++step) {
      ASSERT_FALSE(at.AtEnd());
      ASSERT_EQ(TKey(at.Key(), at.Key() + store.Shape().KeySize), it->first);
      ASSERT_EQ(at.RecordNumber(), it->second);
      ++it;
      const TBTree::TResult r = tree.Next(&at);
      ASSERT_EQ(r, it == model.end() ? TBTree::kNotFound : TBTree::kDone);
      if (r == TBTree::kNotFound) break;
    }
    if (!model.empty() && !at.AtEnd()) {
      const int64_t seq = at.Sequence;
      if (tree.Prior(&at) == TBTree::kDone) {
        ASSERT_EQ(at.Sequence, seq - 1);
        auto back = model.begin();
        std::advance(back, seq - 2);
        ASSERT_EQ(at.RecordNumber(), back->second);
      } else {
        ASSERT_EQ(seq, 1);
      }
    }
    ASSERT_NO_FATAL_FAILURE(CheckUncountedSeek(store, tree, model, probe, after, rng));
    if (!model.empty()) {
      const int64_t n = 1 + static_cast<int64_t>(rng() % model.size());
      ASSERT_EQ(tree.SeekSequence(n, &at), TBTree::kDone);
      auto nth = model.begin();
      std::advance(nth, n - 1);
      ASSERT_EQ(at.RecordNumber(), nth->second);
    }
  }

  // Stored form: every page packs into 4096 bytes and unpacks to the same entries.
  std::vector<uint8_t> bytes(kPageSize);
  for (const auto& [offset, page] : store.Pages()) {
    ASSERT_EQ(page->Pins, 0) << "page " << offset << " left pinned";
    ASSERT_TRUE(page->Pack(bytes.data())) << "page " << offset;
    TPage back;
    back.Setup(store.Shape());
    ASSERT_TRUE(back.Unpack(bytes.data())) << "page " << offset;
    ASSERT_EQ(back.Free, page->Free);
    ASSERT_EQ(back.Next, page->Next);
    if (page->Free) continue;
    ASSERT_EQ(back.Type, page->Type);
    ASSERT_EQ(back.Prev, page->Prev);
    ASSERT_EQ(back.Count(), page->Count());
    for (int i = 1; i <= page->Count(); ++i) {
      ASSERT_EQ(0, std::memcmp(back.Key(i), page->Key(i), page->KeySize()));
      ASSERT_EQ(back.Reference(i), page->Reference(i));
      if (!page->IsLeaf()) {
        ASSERT_EQ(back.EntryCount(i), page->EntryCount(i));
      }
    }
  }
}

struct TModelCase {
  uint8_t Compression;
  bool Unique;
  uint16_t KeySize;
  int Operations;
};

class BTreeModel : public ::testing::TestWithParam<TModelCase> {};

// Keys with long shared prefixes and runs of trailing zeros, so that every packing has work.
TKey MakeUserKey(std::mt19937& rng, uint32_t length, uint32_t range) {
  TKey key(length, 0);
  const uint32_t v = rng() % range;
  for (uint32_t i = 0; i < length && i < 3; ++i) key[i] = static_cast<uint8_t>('A' + i);
  const uint32_t at = length > 7 ? 3 : 0;
  for (uint32_t i = 0; i < 4 && at + i < length; ++i) key[at + i] = static_cast<uint8_t>(v >> (24 - 8 * i));
  const uint32_t tailStart = at + 4;
  if (tailStart < length) {
    const uint32_t filled = (v * 7) % (length - tailStart + 1);
    for (uint32_t i = 0; i < filled; ++i) key[tailStart + i] = static_cast<uint8_t>(1 + (v + i) % 250);
  }
  return key;
}

TEST_P(BTreeModel, RandomInsertsAndDeletesMatchMultimap) {
  const TModelCase c = GetParam();
  TIndexShape shape;
  shape.KeySize = c.KeySize;
  shape.Unique = c.Unique;
  shape.Compression = c.Compression;
  TMemoryPageStore store(shape);
  // The inline bytewise comparison that indexes of tables without a language use.
  TKeyOrder order;
  order.Bytewise = 1;
  TBTree tree(store, order);
  std::multimap<TKey, uint32_t, KeyBytesLess> model;
  std::vector<TKey> live;  // the model's keys, for picking one at random
  std::mt19937 rng(1234 + c.Compression * 10 + c.Unique + c.KeySize);
  const uint32_t userLength = c.Unique ? c.KeySize : c.KeySize - kRecordIdSuffix;
  const uint32_t range = c.Unique ? 1000000 : 5000;
  uint32_t nextRecordId = 1;
  const int batch = 5000;
  for (int done = 0; done < c.Operations; done += batch) {
    // A cycle grows the tree, churns it, shrinks it and empties it.
    const int phase = (done / batch) % 8;
    const int insertPercent = phase < 4 ? 90 : (phase == 4 ? 50 : 10);
    for (int op = 0; op < batch; ++op) {
      if (static_cast<int>(rng() % 100) < insertPercent || live.empty()) {
        TKey key = MakeUserKey(rng, userLength, range);
        if (c.Unique && model.count(key)) continue;
        const uint32_t id = nextRecordId++;
        if (!c.Unique) {
          TKey suffix = NumberKey(4, id);
          key.insert(key.end(), suffix.begin(), suffix.end());
        }
        ASSERT_EQ(tree.Insert(key.data(), id), TBTree::kDone);
        model.emplace(key, id);
        live.push_back(key);
      } else {
        const size_t pick = rng() % live.size();
        std::swap(live[pick], live.back());
        const auto entry = model.find(live.back());
        if (op % 2 == 0) {
          ASSERT_EQ(tree.Delete(live.back().data()), TBTree::kDone);
        } else {
          // Deleting for a record number: another number leaves the entry alone.
          const uint32_t other = entry->second + 1;
          ASSERT_EQ(tree.Delete(live.back().data(), &other), TBTree::kNotFound);
          ASSERT_EQ(tree.Delete(live.back().data(), &entry->second), TBTree::kDone);
        }
        model.erase(entry);
        live.pop_back();
      }
    }
    if (phase == 7) {  // empty the tree completely once per cycle
      std::shuffle(live.begin(), live.end(), rng);
      for (const TKey& key : live) ASSERT_EQ(tree.Delete(key.data()), TBTree::kDone);
      live.clear();
      model.clear();
      ASSERT_EQ(store.RootOffset(), 0u);
    }
    ASSERT_NO_FATAL_FAILURE(CheckAgainstModel(store, tree, model, rng)) << "after " << done + batch;
    // Absent keys are not found and not deleted.
    TKey absent(c.KeySize, 0xFF);
    ASSERT_EQ(tree.Delete(absent.data()), TBTree::kNotFound);
  }
}

INSTANTIATE_TEST_SUITE_P(
    AllPackings, BTreeModel,
    ::testing::Values(TModelCase{kPackPlain, true, 10, 80000}, TModelCase{kPackPlain, true, 64, 80000},
                      TModelCase{kPackPlain, false, 68, 80000}, TModelCase{kPackLeading, true, 120, 80000},
                      TModelCase{kPackLeading, false, 120, 80000}, TModelCase{kPackTrailing, true, 120, 80000},
                      TModelCase{kPackTrailing, false, 120, 80000}, TModelCase{kPackBoth, true, 300, 80000},
                      TModelCase{kPackBoth, false, 300, 80000}, TModelCase{kPackBoth, false, 12, 80000},
                      TModelCase{kPackPlain, false, kMaxKeySize, 40000}),
    [](const ::testing::TestParamInfo<TModelCase>& info) {
      return "Mode" + std::to_string(info.param.Compression) + (info.param.Unique ? "Unique" : "NonUnique") +
             "K" + std::to_string(info.param.KeySize);
    });

// The inline comparison must order exactly as memcmp: every length around the 8-byte steps,
// the first difference at every position, bytes on both sides of 0x80, and reversed order.
TEST(KeyOrder, InlineBytewiseAgreesWithMemcmp) {
  auto sign = [](int c) { return c < 0 ? -1 : (c > 0 ? 1 : 0); };
  TKeyOrder ascending, descending;
  ascending.Bytewise = 1;
  descending.Bytewise = -1;
  std::mt19937 rng(99);
  for (uint32_t length = 1; length <= 40; ++length) {
    for (uint32_t at = 0; at <= length; ++at) {  // at == length: equal keys
      for (const auto& [x, y] : {std::pair{0x00, 0x01}, {0x7F, 0x80}, {0x80, 0xFF}, {0xFE, 0xFF}}) {
        TKey a(length), b;
        for (uint8_t& v : a) v = static_cast<uint8_t>(rng());
        b = a;
        if (at < length) {
          a[at] = static_cast<uint8_t>(x);
          b[at] = static_cast<uint8_t>(y);
          // Bytes after the first difference must not matter.
          for (uint32_t i = at + 1; i < length; ++i) b[i] = static_cast<uint8_t>(~a[i]);
        }
        const int expected = sign(std::memcmp(a.data(), b.data(), length));
        ASSERT_EQ(ascending(a.data(), b.data(), length), expected) << length << " " << at;
        ASSERT_EQ(ascending(b.data(), a.data(), length), -expected) << length << " " << at;
        ASSERT_EQ(descending(a.data(), b.data(), length), -expected) << length << " " << at;
        ASSERT_EQ(TKeyOrder{}(a.data(), b.data(), length), expected) << length << " " << at;
      }
    }
  }
}

// A page holds no counts while all of its entries' are 0 (leaves): the counts of node entries
// must still follow their entries through every move, into pages of either kind, and a page
// that gets its first count gives 0 to the entries it already had.
TEST(Page, EntryCountsFollowTheirEntriesThroughEveryMove) {
  using TEntries = std::vector<std::pair<uint32_t, int32_t>>;  // reference, count
  TIndexShape shape;
  shape.KeySize = 10;
  auto make = [&](const TEntries& entries) {
    TPage page;
    page.Setup(shape);
    for (const auto& [ref, count] : entries)
      page.InsertEntry(page.Count() + 1, NumberKey(10, ref).data(), ref, count);
    return page;
  };
  auto entries = [](const TPage& page) {
    TEntries out;
    for (int i = 1; i <= page.Count(); ++i) out.emplace_back(page.Reference(i), page.EntryCount(i));
    return out;
  };
  const TEntries counted = {{1, 5}, {2, 0}, {3, 7}, {4, 9}}, zero = {{11, 0}, {12, 0}}, none = {};
  struct TCase {
    const char* Name;
    TEntries From, To;
    bool Tail;  // MoveTailTo(3) (entries 3..) or MoveHeadTo(2) (entries 1..2)
  };
  const TCase cases[] = {
      {"counted tail into an empty page", counted, none, true},
      {"counted head into an empty page", counted, none, false},
      {"counted tail into a page without counts", counted, zero, true},
      {"counted head into a page without counts", counted, zero, false},
      {"tail without counts into a counted page", zero, counted, true},
      {"head without counts into a counted page", zero, counted, false},
      {"without counts into a page without counts", zero, zero, false},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    TPage from = make(c.From), to = make(c.To);
    TEntries modelFrom = c.From, modelTo = c.To;
    if (c.Tail) {
      const size_t at = std::min<size_t>(2, modelFrom.size());
      modelTo.insert(modelTo.begin(), modelFrom.begin() + static_cast<ptrdiff_t>(at), modelFrom.end());
      modelFrom.erase(modelFrom.begin() + static_cast<ptrdiff_t>(at), modelFrom.end());
      from.MoveTailTo(static_cast<int>(at) + 1, to);
    } else {
      modelTo.insert(modelTo.end(), modelFrom.begin(), modelFrom.begin() + 2);
      modelFrom.erase(modelFrom.begin(), modelFrom.begin() + 2);
      from.MoveHeadTo(2, to);
    }
    EXPECT_EQ(entries(from), modelFrom);
    EXPECT_EQ(entries(to), modelTo);
    // A first count set later, and an entry inserted after it, leave the others as they were.
    to.SetEntryCount(1, 42);
    modelTo[0].second = 42;
    to.InsertEntry(2, NumberKey(10, 99).data(), 99, 0);
    modelTo.insert(modelTo.begin() + 1, {99, 0});
    from.FitEntries();
    to.DeleteEntry(to.Count());
    modelTo.pop_back();
    EXPECT_EQ(entries(from), modelFrom);
    EXPECT_EQ(entries(to), modelTo);
  }
}

// The search from a guess answers what the whole search answers, for every guess (out of range
// too) and for keys on, between, below and above the entries.
TEST(Page, SearchFromAGuessAgreesWithTheWholeSearch) {
  TIndexShape shape;
  shape.KeySize = 6;
  TKeyOrder order;
  order.Bytewise = 1;
  for (int count : {0, 1, 2, 3, 7, 64, 300}) {
    SCOPED_TRACE(count);
    TPage page;
    page.Setup(shape);
    for (int i = 1; i <= count; ++i) page.InsertEntry(i, NumberKey(6, static_cast<uint32_t>(10 * i)).data(), i, 0);
    for (uint32_t v = 0; v <= static_cast<uint32_t>(10 * count + 15); ++v) {
      const TKey key = NumberKey(6, v);
      const int expected = count == 0 ? 0 : page.LastNotGreater(key.data(), order);
      for (int guess = -2; guess <= count + 2; ++guess) {
        ASSERT_EQ(page.LastNotGreaterNear(key.data(), order, guess), expected) << "key " << v << " guess " << guess;
      }
    }
  }
}

// Changes that start from the places of the changes before them build, page for page, the tree
// the same changes build from scratch: ascending and descending runs of inserts and deletes
// (a reused slot's status key out, a new one in, as inserts into a table with deleted records
// do, also as one Replace), equal keys, unique refusals, splits and merges, and random keys in
// between.
TEST(BTree, HintedChangesBuildTheTreeOfUnhintedOnes) {
  struct TCase {
    const char* Name;
    uint8_t Compression;
    uint16_t KeySize;
    bool Unique;
    int Rounds;
  };
  const TCase cases[] = {
      {"plain unique", kPackPlain, 5, true, 12},
      {"plain non-unique", kPackPlain, 12, false, 12},
      {"packed both ends", kPackBoth, 40, true, 6},
      {"packed leading, non-unique", kPackLeading, 24, false, 6},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    TIndexShape shape;
    shape.KeySize = c.KeySize;
    shape.Compression = c.Compression;
    shape.Unique = c.Unique;
    TKeyOrder order;
    order.Bytewise = 1;
    TMemoryPageStore plainStore(shape), hintedStore(shape);
    TBTree plain(plainStore, order);
    // Separate hints for inserts and deletes, as the cursor keeps them, and one shared.
    TBTree::THint insertHint, deleteHint;
    TBTree hintedInsert(hintedStore, order, &insertHint), hintedDelete(hintedStore, order, &deleteHint);
    TBTree hintedBoth(hintedStore, order, &insertHint);
    std::multimap<TKey, uint32_t, KeyBytesLess> model;
    std::mt19937 rng(991 + c.KeySize);
    uint32_t id = 1;
    // Status-like keys: a class byte, then a value; non-unique keys end in the record id.
    auto keyOf = [&](uint8_t group, uint32_t v, uint32_t number) {
      TKey key(c.KeySize, 0);
      key[0] = group;
      for (int i = 0; i < 4; ++i) key[1 + i] = static_cast<uint8_t>(v >> (24 - 8 * i));
      if (!c.Unique) {
        for (int i = 0; i < 4; ++i) key[c.KeySize - 4 + i] = static_cast<uint8_t>(number >> (24 - 8 * i));
      }
      return key;
    };
    auto insert = [&](TBTree& hinted, const TKey& key, uint32_t number) {
      if (c.Unique) {
        bool one = false, two = false;
        ASSERT_EQ(plain.InsertUnique(key.data(), number, &one), TBTree::kDone);
        ASSERT_EQ(hinted.InsertUnique(key.data(), number, &two), TBTree::kDone);
        ASSERT_EQ(one, two);
        ASSERT_EQ(one, model.count(key) > 0);
        if (one) return;
      } else {
        ASSERT_EQ(plain.Insert(key.data(), number), TBTree::kDone);
        ASSERT_EQ(hinted.Insert(key.data(), number), TBTree::kDone);
      }
      model.emplace(key, number);
    };
    auto erase = [&](TBTree& hinted, const TKey& key) {
      const TBTree::TResult one = plain.Delete(key.data());
      ASSERT_EQ(hinted.Delete(key.data()), one);
      auto it = model.find(key);
      ASSERT_EQ(one == TBTree::kDone, it != model.end());
      if (it != model.end()) model.erase(it);
    };
    // One key out and another in as one change (the entry only when it has that number).
    auto replace = [&](const TKey& oldKey, uint32_t expected, const TKey& newKey, uint32_t number) {
      const TBTree::TResult one = plain.Delete(oldKey.data(), &expected);
      if (one == TBTree::kDone) {
        ASSERT_EQ(plain.Insert(newKey.data(), number), TBTree::kDone);
      }
      ASSERT_EQ(hintedDelete.Replace(oldKey.data(), &expected, newKey.data(), number, &insertHint), one);
      auto it = model.find(oldKey);
      ASSERT_EQ(one == TBTree::kDone, it != model.end() && it->second == expected);
      if (one != TBTree::kDone) return;
      model.erase(it);
      model.emplace(newKey, number);
    };
    std::vector<std::pair<TKey, uint32_t>> group1;  // keys of group 1, in the order added
    for (int round = 0; round < c.Rounds; ++round) {
      // A run into group 1 (deleted records), ascending with equal values now and then.
      uint32_t v = rng() % 1000;
      for (int i = 0; i < 1500; ++i, ++id) {
        v += rng() % 3;
        const TKey key = keyOf(1, v, id);
        ASSERT_NO_FATAL_FAILURE(insert(hintedInsert, key, id));
        group1.emplace_back(key, id);
      }
      // Reuse: each step takes a group-1 key out (oldest first, or newest first) and puts a
      // new group-0 key in, ascending, at the boundary of the groups.
      const bool newestFirst = round % 2 == 1;
      const size_t reuse = group1.size() * 2 / 3;
      for (size_t i = 0; i < reuse; ++i, ++id) {
        const size_t at = newestFirst ? group1.size() - 1 : 0;
        if (round % 4 < 2) {
          // Now and then a number the entry does not have: nothing changes.
          const uint32_t expected = group1[at].second + (i % 97 == 5 ? 1 : 0);
          ASSERT_NO_FATAL_FAILURE(replace(group1[at].first, expected, keyOf(0, id, id), id));
        } else {
          ASSERT_NO_FATAL_FAILURE(erase(round % 3 == 2 ? hintedBoth : hintedDelete, group1[at].first));
          ASSERT_NO_FATAL_FAILURE(insert(hintedInsert, keyOf(0, id, id), id));
        }
        group1.erase(group1.begin() + static_cast<ptrdiff_t>(at));
      }
      // Random keys of both groups, some already there, some deletes of absent keys.
      for (int i = 0; i < 400; ++i, ++id) {
        const TKey key = keyOf(static_cast<uint8_t>(rng() % 2), rng() % (id + 1), id);
        if (rng() % 3 == 0) {
          ASSERT_NO_FATAL_FAILURE(erase(hintedBoth, key));
        } else {
          ASSERT_NO_FATAL_FAILURE(insert(hintedBoth, key, id));
        }
      }
      // A descending run of deletes from the top of the tree.
      for (int i = 0; i < 300 && !model.empty(); ++i) {
        const TKey last = std::prev(model.end())->first;
        ASSERT_NO_FATAL_FAILURE(erase(hintedDelete, last));
      }
      group1.erase(std::remove_if(group1.begin(), group1.end(),
                                  [&](const auto& e) { return model.find(e.first) == model.end(); }),
                   group1.end());
    }
    ASSERT_NO_FATAL_FAILURE(ExpectSamePages(plainStore, hintedStore, c.KeySize));
    ASSERT_NO_FATAL_FAILURE(CheckAgainstModel(hintedStore, hintedBoth, model, rng));
  }
}

TEST(BTree, LeafOfKeySizeTenSplits255Into128And128) {
  TIndexShape shape;
  shape.KeySize = 10;
  TMemoryPageStore store(shape);
  TBTree tree(store, TKeyOrder{});
  for (uint32_t i = 1; i <= 255; ++i) ASSERT_EQ(tree.Insert(NumberKey(10, i).data(), i), TBTree::kDone);
  EXPECT_EQ(store.Page(store.RootOffset()).Type, kRootLeaf);
  EXPECT_EQ(store.Page(store.RootOffset()).Count(), 255);
  ASSERT_EQ(tree.Insert(NumberKey(10, 256).data(), 256), TBTree::kDone);
  TPage& root = store.Page(store.RootOffset());
  ASSERT_EQ(root.Type, kRootNode);
  ASSERT_EQ(root.Count(), 2);
  EXPECT_EQ(store.Page(root.Reference(1)).Count(), 128);
  EXPECT_EQ(store.Page(root.Reference(2)).Count(), 128);
  EXPECT_EQ(store.Page(root.Reference(1)).Type, kLeaf);
  EXPECT_EQ(root.EntryCount(1), 128);
  EXPECT_EQ(root.EntryCount(2), 128);
  EXPECT_EQ(0, std::memcmp(root.Key(2), NumberKey(10, 129).data(), 10));
}

// The keys of an ascending-insert case: `prefilled` random keys below `prefillRange` (each put
// one by one into every tree of `prefillInto`), then `count` keys mostly rising from 50000
// (equal ones too; one in `outOfOrder` below the one before), all with their record id behind
// them as in a non-unique index. The model takes every key, `singly` (when given) the given
// ones one by one.
struct TAscendingKeys {
  TKey Keys;
  std::vector<uint32_t> Numbers;
};

// A case of keys given in ascending order to a non-unique index.
struct TAscendingCase {
  const char* Name;
  uint8_t Compression;
  uint16_t KeySize;
  int Prefilled;   // random keys in the tree before
  int Count;       // keys given at once
  int OutOfOrder;  // one key in this many below the one before (0: none)
};

TIndexShape ShapeOf(const TAscendingCase& c) {
  TIndexShape shape;
  shape.KeySize = c.KeySize;
  shape.Compression = c.Compression;
  shape.Unique = false;
  return shape;
}

TKeyOrder BytewiseOrder() {
  TKeyOrder order;
  order.Bytewise = 1;
  return order;
}
TAscendingKeys MakeAscendingKeys(uint16_t keySize, int prefilled, uint32_t prefillRange, int count, int outOfOrder,
                                 std::mt19937& rng, const std::vector<TBTree*>& prefillInto, TBTree* singly,
                                 std::multimap<TKey, uint32_t, KeyBytesLess>& model) {
  uint32_t id = 1;
  auto keyOf = [&](uint32_t v) {
    TKey key = NumberKey(keySize - 4u, v << 8);
    const TKey suffix = NumberKey(4, id);
    key.insert(key.end(), suffix.begin(), suffix.end());
    return key;
  };
  for (int i = 0; i < prefilled; ++i, ++id) {
    const TKey key = keyOf(rng() % prefillRange);
    for (TBTree* tree : prefillInto) EXPECT_EQ(tree->Insert(key.data(), id), TBTree::kDone);
    model.emplace(key, id);
  }
  TAscendingKeys given;
  uint32_t value = 50000;
  for (int i = 0; i < count; ++i, ++id) {
    if (outOfOrder != 0 && static_cast<int>(rng() % outOfOrder) == 0) value -= rng() % 300;
    else value += rng() % 3;  // equal keys too
    const TKey key = keyOf(value);
    given.Keys.insert(given.Keys.end(), key.begin(), key.end());
    given.Numbers.push_back(id);
    if (singly != nullptr) {
      EXPECT_EQ(singly->Insert(key.data(), id), TBTree::kDone);
    }
    model.emplace(key, id);
  }
  return given;
}

// Keys given in ascending order (runs of equal keys, some out of order, into an empty tree and
// into one holding keys already) build the tree that inserting them one by one builds: the
// same pages, entries and counts, and a tree sound against the model.
TEST(BTree, AscendingInsertsBuildTheTreeOfSingleInserts) {
  const TAscendingCase cases[] = {
      {"plain, empty tree", kPackPlain, 8, 0, 20000, 0},
      {"plain, keys already there", kPackPlain, 10, 3000, 20000, 0},
      {"plain, some out of order", kPackPlain, 10, 500, 8000, 7},
      {"packed both ends", kPackBoth, 40, 1000, 8000, 0},
      {"packed, out of order", kPackLeading, 40, 0, 8000, 3},
  };
  for (const TAscendingCase& c : cases) {
    SCOPED_TRACE(c.Name);
    const TIndexShape shape = ShapeOf(c);
    const TKeyOrder order = BytewiseOrder();
    TMemoryPageStore single(shape), ascending(shape);
    TBTree one(single, order), many(ascending, order);
    std::multimap<TKey, uint32_t, KeyBytesLess> model;
    std::mt19937 rng(77 + c.KeySize);
    const TAscendingKeys given =
        MakeAscendingKeys(c.KeySize, c.Prefilled, 100000, c.Count, c.OutOfOrder, rng, {&one, &many}, &one, model);
    ASSERT_FALSE(HasFailure());
    ASSERT_EQ(many.InsertAscending(given.Keys.data(), c.KeySize, given.Numbers.data(), given.Numbers.size()),
              TBTree::kDone);
    ASSERT_NO_FATAL_FAILURE(ExpectSamePages(single, ascending, c.KeySize));
    ASSERT_NO_FATAL_FAILURE(CheckAgainstModel(ascending, many, model, rng));
  }
}

// Keys given in ascending order with fillPages: every page but the last of its level is left
// full where the keys ran past the tree's end (splits keep the full page and start the next one),
// and the tree is sound against the model, whether it was empty, held keys already or was
// given some keys out of order; then single inserts and deletes go on in it as in any tree.
TEST(BTree, AscendingInsertsFillingPagesLeaveFullPagesAndASoundTree) {
  // Prefilled keys all lie below the given ones.
  const TAscendingCase cases[] = {
      {"plain, empty tree", kPackPlain, 8, 0, 30000, 0},
      {"plain, keys already there", kPackPlain, 10, 3000, 20000, 0},
      {"plain, some out of order", kPackPlain, 10, 500, 8000, 7},
      {"packed both ends", kPackBoth, 40, 0, 8000, 0},
      {"packed leading, keys already there", kPackLeading, 24, 700, 6000, 0},
  };
  for (const TAscendingCase& c : cases) {
    SCOPED_TRACE(c.Name);
    TMemoryPageStore store(ShapeOf(c));
    TBTree tree(store, BytewiseOrder());
    std::multimap<TKey, uint32_t, KeyBytesLess> model;
    std::mt19937 rng(91 + c.KeySize);
    const TAscendingKeys given =
        MakeAscendingKeys(c.KeySize, c.Prefilled, 40000, c.Count, c.OutOfOrder, rng, {&tree}, nullptr, model);
    ASSERT_FALSE(HasFailure());
    const uint32_t endBefore = store.EndOffset();
    ASSERT_EQ(tree.InsertAscending(given.Keys.data(), c.KeySize, given.Numbers.data(), given.Numbers.size(), nullptr,
                                   true),
              TBTree::kDone);
    ASSERT_NO_FATAL_FAILURE(CheckAgainstModel(store, tree, model, rng));
    if (c.OutOfOrder == 0) {
      // Each leaf made for the given keys, but the last, is full: the next leaf's first key
      // would not have fitted behind its entries.
      uint32_t off = store.RootOffset();
      while (!store.Page(off).IsLeaf()) off = store.Page(off).Reference(1);
      int checked = 0;
      for (; off != 0; off = store.Page(off).Next) {
        const TPage& leaf = store.Page(off);
        if (off < endBefore || leaf.Next == 0) continue;
        TPage full = leaf;
        const TPage& next = store.Page(leaf.Next);
        full.InsertEntry(full.Count() + 1, next.Key(1), next.Reference(1), 0);
        ASSERT_TRUE(full.Overflows()) << "leaf " << off << " holds " << leaf.Count();
        ++checked;
      }
      EXPECT_GT(checked, 10);
    }
    // Single changes go on as usual.
    for (uint32_t id = 1000000; id < 1002000; ++id) {
      if (rng() % 3 == 0 && !model.empty()) {
        auto it = model.begin();
        std::advance(it, rng() % model.size());
        ASSERT_EQ(tree.Delete(it->first.data()), TBTree::kDone);
        model.erase(it);
      } else {
        TKey key = NumberKey(c.KeySize - 4u, (rng() % 70000) << 8);
        const TKey suffix = NumberKey(4, id);
        key.insert(key.end(), suffix.begin(), suffix.end());
        ASSERT_EQ(tree.Insert(key.data(), id), TBTree::kDone);
        model.emplace(key, id);
      }
    }
    ASSERT_NO_FATAL_FAILURE(CheckAgainstModel(store, tree, model, rng));
  }
}

// Keys given in ascending order with fillPages into the middle of a tree (keys already below
// and above them: a reused table's live status keys go in before its deleted ones), as one
// long run or as a few keys between each pair of keys there: the tree is sound against the
// model and takes no more leaves than inserting the keys one by one, and a long run fills its
// leaves (about one for each leaf's worth of keys, where splits in halves would take two).
TEST(BTree, AscendingInsertsIntoTheMiddleFillPagesAndAddNoneForAFew) {
  struct TCase {
    const char* Name;
    uint32_t Below, Above;  // keys there before: Below of them under the run, Above over it
    uint32_t Step;          // the run's keys lie this far apart (from 0); 0: one long run
    uint32_t Count;
  };
  const TCase cases[] = {
      {"one long run", 3000, 9000, 0, 12000},
      {"a run into a short tree", 5, 40, 0, 5000},
      {"two keys in every gap", 0, 4000, 2, 7000},
      {"a key in every gap", 2000, 4000, 1, 3500},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    TIndexShape shape;
    shape.KeySize = 5;
    shape.Unique = true;
    TMemoryPageStore batched(shape), singly(shape);
    TBTree tree(batched, BytewiseOrder()), one(singly, BytewiseOrder());
    std::multimap<TKey, uint32_t, KeyBytesLess> model;
    auto keyOf = [](uint8_t flag, uint32_t v) {
      TKey key = NumberKey(5, 0);
      key[0] = flag;
      const TKey number = NumberKey(4, v);
      std::copy(number.begin(), number.end(), key.begin() + 1);
      return key;
    };
    // Keys there: flag 0 below the run (or, with a step, every `step + 1`-th value), flag 1 over it.
    std::vector<TKey> there;
    if (c.Step == 0) {
      for (uint32_t v = 0; v < c.Below; ++v) there.push_back(keyOf(0, v));
    } else {
      for (uint32_t v = 0; v < c.Below + c.Count; v += c.Step + 1) there.push_back(keyOf(0, v));
    }
    for (uint32_t v = 0; v < c.Above; ++v) there.push_back(keyOf(1, v));
    uint32_t number = 1;
    for (const TKey& key : there) {
      ASSERT_EQ(tree.Insert(key.data(), number), TBTree::kDone);
      ASSERT_EQ(one.Insert(key.data(), number), TBTree::kDone);
      model.emplace(key, number++);
    }
    TKey keys;
    std::vector<uint32_t> numbers;
    for (uint32_t v = 0, made = 0; made < c.Count; ++v) {
      if (c.Step == 0 ? v < c.Below : v % (c.Step + 1) == 0) continue;
      const TKey key = keyOf(0, v);
      keys.insert(keys.end(), key.begin(), key.end());
      numbers.push_back(number);
      ASSERT_EQ(one.Insert(key.data(), number), TBTree::kDone);
      model.emplace(key, number++);
      ++made;
    }
    size_t duplicate = 0;
    ASSERT_EQ(tree.InsertAscending(keys.data(), 5, numbers.data(), numbers.size(), &duplicate, true), TBTree::kDone);
    EXPECT_EQ(duplicate, numbers.size());
    std::mt19937 rng(c.Count);
    ASSERT_NO_FATAL_FAILURE(CheckAgainstModel(batched, tree, model, rng));
    auto leaves = [](TMemoryPageStore& store) {
      uint32_t off = store.RootOffset();
      while (!store.Page(off).IsLeaf()) off = store.Page(off).Reference(1);
      size_t n = 0;
      for (; off != 0; off = store.Page(off).Next) ++n;
      return n;
    };
    const size_t batchedLeaves = leaves(batched), singleLeaves = leaves(singly);
    EXPECT_LE(batchedLeaves, singleLeaves);
    if (c.Step == 0) {
      // Leaves holding only keys of the run, but the last of them, are full: as full as the
      // fullest leaf, and the next leaf's first key would not fit behind their entries.
      uint32_t off = batched.RootOffset();
      while (!batched.Page(off).IsLeaf()) off = batched.Page(off).Reference(1);
      const TKey firstOfRun = keyOf(0, c.Below);
      std::vector<uint32_t> runLeaves;
      for (; off != 0; off = batched.Page(off).Next) {
        const TPage& leaf = batched.Page(off);
        const TKey first(leaf.Key(1), leaf.Key(1) + 5), last(leaf.Key(leaf.Count()), leaf.Key(leaf.Count()) + 5);
        if (first[0] == 0 && last[0] == 0 && !KeyBytesLess()(first, firstOfRun)) runLeaves.push_back(off);
      }
      ASSERT_GT(runLeaves.size(), 10u);
      for (size_t i = 0; i + 1 < runLeaves.size(); ++i) {
        TPage full = batched.Page(runLeaves[i]);
        const TPage& next = batched.Page(full.Next);
        full.InsertEntry(full.Count() + 1, next.Key(1), next.Reference(1), 0);
        EXPECT_TRUE(full.Overflows()) << "leaf " << runLeaves[i] << " holds " << full.Count() - 1;
      }
    }
  }
}

// For a unique index, InsertAscending stops at the first key equal to one in the tree (there
// before, or given just before it) and tells its place; the keys before it are in.
TEST(BTree, AscendingInsertsStopAtTheFirstDuplicate) {
  struct TCase {
    const char* Name;
    std::vector<uint32_t> Given;
    size_t Duplicate;  // place in Given, or Given.size()
  };
  const TCase cases[] = {
      {"none", {5, 7, 600, 601, 5000}, 5},
      {"one of the tree's", {5, 7, 600, 1000, 1001}, 3},
      {"the key given before", {5, 7, 7, 8}, 2},
      {"the tree's last", {2998}, 0},
      {"above all, then again", {4000, 4000}, 1},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    TIndexShape shape;
    shape.KeySize = 8;
    TMemoryPageStore store(shape);
    TKeyOrder order;
    order.Bytewise = 1;
    TBTree tree(store, order);
    std::multimap<TKey, uint32_t, KeyBytesLess> model;
    for (uint32_t v = 1000; v < 3000; v += 2) {  // even keys 1000..2998
      ASSERT_EQ(tree.Insert(NumberKey(8, v).data(), v), TBTree::kDone);
      model.emplace(NumberKey(8, v), v);
    }
    TKey keys;
    std::vector<uint32_t> numbers;
    for (uint32_t v : c.Given) {
      const TKey key = NumberKey(8, v);
      keys.insert(keys.end(), key.begin(), key.end());
      numbers.push_back(v + 100000);
    }
    size_t duplicate = 99;
    ASSERT_EQ(tree.InsertAscending(keys.data(), 8, numbers.data(), numbers.size(), &duplicate, true), TBTree::kDone);
    EXPECT_EQ(duplicate, c.Duplicate);
    for (size_t i = 0; i < duplicate && i < c.Given.size(); ++i) model.emplace(NumberKey(8, c.Given[i]), numbers[i]);
    std::mt19937 rng(5);
    ASSERT_NO_FATAL_FAILURE(CheckAgainstModel(store, tree, model, rng));
  }
}

// Keys deleted together in ascending order (runs that empty whole leaves, scattered keys,
// equal keys told apart by the record number expected, from plain and packed pages) leave the
// tree that the model keeps, sound; a key not there (or of another record) stops the run there
// and says where, the keys before it gone.
TEST(BTree, AscendingDeletesLeaveASoundTree) {
  struct TCase {
    const char* Name;
    uint8_t Compression;
    uint16_t KeySize;
    int Keys;        // in the tree before
    int Share;       // percent of them deleted
    int RunLength;   // deleted keys come in runs of about this many neighbours
  };
  const TCase cases[] = {
      {"plain, most of the tree in long runs", kPackPlain, 9, 20000, 90, 400},
      {"plain, scattered", kPackPlain, 12, 20000, 20, 1},
      {"plain, everything", kPackPlain, 9, 8000, 100, 8000},
      {"packed, runs", kPackBoth, 30, 6000, 60, 50},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    TIndexShape shape;
    shape.KeySize = c.KeySize;
    shape.Compression = c.Compression;
    TKeyOrder order;
    order.Bytewise = 1;
    TMemoryPageStore store(shape);
    TBTree tree(store, order);
    std::multimap<TKey, uint32_t, KeyBytesLess> model;
    std::mt19937 rng(313 + c.KeySize);
    std::vector<uint32_t> ids(static_cast<size_t>(c.Keys));
    for (size_t i = 0; i < ids.size(); ++i) ids[i] = static_cast<uint32_t>(i + 1);
    std::shuffle(ids.begin(), ids.end(), rng);
    for (uint32_t id : ids) {
      const TKey key = NumberKey(c.KeySize, id * 3);
      ASSERT_EQ(tree.Insert(key.data(), id), TBTree::kDone);
      model.emplace(key, id);
    }
    // The entries to delete, in tree order.
    std::vector<std::pair<TKey, uint32_t>> entries(model.begin(), model.end());
    std::vector<bool> gone(entries.size(), false);
    for (size_t i = 0; i < entries.size();) {
      const size_t run = 1 + rng() % (2 * c.RunLength);
      const bool take = static_cast<int>(rng() % 100) < c.Share;
      for (size_t j = i; j < std::min(entries.size(), i + run); ++j) gone[j] = take;
      i += run;
    }
    if (c.Share == 100) gone.assign(entries.size(), true);
    TKey keys;
    std::vector<uint32_t> numbers;
    for (size_t i = entries.size(); i-- > 0;) {
      if (!gone[i]) continue;
      keys.insert(keys.begin(), entries[i].first.begin(), entries[i].first.end());
      numbers.insert(numbers.begin(), entries[i].second);
    }
    size_t missing = 99;
    ASSERT_EQ(tree.DeleteAscending(keys.data(), c.KeySize, numbers.data(), numbers.size(), &missing), TBTree::kDone);
    EXPECT_EQ(missing, numbers.size());
    for (size_t i = 0; i < entries.size(); ++i) {
      if (!gone[i]) continue;
      auto range = model.equal_range(entries[i].first);
      for (auto it = range.first; it != range.second; ++it) {
        if (it->second == entries[i].second) {
          model.erase(it);
          break;
        }
      }
    }
    ASSERT_NO_FATAL_FAILURE(CheckAgainstModel(store, tree, model, rng));
    if (model.empty()) continue;
    // A key of another record stops the run: those before it are gone.
    const auto first = *model.begin();
    const auto last = *model.rbegin();
    TKey two(first.first);
    two.insert(two.end(), last.first.begin(), last.first.end());
    const uint32_t wrong[] = {first.second, last.second + 1000000};
    ASSERT_EQ(tree.DeleteAscending(two.data(), c.KeySize, wrong, 2, &missing), TBTree::kNotFound);
    EXPECT_EQ(missing, 1u);
    model.erase(model.begin());
    ASSERT_NO_FATAL_FAILURE(CheckAgainstModel(store, tree, model, rng));
  }
}

// Equal keys deleted together go as Delete takes them one by one: the last equal entry first.
TEST(BTree, AscendingDeletesOfEqualKeysTakeTheLastFirst) {
  TIndexShape shape;
  shape.KeySize = 6;
  TMemoryPageStore store(shape);
  TKeyOrder order;
  order.Bytewise = 1;
  TBTree tree(store, order);
  std::multimap<TKey, uint32_t, KeyBytesLess> model;
  for (uint32_t id = 1; id <= 900; ++id) {  // 300 each of three keys, over several leaves
    const TKey key = NumberKey(6, id % 3);
    ASSERT_EQ(tree.Insert(key.data(), id), TBTree::kDone);
    model.emplace(key, id);
  }
  // Key 1's last 250 entries (last first), then key 2's last two.
  std::vector<std::pair<TKey, uint32_t>> entries(model.begin(), model.end());
  TKey keys;
  std::vector<uint32_t> numbers;
  auto take = [&](uint32_t value, int n) {
    int taken = 0;
    for (auto it = entries.rbegin(); it != entries.rend() && taken < n; ++it) {
      if (it->first != NumberKey(6, value)) continue;
      keys.insert(keys.end(), it->first.begin(), it->first.end());
      numbers.push_back(it->second);
      auto range = model.equal_range(it->first);
      for (auto m = range.first; m != range.second; ++m) {
        if (m->second == it->second) {
          model.erase(m);
          break;
        }
      }
      ++taken;
    }
  };
  take(1, 250);
  take(2, 2);
  size_t missing = 0;
  ASSERT_EQ(tree.DeleteAscending(keys.data(), 6, numbers.data(), numbers.size(), &missing), TBTree::kDone);
  // Sound, and the leaves hold the model's entries in its order (equal keys by insertion).
  std::vector<uint32_t> pages;
  int64_t records = 0;
  ASSERT_EQ(tree.Verify(&pages, &records), "");
  ASSERT_EQ(records, static_cast<int64_t>(model.size()));
  uint32_t off = store.RootOffset();
  while (!store.Page(off).IsLeaf()) off = store.Page(off).Reference(1);
  auto it = model.begin();
  for (; off != 0; off = store.Page(off).Next) {
    const TPage& leaf = store.Page(off);
    for (int i = 1; i <= leaf.Count(); ++i, ++it) {
      ASSERT_NE(it, model.end());
      ASSERT_EQ(TKey(leaf.Key(i), leaf.Key(i) + 6), it->first);
      ASSERT_EQ(leaf.Reference(i), it->second);
    }
  }
  EXPECT_EQ(it, model.end());
}

TEST(BTree, NonUniqueEqualKeysComeBackInRecordIdOrder) {
  TIndexShape shape;
  shape.KeySize = 6;
  shape.Unique = false;
  TMemoryPageStore store(shape);
  TBTree tree(store, TKeyOrder{});
  for (uint32_t id : {7u, 3u, 5u}) {
    TKey key = {0x01, 0x42};
    TKey suffix = NumberKey(4, id);
    key.insert(key.end(), suffix.begin(), suffix.end());
    ASSERT_EQ(tree.Insert(key.data(), id), TBTree::kDone);
  }
  TPage& leaf = store.Page(store.RootOffset());
  ASSERT_EQ(leaf.Count(), 3);
  EXPECT_EQ(leaf.Reference(1), 3u);
  EXPECT_EQ(leaf.Reference(2), 5u);
  EXPECT_EQ(leaf.Reference(3), 7u);
}

TEST(BTree, DeletingTheLastRecordFreesThePageAndTheNextInsertReusesIt) {
  TIndexShape shape;
  shape.KeySize = 8;
  TMemoryPageStore store(shape);
  TBTree tree(store, TKeyOrder{});
  ASSERT_EQ(tree.Insert(NumberKey(8, 1).data(), 1), TBTree::kDone);
  const uint32_t page = store.RootOffset();
  ASSERT_EQ(tree.Delete(NumberKey(8, 1).data()), TBTree::kDone);
  EXPECT_EQ(store.RootOffset(), 0u);
  EXPECT_EQ(store.FreeHead(), page);
  ASSERT_EQ(tree.Insert(NumberKey(8, 2).data(), 2), TBTree::kDone);
  EXPECT_EQ(store.RootOffset(), page);
  EXPECT_EQ(store.FreeHead(), 0u);
  EXPECT_EQ(store.EndOffset(), page + kPageSize);
}

TEST(BTree, LeadingCompressionHoldsFarMoreThanThePlainCapacity) {
  TIndexShape shape;
  shape.KeySize = 60;
  shape.Compression = kPackLeading;
  TMemoryPageStore store(shape);
  TBTree tree(store, TKeyOrder{});
  const uint32_t plain = LeafCapacity(60);  // 62
  uint32_t n = 0;
  while (n == 0 || store.Page(store.RootOffset()).Type == kRootLeaf) {
    TKey key(60, 'x');
    key[58] = static_cast<uint8_t>(n >> 8);
    key[59] = static_cast<uint8_t>(n);
    ASSERT_EQ(tree.Insert(key.data(), n + 1), TBTree::kDone);
    ++n;
  }
  // Each entry after the first packs to 2 + 2 + 4 bytes.
  EXPECT_GT(n, 4 * plain);
  std::vector<uint32_t> pages;
  int64_t records = 0;
  EXPECT_EQ(tree.Verify(&pages, &records), "");
  EXPECT_EQ(records, n);
}

TEST(BTree, DamagedTreeIsReportedNotFollowed) {
  TIndexShape shape;
  shape.KeySize = 10;
  TMemoryPageStore store(shape);
  TBTree tree(store, TKeyOrder{});
  for (uint32_t i = 1; i <= 1000; ++i) ASSERT_EQ(tree.Insert(NumberKey(10, i).data(), i), TBTree::kDone);
  TPage& root = store.Page(store.RootOffset());
  ASSERT_EQ(root.Type, kRootNode);
  // A child pointing back at the root: a loop.
  const uint32_t saved = root.Reference(1);
  root.SetReference(1, store.RootOffset());
  EXPECT_THROW(tree.Insert(NumberKey(10, 0).data(), 5000), ECorruptPage);
  std::vector<uint32_t> pages;
  int64_t records = 0;
  EXPECT_NE(tree.Verify(&pages, &records), "");
  root.SetReference(1, saved);
  EXPECT_EQ(tree.Verify(&pages, &records), "");
  // A wrong count beneath an entry.
  root.SetEntryCount(1, root.EntryCount(1) + 1);
  EXPECT_NE(tree.Verify(&pages, &records), "");
}

}  // namespace
// The unique insert must do exactly what a search followed by an insert does: the same pages,
// and on an equal key a refusal that leaves every page as it was.
TEST(BTree, UniqueInsertEqualsSearchThenInsert) {
  struct TCase {
    const char* Name;
    uint8_t Compression;
    uint16_t KeySize;
    uint32_t Values;  // keys drawn from this many values: the smaller, the more duplicates
    int Count;
  };
  const TCase cases[] = {
      {"plain, many duplicates", kPackPlain, 8, 3000, 12000},
      {"plain, few duplicates", kPackPlain, 10, 1000000, 12000},
      {"packed both ends", kPackBoth, 40, 5000, 8000},
      {"packed leading", kPackLeading, 24, 2000, 8000},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    TIndexShape shape;
    shape.KeySize = c.KeySize;
    shape.Compression = c.Compression;
    shape.Unique = true;
    TKeyOrder order;
    order.Bytewise = 1;
    TMemoryPageStore searched(shape), folded(shape);
    TBTree one(searched, order), two(folded, order);
    std::multimap<TKey, uint32_t, KeyBytesLess> model;
    std::mt19937 rng(311 + c.KeySize);
    int refused = 0;
    for (int i = 0; i < c.Count; ++i) {
      // Runs of ascending keys between random ones, as appended rows and mixed writes give.
      const uint32_t v = (i % 5 == 0) ? rng() % c.Values : (static_cast<uint32_t>(i) * 7u) % c.Values;
      const TKey key = NumberKey(c.KeySize, v);
      const uint32_t number = static_cast<uint32_t>(i) + 1;
      const bool there = one.Find(key.data(), nullptr, nullptr) == TBTree::kDone;
      if (!there) {
        ASSERT_EQ(one.Insert(key.data(), number), TBTree::kDone);
      }
      for (auto& [offset, page] : folded.Pages()) page->Dirty = false;
      bool duplicate = true;
      ASSERT_EQ(two.InsertUnique(key.data(), number, &duplicate), TBTree::kDone);
      ASSERT_EQ(duplicate, there) << "key " << v;
      if (there) {
        ++refused;
        for (const auto& [offset, page] : folded.Pages()) ASSERT_FALSE(page->Dirty) << "refusal changed page " << offset;
      } else {
        model.emplace(key, number);
      }
    }
    ASSERT_GT(refused, 0);
    ASSERT_EQ(folded.RootOffset(), searched.RootOffset());
    ASSERT_EQ(folded.Pages().size(), searched.Pages().size());
    for (const auto& [offset, page] : searched.Pages()) {
      const TPage& other = folded.Page(offset);
      ASSERT_EQ(other.Type, page->Type) << offset;
      ASSERT_EQ(other.Count(), page->Count()) << offset;
      ASSERT_EQ(other.Next, page->Next) << offset;
      ASSERT_EQ(other.Prev, page->Prev) << offset;
      for (int i = 1; i <= page->Count(); ++i) {
        ASSERT_EQ(0, std::memcmp(other.Key(i), page->Key(i), c.KeySize)) << offset << " entry " << i;
        ASSERT_EQ(other.Reference(i), page->Reference(i)) << offset << " entry " << i;
        if (!page->IsLeaf()) {
          ASSERT_EQ(other.EntryCount(i), page->EntryCount(i)) << offset << " entry " << i;
        }
      }
    }
    ASSERT_NO_FATAL_FAILURE(CheckAgainstModel(folded, two, model, rng));
  }
}

}  // namespace tovenmarsh::engine
