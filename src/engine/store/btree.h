// B+-tree algorithms of one index over a page store.
//
// Node entries carry the number of records beneath them, so a key's sequence number and the
// size of the index follow from one descent. Insert splits full pages (the new page takes the
// last n/2 entries and is linked after the old one); Delete merges an underfull page into a
// sibling when both fit in one page and otherwise shares their entries; compressed leaves are
// only removed when empty. The tree touches pages only through TPageStore, which the index
// file's page cache implements (and a plain in-memory store in the tests).
//
// Contract: keys are KeySize bytes and compared with the index's TKeyOrder. Mutations run
// under the table's writer or transaction lock, where the store never answers "retry"; a
// read-only descent may answer kRetry, after which the caller resynchronises and starts again.
// Damage met on the way (a page of the wrong type or level, an empty page in the tree, a loop)
// is reported through the store's RaiseCorrupt and never followed.
#pragma once

#include <array>
#include <cstdint>
#include <new>
#include <string>
#include <vector>

#include "engine/store/index_page.h"

namespace tovenmarsh::engine {

struct TTreePosition;

// Pages of one index, as the tree sees them.
class TPageStore {
 public:
  virtual ~TPageStore() = default;
  // Pinned page at a page offset, or nullptr for "retry" (the table changed on disk). A bad
  // offset or a damaged page raises the corruption error.
  virtual TPage* FetchPage(uint32_t offset) = 0;
  // The same for a leaf that a walk along the leaves passes once (a scan): the store may keep
  // it out of caches that pages come back to.
  virtual TPage* FetchPassing(uint32_t offset) { return FetchPage(offset); }
  // One step of a descent taken in the page's stored bytes where the store holds them, without
  // loading the page into its caches (a lookup in a large index would otherwise load a leaf,
  // and the nodes above it that the caches cannot all keep, for every key). A leaf:
  // kInPlaceLeaf with `position` on the first entry not below the key (above it with `after`),
  // holding that entry alone (TTreePosition::Entry), its sequence number left to the caller. A
  // node: kInPlaceNode with the child to descend to and the records left of it (only when the
  // caller sets Counted: a search that wants no sequence number leaves them uncounted).
  // kInPlaceRetry as FetchPage's nullptr; kInPlaceNo when the store cannot (no such bytes at
  // hand, the page already loaded, a packed leaf, no entry wanted in the leaf): the caller
  // fetches the page.
  struct TInPlaceStep {
    bool Counted = true;
    uint32_t Child = 0;
    int64_t Before = 0;
  };
  enum TInPlace { kInPlaceNo, kInPlaceLeaf, kInPlaceNode, kInPlaceRetry };
  virtual TInPlace SearchInPlace(uint32_t offset, const uint8_t* key, bool after, const TKeyOrder& order,
                                 TTreePosition* position, TInPlaceStep* step) {
    (void)offset;
    (void)key;
    (void)after;
    (void)order;
    (void)position;
    (void)step;
    return kInPlaceNo;
  }
  virtual void ReleasePage(TPage* page) = 0;
  // A pinned, empty page shaped for the index (from its free list or appended).
  virtual TPage* NewPage() = 0;
  // Puts a pinned page on the index's free list (the caller still releases its pin).
  virtual void FreePage(TPage* page) = 0;
  virtual void MarkDirty(TPage* page) = 0;
  virtual uint32_t RootOffset() = 0;
  virtual void SetRootOffset(uint32_t offset) = 0;
  virtual const TIndexShape& Shape() = 0;
  // Raises "Index page buffers corrupt" for the table; never returns.
  [[noreturn]] virtual void RaiseCorrupt() = 0;
};

// A pin held on a page; released when the holder goes out of scope.
class TPageRef {
 public:
  TPageRef() = default;
  TPageRef(TPageStore* store, TPage* page) : store_(store), page_(page) {}
  TPageRef(TPageRef&& other) noexcept : store_(other.store_), page_(other.page_) { other.page_ = nullptr; }
  TPageRef& operator=(TPageRef&& other) noexcept {
    if (this != &other) {
      Reset();
      store_ = other.store_;
      page_ = other.page_;
      other.page_ = nullptr;
    }
    return *this;
  }
  TPageRef(const TPageRef&) = delete;
  TPageRef& operator=(const TPageRef&) = delete;
  ~TPageRef() { Reset(); }

  void Reset() {
    if (page_) store_->ReleasePage(page_);
    page_ = nullptr;
  }
  TPage* get() const { return page_; }
  TPage* operator->() const { return page_; }
  TPage& operator*() const { return *page_; }
  explicit operator bool() const { return page_ != nullptr; }

 private:
  TPageStore* store_ = nullptr;
  TPage* page_ = nullptr;
};

// A position in an index for a cursor: a private copy of the leaf, the entry in it (1-based)
// and the entry's sequence number. At the end (past the last entry) Pos is Leaf.Count() + 1.
// A search that read the leaf in place copies only the entry found: Leaf then holds that one
// entry (Pos 1) with the leaf's offset, type and links, and Entry is its place in the leaf,
// which the first step loads whole (0: Leaf is the whole leaf).
//
// A Seek asked for no sequence number leaves Counted false: Sequence then counts the steps
// taken since, from 0, and the search (Anchor, AnchorAfter) is kept so that CountPosition can
// add the sequence number of the entry found, in the tree as it was searched.
struct TTreePosition {
  TPage Leaf;
  int Pos = 0;
  int64_t Sequence = 0;
  int Entry = 0;
  bool Counted = true;
  bool AnchorAfter = false;
  std::vector<uint8_t> Anchor;
  bool AtEnd() const { return Leaf.Count() == 0 || Pos > Leaf.Count(); }
  const uint8_t* Key() const { return Leaf.Key(Pos); }
  uint32_t RecordNumber() const { return Leaf.Reference(Pos); }
};

class TBTree {
 public:
  enum TResult { kDone, kNotFound, kRetry };
  // Deeper trees than this are damage (a loop among pages).
  static constexpr int kMaxDepth = 64;

  // Where a change went last in each level of the tree (the entry taken in every node and the
  // leaf's entry), kept by a caller between changes of neighbouring keys: a descent tries those
  // entries first and finds the key's place with a few comparisons instead of a search. It is
  // only a guess: the place found is the one a search from scratch finds, whatever happened to
  // the tree in between.
  struct THint {
    static constexpr int kLevels = 8;  // deeper levels search from scratch
    int Depth = 0;
    std::array<int, kLevels> Pos{};
  };

  TBTree(TPageStore& store, TKeyOrder order) : store_(store), order_(order) {}
  // Insert, InsertUnique and Delete start from `hint` and leave their places in it.
  TBTree(TPageStore& store, TKeyOrder order, THint* hint) : store_(store), order_(order), hint_(hint) {}

  // Inserts the key with its record number after any equal keys.
  TResult Insert(const uint8_t* key, uint32_t recordNumber);
  // Insert for a unique index: when an equal key is there already, sets *duplicate and changes
  // nothing. One descent does the check Find would and the insert.
  TResult InsertUnique(const uint8_t* key, uint32_t recordNumber, bool* duplicate);
  // Inserts count keys (each `stride` bytes after the one before) given in ascending order, as
  // Insert would one by one; a key going to the end of the last leaf reuses the descent of the
  // key before it. With `duplicate` (a unique index) it stops at the first key equal to one in
  // the tree, setting *duplicate to that key's place in `keys` (count when none): the keys
  // before it are in. With `fillPages`, a page that keys appended at the end of its level fill
  // stays full and the new page starts with the key that did not fit (the halves of a split
  // would stay half empty: no key comes between them in such a run); a run that goes into the
  // middle of a plain leaf first moves the entries after its place to a page of their own, and
  // then fills pages the same way.
  TResult InsertAscending(const uint8_t* keys, size_t stride, const uint32_t* recordNumbers, size_t count,
                          size_t* duplicate = nullptr, bool fillPages = false);
  // Removes the entry with exactly this key (the last of equal ones, the entry Find answers);
  // with `expected`, only when that entry refers to this record number (kNotFound otherwise,
  // nothing changed).
  TResult Delete(const uint8_t* key, const uint32_t* expected = nullptr);
  // Deletes count keys (each `stride` bytes after the one before) given in ascending order, as
  // Delete would one by one (with expected[i] when `expected` is given); the keys of a run that
  // lie in one leaf take one descent and one rebalance. kNotFound when a key is not there (or
  // refers to another record), with *missing (when given) its place in `keys`: the keys before
  // it are out, those from it on are not.
  TResult DeleteAscending(const uint8_t* keys, size_t stride, const uint32_t* expected, size_t count,
                          size_t* missing = nullptr);
  // Delete(oldKey, expected), then Insert(newKey, recordNumber) when that found the entry: the
  // tree the two calls build. When the delete leaves the pages as they are (no merge, no
  // sharing) and the new key belongs in the same leaf, the insert takes the delete's descent.
  // The tree's hint guides the delete, `insertHint` (when given) the insert.
  TResult Replace(const uint8_t* oldKey, const uint32_t* expected, const uint8_t* newKey, uint32_t recordNumber,
                  THint* insertHint = nullptr);
  // Exact search: the record number and 1-based sequence number of the key.
  TResult Find(const uint8_t* key, uint32_t* recordNumber, int64_t* sequence);
  // Sequence number (1-based) of the first key not below `key` (above it with `after`); count + 1
  // when none. Seek's sequence without the copy of the leaf.
  TResult Rank(const uint8_t* key, int64_t* sequence, bool after = false);
  // Record number at a 1-based sequence number (kNotFound beyond the ends).
  TResult AtSequence(int64_t sequence, uint32_t* recordNumber, std::vector<uint8_t>* key);
  // Records in the index (sum of the root's counts).
  TResult RecordCount(int64_t* count);

  // Cursor positioning: the first entry not below the key (above it with `after`), the entry
  // at a sequence number, and single steps along the leaves' sibling links. An empty index, or
  // a key above all, positions at the end; stepping past either end answers kNotFound and
  // leaves the position where it was.
  TResult Seek(const uint8_t* key, bool after, TTreePosition* position, bool counted = true);
  // Gives a position sought without its sequence number the number it would have had (the
  // search's Rank plus the steps since); the tree must be the one searched. kRetry as Rank.
  TResult CountPosition(TTreePosition* position);
  TResult SeekSequence(int64_t sequence, TTreePosition* position);
  TResult Next(TTreePosition* position);
  TResult Prior(TTreePosition* position);

  // Walks the whole tree and checks every structural rule: page types and levels, key order
  // inside and across pages, node keys equal to their child's first key, counts equal to the
  // records beneath, sibling links agreeing both ways on every level. Returns the first fault
  // found (empty when sound); fills the page offsets reached and the number of records.
  std::string Verify(std::vector<uint32_t>* pages, int64_t* records);

 private:
  struct TStep {
    TPageRef Page;
    int Pos = 0;  // entry of the child taken (nodes) or of the key (leaf)
  };
  // The steps of one descent, kept inline: an insert or delete allocates nothing for its path,
  // and only the steps pushed are ever constructed or destroyed.
  class TPath {
   public:
    TPath() = default;
    TPath(const TPath&) = delete;
    TPath& operator=(const TPath&) = delete;
    ~TPath() { clear(); }
    // Descend refuses a tree deeper than kMaxDepth before pushing.
    void push_back(TStep&& step) {
      new (&steps_[size_ * sizeof(TStep)]) TStep(std::move(step));
      ++size_;
    }
    void clear() {
      for (size_t i = 0; i < size_; ++i) (*this)[i].~TStep();
      size_ = 0;
    }
    size_t size() const { return size_; }
    TStep& operator[](size_t i) { return *std::launder(reinterpret_cast<TStep*>(&steps_[i * sizeof(TStep)])); }

   private:
    alignas(TStep) unsigned char steps_[kMaxDepth * sizeof(TStep)];
    size_t size_ = 0;
  };

  TResult Insert(const uint8_t* key, uint32_t recordNumber, bool* duplicate);
  // The last entry not greater than the key in a page of level `level` of the descent, started
  // from the hint's guess for that level when there is one.
  int LastNotGreater(const TPage& page, const uint8_t* key, size_t level) const;
  // Keeps the places of a change's path in the hint.
  void NoteHint(TPath& path);
  TPageRef Fetch(uint32_t offset);         // nullptr = retry
  // A position holding one entry of its leaf (Entry) takes the whole leaf, on that entry;
  // kRetry when the leaf no longer holds it there.
  TResult LoadWholeLeaf(TTreePosition* position);
  TPageRef FetchOrCorrupt(uint32_t offset);  // during mutations
  // Descends to the leaf for `key`; false on retry. Each node step records its descent
  // position.
  bool Descend(const uint8_t* key, TPath& path);
  // Puts the key at position at of the path's leaf and counts it in every node above.
  void PutInLeaf(TPath& path, int at, const uint8_t* key, uint32_t recordNumber);
  void FixFirstKeyUpward(TPath& path, size_t level);
  // Splits the path's overflowing pages from `level` up. `atEnd`: the entry that overflowed the
  // page was appended as its last (see InsertAscending's fillPages); `runGoesOn`: the keys
  // that follow it go into the new page too. `splitAt` (a plain page's entry above the first)
  // splits the page there whether it overflows or not.
  void SplitUpward(TPath& path, size_t level, bool atEnd = false, bool runGoesOn = false, int splitAt = 0);
  void Rebalance(TPath& path, size_t level);
  // Rebalance would leave the page (one of a path) and the tree as they are.
  bool BalancedAsItIs(const TPage& page) const;
  // The first half of Delete: the entry out of its leaf and counted out above; kDone leaves
  // the path on it for the rebalance.
  TResult RemoveEntry(const uint8_t* key, const uint32_t* expected, TPath& path);
  void RemoveFromParent(TPath& path, size_t level);
  void UnlinkAndFree(TPage& page);
  void CheckPageKind(const TPage& page, bool expectLeaf);

  TPageStore& store_;
  TKeyOrder order_;
  THint* hint_ = nullptr;
};

}  // namespace tovenmarsh::engine
