// The start's check of an application table's index file against its data file, and its
// rebuild. Damage in an index file can pass the engine's open checks and still make a row
// unreachable by its key: the search then drops that document without a word.
//
// Contract:
// - IndexFault answers "" when every row that the primary index walks to is found again by its
//   key and every other index walks the same rows; otherwise what is wrong. Engine failures
//   travel out.
// - CheckTableIndexes runs IndexFault on the table of folder (exclusively, before any pool opens
//   it). A table that fails is logged with its file name and the fault, its index file set
//   aside as "<index file>.damaged" and made again from the data file with the table's indexes,
//   and checked again; what could not be mended is logged too, never skipped in silence.
//   Answers the first fault found ("" for a sound table or one whose data file is missing).
#pragma once

#include <string>

#include "resources/table_defs.h"

namespace tovenmarsh::resources {

std::string IndexFault(const std::string& folder, const TAppTableDef& table);
std::string CheckTableIndexes(const std::string& folder, const TAppTableDef& table);

}  // namespace tovenmarsh::resources
