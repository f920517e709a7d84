#pragma once
// The allow-list sanitiser of message HTML and the policy it applies.
#include <map>
#include <set>
#include <string>
#include <string_view>

#include "mime/html/dom.hpp"

namespace qvx::mime::html {

class Pattern;

// How an attribute value is checked.
struct AttributeRule {
  const Pattern* pattern = nullptr;  // null: any value
  bool link = false;                 // a link or image source (URL checks)
  bool image = false;                // data: image URLs are allowed too
};

using AttributeRules = std::map<std::string, AttributeRule, std::less<>>;

struct Policy {
  // Listed elements and their own attributes; an element missing here is unwrapped.
  std::map<std::string, AttributeRules, std::less<>> elements;
  AttributeRules global_attributes;
  bool allow_data_attributes = false;
  // Removed together with their content.
  std::set<std::string, std::less<>> drop_with_content;
  // Removed (content kept) when none of their attributes survives.
  std::set<std::string, std::less<>> need_attributes;
  bool rewrite_links = false;  // rel="nofollow", and target="_blank"/"noopener" for hosts
};

// The message-body policy: every listed element and attribute with its value pattern.
Policy SanitizationPolicy();
// The preview policy: no element and no attribute survives.
Policy StripPolicy();

// Cleans the tree in place.
void Sanitize(Node& root, const Policy& policy);

// Sanitises an HTML text with the policy and writes it out; empty or blank text comes back
// as it is.
std::string SanitizeHtml(std::string_view html, const Policy& policy);

// Text of an HTML text with all markup removed and special characters written as entities
// (list previews).
std::string StripTags(std::string_view html);

// The URL check of links and image sources: the trimmed value when it may stay.
bool IsSafeLink(std::string_view value, bool image);
// Whether a kept URL names a host (an absolute or network-path URL with a host part).
bool UrlHasHost(std::string_view value);

}  // namespace qvx::mime::html
