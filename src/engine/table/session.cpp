// Sessions: private directory, passwords, and the directories opened through the session.
#include "engine/table/session.h"

#include <algorithm>
#include <cstdint>
#include <memory>
#include <string_view>

#include "engine/table/directory.h"
#include "engine/base/engine_error.h"
#include "engine/base/engine_strings.h"
#include "engine/io/file_list.h"
#include "platform/file_system.h"
#include "platform/win1252.h"

namespace tovenmarsh::engine {

namespace {

// Only space characters are trimmed; a string of nothing but spaces becomes empty ("  a b " gives
// "a b").
std::string_view TrimmedSpaces(std::string_view s) {
  const size_t b = s.find_first_not_of(' ');
  if (b == std::string_view::npos) return {};
  return s.substr(b, s.find_last_not_of(' ') - b + 1);
}

std::string Trimmed(const std::string& s) { return std::string(TrimmedSpaces(s)); }

// Unlike TrimmedSpaces, strips every byte at or below the space character, control characters
// included.
std::string_view WithoutBlanks(std::string_view s) {
  while (!s.empty() && static_cast<uint8_t>(s.front()) <= ' ') s.remove_prefix(1);
  while (!s.empty() && static_cast<uint8_t>(s.back()) <= ' ') s.remove_suffix(1);
  return s;
}

// Directory names are equal without surrounding blanks, in any case, with either separator.
bool SamePath(std::string_view x, std::string_view y) {
  x = WithoutBlanks(x);
  y = WithoutBlanks(y);
  if (x.size() != y.size()) return false;
  for (size_t i = 0; i < x.size(); ++i) {
    // Either separator counts as '/', and letters compare by their Windows-1252 upper case:
    // "C:\Data\" and "c:/data/" are the same path.
    const char a = x[i] == '\\' ? '/' : x[i];
    const char b = y[i] == '\\' ? '/' : y[i];
    if (a != b && platform::Win1252Upper(a) != platform::Win1252Upper(b)) return false;
  }
  return true;
}

}  // namespace

TDataSession::TDataSession() {
  const std::string cwd = platform::CurrentFolder();
  // An unknown current folder falls back to ".", so the working directory is never empty.
  workingDir_ = AddTrailingBackslash(Trimmed(cwd.empty() ? "." : cwd));
}

TDataSession::~TDataSession() {
  attachment_.reset();
  directories_.clear();
  passwords_.clear();
}

// With no private directory set, the working directory serves as one.
std::string TDataSession::GetPrivateDir() const { return privateDir_.empty() ? workingDir_ : privateDir_; }

void TDataSession::SetPrivateDir(const std::string& dir) {
  // A blank name leaves the private directory unchanged.
  if (Trimmed(dir).empty()) return;
  const std::string normal = AddTrailingBackslash(Trimmed(dir));
  if (normal != privateDir_) privateDir_ = normal;
}

void TDataSession::AddPassword(const std::string& password) {
  // Empty passwords are ignored and each password is kept once.
  if (password.empty() || HasPassword(password)) return;
  passwords_.push_back(password);
}

void TDataSession::RemovePassword(const std::string& password) {
  auto it = std::find(passwords_.begin(), passwords_.end(), password);
  if (it != passwords_.end()) passwords_.erase(it);
}

void TDataSession::RemoveAllPasswords() { passwords_.clear(); }

bool TDataSession::HasPassword(const std::string& password) const {
  return std::find(passwords_.begin(), passwords_.end(), password) != passwords_.end();
}

TDataDirectory* TDataSession::OpenDirectory(const std::string& name, const std::string& path) {
  std::string normal, universal;
  // A MEMORY directory keeps empty paths, so every MEMORY open matches the same entry; any other
  // falls back to the working directory for a blank path and to its own normal path when no
  // universal name is found.
  if (!SameEngineName(name, "MEMORY")) {
    const std::string_view spaced = TrimmedSpaces(path);
    normal = spaced.empty() ? workingDir_ : AddTrailingBackslash(spaced);
    universal = GetUniversalName(normal);
    if (universal.empty()) universal = normal;
  }
  // Statements open the same directory again and again: the names are compared where they
  // lie, without copies.
  for (auto& d : directories_) {
    // The exact match is tried first; SamePath only runs when the bytes differ.
    if (d->UniversalPath() == universal || SamePath(d->UniversalPath(), universal)) {
      ++d->References;
      return d.get();
    }
  }
  directories_.push_back(std::make_unique<TDataDirectory>(this, this, name, normal, universal));
  return directories_.back().get();
}

int TDataSession::CloseDirectory(TDataDirectory* directory) {
  auto it = std::find_if(directories_.begin(), directories_.end(),
                         [directory](const std::unique_ptr<TDataDirectory>& d) { return d.get() == directory; });
  // A pointer this session does not hold, or one already closed down to no references, is refused;
  // the directory is destroyed when its last reference goes.
  if (it == directories_.end() || (*it)->References <= 0) return -kErrAccessDenied;
  if (--(*it)->References == 0) directories_.erase(it);
  return 0;
}

// The caller owns the session and must give it back through FreeEngineSession, which deletes it
// and sets the caller's pointer to null.
TDataSession* CreateEngineSession() { return std::make_unique<TDataSession>().release(); }

void FreeEngineSession(TDataSession*& session) {
  std::unique_ptr<TDataSession> owned(session);
  session = nullptr;
}

}  // namespace tovenmarsh::engine
