// TWebTemplate (see web_template.h).
#include "web/app/web_template.h"

#include "core/str_utils.h"
#include "platform/stream.h"

namespace tovenmarsh::web {

// The folder and name are joined as they are, with no "/" added between them, so the folder has to
// end in one.
void TWebTemplate::LoadFromFile(const std::string& folder, const std::string& name) {
  LoadFromPath(folder + name);
}

void TWebTemplate::LoadFromPath(const std::string& path) {
  platform::TFileStream file(path, platform::fmOpenRead);
  // Reading starts at the file's beginning, and the new text replaces the old text whole.
  file.SetPosition(0);
  text_ = core::StreamToText(file);
}

void TWebTemplate::ReplaceTag(std::string_view tag, std::string_view value) {
  // An empty tag leaves the text as it is.
  if (tag.empty()) return;
  text_ = core::ReplaceAll(text_, tag, value, false);
}

}  // namespace tovenmarsh::web
