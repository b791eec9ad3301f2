/*
 * Turns an XML document held in memory into a tree of XmlElement, or into an error message with a
 * byte position. ParseXml hands the text to a recursive-descent parser: Document passes what
 * surrounds the root, and Element reads a tag, its text and, by calling itself, its children. The
 * steps share one cursor, pos_, and a failure travels up through false returns until the whole
 * parse is dropped. Attributes are checked but not kept, and a prefix stays part of a name. The
 * lookups on XmlElement search direct children only.
 */
#include "fleet/xml.h"

#include <cstdint>

namespace hv::fleet {

// Returns the first match, or null when there is none. The pointer leads into children, so it
// holds only while this element lives and that list is unchanged.
const XmlElement* XmlElement::Child(std::string_view n) const {
  for (const XmlElement& c : children) {
    if (c.name == n) return &c;
  }
  return nullptr;
}

// A missing child and an empty one both give an empty string; use Child where the difference
// matters.
std::string XmlElement::ChildText(std::string_view n) const {
  const XmlElement* c = Child(n);
  return c ? c->text : std::string();
}

// Matches come in document order, as pointers into children with the same limits as Child's.
std::vector<const XmlElement*> XmlElement::Children(std::string_view n) const {
  std::vector<const XmlElement*> out;
  for (const XmlElement& c : children) {
    if (c.name == n) out.push_back(&c);
  }
  return out;
}

namespace {

// Bounds the recursion in Element, so deep nesting ends in an error instead of using up the stack.
// The root is depth 1: 64 levels pass and the 65th fails.
constexpr int kMaxDepth = 64;

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// Bytes from 0x80 up are accepted unseen, so UTF-8 names pass without being decoded. The cast
// matters where char is signed, as such bytes would be negative.
bool IsNameChar(char c) {
  unsigned char u = static_cast<unsigned char>(c);
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
         c == '-' || c == '.' || c == ':' || u >= 0x80;
}

// Expects a code point already checked by Entity: no surrogates, nothing above 0x10FFFF. For
// example, 0xE9 gives C3 A9 and 0x20AC gives E2 82 AC.
void AppendUtf8(uint32_t cp, std::string* out) {
  if (cp < 0x80) {
    out->push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out->push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out->push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out->push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out->push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out->push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out->push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out->push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out->push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out->push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

class Parser {
 public:
  // Keeps a view, not a copy, so the text must outlive the parser.
  explicit Parser(std::string_view doc) : doc_(doc) {}

  std::optional<XmlElement> Document() {
    // Steps over a UTF-8 byte order mark, which would otherwise count as text before the root.
    if (doc_.substr(0, 3) == "\xEF\xBB\xBF") pos_ = 3;
    if (!Misc()) return std::nullopt;
    if (!Peek('<')) return Fail("no root element");
    XmlElement root;
    if (!Element(&root, 1)) return std::nullopt;
    if (!Misc()) return std::nullopt;
    if (pos_ != doc_.size()) return Fail("text after the root element");
    return root;
  }

  const std::string& error() const { return error_; }

 private:
  std::nullopt_t Fail(const std::string& what) {
    // Only the first failure is kept, so a later call cannot replace the message nearest the
    // cause.
    if (error_.empty()) error_ = what + " at byte " + std::to_string(pos_);
    return std::nullopt;
  }
  bool FailBool(const std::string& what) {
    Fail(what);
    return false;
  }

  bool Peek(char c) const { return pos_ < doc_.size() && doc_[pos_] == c; }
  bool Starts(std::string_view s) const { return doc_.substr(pos_, s.size()) == s; }
  void SkipSpace() {
    while (pos_ < doc_.size() && IsSpace(doc_[pos_])) ++pos_;
  }

  // Skips up to and past end; false when it never comes.
  bool SkipPast(std::string_view end) {
    // On failure the cursor stays where it was, so the error gives the position of the opening
    // mark, not the end of the document.
    size_t at = doc_.find(end, pos_);
    if (at == std::string_view::npos) return false;
    pos_ = at + end.size();
    return true;
  }

  // Whitespace, comments and processing instructions (the declaration among them) between
  // the document's parts; a document type is refused.
  bool Misc() {
    for (;;) {
      SkipSpace();
      if (Starts("<?")) {
        if (!SkipPast("?>")) return FailBool("unterminated processing instruction");
      } else if (Starts("<!--")) {
        if (!SkipPast("-->")) return FailBool("unterminated comment");
      } else if (Starts("<!")) {
        // Since no document type is read, no entities can be declared, and Entity needs to know
        // only the five built-in names and character references.
        return FailBool("document types are not read");
      } else {
        return true;
      }
    }
  }

  bool Name(std::string* out) {
    size_t start = pos_;
    while (pos_ < doc_.size() && IsNameChar(doc_[pos_])) ++pos_;
    if (pos_ == start) return FailBool("a name expected");
    char first = doc_[start];
    // These characters are allowed inside a name but not as its first.
    if ((first >= '0' && first <= '9') || first == '-' || first == '.') {
      return FailBool("a name may not start so");
    }
    out->assign(doc_.substr(start, pos_ - start));
    return true;
  }

  // Decodes the entity at pos_ (at '&') into out.
  bool Entity(std::string* out) {
    size_t end = doc_.find(';', pos_);
    // The ';' must come within 12 bytes of the '&', which leaves room for "&#x10FFFF;" and keeps a
    // bare '&' from pairing with a distant semicolon.
    if (end == std::string_view::npos || end - pos_ > 12) return FailBool("unterminated entity");
    std::string_view e = doc_.substr(pos_ + 1, end - pos_ - 1);
    pos_ = end + 1;
    if (e == "lt") {
      out->push_back('<');
    } else if (e == "gt") {
      out->push_back('>');
    } else if (e == "amp") {
      out->push_back('&');
    } else if (e == "quot") {
      out->push_back('"');
    } else if (e == "apos") {
      out->push_back('\'');
    } else if (e.size() >= 2 && e[0] == '#') {
      bool hex = e[1] == 'x';
      std::string_view digits = e.substr(hex ? 2 : 1);
      if (digits.empty()) return FailBool("empty character reference");
      uint32_t cp = 0;
      for (char c : digits) {
        int v;
        if (c >= '0' && c <= '9') {
          v = c - '0';
        } else if (hex && c >= 'a' && c <= 'f') {
          v = c - 'a' + 10;
        } else if (hex && c >= 'A' && c <= 'F') {
          v = c - 'A' + 10;
        } else {
          return FailBool("bad character reference");
        }
        cp = cp * (hex ? 16 : 10) + v;
        // Checked after each digit, so cp cannot overflow: at most 0x10FFFF goes into the next
        // step, and sixteen times that still fits 32 bits. "&#x41;" runs 4, then 4 * 16 + 1 = 65,
        // an 'A'.
        if (cp > 0x10FFFF) return FailBool("character reference out of range");
      }
      if (cp == 0 || (cp >= 0xD800 && cp <= 0xDFFF)) return FailBool("bad character reference");
      AppendUtf8(cp, out);
    } else {
      return FailBool("unknown entity");
    }
    return true;
  }

  // Attributes up to '>' or '/>' (read and dropped); *empty when the tag closes itself.
  bool Attributes(bool* empty) {
    for (;;) {
      // Noted before the space is skipped, because it is required before an attribute but optional
      // before the tag's end: a="1"b="2" is refused, a="1"> is not.
      bool spaced = pos_ < doc_.size() && IsSpace(doc_[pos_]);
      SkipSpace();
      if (Starts("/>")) {
        pos_ += 2;
        *empty = true;
        return true;
      }
      if (Peek('>')) {
        ++pos_;
        *empty = false;
        return true;
      }
      if (pos_ >= doc_.size()) return FailBool("unterminated tag");
      if (!spaced) return FailBool("space expected before an attribute");
      std::string name;
      if (!Name(&name)) return false;
      SkipSpace();
      if (!Peek('=')) return FailBool("'=' expected after an attribute's name");
      ++pos_;
      SkipSpace();
      if (!Peek('"') && !Peek('\'')) return FailBool("a quoted attribute value expected");
      // The value runs to the same kind of quote, so the other kind may appear inside it.
      char quote = doc_[pos_++];
      // Entities are decoded here only to check them; the result is thrown away.
      std::string ignored;
      for (;;) {
        if (pos_ >= doc_.size()) return FailBool("unterminated attribute value");
        char c = doc_[pos_];
        if (c == quote) {
          ++pos_;
          break;
        }
        if (c == '<') return FailBool("'<' in an attribute value");
        if (c == '&') {
          if (!Entity(&ignored)) return false;
        } else {
          ++pos_;
        }
      }
    }
  }

  // The element at pos_ (at '<'), with its content and end tag.
  bool Element(XmlElement* out, int depth) {
    if (depth > kMaxDepth) return FailBool("elements nested too deeply");
    ++pos_;
    if (!Name(&out->name)) return false;
    bool empty = false;
    if (!Attributes(&empty)) return false;
    if (empty) return true;
    for (;;) {
      if (pos_ >= doc_.size()) return FailBool("unclosed element <" + out->name + ">");
      char c = doc_[pos_];
      if (c == '&') {
        if (!Entity(&out->text)) return false;
      } else if (c != '<') {
        if (c == ']' && Starts("]]>")) return FailBool("']]>' in text");
        // All text directly inside an element is joined, whitespace included, wherever children
        // stand between: "<a>x<b/>y</a>" gives "xy" for a.
        out->text.push_back(c);
        ++pos_;
      } else if (Starts("</")) {
        pos_ += 2;
        std::string name;
        if (!Name(&name)) return false;
        SkipSpace();
        if (!Peek('>')) return FailBool("'>' expected");
        ++pos_;
        if (name != out->name) return FailBool("</" + name + "> closes <" + out->name + ">");
        return true;
      } else if (Starts("<![CDATA[")) {
        size_t start = pos_ + 9;
        // CDATA is copied as it stands, so "&amp;" inside it remains five characters. This test
        // and the comment test must come before the plain "<!" one, which would refuse both.
        size_t end = doc_.find("]]>", start);
        if (end == std::string_view::npos) return FailBool("unterminated CDATA section");
        out->text.append(doc_.substr(start, end - start));
        pos_ = end + 3;
      } else if (Starts("<!--")) {
        if (!SkipPast("-->")) return FailBool("unterminated comment");
      } else if (Starts("<?")) {
        if (!SkipPast("?>")) return FailBool("unterminated processing instruction");
      } else if (Starts("<!")) {
        return FailBool("markup declarations are not read");
      } else {
        // The child is filled in place. The recursion adds only to the child's own list, so the
        // reference to back() stays valid throughout.
        out->children.emplace_back();
        if (!Element(&out->children.back(), depth + 1)) return false;
      }
    }
  }

  std::string_view doc_;
  size_t pos_ = 0;
  std::string error_;
};

}  // namespace

std::optional<XmlElement> ParseXml(std::string_view document, std::string* error) {
  Parser p(document);
  std::optional<XmlElement> root = p.Document();
  // The error is written only on failure and may be null; after a success it keeps its old value.
  if (!root && error) *error = p.error();
  return root;
}

}  // namespace hv::fleet
