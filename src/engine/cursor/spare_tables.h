// A session's spare scratch tables: open, empty, in-memory tables a statement's result left
// behind, kept so that the next result of the same layout (statement after statement) takes
// one instead of making, opening, closing and dropping a table every time.
//
// Contract: used by the session's one thread only. A spare table belongs to the list alone
// until taken; each holds one reference to its directory, given back when the table is taken
// (to the taker) or closed. Callers key tables by everything that shaped them, so a taken table
// is the one CreateOpen would have made, except for its name. At most kMostSpare are kept, the
// oldest going first. One row buffer (a statement's held result rows) is kept too, emptied with
// its memory, when it holds at most kMostKeptRowBytes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "engine/table/session.h"

namespace tovenmarsh::engine {

class TDataCursor;
class TDataDirectory;

inline constexpr size_t kMostSpare = 4;
inline constexpr size_t kMostKeptRowBytes = size_t{1} << 20;

class TSpareTables final : public TSessionAttachment {
 public:
  explicit TSpareTables(TDataSession& session);
  ~TSpareTables() override;
  TSpareTables(const TSpareTables&) = delete;
  TSpareTables& operator=(const TSpareTables&) = delete;

  // Keeps the open, emptied table of cursor, with the directory reference its taker gave up.
  void Keep(std::string key, TDataDirectory* directory, std::unique_ptr<TDataCursor> cursor);
  // A kept table of that key in directory, whose reference goes to the caller; or nullptr.
  std::unique_ptr<TDataCursor> Take(const std::string& key, const TDataDirectory* directory);
  // Closes every kept table.
  void Clear();
  size_t Count() const { return spares_.size(); }

  // A statement's rows go to memory the last one used (already in place, no regrowth): the
  // buffer given back, emptied, or an empty one. One is kept; a larger one is freed.
  void KeepRowBuffer(std::vector<uint8_t> rows);
  std::vector<uint8_t> TakeRowBuffer();

 private:
  struct TSpare {
    std::string Key;
    TDataDirectory* Directory = nullptr;
    std::unique_ptr<TDataCursor> Cursor;
  };
  void Drop(TSpare& spare);

  TDataSession& session_;
  std::vector<TSpare> spares_;
  std::vector<uint8_t> rows_;
};

// The session's spare tables, made on first use (the session drops them before its directories).
TSpareTables& SpareTablesOf(TDataSession& session);

}  // namespace tovenmarsh::engine
