/*
 * Translates between the store's wire format and the program's types, without doing any network
 * work. The listing parsers share one path: check the root element, clear the page, read the
 * truncation flag, collect the entries, then require the marker that leads to the next page. They
 * return false with a reason in *error when the answer cannot be used, and the page may then be
 * partly filled. The rest encodes URIs, converts dates to and from Unix seconds, reads error
 * answers and builds request bodies.
 */
#include "fleet/s3_protocol.h"

#include <charconv>
#include <cstring>
#include <ctime>

#include "fleet/xml.h"

namespace hv::fleet {

namespace {

// Accepts decimal digits only, over the whole text: from_chars takes no leading space or sign
// here, reports overflow as an error, and the end check refuses trailing characters such as in
// "12x".
bool ParseUnsigned(std::string_view text, uint64_t* out) {
  if (text.empty()) return false;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), *out);
  return ec == std::errc() && end == text.data() + text.size();
}

bool ParseInt(std::string_view text, int* out) {
  uint64_t v;
  // The limit keeps the value well inside int, so the cast below loses nothing.
  if (!ParseUnsigned(text, &v) || v > 1'000'000) return false;
  *out = static_cast<int>(v);
  return true;
}

// The root element of xml, named root_name; false with *error otherwise.
bool Root(std::string_view xml, std::string_view root_name, XmlElement* out, std::string* error) {
  std::string why;
  std::optional<XmlElement> root = ParseXml(xml, &why);
  if (!root) {
    *error = "malformed XML answer: " + why;
    return false;
  }
  if (root->name != root_name) {
    *error = "unexpected XML answer <" + root->name + ">, not <" + std::string(root_name) + ">";
    return false;
  }
  *out = std::move(*root);
  return true;
}

// A missing IsTruncated counts as false, making the page the last one. Other spellings are an
// error, since a wrong guess would cut a listing short unnoticed.
bool ParseTruncated(const XmlElement& root, bool* truncated, std::string* error) {
  std::string t = root.ChildText("IsTruncated");
  if (t.empty() || t == "false") {
    *truncated = false;
  } else if (t == "true") {
    *truncated = true;
  } else {
    *error = "bad IsTruncated '" + t + "'";
    return false;
  }
  return true;
}

// Days from 1970-01-01 to a Gregorian date, negative before it. Years are counted from March,
// which puts the leap day at the end, and grouped into eras of 400 years, each 146097 days long.
// For 1970-01-01, y becomes 1969, era 4, yoe 369, doy 306 and doe 135080; 4 * 146097 + 135080 is
// 719468, so the result is 0.
int64_t DaysFromCivil(int64_t y, unsigned m, unsigned d) {
  y -= m <= 2;
  // Division truncates toward zero, so negative years are shifted by 399 to round down and keep
  // yoe within 0 to 399.
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

// Reads exactly n digits starting at at, and leaves *out alone on failure. The result is not
// negative, which is why CivilSeconds tests only the upper limits of h, mi and s.
bool Digits(std::string_view s, size_t at, size_t n, int* out) {
  if (at + n > s.size()) return false;
  int v = 0;
  for (size_t i = at; i < at + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    v = v * 10 + (s[i] - '0');
  }
  *out = v;
  return true;
}

bool CivilSeconds(int y, int mo, int d, int h, int mi, int s, int64_t* out) {
  // A second of 60 is let through for leap seconds and counts as the first second of the next
  // minute.
  if (mo < 1 || mo > 12 || d < 1 || d > 31 || h > 23 || mi > 59 || s > 60) return false;
  *out = DaysFromCivil(y, mo, d) * 86400 + h * 3600 + mi * 60 + s;
  return true;
}

}  // namespace

// Percent-encodes byte by byte, so a UTF-8 character becomes several escapes. "a b/c" gives
// "a%20b%2Fc", or "a%20b/c" with keep_slash.
std::string UriEncode(std::string_view s, bool keep_slash) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    // char may be signed; without the cast a byte above 127 could give a negative index into kHex.
    unsigned char u = static_cast<unsigned char>(c);
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
        c == '.' || c == '_' || c == '~' || (c == '/' && keep_slash)) {
      out.push_back(c);
    } else {
      out.push_back('%');
      out.push_back(kHex[u >> 4]);
      out.push_back(kHex[u & 15]);
    }
  }
  return out;
}

std::string FormatIso8601(int64_t seconds) {
  time_t t = static_cast<time_t>(seconds);
  struct tm tm;
  gmtime_r(&t, &tm);
  char buf[32];
  strftime(buf, sizeof(buf), "%Y-%m-%dT%H:%M:%SZ", &tm);
  return buf;
}

bool ParseIso8601(std::string_view text, int64_t* seconds) {
  // YYYY-MM-DDTHH:MM:SS[.fff]Z
  int y, mo, d, h, mi, s;
  if (text.size() < 20 || !Digits(text, 0, 4, &y) || text[4] != '-' || !Digits(text, 5, 2, &mo) ||
      text[7] != '-' || !Digits(text, 8, 2, &d) || text[10] != 'T' || !Digits(text, 11, 2, &h) ||
      text[13] != ':' || !Digits(text, 14, 2, &mi) || text[16] != ':' || !Digits(text, 17, 2, &s)) {
    return false;
  }
  // The size check above guarantees that a character exists here. A fraction needs at least one
  // digit and is dropped, not rounded: "00:00:01.999Z" counts as second 1.
  size_t at = 19;
  if (text[at] == '.') {
    ++at;
    size_t start = at;
    while (at < text.size() && text[at] >= '0' && text[at] <= '9') ++at;
    if (at == start) return false;
  }
  // The length is compared first, so text[at] is not read when the digits ran to the end of the
  // text.
  if (at + 1 != text.size() || text[at] != 'Z') return false;
  return CivilSeconds(y, mo, d, h, mi, s, seconds);
}

// Takes only this fixed layout of 29 characters, with the month spelled exactly as in the table.
// The weekday is skipped without being compared to the date.
bool ParseHttpDate(std::string_view text, int64_t* seconds) {
  // "Fri, 25 Dec 2026 00:40:42 GMT"
  static const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                  "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  int d, y, h, mi, s;
  if (text.size() != 29 || text[3] != ',' || text[4] != ' ' || !Digits(text, 5, 2, &d) ||
      text[7] != ' ' || text[11] != ' ' || !Digits(text, 12, 4, &y) || text[16] != ' ' ||
      !Digits(text, 17, 2, &h) || text[19] != ':' || !Digits(text, 20, 2, &mi) || text[22] != ':' ||
      !Digits(text, 23, 2, &s) || text.substr(25) != " GMT") {
    return false;
  }
  int mo = 0;
  for (int i = 0; i < 12; ++i) {
    if (text.substr(8, 3) == kMonths[i]) mo = i + 1;
  }
  return mo != 0 && CivilSeconds(y, mo, d, h, mi, s, seconds);
}

// Strips one pair of surrounding quotes and leaves other text as it is, a lone quote included.
// ETags are kept bare in the parsed types; CompleteUploadBody puts the quotes back.
std::string Unquote(std::string_view etag) {
  if (etag.size() >= 2 && etag.front() == '"' && etag.back() == '"') {
    etag = etag.substr(1, etag.size() - 2);
  }
  return std::string(etag);
}

// Works for any body: if it is empty, not XML or has another root, code stays empty and the
// message falls back to the status, such as "HTTP status 503".
StoreError ErrorOfAnswer(int http_status, std::string_view body) {
  StoreError e;
  e.http_status = http_status;
  std::optional<XmlElement> root = ParseXml(body);
  if (root && root->name == "Error") {
    e.code = root->ChildText("Code");
    e.message = root->ChildText("Message");
  }
  // One line, printable: a store's message is shown as it is, with nothing that could
  // change a terminal's state.
  for (char& c : e.message) {
    // The unsigned comparison spares bytes from 0x80 up, so UTF-8 text is not blanked.
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = ' ';
  }
  if (e.message.size() > 300) e.message.resize(300);
  if (e.message.empty()) e.message = "HTTP status " + std::to_string(http_status);
  return e;
}

bool ParseListObjectsPage(std::string_view xml, ListPage* page, std::string* error) {
  XmlElement root;
  if (!Root(xml, "ListBucketResult", &root, error)) return false;
  *page = ListPage();
  if (!ParseTruncated(root, &page->truncated, error)) return false;
  for (const XmlElement* c : root.Children("Contents")) {
    ObjectInfo o;
    o.key = c->ChildText("Key");
    if (o.key.empty()) {
      *error = "a listed object without a key";
      return false;
    }
    if (!ParseUnsigned(c->ChildText("Size"), &o.size)) {
      *error = "bad Size of " + o.key;
      return false;
    }
    o.etag = Unquote(c->ChildText("ETag"));
    std::string lm = c->ChildText("LastModified");
    // The time is optional, unlike the key and size: when absent, last_modified keeps its default,
    // but a malformed one fails the whole page.
    if (!lm.empty() && !ParseIso8601(lm, &o.last_modified)) {
      *error = "bad LastModified of " + o.key;
      return false;
    }
    page->objects.push_back(std::move(o));
  }
  for (const XmlElement* p : root.Children("CommonPrefixes")) {
    page->prefixes.push_back(p->ChildText("Prefix"));
  }
  if (page->truncated) {
    page->next_token = root.ChildText("NextContinuationToken");
    // Without a token the caller could not ask for the next page, so the listing fails rather than
    // pass for complete.
    if (page->next_token.empty()) {
      *error = "a truncated listing without NextContinuationToken";
      return false;
    }
  }
  return true;
}

bool ParsePartsPage(std::string_view xml, PartsPage* page, std::string* error) {
  XmlElement root;
  if (!Root(xml, "ListPartsResult", &root, error)) return false;
  *page = PartsPage();
  if (!ParseTruncated(root, &page->truncated, error)) return false;
  for (const XmlElement* c : root.Children("Part")) {
    UploadedPart p;
    if (!ParseInt(c->ChildText("PartNumber"), &p.number) || p.number < 1 ||
        !ParseUnsigned(c->ChildText("Size"), &p.size)) {
      *error = "a listed part with a bad PartNumber or Size";
      return false;
    }
    p.etag = Unquote(c->ChildText("ETag"));
    page->parts.push_back(std::move(p));
  }
  if (page->truncated) {
    page->next_marker = root.ChildText("NextPartNumberMarker");
    int n;
    // The marker stays text for the next request; parsing it into n only proves that it is a
    // number.
    if (!ParseInt(page->next_marker, &n)) {
      *error = "a truncated part listing without a NextPartNumberMarker";
      return false;
    }
  }
  return true;
}

bool ParseUploadsPage(std::string_view xml, UploadsPage* page, std::string* error) {
  XmlElement root;
  if (!Root(xml, "ListMultipartUploadsResult", &root, error)) return false;
  *page = UploadsPage();
  if (!ParseTruncated(root, &page->truncated, error)) return false;
  for (const XmlElement* u : root.Children("Upload")) {
    std::string key = u->ChildText("Key"), id = u->ChildText("UploadId");
    if (key.empty() || id.empty()) {
      *error = "a listed upload without a key or an upload id";
      return false;
    }
    page->uploads.emplace_back(std::move(key), std::move(id));
  }
  if (page->truncated) {
    page->next_key_marker = root.ChildText("NextKeyMarker");
    page->next_upload_id_marker = root.ChildText("NextUploadIdMarker");
    // Only the key marker is required; next_upload_id_marker may be left empty.
    if (page->next_key_marker.empty()) {
      *error = "a truncated upload listing without a NextKeyMarker";
      return false;
    }
  }
  return true;
}

bool ParseUploadId(std::string_view xml, std::string* upload_id, std::string* error) {
  XmlElement root;
  if (!Root(xml, "InitiateMultipartUploadResult", &root, error)) return false;
  *upload_id = root.ChildText("UploadId");
  if (upload_id->empty()) {
    *error = "an answer without an UploadId";
    return false;
  }
  return true;
}

// The return value tells whether the answer could be read, and *enabled whether the lock is on. A
// missing ObjectLockEnabled element reads as off.
bool ParseObjectLockEnabled(std::string_view xml, bool* enabled, std::string* error) {
  XmlElement root;
  if (!Root(xml, "ObjectLockConfiguration", &root, error)) return false;
  *enabled = root.ChildText("ObjectLockEnabled") == "Enabled";
  return true;
}

// Has three outcomes: false with *error for an answer that cannot be read, true with *failed set
// when the store reports a failure, and true with *failed empty and *etag filled on success.
// Callers must therefore look at *failed before using *etag.
bool ParseCompleteResult(std::string_view xml, std::string* etag, std::optional<StoreError>* failed,
                         std::string* error) {
  std::string why;
  std::optional<XmlElement> root = ParseXml(xml, &why);
  if (!root) {
    *error = "malformed XML answer: " + why;
    return false;
  }
  // Clears what an earlier attempt may have left, so a success is not taken for a failure.
  failed->reset();
  if (root->name == "Error") {
    // A store that fails a completion after it began answering says so in a 200's body.
    StoreError e = ErrorOfAnswer(500, xml);
    e.retryable = true;
    *failed = std::move(e);
    return true;
  }
  if (root->name != "CompleteMultipartUploadResult") {
    *error = "unexpected XML answer <" + root->name + ">";
    return false;
  }
  *etag = Unquote(root->ChildText("ETag"));
  return true;
}

// Writes the parts in the order given, without sorting them, and expects bare ETags as Unquote
// returns them.
std::string CompleteUploadBody(const std::vector<UploadedPart>& parts) {
  std::string body = "<CompleteMultipartUpload>";
  for (const UploadedPart& p : parts) {
    body += "<Part><PartNumber>" + std::to_string(p.number) + "</PartNumber><ETag>\"" + p.etag +
            "\"</ETag></Part>";
  }
  body += "</CompleteMultipartUpload>";
  return body;
}

std::string_view RetentionModeName(Retention::Mode mode) {
  return mode == Retention::Mode::kCompliance ? "COMPLIANCE" : "GOVERNANCE";
}

// The match is exact, including case; for other text *mode keeps its value.
bool ParseRetentionMode(std::string_view text, Retention::Mode* mode) {
  if (text == "COMPLIANCE") {
    *mode = Retention::Mode::kCompliance;
  } else if (text == "GOVERNANCE") {
    *mode = Retention::Mode::kGovernance;
  } else {
    return false;
  }
  return true;
}

std::string RetentionBody(const Retention& retention) {
  return "<Retention xmlns=\"http://s3.amazonaws.com/doc/2006-03-01/\"><Mode>" +
         std::string(RetentionModeName(retention.mode)) + "</Mode><RetainUntilDate>" +
         FormatIso8601(retention.retain_until) + "</RetainUntilDate></Retention>";
}

}  // namespace hv::fleet
