// Checking and rebuilding the index file of an application table.
#include "resources/table_index_check.h"

#include <exception>
#include <map>
#include <stdexcept>
#include <utility>
#include <vector>

#include "core/log.h"
#include "dataset/fen_table.h"
#include "dataset/field_defs.h"
#include "dataset/fields.h"
#include "dataset/index_defs.h"
#include "dataset/variant.h"
#include "platform/file_system.h"
#include "platform/paths.h"
#include "resources/fen_table_access.h"
#include "resources/table_def_builder.h"

namespace tovenmarsh::resources {

namespace {

// Splits the first index's field list at ';' and drops empty pieces: "a;b" gives {"a","b"}, ";;a"
// gives {"a"}, and a table with no indexes gives none.
std::vector<std::string> KeyFields(const TAppTableDef& table) {
  std::vector<std::string> names;
  const std::string fields(table.indexes.empty() ? std::string_view() : table.indexes[0].fields);
  size_t start = 0;
  while (start <= fields.size()) {
    size_t end = fields.find(';', start);
    if (end == std::string::npos) end = fields.size();
    if (end > start) names.push_back(fields.substr(start, end - start));
    start = end + 1;
  }
  return names;
}

// The index file beside the data file, named as the engine names it (the data file's case).
std::string IndexFilePath(const std::string& dataPath) {
  // Uses the last dot of the path. "data.DAT" gives "data.IDX", "data.dat" gives "data.idx", and a
  // path with no dot gets ".idx" appended.
  const size_t dot = dataPath.rfind('.');
  const std::string stem = dot == std::string::npos ? dataPath : dataPath.substr(0, dot);
  const bool upper = dot != std::string::npos && dataPath.compare(dot, 4, ".DAT") == 0;
  return stem + (upper ? ".IDX" : ".idx");
}

void OpenExclusive(dataset::TFenTable& table, const std::string& path) {
  table.SetTableName(path);
  table.SetExclusive(true);
  table.Open();
}

// The current row's key as text (fields joined by ";").
std::string KeyText(dataset::TFenTable& table, const std::vector<std::string>& fields) {
  // Example: key fields {"a","b"} holding 1 and "x" give "1;x".
  std::string text;
  for (const std::string& name : fields) text += (text.empty() ? "" : ";") + table.FieldByName(name).AsString();
  return text;
}

}  // namespace

// Answers "" at once when there are no key fields or no data file. Opens the table exclusively, so
// the check must run before any resource holds the table.
std::string IndexFault(const std::string& folder, const TAppTableDef& table) {
  const std::vector<std::string> fields = KeyFields(table);
  if (fields.empty() || !TableFileExists(folder, table)) return "";
  dataset::TFenTable data;
  OpenExclusive(data, TableFilePath(folder, table));
  std::string fault;
  // The primary index's walk: the rows and their keys.
  std::vector<std::pair<std::vector<dataset::TVariant>, std::string>> keys;
  std::map<std::string, int> walked;
  for (data.First(); !data.Eof(); data.Next()) {
    std::vector<dataset::TVariant> key;
    // The variants are kept for the FindKey lookup; the text serves for comparing rows and for the
    // report.
    for (const std::string& name : fields) key.push_back(data.FieldByName(name).Value());
    const std::string text = KeyText(data, fields);
    // The count per key text records duplicates, so the comparison of indexes below counts rows
    // and not only distinct keys.
    ++walked[text];
    keys.emplace_back(std::move(key), text);
  }
  for (const auto& [key, text] : keys) {
    // Besides the key being found, the row reached must show the same key text; otherwise the
    // index points somewhere else.
    if (!data.FindKey(key) || KeyText(data, fields) != text) {
      fault = "the row of key " + text + " is not found by its key";
      break;
    }
  }
  // Every other index walks the same rows.
  for (size_t i = 1; i < table.indexes.size() && fault.empty(); ++i) {
    data.SetIndexName(std::string(table.indexes[i].name));
    std::map<std::string, int> seen;
    // Every index is read with the primary key's fields, and the counts are compared as maps, so
    // only the order of rows may differ between indexes.
    for (data.First(); !data.Eof(); data.Next()) ++seen[KeyText(data, fields)];
    if (seen != walked) {
      fault = "index \"" + std::string(table.indexes[i].name) + "\" does not hold the rows of the primary index";
    }
  }
  data.Close();
  return fault;
}

// An exception during the check counts as a fault, with its message as the text. Repair failures
// are only logged, and the first fault is answered even after a successful repair.
std::string CheckTableIndexes(const std::string& folder, const TAppTableDef& table) {
  const std::string path = TableFilePath(folder, table);
  std::string fault;
  try {
    fault = IndexFault(folder, table);
  } catch (const std::exception& e) {
    fault = e.what();
  }
  if (fault.empty()) return "";
  core::LogErrorText("Table " + std::string(table.fileName) + " fails its index check (" + fault +
                     "): its index file is made again from its rows");
  try {
    const std::string index = IndexFilePath(path);
    // A non-zero result counts as failure; removing the file is tried only when the rename fails,
    // and only when both fail does the repair stop.
    if (platform::FileExists(index) && platform::RenamePath(index, index + ".damaged") != 0 &&
        platform::RemoveFile(index) != 0) {
      throw std::runtime_error("index file " + index + " cannot be set aside");
    }
    {
      // The engine makes a missing index file again, in record order and without indexes.
      dataset::TFenTable data;
      OpenExclusive(data, path);
      data.Close();
    }
    dataset::TFenTable data;
    data.SetTableName(path);
    data.SetExclusive(true);
    dataset::TFieldDefs fieldDefs;
    dataset::TIndexDefs indexDefs;
    FillTableDefs(table, fieldDefs, indexDefs);
    // The definition's indexes are added one by one to the index file the engine has just made.
    for (int i = 0; i < indexDefs.Count(); ++i) data.AddIndex(indexDefs[i].Name(), indexDefs[i].Fields(), indexDefs[i].Options());
    // The table is checked again; a fault that remains is raised so that it ends in the error log
    // below.
    const std::string after = IndexFault(folder, table);
    if (!after.empty()) throw std::runtime_error(after);
    core::LogMessage("Table " + std::string(table.fileName) + ": index file made again");
  } catch (const std::exception& e) {
    core::LogErrorText("Table " + std::string(table.fileName) + ": index file not mended: " + e.what());
  }
  return fault;
}

}  // namespace tovenmarsh::resources
