/*
 * Runs a caller's Python function named oracle over a list of byte strings and returns the byte
 * strings it gives back. The inputs are written into a scratch folder as length-prefixed records,
 * and a script is built from the prelude, the caller's body and kMain. python3 runs that script,
 * and its output file is split back into records the same way.
 */
#include "support/python_oracle.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "support/scratch_folder.h"

namespace tovenmarsh::mail::testing {
namespace {

// Records travel as a decimal length, a newline and the bytes.
const char kPrelude[] = R"PY(
import sys
def _read(path):
    data = open(path, 'rb').read()
    out, pos = [], 0
    while pos < len(data):
        nl = data.index(b'\n', pos)
        n = int(data[pos:nl]); pos = nl + 1
        out.append(data[pos:pos + n]); pos += n
    return out
def _write(path, recs):
    with open(path, 'wb') as f:
        for r in recs:
            f.write(str(len(r)).encode() + b'\n' + r)
)PY";

// Appended after the body, so the body must define oracle; argv[1] names the input file and
// argv[2] the output file.
const char kMain[] = R"PY(
_write(sys.argv[2], oracle(_read(sys.argv[1])))
)PY";

void WriteFile(const std::string& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

}  // namespace

std::string ReadWholeFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

std::vector<std::string> RunPythonOracle(const std::string& body, const std::vector<std::string>& inputs) {
  const test_support::TScratchFolder scratch("tm_mail_oracle");
  const std::string base = scratch.Folder();
  std::string records;
  // For example, the inputs "ab" and "" become "2\nab0\n".
  for (const auto& input : inputs) records += std::to_string(input.size()) + "\n" + input;
  WriteFile(base + "/in", records);
  WriteFile(base + "/oracle.py", std::string(kPrelude) + body + kMain);
  const std::string command =
      "python3 " + base + "/oracle.py " + base + "/in " + base + "/out 2>" + base + "/err";
  const int status = std::system(command.c_str());
  std::vector<std::string> outputs;
  // A nonzero status fails the test with Python's stderr and returns an empty list.
  if (status != 0) {
    ADD_FAILURE() << "python oracle failed: " << ReadWholeFile(base + "/err");
  } else {
    const std::string data = ReadWholeFile(base + "/out");
    size_t pos = 0;
    while (pos < data.size()) {
      const size_t nl = data.find('\n', pos);
      // nl is the newline after the decimal length, so the n record bytes start at nl + 1.
      const size_t n = std::stoul(data.substr(pos, nl - pos));
      outputs.push_back(data.substr(nl + 1, n));
      pos = nl + 1 + n;
    }
  }
  return outputs;
}

std::string Hex(const std::string& bytes) {
  static const char digits[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes) {
    // High nibble first: byte 0xA5 gives "a5".
    out.push_back(digits[c >> 4]);
    out.push_back(digits[c & 15]);
  }
  return out;
}

}  // namespace tovenmarsh::mail::testing
