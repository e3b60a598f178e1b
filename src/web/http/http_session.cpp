// THTTPSession (see http_session.h).
#include "web/http/http_session.h"

#include <utility>

namespace tovenmarsh::web {

// Null settings fall back to built-in defaults, so Settings() can always dereference; Reset then
// sets the first exchange to status 200 and method GET.
THTTPSession::THTTPSession(std::shared_ptr<TWebSettings> settings)
    : settings_(settings ? std::move(settings) : std::make_shared<TWebSettings>()) {
  Reset();
}

// Every part is parsed into a local first and copied in only when parsing returns, so a refused
// path throws before any session field changes.
void THTTPSession::ParseRequestLine(std::string_view line, const std::string& webFolder) {
  TRequestLine parts = ParseRequestLineParts(line, webFolder);
  RequestLine = std::move(parts.Line);
  MethodCode = parts.MethodCode;
  MethodText = std::move(parts.MethodText);
  URI = std::move(parts.URI);
  VersionText = std::move(parts.VersionText);
  MajorVersion = parts.MajorVersion;
  MinorVersion = parts.MinorVersion;
  KeepAlive = parts.KeepAlive;
  Host = std::move(parts.Host);
  DottedPrefix = std::move(parts.DottedPrefix);
  DirectoryPath = std::move(parts.DirectoryPath);
  FileName = std::move(parts.FileName);
  QueryText = std::move(parts.QueryText);
  RequestPath = std::move(parts.RequestPath);
  WebDirectory = std::move(parts.WebDirectory);
}

// SessionId, ClientAddress, KeepAlive and the version numbers are left as they are; the parameter
// objects are emptied, not freed, and are reused by the next request.
void THTTPSession::Reset() {
  Request.Clear();
  Response.Clear();
  BodyFile.reset();
  BodyFileSize = 0;
  StatusIndex = kStatusOK;
  StatusDetail.clear();
  ErrorText.clear();
  ErrorLink.clear();
  RedirectURL.clear();
  VersionText.clear();
  RequestLine.clear();
  MethodCode = hmGET;
  MethodText.clear();
  URI.clear();
  Host.clear();
  DottedPrefix.clear();
  DirectoryPath.clear();
  FileName.clear();
  QueryText.clear();
  RequestPath.clear();
  WebDirectory.clear();
  // Parameters belong to the request they were parsed from.
  if (postContent_) postContent_->Clear();
  if (query_) query_->Clear();
}

// Without a parsed query this answers an empty string and creates no query object; GetPostValue
// does the same for post content.
std::string THTTPSession::GetQueryValue(std::string_view name) const {
  return query_ ? query_->GetValue(name) : std::string();
}

std::string THTTPSession::GetPostValue(std::string_view name) const {
  return postContent_ ? postContent_->GetValue(name) : std::string();
}

// Created on first use and kept for the connection's later requests.
TWebPostContent& THTTPSession::PostContent() {
  if (!postContent_) postContent_ = std::make_unique<TWebPostContent>();
  return *postContent_;
}

TWebQuery& THTTPSession::Query() {
  if (!query_) query_ = std::make_unique<TWebQuery>();
  return *query_;
}

}  // namespace tovenmarsh::web
