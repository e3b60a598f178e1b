// The start's check of a words table.
#include "fulltext/tx_words_check.h"

#include <bit>
#include <exception>
#include <memory>
#include <vector>

#include "dataset/data_set_state.h"
#include "dataset/fen_table.h"
#include "dataset/fields.h"
#include "fulltext/match_bits.h"
#include "fulltext/tx_words_links.h"
#include "platform/format.h"
#include "platform/stream.h"

namespace tovenmarsh::fulltext {

namespace {

// A word as the log can show it (the properties key and damaged bytes are not text).
std::string Shown(const std::string& word) {
  // Bytes below 0x20 and the byte 0x7F are written as a backslash, "x" and two hex digits, so a
  // tab shows as \x09. Every other byte is copied unchanged, and the result is wrapped in double
  // quotes.
  std::string out;
  for (const char c : word) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || byte == 0x7F) out += platform::Format("\\x%02X", byte);
    else out.push_back(c);
  }
  return "\"" + out + "\"";
}

// The fault of one row's bit record (stamp included), "" when it decodes whole.
std::string RecordFault(std::vector<uint8_t>& record, int32_t count, int32_t highestDocument, TtaBits& packed) {
  // The record holds 4 stamp bytes followed by the txSize bytes of the BLOB. Its size field counts
  // the stamp too, so a row with txSize 100 gives a 104-byte record whose size field must read
  // 104. The message subtracts 4 again to report the row's own size.
  const size_t size = record.size();
  if (static_cast<int64_t>(GetRecordInt(record.data(), kRecSizeAt)) != static_cast<int64_t>(size)) {
    return platform::Format("its bit record says %d bytes, its row %zu",
                            GetRecordInt(record.data(), kRecSizeAt), size - 4);
  }
  int64_t found = 0;
  // Packed records are decoded whole by the bits object. Every other record is checked as a raw
  // bitmap after its header.
  if (IsPackedRecord(record.data(), size)) {
    // Raises on any inconsistency, and on a document number above highestDocument.
    packed.Unpack(record.data(), size);
    found = packed.Count();
  } else {
    if (size < kRawHeaderSize || GetRecordInt(record.data(), kRecCountAt) < 0) return "its bit record has no valid header";
    // The raw bitmap: its highest set bit must be a document that can exist.
    for (size_t at = size; at-- > kRawBitsAt;) {
      const uint8_t byte = record[at];
      if (byte == 0) continue;
      int top = 7;
      while ((byte & (1u << top)) == 0) --top;
      const int64_t highest = static_cast<int64_t>(at - kRawBitsAt) * 8 + top;
      if (highest > highestDocument) return platform::Format("it names document %lld, above the highest", static_cast<long long>(highest));
      break;
    }
    for (size_t at = kRawBitsAt; at < size; ++at) found += std::popcount(record[at]);
    if (found != GetRecordInt(record.data(), kRecCountAt)) return "its bitmap disagrees with its count";
  }
  // Both kinds of record must finally hold exactly as many documents as the row's txCount.
  if (found != count) {
    return platform::Format("it holds %lld documents, its row says %d", static_cast<long long>(found), count);
  }
  return "";
}

}  // namespace

// Any exception in opening, reading or walking becomes the fault text. Only the first fault is
// kept, because the walk stops as soon as one is set.
std::string WordsTableFault(dataset::TFenTable& words, int32_t highestDocument) {
  std::string fault;
  try {
    words.Open();
    const int total = words.RecordCount();
    dataset::TField* word = words.FindField("txWord");
    dataset::TField* count = words.FindField("txCount");
    dataset::TField* size = words.FindField("txSize");
    dataset::TField* blob = words.FindField("txBlob");
    if (word == nullptr || count == nullptr || size == nullptr || blob == nullptr) {
      fault = "it lacks a field of a words table";
    } else {
      // The properties key is cut to the word field's size, so it compares equal to the key as the
      // table stores it.
      const std::string propertiesKey = std::string(kPropertiesKey).substr(0, static_cast<size_t>(word->Size()));
      // A negative highestDocument is clamped to 0 before it sizes the decoder.
      TtaBits packed(highestDocument < 0 ? 0 : highestDocument);
      std::vector<uint8_t> record;
      int walked = 0, properties = 0;
      std::string previous;
      // One reader lock and one look for other users' changes for the whole walk, not one per
      // row and BLOB: the walk reads every row of the table.
      struct TReads {
        dataset::TFenTable& table;
        explicit TReads(dataset::TFenTable& t) : table(t) { table.BeginReads(); }
        ~TReads() { table.EndReads(); }
      } reads(words);
      for (words.First(); !words.Eof() && fault.empty(); words.Next()) {
        const std::string key = word->AsString();
        // Keys must rise strictly, so a repeated key is reported here just like a key out of
        // order.
        if (walked > 0 && !(previous < key)) {
          fault = "word " + Shown(key) + " follows " + Shown(previous) + " in its index";
          break;
        }
        previous = key;
        ++walked;
        const int32_t n = size->AsInteger();
        // A row counts as the properties row only with the properties key and txSize 0. The same
        // key with bit data is checked like any other word.
        if (key == propertiesKey && n == 0) {
          ++properties;
          continue;
        }
        if (n <= 0) {
          fault = platform::Format("word %s has no bit data (size %d)", Shown(key).c_str(), n);
          break;
        }
        std::string why;
        try {
          // The inner try ties a failed BLOB read or decode to the word it belongs to, rather than
          // to the table.
          std::unique_ptr<platform::TStream> stream = words.CreateBlobStream(*blob, dataset::TBlobStreamMode::bmRead);
          const int64_t stored = stream->Size();
          if (stored != n) {
            why = platform::Format("its BLOB holds %lld bytes, its row says %d", static_cast<long long>(stored), n);
          } else {
            // The first 4 bytes stay zero as the stamp slot, and the BLOB's bytes are read in
            // after them.
            record.assign(static_cast<size_t>(n) + 4, 0);
            stream->ReadBuffer(record.data() + 4, static_cast<size_t>(n));
            why = RecordFault(record, count->AsInteger(), highestDocument, packed);
          }
        } catch (const std::exception& e) {
          why = e.what();
        }
        if (!why.empty()) fault = "word " + Shown(key) + ": " + why;
      }
      if (fault.empty() && properties != 1) fault = platform::Format("it holds %d properties rows", properties);
      // A walk that stops early on a fault never reaches this check, so a short walk is only
      // reported for a table otherwise found sound.
      if (fault.empty() && walked != total) {
        fault = platform::Format("its index walks %d of its %d rows", walked, total);
      }
    }
  } catch (const std::exception& e) {
    fault = e.what();
    if (fault.empty()) fault = "it cannot be read";
  }
  // The table is closed in its own try, so a failure to close is reported only when no earlier
  // fault exists.
  try {
    if (words.Active()) words.Close();
  } catch (const std::exception& e) {
    if (fault.empty()) fault = e.what();
  }
  return fault;
}

}  // namespace tovenmarsh::fulltext
