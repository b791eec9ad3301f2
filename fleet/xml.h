// A small reader of the XML documents an S3 store answers with (listings, errors, upload
// ids). It keeps elements and their text, skips attributes, the declaration, comments and
// processing instructions, and refuses anything it cannot read exactly: a document type
// (no entities of its own, so no entity expansion), unknown entities, mismatched or
// unclosed tags, a raw '<' or '&' in text, text outside the root, nesting deeper than 64.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace hv::fleet {

struct XmlElement {
  std::string name;  // as written, with any namespace prefix
  std::string text;  // the element's own character data, entities and CDATA decoded
  std::vector<XmlElement> children;

  // The first child named name, or null.
  const XmlElement* Child(std::string_view name) const;
  // The text of the first child named name ("" when there is none).
  std::string ChildText(std::string_view name) const;
  // Every child named name, in document order.
  std::vector<const XmlElement*> Children(std::string_view name) const;
};

// The root element of document, or nullopt with *error (if given) saying what is wrong.
std::optional<XmlElement> ParseXml(std::string_view document, std::string* error = nullptr);

}  // namespace hv::fleet
