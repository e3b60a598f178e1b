// The start's check of a words table: cheap enough for every start (one walk of the rows in key
// order, each row's bit data read and decoded once), it finds the damage that would otherwise
// make a word lose its documents, or a search of it fail, without a word said.
//
// Contract: WordsTableFault answers "" for a sound table, else the first fault found, naming the
// word. It opens the table (assigned, not open) for reading and closes it again. Checked:
// - the table opens and holds txWord, txCount, txSize and txBlob;
// - the primary index walks as many rows as the table holds, word keys strictly ascending
//   (bytewise) and so unique;
// - exactly one properties row, and no other row without bit data (a txSize turned to 0 or
//   below would hide the word);
// - each row's BLOB can be read (its reference lies inside the BLOB file) and holds exactly
//   txSize bytes; the bit record they make says that size and decodes to its end with every
//   header field, list and run consistent, its document numbers ascending from 0 up to
//   highestDocument, and as many of them as txCount says.
// Not seen: a changed byte after which a record still decodes consistently (a document number
// turned into another one in range, a bitmap bit set or cleared in step with its count, a
// changed txLike): the table has no checksum to tell it from what was written.
#pragma once

#include <cstdint>
#include <string>

namespace tovenmarsh::dataset {
class TFenTable;
}

namespace tovenmarsh::fulltext {

std::string WordsTableFault(dataset::TFenTable& words, int32_t highestDocument);

}  // namespace tovenmarsh::fulltext
